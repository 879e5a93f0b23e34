// Data helpers answer a result instead of throwing, and say whether the answer
// came from the shell or from the browser's stand-in.

import { errorText } from "../lib/errors";
import { inShell, invoke } from "./bridge";

export type DataMode = "shell" | "browser";
export type DataResult<T> = { ok: true; mode: DataMode; value: T } | { ok: false; mode: DataMode; error: string };

/**
 * Runs the command in the shell, or the browser branch outside it. A failing
 * command answers {ok: false, error}; it never throws to the screen.
 */
export async function fromShell<T>(
  command: string,
  args: unknown,
  browser: () => T | Promise<T>,
): Promise<DataResult<T>> {
  if (!inShell()) {
    try {
      return { ok: true, mode: "browser", value: await browser() };
    } catch (err) {
      return { ok: false, mode: "browser", error: errorText(err) };
    }
  }
  try {
    return { ok: true, mode: "shell", value: await invoke<T>(command, args) };
  } catch (err) {
    return { ok: false, mode: "shell", error: errorText(err) };
  }
}

/** Engine actions outside the shell answer these texts. */
export const BROWSER_DEMO = {
  restartEngine: "Browser demo — no real engine to restart",
  reloadRules: "Browser demo — rules already in-memory",
  clearCaches: "Browser demo — no caches to clear",
} as const;
