// The page's only road to the rest of the system: named commands (request and
// reply) and named events pushed by the shell. The desktop program installs
// its script bridge as `window.__QUARNEL_SHELL__` before the page's scripts
// run:
//
//   invoke(command: string, payload?: object): Promise<unknown>
//     resolves with the command's JSON reply, rejects with the shell's error text;
//   listen(event: string, handler: (payload: unknown) => void): Promise<() => void>
//     resolves with the function that ends the subscription.
//
// Without that object the page is in an ordinary browser (demo mode): commands
// fail at once and subscriptions are no-ops. In the shell, a call settles
// within a bound (answerBound) whether or not its answer arrives.

import { errorText } from "../lib/errors";
import { log } from "../lib/log";
import type { ShellEvent } from "./events";

export interface ShellBridge {
  invoke(command: string, payload?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __QUARNEL_SHELL__?: ShellBridge;
  }
}

function bridge(): ShellBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const b = window.__QUARNEL_SHELL__;
  return b && typeof b.invoke === "function" && typeof b.listen === "function" ? b : undefined;
}

/** True when the page runs inside the desktop application. */
export function inShell(): boolean {
  return bridge() !== undefined;
}

/** The six commands whose arguments are plain keys of the payload, not under "args". */
export const PLAIN_KEY_COMMANDS: ReadonlySet<string> = new Set([
  "get_geo_info",
  "resolve_reverse_dns",
  "get_process_lineage",
  "get_signature_info",
  "set_app_zoom",
  "set_prompt_mode",
]);

/**
 * The payload a command is sent with: nothing for a command without
 * arguments, the arguments themselves for the plain-key commands, else
 * {args: arguments}.
 */
export function commandPayload(command: string, args?: unknown): Record<string, unknown> | undefined {
  if (args === undefined) return undefined;
  if (PLAIN_KEY_COMMANDS.has(command)) {
    if (typeof args !== "object" || args === null || Array.isArray(args)) {
      throw new TypeError(`${command} takes an object of plain keys`);
    }
    return args as Record<string, unknown>;
  }
  return { args };
}

export class BrowserModeError extends Error {
  constructor(command: string) {
    super(`Browser mode: no desktop shell to run ${command}`);
    this.name = "BrowserModeError";
  }
}

/**
 * How long a call waits for its answer. An answer the page never gets (lost
 * on its way, or a program that hangs) must not leave a screen waiting for
 * ever: past the bound the call fails like any other, with a text the
 * screen shows. Commands that wait for the operator (a file dialog) or for
 * a download get far longer than the rest.
 */
export const ANSWER_BOUND_MS = 120_000;
export const OPERATOR_ANSWER_BOUND_MS = 30 * 60_000;
const WAITS_FOR_OPERATOR: ReadonlySet<string> = new Set([
  "export_diagnostics_to_file",
  "export_rules_to_file",
  "import_rules_from_file",
  "install_verified_update",
]);

/** The bound on `command`'s answer, in milliseconds. */
export function answerBound(command: string): number {
  return WAITS_FOR_OPERATOR.has(command) ? OPERATOR_ANSWER_BOUND_MS : ANSWER_BOUND_MS;
}

/** A call the program did not answer within its bound. */
export class NoAnswerError extends Error {
  constructor(
    readonly command: string,
    boundMs: number,
  ) {
    super(`${command}: no answer from the Quarnel program after ${Math.round(boundMs / 1000)} s (timed out)`);
    this.name = "NoAnswerError";
  }
}

/**
 * Whether the program is there to answer. A call that gets no answer at all
 * (the connection refused: the program stopped, or restarted at another
 * address) fails with a TypeError; any answer, an error too, shows it there.
 * Two such failures in a row, with no answer between, make it not reachable:
 * one connection a busy host let go is no reason to say so.
 */
let misses = 0;
const reachWatchers = new Set<() => void>();
function noteReach(answered: boolean): void {
  const was = misses < 2;
  misses = answered ? 0 : misses + 1;
  if (was !== misses < 2) reachWatchers.forEach((w) => w());
}
export const programReachable = (): boolean => misses < 2;
/** Calls `w` whenever programReachable() changes; returns the release function. */
export function onReachChange(w: () => void): () => void {
  reachWatchers.add(w);
  return () => reachWatchers.delete(w);
}

/** Calls a named command; rejects with the shell's error text (as an Error). */
export async function invoke<T = unknown>(command: string, args?: unknown): Promise<T> {
  const b = bridge();
  if (!b) throw new BrowserModeError(command);
  const payload = commandPayload(command, args);
  const bound = answerBound(command);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const unanswered = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      log.warn("bridge", `no answer to ${command} within ${bound} ms`);
      reject(new NoAnswerError(command, bound));
    }, bound);
  });
  try {
    const answer = payload === undefined ? b.invoke(command) : b.invoke(command, payload);
    const value = (await Promise.race([answer, unanswered])) as T;
    noteReach(true);
    return value;
  } catch (err) {
    if (!(err instanceof NoAnswerError)) noteReach(!(err instanceof TypeError));
    throw err instanceof Error ? err : new Error(errorText(err) || JSON.stringify(err) || "command failed");
  } finally {
    clearTimeout(timer);
  }
}

/** Subscribes to a shell event; outside the shell the release function does nothing. */
export async function listen<T = unknown>(
  event: ShellEvent | string,
  handler: (payload: T) => void,
): Promise<() => void> {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, (payload) => handler(payload as T));
}

/**
 * A subscription owned by a mounted component: the returned function releases
 * it on unmount, and a subscription that settles after unmount releases itself
 * at once, so no handler outlives its screen.
 */
export function subscribe<T = unknown>(event: ShellEvent | string, handler: (payload: T) => void): () => void {
  let released = false;
  let release: (() => void) | undefined;
  listen<T>(event, (payload) => {
    if (!released) handler(payload);
  }).then(
    (fn) => {
      if (released) fn();
      else release = fn;
    },
    () => {},
  );
  return () => {
    released = true;
    release?.();
    release = undefined;
  };
}

/** Broadcasts a page-local signal to every screen of this window. */
export function broadcast(signal: string, detail?: unknown): void {
  if (typeof window === "undefined") return;
  window.dispatchEvent(new CustomEvent(signal, { detail }));
}

/** Listens to a page-local signal; returns the release function. */
export function onSignal<T = unknown>(signal: string, handler: (detail: T) => void): () => void {
  if (typeof window === "undefined") return () => {};
  const fn = (e: Event) => handler((e as CustomEvent<T>).detail);
  window.addEventListener(signal, fn);
  return () => window.removeEventListener(signal, fn);
}
