// The frame's small, always-loaded part of the guidance surfaces: which of
// onboarding, the welcome tour, the DNS-consent question and What's New is
// due, the update check with its staged rollout, and the lockdown status. The
// dialogs themselves are fetched only once one of them is due, so a page whose
// operator has seen them all loads none of their code.

import { create } from "zustand";
import { errorText, isNotAvailable } from "../lib/errors";
import {
  APP_VERSION,
  CONSENT_SETTLED_SIGNAL,
  consentDue,
  consentSettledBy,
  localConsent,
  ONBOARDING_CHANGED,
  onboardingActive,
  parseConsent,
  takeWhatsNewAsk,
  TOUR_REPLAY_SIGNAL,
  TOUR_SEEN_KEY,
  tourDue,
  tourSeen,
  WHATS_NEW_OPEN_SIGNAL,
  WHATS_NEW_SEEN_KEY,
  whatsNewDue,
  type ConsentState,
} from "../lib/guidance";
import { log } from "../lib/log";
import { onPrefChange, readText } from "../lib/prefs";
import { rolloutAllows, rolloutBucket, rolloutMachineId, rolloutPercent, updateChannel } from "../lib/rollout";
import { broadcast, inShell, onSignal, subscribe } from "../shell/bridge";
import { call } from "../shell/commands";
import { notify } from "./toasts";
import { useUiStore } from "./uiStore";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "latest" }
  | { kind: "available"; version: string; notes: string; date: string }
  | { kind: "deferred" }
  | { kind: "unreachable"; error: string }
  | { kind: "unavailable" };

export interface GuidanceState {
  onboarding: boolean;
  tour: boolean;
  /** null while the shell's answer is awaited. */
  consent: ConsentState | null;
  consentSettled: boolean;
  whatsNew: boolean;
  update: UpdateState;
  /** True while an update download runs (the daily check waits). */
  installing: boolean;
}

export const useGuidance = create<GuidanceState>()(() => ({
  onboarding: onboardingActive(),
  tour: !tourSeen(),
  consent: null,
  consentSettled: false,
  whatsNew: takeWhatsNewAsk(),
  update: { kind: "idle" },
  installing: false,
}));

const set = (p: Partial<GuidanceState>) => useGuidance.setState(p);

/** Marks the consent question settled for this page (a definite answer, or the dialog closed). */
export function settleConsent(consent?: ConsentState): void {
  set({ consentSettled: true, ...(consent ? { consent } : {}) });
  broadcast(CONSENT_SETTLED_SIGNAL);
  reviewWhatsNew();
}

function reviewWhatsNew(): void {
  const g = useGuidance.getState();
  if (!g.whatsNew && whatsNewDue(readText(WHATS_NEW_SEEN_KEY), APP_VERSION, g.onboarding, g.consentSettled)) set({ whatsNew: true });
}

async function readConsent(): Promise<void> {
  if (!inShell()) {
    settleConsent(localConsent());
    return;
  }
  let consent: ConsentState;
  try {
    consent = parseConsent(await call("get_dns_pin_consent"));
  } catch (err) {
    // Not offered by this shell (or failing): the question is not asked.
    if (!isNotAvailable(err)) log.warn("dns-consent", `consent could not be read: ${errorText(err)}`);
    consent = "na";
  }
  if (consentSettledBy(consent)) settleConsent(consent);
  else set({ consent });
}

/** True when the consent dialog should show now. */
export const consentDialogDue = (g: GuidanceState): boolean =>
  g.consent !== null && !g.consentSettled && consentDue(inShell(), g.consent, g.onboarding);

/** True when the welcome tour should show now: after every other first-start surface, never over one. */
export const tourShown = (g: GuidanceState): boolean => tourDue(g.tour, g.onboarding, g.consentSettled, g.whatsNew);

const DAY_MS = 24 * 60 * 60 * 1000;

/** One update check: skipped outside this machine's rollout bucket. */
export async function checkForUpdate(): Promise<void> {
  if (!inShell()) return;
  if (!rolloutAllows(rolloutPercent(), rolloutBucket(rolloutMachineId()))) {
    set({ update: { kind: "deferred" } });
    return;
  }
  set({ update: { kind: "checking" } });
  try {
    const offer = await call("check_update", { channel: updateChannel() });
    set({
      update: offer === null ? { kind: "latest" } : { kind: "available", version: offer.version, notes: offer.notes ?? "", date: offer.date ?? "" },
    });
  } catch (err) {
    if (isNotAvailable(err)) set({ update: { kind: "unavailable" } });
    else set({ update: { kind: "unreachable", error: errorText(err) } });
  }
}

let lockdownUnavailable = false;

async function readLockdown(): Promise<void> {
  if (lockdownUnavailable) return;
  try {
    const s = await call("get_lockdown_status");
    const ui = useUiStore.getState();
    const engineActive = s.engine_active === true;
    if (ui.lockdownEnabled !== s.enabled || ui.lockdownEngineActive !== engineActive) {
      ui.patch({ lockdownEnabled: s.enabled, lockdownEngineActive: engineActive });
    }
  } catch (err) {
    // A failing read leaves the last known status in place; a shell without the command is not asked again.
    if (isNotAvailable(err)) lockdownUnavailable = true;
    else log.warn("lockdown", `status could not be read: ${errorText(err)}`);
  }
}

// What turning lockdown on or off answers: title and description.
const LOCKDOWN_OUTCOMES = {
  enabled: ["Lockdown enabled", "New outbound connections are blocked."],
  enableFailed: ["Lockdown failed to enable", "New outbound connections are NOT blocked. Try again, or check Settings → Engine."],
  lifted: ["Lockdown lifted", ""],
  liftFailed: ["Couldn't lift lockdown", "The block-all-outbound posture may still be active. Try again, or check the status bar."],
} as const;

/** Turns lockdown on or off and says how it went; answers whether the shell took it. */
export async function setLockdown(enabled: boolean): Promise<boolean> {
  const [okTitle, okBody] = enabled ? LOCKDOWN_OUTCOMES.enabled : LOCKDOWN_OUTCOMES.lifted;
  const [failTitle, failBody] = enabled ? LOCKDOWN_OUTCOMES.enableFailed : LOCKDOWN_OUTCOMES.liftFailed;
  try {
    if (!inShell()) throw new Error("Lockdown needs the desktop app.");
    await call("set_lockdown", { enabled });
    useUiStore.getState().patch({ lockdownEnabled: enabled });
    notify({ intent: "success", title: okTitle, ...(okBody ? { description: okBody } : {}) });
    void readLockdown();
    return true;
  } catch (err) {
    notify({ intent: "error", title: failTitle, description: failBody, detail: errorText(err) });
    return false;
  }
}

/** Mounted once by the frame: reads what is due and follows every change. */
export function mountGuidance(): () => void {
  const releases: Array<() => void> = [];
  const reviewOnboarding = () => {
    const onboarding = onboardingActive();
    if (onboarding !== useGuidance.getState().onboarding) set({ onboarding });
    reviewWhatsNew();
  };
  const onWindow = (name: string, fn: () => void) => {
    window.addEventListener(name, fn);
    releases.push(() => window.removeEventListener(name, fn));
  };
  onWindow(ONBOARDING_CHANGED, reviewOnboarding);
  releases.push(
    onPrefChange((key) => {
      if (key === null || key.startsWith("quarnel-onboarding-")) reviewOnboarding();
      if (key === null || key === TOUR_SEEN_KEY) set({ tour: !tourSeen() });
    }),
  );
  releases.push(onSignal(TOUR_REPLAY_SIGNAL, () => set({ tour: true })));
  releases.push(onSignal(WHATS_NEW_OPEN_SIGNAL, () => set({ whatsNew: takeWhatsNewAsk() || true })));
  void readConsent();
  if (inShell()) {
    void checkForUpdate();
    const daily = window.setInterval(() => {
      if (!useGuidance.getState().installing) void checkForUpdate();
    }, DAY_MS);
    releases.push(() => window.clearInterval(daily));
    void readLockdown();
    const poll = window.setInterval(() => void readLockdown(), 5000);
    releases.push(() => window.clearInterval(poll));
    releases.push(subscribe("lockdown-changed", () => void readLockdown()));
  }
  return () => releases.forEach((r) => r());
}
