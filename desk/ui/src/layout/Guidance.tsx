// The first-launch guidance dialogs: onboarding, the welcome tour with its
// spotlight, the one-time DNS-filtering question and What's New. Each reads
// and writes its marks through lib/guidance, so a reload resumes where the
// operator left off.

import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useState } from "react";
import { goTo } from "../app/links";
import { errorText } from "../lib/errors";
import {
  APP_VERSION,
  finishOnboarding,
  markTourSeen,
  markWhatsNewSeen,
  ONBOARDING_KEYS,
  ONBOARDING_STEPS,
  permissionVerdict,
  readOnboarding,
  saveStartingProfile,
  saveStep,
  skipOnboarding,
  STARTING_PROFILES,
  type PermissionVerdict,
  type StartingProfile,
} from "../lib/guidance";
import { writeText } from "../lib/prefs";
import { inShell } from "../shell/bridge";
import { call } from "../shell/commands";
import { settleConsent, useGuidance } from "../store/guidance";
import { CHANGELOG, changelogEntry } from "./changelog";
import "./guidance.css";

const TILES: Array<[string, string]> = [
  ["Live connection visibility", "Every connection, by app, as it happens."],
  ["Per-app firewall rules", "Block or allow any program, port or address."],
  ["Deep flow inspection", "Protocols, DNS names, SNI and certificates per flow."],
  ["Time-scrub forensics", "Scrub back through what your machine talked to."],
  ["Ad-hoc analytics", "Ask your traffic questions in SQL."],
  ["Behavioral detections", "Scans, beacons and exfiltration flagged for you."],
];

const PROFILE_CHOICES: Record<StartingProfile, [string, string, string?]> = {
  permissive: ["Permissive", "Watch first, control later"],
  balanced: ["Balanced", "Block known-bad, allow the rest", "Recommended"],
  strict: ["Strict", "Allow only what you approve"],
};

type Permission = { kind: "checking" } | { kind: PermissionVerdict; note?: string } | { kind: "failed"; error: string };

function PermissionStep() {
  const [state, setState] = useState<Permission>({ kind: "checking" });
  const [relaunch, setRelaunch] = useState<string | null>(null);
  const [verified, setVerified] = useState(0);
  useEffect(() => {
    let live = true;
    setState({ kind: "checking" });
    (async () => {
      try {
        if (!inShell()) throw new Error("Enforcement is only available in the Windows engine build.");
        const s = await call("get_windivert_status");
        const kind = permissionVerdict(s);
        if (kind === "granted") writeText(ONBOARDING_KEYS.permissionGranted, "1");
        if (live) setState({ kind, ...(s.notes ? { note: s.notes } : {}) });
      } catch (err) {
        if (live) setState({ kind: "failed", error: errorText(err) });
      }
    })();
    return () => {
      live = false;
    };
  }, [verified]);
  const elevate = async () => {
    setRelaunch(null);
    const timer = window.setTimeout(() => setRelaunch("Elevation was cancelled. Click “Restart as administrator” to try again."), 3000);
    try {
      await call("relaunch_elevated");
    } catch (err) {
      window.clearTimeout(timer);
      setRelaunch(errorText(err) || "Unknown error.");
    }
  };
  return (
    <section data-testid="onboarding-permission" data-state={state.kind}>
      <h2>Grant enforcement permission</h2>
      <p>Blocking and DNS filtering need administrator rights; without them Quarnel shows your traffic but does not change it.</p>
      {state.kind === "checking" && <p className="muted">Checking…</p>}
      {state.kind === "not-in-build" && (
        <p>
          <strong>Not in this build</strong> — {state.note || "Enforcement is only available in the Windows engine build."}
        </p>
      )}
      {state.kind === "granted" && (
        <p>
          <strong className="ok-text">Granted</strong> — Quarnel runs with administrator rights.
        </p>
      )}
      {state.kind === "denied" && (
        <>
          <p>
            <strong className="warn">Denied</strong> — Quarnel needs administrator rights to enforce — use Restart as administrator below.
          </p>
          <button type="button" onClick={() => void elevate()}>
            Restart as administrator
          </button>
        </>
      )}
      {state.kind === "failed" && <p className="warn">{state.error}</p>}
      {relaunch && <p className="warn" role="alert">{relaunch}</p>}
      <p>
        <button type="button" className="ghost" onClick={() => setVerified((n) => n + 1)} disabled={state.kind === "checking"}>
          {verified > 0 ? "Re-verify" : "Verify"}
        </button>
      </p>
    </section>
  );
}

/** The full-window first-launch dialog; each move stores the step so a reload resumes there. */
export function Onboarding() {
  const [step, setStep] = useState(() => readOnboarding().step);
  const [profile, setProfile] = useState<StartingProfile>(() => readOnboarding().profile);
  const [asking, setAsking] = useState(false);
  const last = ONBOARDING_STEPS.length - 1;
  const move = (n: number) => {
    const next = Math.max(0, Math.min(last, n));
    setStep(next);
    saveStep(next);
  };
  const finish = () => {
    finishOnboarding();
    goTo("dashboard");
  };
  const next = () => {
    if (step === 1) writeText(ONBOARDING_KEYS.engineInstalled, "1");
    if (step >= last) finish();
    else move(step + 1);
  };
  return (
    <Dialog.Root open onOpenChange={(o) => !o && setAsking(true)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay onboarding-overlay" />
        <Dialog.Content className="dialog onboarding" aria-describedby={undefined} data-testid="onboarding" data-step={step}>
          <Dialog.Title className="sr-only">Welcome to Quarnel — onboarding</Dialog.Title>
          <header className="onboarding-head">
            <span data-testid="onboarding-step">{`Step ${step + 1} of ${ONBOARDING_STEPS.length} · ${ONBOARDING_STEPS[step]}`}</span>
            <span className="step-dots" aria-hidden>
              {ONBOARDING_STEPS.map((name, i) => (
                <span key={name} className={i === step ? "dot on" : "dot"} />
              ))}
            </span>
            <button type="button" className="ghost" onClick={() => setAsking(true)}>
              Skip onboarding
            </button>
          </header>
          {asking ? (
            <section role="alertdialog" aria-label="Skip onboarding?" data-testid="onboarding-skip">
              <p>Skip onboarding? You can replay it later from Settings.</p>
              <button type="button" onClick={() => skipOnboarding()}>
                Skip
              </button>{" "}
              <button type="button" className="ghost" autoFocus onClick={() => setAsking(false)}>
                Keep going
              </button>
            </section>
          ) : (
            <div className="onboarding-body">
              {step === 0 && (
                <section>
                  <h2>Welcome</h2>
                  <p>Network visibility for your computer.</p>
                  <ul className="tiles">
                    {TILES.map(([title, text]) => (
                      <li key={title}>
                        <strong>{title}</strong>
                        <span className="muted">{text}</span>
                      </li>
                    ))}
                  </ul>
                </section>
              )}
              {step === 1 && (
                <section>
                  <h2>The Quarnel engine</h2>
                  <p>
                    The engine is built into Quarnel — nothing else to install. With administrator rights it activates per-app blocking and DNS
                    filtering; without them Quarnel runs visibility-only.
                  </p>
                  <button type="button" onClick={next}>
                    Got it — continue
                  </button>
                </section>
              )}
              {step === 2 && <PermissionStep />}
              {step === 3 && (
                <section>
                  <h2>Pick a starting profile</h2>
                  <div className="profile-choices" role="radiogroup" aria-label="Starting profile">
                    {STARTING_PROFILES.map((p) => {
                      const [label, text, tag] = PROFILE_CHOICES[p];
                      return (
                        <button
                          key={p}
                          type="button"
                          role="radio"
                          aria-checked={profile === p}
                          className={profile === p ? "choice chosen" : "choice"}
                          onClick={() => {
                            setProfile(p);
                            saveStartingProfile(p);
                          }}
                        >
                          <strong>{label}</strong> {tag && <span className="badge">{tag}</span>}
                          <span className="muted">{text}</span>
                        </button>
                      );
                    })}
                  </div>
                </section>
              )}
            </div>
          )}
          {!asking && (
            <footer className="onboarding-foot">
              <button type="button" className="ghost" onClick={() => move(step - 1)} disabled={step === 0}>
                Back
              </button>
              {step < last ? (
                <button type="button" onClick={next}>
                  Next
                </button>
              ) : (
                <button type="button" onClick={finish}>
                  Finish
                </button>
              )}
            </footer>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** The tour's stops; an anchor is a `data-tour` mark somewhere in the page. */
export const TOUR_STOPS: Array<{ title: string; text: string; anchor?: string }> = [
  { title: "Welcome to Quarnel 🛡️", text: "A quick look around. Every screen is one click away in the sidebar.", anchor: "sidebar-nav" },
  { title: "Dashboard — your traffic, right now 📡", text: "Live counts, top talkers and what changed, at a glance.", anchor: "dashboard-right-now" },
  { title: "Connections — group by app 🧩", text: "Group flows by application and filter by verdict, process or address.", anchor: "connections-group" },
  { title: "Rules — block or allow anything 📋", text: "Per-app and per-address rules, in priority order.", anchor: "rules-table" },
  { title: "Profiles — switch firewall posture 👤", text: "Apply a whole rule set at once, by hand, schedule or network.", anchor: "profiles-grid" },
  { title: "Geo Map — see where packets go 🌍", text: "Destinations on a globe, by country and network.", anchor: "geomap-map" },
  { title: "Forensics scrubbing 🔬", text: "Scrub back through recent flows on a timeline.", anchor: "forensics-timeline" },
  { title: "Analytics SQL 🧮", text: "Query your traffic with SQL, right in the page.", anchor: "analytics-editor" },
  { title: "Workspace canvas 🖼️", text: "Pin flows, notes and charts on one canvas.", anchor: "workspace-canvas" },
];

const SPOT_MARGIN = 6;

/** Outlines the anchor 6 px outside its box; looks for it again every 600 ms while it is not on screen. */
function Spotlight({ anchor }: { anchor: string }) {
  const [box, setBox] = useState<DOMRect | null>(null);
  useEffect(() => {
    let scrolled = false;
    const look = () => {
      const el = document.querySelector<HTMLElement>(`[data-tour="${anchor}"]`);
      if (!el) {
        setBox(null);
        return;
      }
      if (!scrolled) {
        el.scrollIntoView?.({ block: "nearest" });
        scrolled = true;
      }
      setBox(el.getBoundingClientRect());
    };
    look();
    const id = window.setInterval(look, 600);
    return () => window.clearInterval(id);
  }, [anchor]);
  if (!box || box.width === 0) return null;
  return (
    <div
      className="tour-spotlight"
      data-testid="tour-spotlight"
      aria-hidden
      style={{ left: box.left - SPOT_MARGIN, top: box.top - SPOT_MARGIN, width: box.width + 2 * SPOT_MARGIN, height: box.height + 2 * SPOT_MARGIN }}
    />
  );
}

/** A small, non-blocking dialog; dismissing or finishing stores the seen mark. */
export function WelcomeTour() {
  const [at, setAt] = useState(0);
  const stop = TOUR_STOPS[at]!;
  const done = () => {
    markTourSeen();
    useGuidance.setState({ tour: false });
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // Esc belongs to an open modal dialog (the palette, say) first.
      if (e.key === "Escape" && !document.querySelector(".dialog[data-state='open']")) done();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <>
      {stop.anchor && <Spotlight anchor={stop.anchor} />}
      <div className="tour" role="dialog" aria-label="Welcome tour" data-testid="tour" data-stop={at}>
        <p className="muted">{`Tour · step ${at + 1} of ${TOUR_STOPS.length}`}</p>
        <h3>{stop.title}</h3>
        <p>{stop.text}</p>
        <footer>
          <button type="button" className="ghost" onClick={done}>
            Dismiss tour
          </button>
          <span className="rail-spacer" />
          <button type="button" className="ghost" disabled={at === 0} onClick={() => setAt(at - 1)}>
            Back
          </button>
          {at < TOUR_STOPS.length - 1 ? (
            <button type="button" onClick={() => setAt(at + 1)}>
              Next
            </button>
          ) : (
            <button type="button" onClick={done}>
              Done
            </button>
          )}
        </footer>
      </div>
    </>
  );
}

/** Asked once in the shell, after onboarding, while the shell's answer is unset. */
export function ConsentDialog() {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const choose = async (allow: boolean) => {
    setBusy(true);
    setError(null);
    try {
      await call("set_dns_pin_consent", { allow });
      settleConsent(allow ? "allow" : "decline");
    } catch (err) {
      setError(`Couldn't record your choice: ${errorText(err)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog.Root open onOpenChange={(o) => !o && settleConsent()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog consent" aria-describedby={undefined} data-testid="dns-consent">
          <Dialog.Title>DNS filtering uses your system resolver</Dialog.Title>
          <p className="muted">One-time choice — you can change it any time in Settings → Engine.</p>
          <p>
            To filter DNS, Quarnel points this machine&apos;s DNS at its local filtering proxy, which sends lookups upstream over encrypted DNS. If
            the proxy stops answering, your earlier DNS settings are restored automatically within about 90 seconds, and always when Quarnel
            exits. It steps aside when a VPN manages DNS. Turning it off disables DNS blocklist filtering only.
          </p>
          {error && (
            <p className="warn" role="alert">
              {error}
            </p>
          )}
          <footer className="dialog-actions">
            <button type="button" className="ghost" disabled={busy} onClick={() => void choose(false)}>
              Turn it off
            </button>
            <button type="button" disabled={busy} onClick={() => void choose(true)}>
              Keep DNS filtering on
            </button>
          </footer>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function WhatsNew() {
  const entry = changelogEntry(CHANGELOG, APP_VERSION);
  const close = () => {
    markWhatsNewSeen(APP_VERSION);
    useGuidance.setState({ whatsNew: false });
  };
  return (
    <Dialog.Root open onOpenChange={(o) => !o && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog whats-new" aria-describedby={undefined} data-testid="whats-new">
          <Dialog.Title>
            What&apos;s new in Quarnel <span className="muted">v{APP_VERSION}</span>
          </Dialog.Title>
          {entry ? (
            <>
              <p className="muted">{entry.date}</p>
              <p>
                <strong>{entry.headline}</strong>
              </p>
              {entry.sections.map((s) => (
                <section key={s.label}>
                  <h4>{s.label}</h4>
                  <ul>
                    {s.items.map((item) => (
                      <li key={item}>{item}</li>
                    ))}
                  </ul>
                </section>
              ))}
            </>
          ) : (
            <p>No changelog entry for this version yet.</p>
          )}
          <footer className="dialog-actions">
            <button type="button" onClick={close}>
              Got it
            </button>
          </footer>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
