// The empty rule every "make a rule" path starts from. Apart from the rules
// write path so that the connection prompts, which ship with the frame, can
// build their rule without loading the write path and its enforcement model.

import type { RuleRecord } from "../shell/commands";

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
