// The page's own console errors, kept for the diagnostics bundle: the last
// 100, each cut to 500 characters when it is recorded, so a page that logs in
// a loop keeps a small, bounded buffer. Installed once at start (part of the
// first load, hence this small); every error still reaches the console.

export interface ConsoleError {
  ts: string;
  text: string;
}

export const CONSOLE_BUFFER = 100;
export const CONSOLE_TEXT_MAX = 500;

const buffer: Array<[number, string]> = [];

export function recordConsoleError(parts: readonly unknown[], now: number = Date.now()): void {
  let text: string;
  try {
    text = parts
      .map((p) => (p instanceof Error ? `${p.name}: ${p.message}` : String(p)).slice(0, CONSOLE_TEXT_MAX))
      .join(" ")
      .slice(0, CONSOLE_TEXT_MAX);
  } catch {
    text = "(unprintable console error)";
  }
  buffer.push([now, text]);
  if (buffer.length > CONSOLE_BUFFER) buffer.shift();
}

/** The newest `n` (50 by default) of the buffer, oldest first. */
export const recentConsoleErrors = (n = 50): ConsoleError[] =>
  buffer.slice(-n).map(([ts, text]) => ({ ts: new Date(ts).toISOString(), text }));

export function clearConsoleErrors(): void {
  buffer.length = 0;
}

let installed = false;

export function installConsoleErrorBuffer(): void {
  if (installed) return;
  installed = true;
  const original = console.error;
  console.error = (...args: unknown[]) => {
    recordConsoleError(args);
    original.apply(console, args);
  };
  window.addEventListener("error", (e) => recordConsoleError([e.message]));
  window.addEventListener("unhandledrejection", (e) => recordConsoleError(["Unhandled rejection:", e.reason]));
}
