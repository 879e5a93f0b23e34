// Connection prompts as data: the prompt record read from the wire, the
// queue's identity and bound, the decision history, and the rule that an
// "always" answer makes for each scope. Pure; the store and the surface use it.

import { isPlainObject } from "./guards";
import type { RuleRecord } from "../shell/commands";
import { blankRule } from "./blankRule";

export interface Prompt {
  prompt_id: string;
  process_name: string;
  process_path: string;
  src_ip: string;
  src_port: number;
  dst_ip: string;
  dst_port: number;
  protocol: string;
  direction: string;
  domain: string | null;
  tls_sni: string | null;
  /** With grouping on: the same process's other held connections, collapsed into this entry (at most `MEMBER_LIMIT`). */
  more?: Prompt[];
}

export type Answer = "allow" | "allow_always" | "block" | "block_always" | "dismiss";
export type Scope = "connection" | "app-host" | "app" | "host";
export type PromptStyle = "toast" | "banner" | "modal";

export const SCOPES: ReadonlyArray<[Scope, string]> = [
  ["connection", "This connection"],
  ["app-host", "This app → this host"],
  ["app", "This app (any host)"],
  ["host", "This host (any app)"],
];

export const ANSWER_LABELS: Record<Exclude<Answer, "dismiss">, string> = {
  allow: "Allow this once (A)",
  allow_always: "Always allow (S)",
  block: "Block this once (B)",
  block_always: "Always block (X)",
};

export const DECISION_LABELS: Record<Answer, string> = {
  allow: "Allowed",
  allow_always: "Allow always",
  block: "Blocked",
  block_always: "Block always",
  dismiss: "Dismissed",
};

export { PROMPT_KEYS } from "./promptKeys";

export const QUEUE_LIMIT = 25;
export const MEMBER_LIMIT = 50;
export const HISTORY_LIMIT = 200;
export const COUNTDOWN_MS = 20_000;
export const WARN_LAST_MS = 5_000;

export interface Decision {
  prompt_id: string;
  process_name: string;
  dst_ip: string;
  dst_port: number;
  protocol: string;
  domain: string | null;
  action: Answer;
  ts: number;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const optStr = (v: unknown): string | null => (typeof v === "string" && v.length > 0 ? v : null);
const port = (v: unknown): number | null =>
  typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 65535 ? v : null;

/** A prompt from the wire or from storage; null when it lacks what an answer needs. */
export function readPrompt(v: unknown): Prompt | null {
  if (!isPlainObject(v)) return null;
  const id = typeof v.prompt_id === "number" ? String(v.prompt_id) : str(v.prompt_id);
  const sp = port(v.src_port);
  const dp = port(v.dst_port);
  if (!id || !str(v.dst_ip) || sp === null || dp === null) return null;
  const more = Array.isArray(v.more) ? readMembers(v.more) : undefined;
  if (more === null) return null;
  return {
    prompt_id: id,
    process_name: str(v.process_name),
    process_path: str(v.process_path),
    src_ip: str(v.src_ip),
    src_port: sp,
    dst_ip: str(v.dst_ip),
    dst_port: dp,
    protocol: str(v.protocol),
    direction: str(v.direction),
    domain: optStr(v.domain),
    tls_sni: optStr(v.tls_sni),
    ...(more ? { more } : {}),
  };
}

/** Stored members, each read like a prompt (without members of its own); any unreadable one makes the record unreadable. */
function readMembers(list: unknown[]): Prompt[] | null {
  if (list.length > MEMBER_LIMIT) return null;
  const out: Prompt[] = [];
  for (const m of list) {
    const p = isPlainObject(m) && !("more" in m) ? readPrompt(m) : null;
    if (!p) return null;
    out.push(p);
  }
  return out;
}

const sameConnection = (a: Prompt, b: Prompt) =>
  a.src_ip === b.src_ip && a.src_port === b.src_port && a.dst_ip === b.dst_ip && a.dst_port === b.dst_port && a.protocol === b.protocol;

/** Every held connection an entry stands for: its own and its members'. */
export const connectionsOf = (p: Prompt): Prompt[] => [p, ...(p.more ?? [])];

export function promptIdentity(p: Prompt, grouping: boolean): string {
  return grouping ? p.process_name : `${p.process_name}|${p.dst_ip}|${p.dst_port}`;
}

/**
 * The queue after a prompt arrives: a known identity is not queued again,
 * the oldest go past the bound. With grouping on, the new connection joins
 * its process's entry instead (once, up to `MEMBER_LIMIT`), so that a bulk
 * Allow or Block answers it too; without grouping it is dropped.
 */
export function enqueue(queue: readonly Prompt[], p: Prompt, grouping: boolean): Prompt[] {
  const id = promptIdentity(p, grouping);
  const at = queue.findIndex((q) => promptIdentity(q, grouping) === id);
  if (at >= 0) {
    const entry = queue[at]!;
    const known = connectionsOf(entry).some((c) => c.prompt_id === p.prompt_id || sameConnection(c, p));
    if (!grouping || known || (entry.more?.length ?? 0) >= MEMBER_LIMIT) return queue.slice();
    const next = queue.slice();
    const { more: _own, ...member } = p;
    next[at] = { ...entry, more: [...(entry.more ?? []), member] };
    return next;
  }
  const { more: _more, ...fresh } = p;
  const next = [...queue, fresh];
  return next.slice(Math.max(0, next.length - QUEUE_LIMIT));
}

/** A stored queue; anything malformed reads as empty. */
export function parseQueue(raw: string | null): Prompt[] {
  try {
    const v: unknown = JSON.parse(raw ?? "[]");
    if (!Array.isArray(v)) return [];
    const out = v.map(readPrompt);
    return out.every((p): p is Prompt => p !== null) ? out.slice(-QUEUE_LIMIT) : [];
  } catch {
    return [];
  }
}

const ANSWERS: readonly string[] = ["allow", "allow_always", "block", "block_always", "dismiss"];

function readDecision(v: unknown): Decision | null {
  if (!isPlainObject(v) || !ANSWERS.includes(str(v.action)) || typeof v.ts !== "number") return null;
  const dp = port(v.dst_port);
  if (dp === null) return null;
  return {
    prompt_id: str(v.prompt_id),
    process_name: str(v.process_name),
    dst_ip: str(v.dst_ip),
    dst_port: dp,
    protocol: str(v.protocol),
    domain: optStr(v.domain),
    action: v.action as Answer,
    ts: v.ts,
  };
}

/** A stored history, newest first; anything malformed reads as empty. */
export function parseHistory(raw: string | null): Decision[] {
  try {
    const v: unknown = JSON.parse(raw ?? "[]");
    if (!Array.isArray(v)) return [];
    const out = v.map(readDecision);
    return out.every((d): d is Decision => d !== null) ? out.slice(0, HISTORY_LIMIT) : [];
  } catch {
    return [];
  }
}

export function decide(history: readonly Decision[], p: Prompt, action: Answer, ts: number): Decision[] {
  const d: Decision = {
    prompt_id: p.prompt_id,
    process_name: p.process_name,
    dst_ip: p.dst_ip,
    dst_port: p.dst_port,
    protocol: p.protocol,
    domain: p.domain,
    action,
    ts,
  };
  return [d, ...history].slice(0, HISTORY_LIMIT);
}

export const hostCidr = (ip: string): string => (ip.includes(":") ? `${ip}/128` : `${ip}/32`);

export const NO_TARGET_TOAST = {
  title: "Couldn't block this app",
  description:
    "Windows didn't reveal this app's program file, so a block rule would have no target and wouldn't be enforced. Try blocking it from a Connections row where the path is known.",
  durationMs: 6000,
} as const;

/** The rule an "always" answer makes, or the warning when a block would have no target. */
export function alwaysRule(
  p: Prompt,
  answer: "allow_always" | "block_always",
  scope: Scope,
): { rule: RuleRecord } | { warning: typeof NO_TARGET_TOAST } {
  const verb = answer === "allow_always" ? "Allow" : "Block";
  const proc = p.process_name || "Unknown app";
  const where = p.domain ?? p.dst_ip;
  const path = p.process_path || null;
  if (answer === "block_always" && scope === "app" && !path) return { warning: NO_TARGET_TOAST };
  const rule = blankRule(`prompt-${p.prompt_id}`, "", verb);
  rule.domain = "global";
  const dir = p.direction === "Inbound" || p.direction === "Outbound" ? p.direction : null;
  switch (scope) {
    case "connection":
      Object.assign(rule, {
        process_path: path,
        dst_ip: hostCidr(p.dst_ip),
        dst_port: { min: p.dst_port, max: p.dst_port },
        protocol: p.protocol || null,
        direction: dir,
        name: `${verb} ${proc} → ${where}:${p.dst_port}`,
      });
      break;
    case "app-host":
      Object.assign(rule, {
        process_path: path,
        dst_ip: hostCidr(p.dst_ip),
        protocol: p.protocol || null,
        name: `${verb} ${proc} → ${where}`,
      });
      break;
    case "app":
      Object.assign(rule, { process_path: path, name: `${verb} ${proc}` });
      break;
    case "host":
      Object.assign(rule, { dst_ip: hostCidr(p.dst_ip), name: `${verb} ${where}` });
      break;
  }
  return { rule };
}
