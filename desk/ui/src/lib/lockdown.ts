// Lockdown blocks every new outbound connection, so turning it on takes a
// typed word: the confirmation counts only when, trimmed and case-folded, it
// is the whole word (a part of it is refused).

export const LOCKDOWN_WORD = "LOCKDOWN";

export const confirmsLockdown = (typed: string): boolean => typed.trim().toLowerCase() === LOCKDOWN_WORD.toLowerCase();

export interface LockdownStatus {
  enabled: boolean;
  engine_active: boolean;
  rule_count: number;
  since_ms: number | null;
}

export const LOCKDOWN_TEXTS = {
  askTitle: "Enable Lockdown mode?",
  askBody:
    "Blocks every NEW outbound connection except loopback, DNS, and Quarnel itself. Established connections continue until they close. Enforces on the wire only in an engine session. One click in the status bar lifts it.",
  typePrompt: "Type LOCKDOWN to confirm",
  enabled: ["Lockdown enabled", "New outbound connections are blocked."],
  enableFailed: ["Lockdown failed to enable", "New outbound connections are NOT blocked. Try again, or check Settings → Engine."],
  lifted: ["Lockdown lifted", ""],
  liftFailed: ["Couldn't lift lockdown", "The block-all-outbound posture may still be active. Try again, or check the status bar."],
} as const;
