// The guidance surfaces' host, fetched by the frame once the page is up (or
// at once when one of them is due): it mounts the guidance state (update
// check, consent, lockdown status) and shows whichever dialog is due. Each
// dialog is a chunk of its own, fetched only when it shows.

import { Suspense, useEffect } from "react";
import { lazyPart } from "./ErrorBoundary";
import { createPortal } from "react-dom";
import { consentDialogDue, mountGuidance, setLockdown, tourShown, useGuidance } from "../store/guidance";
import { useUi } from "../store/uiStore";

const Onboarding = lazyPart("Onboarding", () => import("./Guidance").then((m) => ({ default: m.Onboarding })));
const WelcomeTour = lazyPart("Welcome tour", () => import("./Guidance").then((m) => ({ default: m.WelcomeTour })));
const ConsentDialog = lazyPart("DNS consent", () => import("./Guidance").then((m) => ({ default: m.ConsentDialog })));
const WhatsNew = lazyPart("What's New", () => import("./Guidance").then((m) => ({ default: m.WhatsNew })));
const UpdateNotice = lazyPart("Update notice", () => import("./UpdateNotice").then((m) => ({ default: m.UpdateNotice })));

/** Lockdown on: a chip in the status bar's slot; one click lifts it. */
function LockdownChip() {
  const on = useUi((s) => s.lockdownEnabled);
  const slot = document.getElementById("status-lockdown");
  if (!on || !slot) return null;
  return createPortal(
    <button type="button" className="lockdown-chip" data-testid="lockdown-chip" title="Lockdown is on — click to lift it" onClick={() => void setLockdown(false)}>
      Lockdown
    </button>,
    slot,
  );
}

export function GuidanceHost() {
  useEffect(() => mountGuidance(), []);
  const onboarding = useGuidance((s) => s.onboarding);
  const tour = useGuidance(tourShown);
  const consent = useGuidance(consentDialogDue);
  const whatsNew = useGuidance((s) => s.whatsNew);
  const update = useGuidance((s) => s.update.kind === "available" || s.installing);
  return (
    <Suspense fallback={null}>
      <LockdownChip />
      {onboarding && <Onboarding />}
      {tour && <WelcomeTour />}
      {consent && <ConsentDialog />}
      {whatsNew && !onboarding && <WhatsNew />}
      {update && <UpdateNotice />}
    </Suspense>
  );
}
