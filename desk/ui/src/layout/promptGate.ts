// The connection prompts' code is not part of the frame: it is fetched when
// it has work — at once when a prompt arrives or one is already waiting in
// interactive mode, once the first screen is drawn when the mode is
// interactive, and when a prompt preference changes (another screen or window
// turned prompts on). In silent mode with nothing waiting the page never
// needs it. The gate subscribes to "connection-prompt" from the start and
// holds what arrives until the code is there, so no prompt is lost to the
// wait; afterwards it hands each one over. The stored mode is sent to the
// shell at start, as before, without waiting; its answer is kept here for the
// prompt store, whenever that is loaded.

import { useSyncExternalStore, type ComponentType } from "react";
import { log } from "../lib/log";
import { readText } from "../lib/prefs";
import { PROMPT_KEYS } from "../lib/promptKeys";
import { errorText } from "../lib/errors";
import { onPrefChange } from "../lib/prefs";
import { inShell, onSignal, subscribe } from "../shell/bridge";
import { call } from "../shell/commands";
import { PAGE_SIGNALS } from "../shell/events";
import { afterFirstScreen } from "./firstScreen";

/** Prompts held while the code loads; the queue itself keeps far fewer. */
export const HELD_LIMIT = 256;

let host: ComponentType | null = null;
const hostListeners = new Set<() => void>();

/** The prompt surface's host once the prompt code is loaded, else null. */
export function usePromptHost(): ComponentType | null {
  return useSyncExternalStore(
    (fn) => {
      hostListeners.add(fn);
      return () => hostListeners.delete(fn);
    },
    () => host,
  );
}

const interactiveNow = () => readText(PROMPT_KEYS.mode) === "interactive";
const waitingNow = () => interactiveNow() && !["", "[]"].includes(readText(PROMPT_KEYS.queue) ?? "");

/** The shell's answer to the mode sent at start (null outside the shell or before the gate is mounted). */
let startupReply: Promise<unknown> | null = null;
export const startupModeReply = (): Promise<unknown> | null => startupReply;

/** Mounted once for the page's life; returns the function that unmounts it. */
export function mountPromptGate(): () => void {
  let released = false;
  let loading = false;
  let receive: ((payload: unknown) => void) | null = null;
  let stopSync: (() => void) | null = null;
  const held: unknown[] = [];
  const sent = inShell() ? call("set_prompt_mode", { interactive: interactiveNow() }) : null;
  sent?.catch((err) => log.warn("prompts", `set_prompt_mode failed: ${errorText(err)}`));
  startupReply = sent;
  const load = () => {
    if (loading || released) return;
    loading = true;
    import("./PromptHost").then(
      (m) => {
        if (released) return;
        stopSync = m.mountPromptSync();
        receive = m.receivePrompt;
        for (const p of held.splice(0)) m.receivePrompt(p);
        host = m.PromptHost;
        hostListeners.forEach((fn) => fn());
      },
      (err) => {
        loading = false;
        log.warn("prompts", `the prompt code could not be loaded: ${String(err)}`);
      },
    );
  };
  const unsubscribe = subscribe<unknown>("connection-prompt", (payload) => {
    if (receive) {
      receive(payload);
      return;
    }
    if (held.length < HELD_LIMIT) held.push(payload);
    else log.warn("prompts", "a connection prompt arrived while the prompt code loaded and more were held than kept; it was dropped");
    load();
  });
  const promptKeys: readonly string[] = Object.values(PROMPT_KEYS);
  const stopPrefs = onPrefChange((key) => {
    if (key === null || promptKeys.includes(key)) load();
  });
  const stopSignal = onSignal(PAGE_SIGNALS.promptModeChanged, load);
  if (waitingNow()) load();
  else if (interactiveNow()) afterFirstScreen(load);
  return () => {
    released = true;
    unsubscribe();
    stopPrefs();
    stopSignal();
    stopSync?.();
  };
}
