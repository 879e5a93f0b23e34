// The pending connection prompts, the prompt preferences and the decision
// history, with the answers' effects on the shell. The queue, mode, style and
// grouping live here and in local storage; a change by another screen
// (broadcast) or another window (storage event) is picked up at once.

import { create } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { errorText } from "../lib/errors";
import { log } from "../lib/log";
import { onPrefChange, readText, writeText } from "../lib/prefs";
import {
  alwaysRule,
  connectionsOf,
  decide,
  enqueue,
  parseHistory,
  parseQueue,
  PROMPT_KEYS,
  readPrompt,
  type Answer,
  type Decision,
  type Prompt,
  type PromptStyle,
  type Scope,
} from "../lib/prompts";
import { broadcast, inShell, onSignal } from "../shell/bridge";
import { call } from "../shell/commands";
import { PAGE_SIGNALS } from "../shell/events";
import { startupModeReply } from "../layout/promptGate";
import { notify } from "./toasts";

export interface ModeReply {
  interactive?: boolean;
  applied_in_process?: boolean;
  propagated_to_daemon?: boolean;
}

interface PromptState {
  interactive: boolean;
  style: PromptStyle;
  grouping: boolean;
  queue: Prompt[];
  history: Decision[];
  modeReply: ModeReply | null;
}

const readMode = () => readText(PROMPT_KEYS.mode) === "interactive";
const readStyle = (): PromptStyle => {
  const v = readText(PROMPT_KEYS.style);
  return v === "banner" || v === "modal" ? v : "toast";
};
const readGrouping = () => readText(PROMPT_KEYS.grouping) !== "off";

export const usePrompts = create<PromptState>()(() => ({
  interactive: readMode(),
  style: readStyle(),
  grouping: readGrouping(),
  queue: parseQueue(readText(PROMPT_KEYS.queue)),
  history: parseHistory(readText(PROMPT_KEYS.history)),
  modeReply: null,
}));

export function usePromptState<T>(selector: (s: PromptState) => T): T {
  return usePrompts(selector);
}

export function usePromptPick<T extends object>(selector: (s: PromptState) => T): T {
  return usePrompts(useShallow(selector));
}

const state = () => usePrompts.getState();

function setQueue(queue: Prompt[]): void {
  usePrompts.setState({ queue });
  writeText(PROMPT_KEYS.queue, JSON.stringify(queue));
}

function setHistory(history: Decision[]): void {
  usePrompts.setState({ history });
  writeText(PROMPT_KEYS.history, JSON.stringify(history));
}

/** A "connection-prompt" event: queued in interactive mode, ignored in silent mode. */
export function receivePrompt(payload: unknown): void {
  const s = state();
  if (!s.interactive) return;
  const p = readPrompt(payload);
  if (!p) {
    log.warn("prompts", "a connection prompt without its addresses was ignored");
    return;
  }
  const wasEmpty = s.queue.length === 0;
  const next = enqueue(s.queue, p, s.grouping);
  if (next.length === s.queue.length && next.every((q, i) => q === s.queue[i])) return;
  setQueue(next);
  if (wasEmpty && inShell()) {
    call("surface_window").catch((err) => log.warn("prompts", `surface_window failed: ${errorText(err)}`));
  }
}

/** Answers the head of the queue (see `answerEntry` for what a refusal leaves). */
export async function answerPrompt(answer: Answer, scope: Scope = "connection", now = Date.now()): Promise<void> {
  const p = state().queue[0];
  if (!p) return;
  await answerEntry(p.prompt_id, answer, scope, now);
}

/**
 * Tells the shell the answer for one held connection ("block" keeps it
 * dropped: without an answer the hold ends and it passes). Null when the
 * shell took it, else the shell's error text.
 */
async function resolveHeld(c: Prompt, answer: "allow" | "block"): Promise<string | null> {
  if (!inShell()) return null;
  const held = { src_ip: c.src_ip, src_port: c.src_port, dst_ip: c.dst_ip, dst_port: c.dst_port, protocol: c.protocol };
  const args = answer === "block" ? { ...held, action: "block" as const } : held;
  try {
    await call("resolve_held_flow", args);
    return null;
  } catch (err) {
    return errorText(err) || "resolve_held_flow failed";
  }
}

/**
 * Answers one queued entry (the head, or any entry of the grouped inbox).
 * Allow and Block answer every held connection the entry stands for; only
 * the ones the shell took are written to the history. A connection the shell
 * refused stays queued at the same place (an error toast says why), since
 * its answer was never given; an "always" answer makes its rule from the
 * entry's own prompt and, when no rule could be added, stays queued the
 * same way; dismiss sends nothing and writes nothing.
 */
export async function answerEntry(promptId: string, answer: Answer, scope: Scope = "connection", now = Date.now()): Promise<void> {
  const s = state();
  const p = s.queue.find((q) => q.prompt_id === promptId);
  if (!p) return;
  const at = s.queue.indexOf(p);
  setQueue(s.queue.filter((q) => q !== p));
  if (answer === "allow" || answer === "block") {
    const all = connectionsOf(p);
    const failed: Prompt[] = [];
    let why = "";
    let h = state().history;
    for (const c of all) {
      const err = await resolveHeld(c, answer);
      if (err === null) h = decide(h, c, answer, now);
      else {
        failed.push(c);
        why = err;
      }
    }
    setHistory(h);
    if (failed.length > 0) {
      const [head, ...rest] = failed;
      putBack({ ...head!, more: rest.length > 0 ? rest : undefined }, at);
      notify({
        intent: "error",
        title: answer === "allow" ? "Could not allow the connection" : "Could not block the connection",
        description: `${why} — the prompt stays open; nothing was recorded.`,
      });
    }
    return;
  }
  if (answer === "allow_always" || answer === "block_always") {
    const made = alwaysRule(p, answer, scope);
    if ("warning" in made) {
      // No rule was made, so the held connection is still unanswered: the
      // prompt stays for another scope or answer.
      putBack(p, at);
      notify({ intent: "warn", ...made.warning });
      return;
    }
    // The rules write path is fetched on the first "always" answer: the frame loads without it.
    const { addRule } = await import("../shell/rules");
    const r = await addRule(made.rule);
    if (!r.ok) {
      // Recording it would say the connection was decided while its hold
      // simply runs out and lets it pass.
      putBack(p, at);
      notify({
        intent: "error",
        title: "Rule could not be added",
        description: `${r.error} — the prompt stays open; nothing was recorded.`,
      });
      return;
    }
    setHistory(decide(state().history, p, answer, now));
  }
}

/** Returns an entry whose answer was not given to where it stood in the queue. */
function putBack(entry: Prompt, at: number): void {
  const q = [...state().queue];
  q.splice(Math.min(at, q.length), 0, entry);
  setQueue(q);
}

export function clearDecisions(): void {
  setHistory([]);
}

/** Stores the mode, tells the shell and the page; silent empties the queue. */
export async function setPromptMode(interactive: boolean): Promise<void> {
  writeText(PROMPT_KEYS.mode, interactive ? "interactive" : "silent");
  usePrompts.setState({ interactive });
  if (!interactive) setQueue([]);
  broadcast(PAGE_SIGNALS.promptModeChanged, { interactive });
  await sendMode(interactive);
}

async function sendMode(interactive: boolean): Promise<void> {
  if (!inShell()) return;
  try {
    usePrompts.setState({ modeReply: (await call("set_prompt_mode", { interactive })) ?? null });
  } catch (err) {
    log.warn("prompts", `set_prompt_mode failed: ${errorText(err)}`);
  }
}

/** Interactive mode is on, but neither the in-process engine nor the service got it. */
export const modeNotReaching = (interactive: boolean, r: ModeReply | null): boolean =>
  interactive && r !== null && r.applied_in_process !== true && r.propagated_to_daemon !== true;

export function setPromptStyle(style: PromptStyle): void {
  writeText(PROMPT_KEYS.style, style);
  usePrompts.setState({ style });
}

export function setPromptGrouping(on: boolean): void {
  writeText(PROMPT_KEYS.grouping, on ? "on" : "off");
  usePrompts.setState({ grouping: on });
}

/** Re-reads whatever another screen or window changed. */
function reread(key: string | null): void {
  if (key === null || key === PROMPT_KEYS.mode) {
    const interactive = readMode();
    usePrompts.setState({ interactive });
    if (!interactive && state().queue.length > 0) setQueue([]);
  }
  if (key === null || key === PROMPT_KEYS.style) usePrompts.setState({ style: readStyle() });
  if (key === null || key === PROMPT_KEYS.grouping) usePrompts.setState({ grouping: readGrouping() });
  if (key === null || key === PROMPT_KEYS.queue) {
    const q = parseQueue(readText(PROMPT_KEYS.queue));
    if (JSON.stringify(q) !== JSON.stringify(state().queue)) usePrompts.setState({ queue: q });
  }
  if (key === null || key === PROMPT_KEYS.history) usePrompts.setState({ history: parseHistory(readText(PROMPT_KEYS.history)) });
}

// The frame sent the stored mode at start; its answer stands until a newer one.
void startupModeReply()?.then(
  (r) => {
    if (state().modeReply === null) usePrompts.setState({ modeReply: (r as ModeReply | null | undefined) ?? null });
  },
  () => {},
);

/**
 * Mounted once, when the frame's prompt gate loads this code: the
 * cross-window sync, after reading again what changed before it was loaded.
 * The "connection-prompt" events come through `receivePrompt` from the
 * gate, which holds them until this code is loaded.
 */
export function mountPromptSync(): () => void {
  const releases = [
    onPrefChange((key) => {
      if (key === null || (Object.values(PROMPT_KEYS) as string[]).includes(key)) reread(key);
    }),
    onSignal(PAGE_SIGNALS.promptModeChanged, () => reread(PROMPT_KEYS.mode)),
  ];
  reread(null);
  return () => releases.forEach((r) => r());
}
