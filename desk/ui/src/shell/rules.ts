// The rules write path: the one way a screen adds or deletes a user rule. In
// the shell it sends `add_rule` {args: {rule}} / `delete_rule` {args:
// {rule_id}} and the shell's "rules-changed" event brings the list back; the
// store gets the rule at once so a second action in the same second sees it.
// Outside the shell the page's own rule list is the store.

import { errorText } from "../lib/errors";
import { useUiStore, type RuleRow } from "../store/uiStore";
import { inShell } from "./bridge";
import { call, type RuleRecord } from "./commands";

export type WriteResult = { ok: true } | { ok: false; error: string };

/** A rule with every selector empty; callers fill what they target. */
export function blankRule(id: string, name: string, ruleType: "Allow" | "Block"): RuleRecord {
  return {
    id,
    name,
    domain: "",
    rule_type: ruleType,
    active: true,
    priority: 10,
    src_ip: null,
    src_port: null,
    dst_ip: null,
    dst_port: null,
    protocol: null,
    process_path: null,
    direction: null,
  };
}

function putLocal(rule: RuleRecord): void {
  const s = useUiStore.getState();
  s.setRules([...s.rules.filter((r) => r.id !== rule.id), rule as unknown as RuleRow]);
}

export async function addRule(rule: RuleRecord): Promise<WriteResult> {
  if (inShell()) {
    try {
      await call("add_rule", { rule });
    } catch (err) {
      return { ok: false, error: errorText(err) || "add_rule failed" };
    }
  }
  putLocal(rule);
  return { ok: true };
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
