// The page's log: "[<scope>] <message>" on the console, or with the address
// query debug=1 one JSON line per entry at every level.

type Level = "debug" | "info" | "warn" | "error";

function debugMode(): boolean {
  try {
    return typeof window !== "undefined" && new URLSearchParams(window.location.search).get("debug") === "1";
  } catch {
    return false;
  }
}

function write(level: Level, scope: string, message: string, context?: Record<string, unknown>): void {
  if (typeof console === "undefined") return;
  if (debugMode()) {
    console[level === "debug" ? "log" : level](JSON.stringify({ ts: new Date().toISOString(), level, scope, message, ...context }));
    return;
  }
  if (level === "debug") return;
  console[level](`[${scope}] ${message}`);
}

export const log = {
  debug: (scope: string, message: string, context?: Record<string, unknown>) => write("debug", scope, message, context),
  info: (scope: string, message: string, context?: Record<string, unknown>) => write("info", scope, message, context),
  warn: (scope: string, message: string, context?: Record<string, unknown>) => write("warn", scope, message, context),
  error: (scope: string, message: string, context?: Record<string, unknown>) => write("error", scope, message, context),
};
