// Where the operator stands with the page's guidance: the first-launch
// onboarding, the welcome tour, the one-time DNS-filtering question, What's
// New and the Dashboard's first-run callout. Every mark lives in local
// storage and is read defensively: a missing, blocked or malformed value reads
// as "not yet", and a stored onboarding step outside the steps reads as the
// first one. Small on purpose: the frame reads these at start and fetches the
// dialogs themselves only when one is due.

import { broadcast } from "../shell/bridge";
import type { CaptureStatus } from "./banner";
import {
  APP_VERSION,
  FIRST_RUN_CALLOUT_KEY,
  ONBOARDING_DONE_KEY,
  ONBOARDING_SKIPPED_KEY,
  TOUR_SEEN_KEY,
  WHATS_NEW_SEEN_KEY,
} from "./guidanceMarks";
import { readText, writeText } from "./prefs";

export { APP_VERSION, TOUR_SEEN_KEY, WHATS_NEW_SEEN_KEY };

export const ONBOARDING_KEYS = {
  done: ONBOARDING_DONE_KEY,
  skipped: ONBOARDING_SKIPPED_KEY,
  step: "quarnel-onboarding-step",
  profile: "quarnel-onboarding-profile",
  engineInstalled: "quarnel-engine-installed",
  permissionGranted: "quarnel-permission-granted",
} as const;

export const ONBOARDING_CHANGED = "quarnel-onboarding-changed";
export const TOUR_REPLAY_SIGNAL = "quarnel:show-welcome-tour";
export const WHATS_NEW_OPEN_SIGNAL = "quarnel-whats-new-open";
export const ONBOARDING_STEPS = ["Welcome", "Engine", "Permission", "Profile"] as const;
export const STARTING_PROFILES = ["permissive", "balanced", "strict"] as const;
export type StartingProfile = (typeof STARTING_PROFILES)[number];


export const CONSENT_LOCAL_KEY = "quarnel-dns-pin-consent";
export const CONSENT_SETTLED_SIGNAL = "quarnel-dns-consent-settled";
export type ConsentState = "allow" | "decline" | "unset" | "na";



export interface OnboardingState {
  done: boolean;
  skipped: boolean;
  step: number;
  profile: StartingProfile;
}

/** A stored step: a whole number within the steps, else the first step. */
export function parseStep(raw: string | null): number {
  if (raw === null || !/^[0-9]{1,3}$/.test(raw.trim())) return 0;
  const n = Number(raw.trim());
  return n < ONBOARDING_STEPS.length ? n : 0;
}

export function readOnboarding(): OnboardingState {
  const profile = readText(ONBOARDING_KEYS.profile);
  return {
    done: readText(ONBOARDING_KEYS.done) === "1",
    skipped: readText(ONBOARDING_KEYS.skipped) === "1",
    step: parseStep(readText(ONBOARDING_KEYS.step)),
    profile: (STARTING_PROFILES as readonly string[]).includes(profile ?? "") ? (profile as StartingProfile) : "balanced",
  };
}

/** Onboarding runs while it is neither done nor skipped. */
export const onboardingActive = (s: OnboardingState = readOnboarding()): boolean => !s.done && !s.skipped;

function changed(): void {
  broadcast(ONBOARDING_CHANGED);
}

export function saveStep(step: number): void {
  writeText(ONBOARDING_KEYS.step, String(Math.max(0, Math.min(ONBOARDING_STEPS.length - 1, Math.trunc(step)))));
  changed();
}

export function saveStartingProfile(p: StartingProfile): void {
  writeText(ONBOARDING_KEYS.profile, p);
  changed();
}

export function finishOnboarding(): void {
  writeText(ONBOARDING_KEYS.done, "1");
  writeText(ONBOARDING_KEYS.step, null);
  changed();
}

export function skipOnboarding(): void {
  writeText(ONBOARDING_KEYS.skipped, "1");
  changed();
}

/** "Replay onboarding screen": done, skipped and the step are forgotten. */
export function replayOnboarding(): void {
  writeText(ONBOARDING_KEYS.done, null);
  writeText(ONBOARDING_KEYS.skipped, null);
  writeText(ONBOARDING_KEYS.step, null);
  changed();
}

export const tourSeen = (): boolean => readText(TOUR_SEEN_KEY) === "1";

export function markTourSeen(): void {
  writeText(TOUR_SEEN_KEY, "1");
}

/** Replays the welcome tour from its first stop. */
export function replayTour(): void {
  writeText(TOUR_SEEN_KEY, null);
  broadcast(TOUR_REPLAY_SIGNAL);
}

/** The shell's consent answer as the page reads it; anything unexpected is "na". */
export function parseConsent(v: unknown): ConsentState {
  return v === "allow" || v === "decline" || v === "unset" ? v : "na";
}

/** Outside the shell the choice is the page's own. */
export const localConsent = (): ConsentState => {
  const v = readText(CONSENT_LOCAL_KEY);
  return v === "allow" || v === "decline" ? v : "unset";
};

/** The consent dialog is due only in the shell, for an unset answer, once onboarding is over. */
export const consentDue = (shell: boolean, consent: ConsentState, onboarding: boolean): boolean =>
  shell && consent === "unset" && !onboarding;

/** The answer counts as settled once it is definite (or the question is not asked here). */
export const consentSettledBy = (consent: ConsentState): boolean => consent !== "unset";

/** What's New opens by itself when this version was not acknowledged, onboarding is over and the consent settled. */
export function whatsNewDue(seen: string | null, current: string, onboarding: boolean, consentSettled: boolean): boolean {
  return seen !== current && !onboarding && consentSettled;
}

/**
 * The welcome tour shows while not seen, but the first start's surfaces come one at a time (onboarding, the DNS
 * question, What's New, then the tour): it waits until onboarding is over, the consent answer is known and settled,
 * and What's New is closed, so it never lies over a dialog.
 */
export function tourDue(unseen: boolean, onboarding: boolean, consentSettled: boolean, whatsNewOpen: boolean): boolean {
  return unseen && !onboarding && consentSettled && !whatsNewOpen;
}

let whatsNewAsked = false;

/** Opens What's New on demand (also when the guidance code is not loaded yet). */
export function openWhatsNew(): void {
  whatsNewAsked = true;
  broadcast(WHATS_NEW_OPEN_SIGNAL);
}

/** Whether What's New was asked for and not shown yet; the asking is consumed. */
export function takeWhatsNewAsk(): boolean {
  const asked = whatsNewAsked;
  whatsNewAsked = false;
  return asked;
}

export function markWhatsNewSeen(version: string = APP_VERSION): void {
  writeText(WHATS_NEW_SEEN_KEY, version);
}

export const calloutDismissed = (): boolean => readText(FIRST_RUN_CALLOUT_KEY) === "1";

export function dismissCallout(): void {
  writeText(FIRST_RUN_CALLOUT_KEY, "1");
}

export type PermissionVerdict = "not-in-build" | "granted" | "denied";

/** The onboarding's permission check: no driver service and no loadable capture library = not in this build. */
export function permissionVerdict(s: CaptureStatus): PermissionVerdict {
  const driver = (s.driver_service ?? "").trim();
  const noDriver = driver === "" || driver === "not_installed" || driver === "n/a";
  if (noDriver && s.dll_loadable !== true) return "not-in-build";
  return s.process_is_admin === true ? "granted" : "denied";
}

export type SourceReality = "offline" | "enforcing" | "observing";

/** The Dashboard's first-run callout: its title and sentence by the source's realness and the apps seen so far. */
export function firstRunCallout(reality: SourceReality, apps: number): { title: string; text: string } {
  if (reality === "offline") {
    return {
      title: "Waiting for a data source",
      text: "No live source is active yet. Open Settings → Engine to check the data source or restart the engine.",
    };
  }
  const text =
    reality === "enforcing"
      ? "Live per-process connections, with enforcement active — block rules apply immediately."
      : "Live per-process connections read from Windows — visibility-only. Restart as administrator to enforce rules.";
  return apps > 0
    ? { title: `This is your real traffic — ${apps} app(s) on the network right now`, text }
    : { title: "Watching your real traffic", text };
}
