// The few marks the frame reads at start to tell whether any guidance is due
// now (onboarding not finished, the tour not seen, this version's What's New
// not acknowledged). Kept apart from lib/guidance so the first load carries
// only these keys; the dialogs and their logic come later.

export const APP_VERSION = "1.0.3";

export const ONBOARDING_DONE_KEY = "quarnel-onboarding-done";
export const ONBOARDING_SKIPPED_KEY = "quarnel-onboarding-skipped";
export const TOUR_SEEN_KEY = "quarnel-welcome-tour-seen";
export const WHATS_NEW_SEEN_KEY = "quarnel-whats-new-seen";

/** True when a guidance dialog is due at start. */
export function guidanceDue(read: (key: string) => string | null): boolean {
  const onboarding = read(ONBOARDING_DONE_KEY) !== "1" && read(ONBOARDING_SKIPPED_KEY) !== "1";
  return onboarding || read(TOUR_SEEN_KEY) !== "1" || read(WHATS_NEW_SEEN_KEY) !== APP_VERSION;
}

export const FIRST_RUN_CALLOUT_KEY = "quarnel-first-run-callout";
