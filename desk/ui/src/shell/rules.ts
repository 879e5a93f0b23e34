// The rules write path: the one way a screen adds, changes, reorders or
// deletes a user rule. In the shell it sends `add_rule` {args: {rule}},
// `set_rule_active`, `reorder_rules` or `delete_rule`, and the shell's
// "rules-changed" event brings the list back; the store takes the change at
// once after the shell accepted it, so a second action in the same second sees
// it. A write the shell refuses is answered as its error and leaves the page's
// list alone: showing a rule the engine never received would be a failure
// shown as success. Outside the shell the page's own rule list is the store.

import { errorText } from "../lib/errors";
import { enforcementOf } from "../lib/ruleModel";
import { useUiStore, type RuleRow } from "../store/uiStore";
import { inShell } from "./bridge";
import { call, type RuleRecord } from "./commands";

export type WriteResult = { ok: true } | { ok: false; error: string };

/** Why a Block rule that no layer could enforce was refused. */
export const NO_TARGET = "no-target";

export { blankRule } from "../lib/blankRule";

function putLocal(rule: RuleRecord): void {
  const s = useUiStore.getState();
  s.setRules([...s.rules.filter((r) => r.id !== rule.id), rule as unknown as RuleRow]);
}

const noTarget = (r: RuleRecord) => enforcementOf(r).cls === "no-target" && r.acknowledge_unenforceable !== true;

/**
 * Adds a rule or replaces the rule of its id. A Block rule with nothing to
 * enforce on is refused as "no-target"; with a pid hint the process path is
 * looked up first.
 */
export async function addRule(rule: RuleRecord, opts: { pid?: number | null } = {}): Promise<WriteResult> {
  let r = rule;
  if (noTarget(r) && typeof opts.pid === "number" && inShell()) {
    try {
      const path = await call("resolve_pid_path", { pid: opts.pid });
      if (path) r = { ...r, process_path: path };
    } catch {
      /* no path: refused below */
    }
  }
  if (noTarget(r)) return { ok: false, error: NO_TARGET };
  if (inShell()) {
    try {
      await call("add_rule", { rule: r });
    } catch (err) {
      return { ok: false, error: errorText(err) || "add_rule failed" };
    }
  }
  putLocal(r);
  return { ok: true };
}

export async function setRuleActive(ruleId: string, active: boolean): Promise<WriteResult> {
  if (inShell()) {
    try {
      await call("set_rule_active", { rule_id: ruleId, active });
    } catch (err) {
      return { ok: false, error: errorText(err) || "set_rule_active failed" };
    }
  }
  const s = useUiStore.getState();
  s.setRules(s.rules.map((r) => (r.id === ruleId ? { ...r, active } : r)));
  return { ok: true };
}

/** Priorities 10, 20, 30 … in the given order, then the rules not named. */
export function renumbered(rules: readonly RuleRow[], ids: readonly string[]): RuleRow[] {
  const byId = new Map(rules.map((r) => [r.id, r]));
  const named = ids.map((id) => byId.get(id)).filter((r): r is RuleRow => r !== undefined);
  const rest = rules.filter((r) => !ids.includes(r.id));
  return [...named, ...rest].map((r, i) => ({ ...r, priority: (i + 1) * 10 }));
}

export async function reorderRules(ruleIds: string[]): Promise<WriteResult> {
  if (inShell()) {
    try {
      await call("reorder_rules", { rule_ids: ruleIds });
    } catch (err) {
      return { ok: false, error: errorText(err) || "reorder_rules failed" };
    }
  }
  const s = useUiStore.getState();
  s.setRules(renumbered(s.rules, ruleIds));
  return { ok: true };
}

/**
 * Makes the rule list `next`: deletes the rules it lacks, then adds or
 * replaces each of its rules. Answers the errors of the writes that failed.
 */
export async function replaceRules(current: readonly RuleRow[], next: readonly RuleRecord[]): Promise<string[]> {
  const keep = new Set(next.map((r) => r.id));
  const errors: string[] = [];
  for (const r of current) {
    if (keep.has(r.id)) continue;
    const d = await deleteRule(r.id);
    if (!d.ok) errors.push(`${r.name ?? r.id}: ${d.error}`);
  }
  errors.push(...(await addRules(next)));
  return errors;
}

/** Adds or replaces each rule; answers the errors of those that failed. */
export async function addRules(rules: readonly RuleRecord[]): Promise<string[]> {
  const errors: string[] = [];
  for (const r of rules) {
    const a = await addRule(r);
    if (!a.ok) errors.push(`${r.name}: ${a.error}`);
  }
  return errors;
}

export async function deleteRule(ruleId: string): Promise<WriteResult> {
  if (inShell()) {
    try {
      await call("delete_rule", { rule_id: ruleId });
    } catch (err) {
      return { ok: false, error: errorText(err) || "delete_rule failed" };
    }
  }
  const s = useUiStore.getState();
  s.setRules(s.rules.filter((r) => r.id !== ruleId));
  return { ok: true };
}

const isActiveBlock = (r: RuleRow) => r.active !== false && String(r.rule_type ?? "").toLowerCase() === "block";

/** Process paths (lower-cased) that an active Block rule already targets. */
export function blockedPaths(rules: readonly RuleRow[]): Set<string> {
  const out = new Set<string>();
  for (const r of rules) {
    if (isActiveBlock(r) && typeof r.process_path === "string" && r.process_path) out.add(r.process_path.toLowerCase());
  }
  return out;
}

/** Destination addresses (without a host-length suffix) that an active Block rule already targets. */
export function blockedDestinations(rules: readonly RuleRow[]): Set<string> {
  const out = new Set<string>();
  for (const r of rules) {
    if (!isActiveBlock(r) || typeof r.dst_ip !== "string" || !r.dst_ip) continue;
    out.add(r.dst_ip.replace(/\/(32|128)$/, "").toLowerCase());
  }
  return out;
}
