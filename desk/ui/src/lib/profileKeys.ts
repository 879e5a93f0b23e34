// Where profiles, schedules and network bindings are stored, and the page
// signals that announce their changes. Kept apart so the frame can tell
// whether the profile loops have anything to do without loading them.

export const CUSTOM_KEY = "quarnel-profiles-custom";
export const ACTIVE_KEY = "quarnel-active-profile";
export const SCHEDULES_KEY = "quarnel-profile-schedules";
export const BINDINGS_KEY = "quarnel-network-bindings";
export const AUTOSWITCH_KEY = "quarnel-network-autoswitch";
export const DEFAULT_PROFILE = "builtin-balanced";
export const SIGNALS = {
  active: "quarnel-active-profile-changed",
  schedules: "quarnel-profile-schedules-changed",
  bindings: "quarnel-network-bindings-changed",
} as const;
