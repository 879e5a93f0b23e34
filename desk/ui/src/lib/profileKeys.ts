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

/** The stored active profile and, for a custom one, its stored name. */
export function storedActiveProfile(read: (key: string) => string | null): { id: string; customName: string | null } {
  const id = read(ACTIVE_KEY) || DEFAULT_PROFILE;
  try {
    const list: unknown = JSON.parse(read(CUSTOM_KEY) ?? "[]");
    const hit = Array.isArray(list) ? list.find((p) => p && typeof p === "object" && (p as { id?: unknown }).id === id) : undefined;
    const name = hit && (hit as { name?: unknown }).name;
    return { id, customName: typeof name === "string" && name ? name : null };
  } catch {
    return { id, customName: null };
  }
}
