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

// The confirmation dialog's texts; what a change answers is said where the
// change is made (store/guidance), so the page's first screens do not fetch
// the dialog's texts with it.
export const LOCKDOWN_TEXTS = {
  askTitle: "Enable Lockdown mode?",
  askBody:
    "Blocks every NEW outbound connection except loopback, DNS, and Quarnel itself. Established connections continue until they close. Enforces on the wire only in an engine session. One click in the status bar lifts it.",
  typePrompt: "Type LOCKDOWN to confirm",
} as const;
