// The Threats screen: detections grouped by tactic or another key with the
// operator's triage kept on this device, the tactic matrix, a constellation,
// the detection-rule overrides with per-detector responses, and the
// intrusion-prevention (auto-response) card.

import { useEffect, useMemo, useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { useNow } from "../layout/useNow";
import { errorText } from "../lib/errors";
import { featureFlags } from "../lib/features";
import { PREF, writeText } from "../lib/prefs";
import {
  activeSuppressions,
  addFeedEvent,
  chipMatches,
  DET_SEVERITIES,
  effectiveRule,
  groupDetections,
  hiddenByTriage,
  INDEFINITE_MS,
  isModified,
  parseOverrides,
  postureText,
  readAutoResponse,
  readDetection,
  readRule,
  resetOverride,
  snapThreshold,
  tacticCell,
  TACTICS,
  THRESHOLD_STEPS,
  TRIAGE_VERDICTS,
  trackerUnit,
  visible,
  WINDOW_CHOICES,
  windowText,
  withDetectorAction,
  type AutoResponseEvent,
  type AutoResponseStatus,
  type Detection,
  type DetectionRule,
  type DetectorAction,
  type GroupKey,
  type Override,
  type TriageState,
  type VisibilityFilter,
} from "../lib/threats";
import { inShell, subscribe } from "../shell/bridge";
import { call } from "../shell/commands";
import { commandKey, queryClient, refresh, useCommand } from "../shell/query";
import { errorToast, notify } from "../store/toasts";
import { navActions } from "../store/nav";
import { useUiPick, useUiStore } from "../store/uiStore";
import { ReadNote, readState } from "../widgets/ReadNote";
import { WireInput } from "../widgets/WireField";
import { WireText } from "../widgets/WireText";
import { useConfirm } from "./connectionParts";
import { useTriage, type TriageWrite } from "../store/triage";
import "./admin.css";

const SEV_CHIPS = ["all", "crit", "high", "med", "low"] as const;
const GROUPS: ReadonlyArray<[GroupKey, string]> = [
  ["tactic", "By tactic"],
  ["severity", "By severity"],
  ["source", "By source IP"],
  ["rule", "By rule"],
  ["process", "By process"],
];
const VIEWS = ["Matrix", "List", "Constellation", "Rules"] as const;
type View = (typeof VIEWS)[number];

const WINDOW_MS: Record<string, number> = { "5m": 300_000, "15m": 900_000, "1h": 3_600_000, "24h": 86_400_000 };

function TriagePopover({ d, state, write, onClose }: { d: Detection; state: TriageState; write: TriageWrite; onClose(): void }) {
  const cur = state.triage[d.id];
  const [verdict, setVerdict] = useState(cur?.verdict ?? "investigating");
  const [confidence, setConfidence] = useState(cur?.confidence ?? 50);
  const [notes, setNotes] = useState(cur?.notes ?? "");
  const [snooze, setSnooze] = useState(0);
  const save = (clear: boolean) => {
    const next = { ...state.triage };
    if (clear) delete next[d.id];
    else {
      next[d.id] = { verdict, confidence, ts: Date.now(), notes: notes.slice(0, 2000), snooze_until_ms: snooze > 0 ? Date.now() + snooze : null };
    }
    write("triage", next);
    onClose();
  };
  return (
    <div className="panel" role="dialog" aria-label="Triage">
      <select aria-label="Verdict" value={verdict} onChange={(e) => setVerdict(e.target.value as typeof verdict)}>
        {TRIAGE_VERDICTS.map((v) => (
          <option key={v} value={v}>
            {{ investigating: "Investigating", confirmed: "Confirmed", benign: "Benign", false_positive: "False positive" }[v]}
          </option>
        ))}
      </select>
      <input type="range" aria-label="Confidence" min={0} max={100} value={confidence} onChange={(e) => setConfidence(Number(e.target.value))} />
      <label className="field">
        <span>Notes</span>
        <textarea placeholder="What did you find?" maxLength={2000} value={notes} onChange={(e) => setNotes(e.target.value)} />
      </label>
      <select aria-label="Snooze" value={snooze} onChange={(e) => setSnooze(Number(e.target.value))}>
        <option value={0}>No snooze</option>
        <option value={3_600_000}>1 hour</option>
        <option value={4 * 3_600_000}>4 hours</option>
        <option value={24 * 3_600_000}>24 hours</option>
      </select>
      <button type="button" onClick={() => save(true)}>
        Clear
      </button>
      <button type="button" onClick={() => save(false)}>
        Save
      </button>
    </div>
  );
}

const ORIGIN = (d: Detection) =>
  d.rule_id.startsWith("ioc") || d.rule_id.includes("intel")
    ? "threat-intel feed / IOC"
    : d.rule_id.includes("baseline") || d.rule_id.includes("anomal")
      ? "statistical baseline / UEBA"
      : "signature / MITRE rule";

function DetectionCard({ d, state, write, modified }: { d: Detection; state: TriageState; write: TriageWrite; modified: boolean }) {
  const [triage, setTriage] = useState(false);
  const [suppress, setSuppress] = useState(false);
  const acked = state.acked.has(d.id);
  const dismissed = state.dismissed.has(d.id);
  const toggleIn = (key: "acked" | "dismissed", set: ReadonlySet<string>) => {
    const next = new Set(set);
    if (next.has(d.id)) next.delete(d.id);
    else next.add(d.id);
    write(key, [...next]);
  };
  const suppressFor = (ms: number | null) => {
    const next = { ...state.suppressed };
    if (ms === null) delete next[d.rule_id];
    else next[d.rule_id] = Date.now() + ms;
    write("suppressed", next);
    setSuppress(false);
  };
  // The source flow: the newest flow of the same process from the same address, else of the process.
  const open = () => {
    const s = useUiStore.getState();
    const proc = d.process_name.toLowerCase();
    const ofProc = s.flows.filter((f) => proc !== "" && f.process.toLowerCase() === proc);
    const flow = ofProc.find((f) => f.src_ip === d.src_ip) ?? ofProc[0] ?? s.flows.find((f) => d.src_ip !== "" && f.src_ip === d.src_ip);
    s.patch({ inspectedFlowId: flow?.uid ?? null });
    navActions().open("inspector");
  };
  return (
    <article
      className="admin-card"
      data-testid="detection"
      data-id={d.id}
      tabIndex={0}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        const k = e.key.toLowerCase();
        if (k === "a") toggleIn("acked", state.acked);
        else if (k === "d") toggleIn("dismissed", state.dismissed);
        else if (k === "t") setTriage(true);
        else if (k === "s") setSuppress(true);
      }}
    >
      <header>
        <span className={`sev sev-${d.severity}`}>{d.severity}</span>
        <strong>
          <WireText text={d.rule_name} />
        </strong>
        {modified && <span className="badge-inline">modified</span>}
      </header>
      <p className="muted">
        <WireText text={d.mitre_technique || "—"} /> · <WireText text={d.process_name || d.src_ip || "—"} /> · {d.matched_count} matched
      </p>
      <button type="button" className="ghost" onClick={open} title={`Open source flow in Inspector · last fired ${new Date(d.last_fired_at).toLocaleString()}`}>
        {new Date(d.last_fired_at).toLocaleTimeString()}
      </button>
      <span className="muted">{ORIGIN(d)}</span>
      <div>
        <button type="button" onClick={() => toggleIn("acked", state.acked)}>
          {acked ? "Un-acknowledge (A)" : "Acknowledge (A)"}
        </button>
        <button type="button" onClick={() => toggleIn("dismissed", state.dismissed)}>
          {dismissed ? "Un-dismiss (D)" : "Dismiss (D)"}
        </button>
        <button type="button" onClick={() => setTriage(!triage)}>
          Triage (T)
        </button>
        <button type="button" onClick={() => setSuppress(!suppress)}>
          Suppress rule (S)
        </button>
      </div>
      {triage && <TriagePopover d={d} state={state} write={write} onClose={() => setTriage(false)} />}
      {suppress && (
        <div className="panel" role="menu" aria-label="Suppress rule">
          <button type="button" onClick={() => suppressFor(3_600_000)}>1 hour</button>
          <button type="button" onClick={() => suppressFor(4 * 3_600_000)}>4 hours</button>
          <button type="button" onClick={() => suppressFor(24 * 3_600_000)}>24 hours</button>
          <button type="button" onClick={() => suppressFor(INDEFINITE_MS)}>Indefinite</button>
          <button type="button" onClick={() => suppressFor(null)}>Unsuppress</button>
        </div>
      )}
    </article>
  );
}

const EMPTY_STATUS: AutoResponseStatus = {
  engine_active: false,
  enforcement_enabled: false,
  kill_switch: false,
  evaluated: 0,
  enforced: 0,
  withheld_observe_only: 0,
  active_rules: [],
  detector_actions: {},
};

/** The auto-response status with the page's optimistic changes over it until the next read. */
function useAutoResponse() {
  const shell = inShell();
  const q = useCommand("get_auto_response_status", undefined, { enabled: shell, every: 5000 });
  const [local, setLocal] = useState<Partial<AutoResponseStatus> | null>(shell ? null : {});
  const [feed, setFeed] = useState<AutoResponseEvent[]>([]);
  useEffect(() => setLocal((l) => (shell ? null : l)), [q.data, shell]);
  useEffect(
    () =>
      subscribe<unknown>("auto-response", (ev) => {
        const e = readAutoResponse(ev);
        if (e) setFeed((f) => addFeedEvent(f, e));
        void refresh(queryClient, commandKey("get_auto_response_status"));
      }),
    [],
  );
  const d = q.data;
  const read: AutoResponseStatus | null = d
    ? {
        engine_active: d.engine_active ?? false,
        enforcement_enabled: d.enforcement_enabled ?? false,
        kill_switch: d.kill_switch ?? false,
        evaluated: d.evaluated ?? 0,
        enforced: d.enforced ?? 0,
        withheld_observe_only: d.withheld_observe_only ?? 0,
        active_rules: (d.active_rules ?? []).map((r) => ({ id: r.id, name: r.name ?? r.id, src_ip: r.src_ip ?? "" })),
        detector_actions: Object.fromEntries(Object.entries(d.detector_actions ?? {}).filter(([, v]) => v === "alert" || v === "block")) as Record<string, "alert" | "block">,
      }
    : shell
      ? null
      : EMPTY_STATUS;
  const status = read && local ? { ...read, ...local } : read;
  /** Changes the page at once, then sends; a failure reloads and shows `failTitle`. */
  const change = async (patch: Partial<AutoResponseStatus>, send: () => Promise<unknown>, failTitle: string, failBody: string) => {
    setLocal((l) => ({ ...(l ?? {}), ...patch }));
    if (!shell) return;
    try {
      await send();
    } catch (err) {
      setLocal(null);
      notify({ intent: "error", title: failTitle, description: failBody, detail: errorText(err) });
    }
    await refresh(queryClient, commandKey("get_auto_response_status"));
  };
  return { status, state: readState(shell, q), feed, change };
}

const ENGINE_FAIL = "The posture is unchanged from before this click. Try again, or check Settings → Engine.";

function IntrusionCard({ ar }: { ar: ReturnType<typeof useAutoResponse> }) {
  const [ask, dialog] = useConfirm();
  const s = ar.status;
  if (!s) {
    return (
      <section className="panel" aria-label="Intrusion prevention" data-testid="ips-card">
        <strong>Intrusion prevention</strong>
        <ReadNote what="Auto-response" state={ar.state} />
      </section>
    );
  }
  const p = postureText(s);
  const enforce = async (on: boolean) => {
    if (on) {
      const go = await ask({
        title: "Enable auto-block enforcement?",
        body: "Block-configured detectors will insert real, time-boxed block rules (1 h TTL, capped at 64, High/Critical + ≥3 events only)…",
        yes: "Enable enforcement",
        no: "Cancel",
      });
      if (!go) return;
    }
    await ar.change(
      { enforcement_enabled: on },
      () => call("set_auto_response_enforcement", { enabled: on, kill_switch: null }),
      on ? "Couldn't enable enforcement" : "Couldn't disable enforcement",
      ENGINE_FAIL,
    );
  };
  return (
    <section className="panel" aria-label="Intrusion prevention" data-testid="ips-card">
      {dialog}
      <strong>Intrusion prevention</strong> <span className="badge-inline" data-testid="ips-badge">{p.badge}</span>
      <p data-testid="ips-posture">{p.text}</p>
      <label className="check">
        <input type="checkbox" role="switch" aria-label="Enforce" checked={s.enforcement_enabled} onChange={(e) => void enforce(e.target.checked)} />
        Enforce
      </label>
      <label className="check" title="Force every detector to observe, instantly — dominates all other settings">
        <input
          type="checkbox"
          role="switch"
          aria-label="Kill switch"
          checked={s.kill_switch}
          onChange={(e) =>
            void ar.change(
              { kill_switch: e.target.checked },
              () => call("set_auto_response_enforcement", { enabled: s.enforcement_enabled, kill_switch: e.target.checked }),
              "Couldn't change the kill switch",
              ENGINE_FAIL,
            )
          }
        />
        Kill switch
      </label>
      <dl>
        <dt>Evaluated</dt>
        <dd>{s.evaluated}</dd>
        <dt>Enforced</dt>
        <dd>{s.enforced}</dd>
        <dt>Withheld (observe)</dt>
        <dd>{s.withheld_observe_only}</dd>
        <dt>Active auto-blocks</dt>
        <dd>{s.active_rules.length}</dd>
      </dl>
      <ul data-testid="auto-blocks">
        {s.active_rules.map((r) => (
          <li key={r.id}>
            <WireText text={r.name} /> <WireText text={r.src_ip} />{" "}
            <button
              type="button"
              onClick={() =>
                void ar.change(
                  { active_rules: s.active_rules.filter((x) => x.id !== r.id) },
                  () => call("revert_auto_block", { rule_id: r.id }),
                  "Couldn't revert that auto-block",
                  "It may still be active. Try again, or check Settings → Engine.",
                )
              }
            >
              Revert
            </button>
          </li>
        ))}
      </ul>
      <p className="muted">Recent decisions</p>
      <ul data-testid="ar-feed">
        {ar.feed.map((e) => (
          <li key={e.id}>
            <span className="badge-inline">
              <WireText text={e.kind} />
            </span>{" "}
            <WireText text={e.detector} /> <WireText text={e.src_ip} />
            {e.downgrade_reason && <WireText text={` · rail: ${e.downgrade_reason}`} />}
          </li>
        ))}
      </ul>
      {!s.engine_active && (
        <p className="muted">No engine session is pumping detections right now — the posture above is stored and takes effect the moment an engine-mode session runs.</p>
      )}
    </section>
  );
}

const RESPONSE_TITLES: Record<DetectorAction, string> = {
  observe: "Record only (default)",
  alert: "Record + surface a first-class alert",
  block: "Materialize a time-boxed auto-block rule — inert until global enforcement is enabled",
};

function RuleEditor({ r, o, onSave, onClose }: { r: DetectionRule; o: Override | undefined; onSave(o: Override): void; onClose(): void }) {
  const eff = effectiveRule(r, o);
  const [enabled, setEnabled] = useState(eff.enabled);
  const [threshold, setThreshold] = useState(eff.threshold);
  const [win, setWin] = useState(eff.window_secs);
  const [sev, setSev] = useState(eff.severity);
  const unit = trackerUnit(r.tracker_kind);
  return (
    <div className="panel" role="dialog" aria-label={`Edit ${r.name}`} data-testid="rule-editor">
      <label className="check" title="When off the rule never fires; events still pass through other rules.">
        <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} /> Enabled
      </label>
      <label className="field">
        <span>Threshold</span>
        <input type="number" aria-label="Threshold" min={1} max={1000} value={threshold} onChange={(e) => setThreshold(Number(e.target.value))} onBlur={() => setThreshold(snapThreshold(threshold))} />
        <input
          type="range"
          aria-label="Threshold steps"
          min={0}
          max={THRESHOLD_STEPS.length - 1}
          value={THRESHOLD_STEPS.indexOf(snapThreshold(threshold) as (typeof THRESHOLD_STEPS)[number])}
          onChange={(e) => setThreshold(THRESHOLD_STEPS[Number(e.target.value)]!)}
        />
        <span className="muted">
          Fire when ≥ {snapThreshold(threshold)} {unit} accumulate within the window.
        </span>
        <button type="button" className="ghost" onClick={() => setThreshold(r.default_threshold)}>
          Reset to default
        </button>
      </label>
      <select aria-label="Window" value={win} onChange={(e) => setWin(Number(e.target.value))}>
        {WINDOW_CHOICES.map(([s, t]) => (
          <option key={s} value={s}>
            {t}
          </option>
        ))}
      </select>
      <select aria-label="Severity" value={sev} onChange={(e) => setSev(e.target.value as typeof sev)}>
        {DET_SEVERITIES.map((s) => (
          <option key={s}>{s}</option>
        ))}
      </select>
      <button type="button" onClick={() => onSave(resetOverride(r.id, Date.now()))}>
        Reset to defaults
      </button>
      <button type="button" className="ghost" onClick={onClose}>
        Cancel
      </button>
      <button
        type="button"
        onClick={() => {
          const t = snapThreshold(threshold);
          onSave({
            rule_id: r.id,
            disabled: !enabled,
            threshold: t === r.default_threshold ? null : t,
            window_secs: win === r.default_window_secs ? null : win,
            severity: sev === r.severity ? null : sev,
            updated_at: Date.now(),
          });
        }}
      >
        Save changes
      </button>
    </div>
  );
}

function RulesView({ ar }: { ar: ReturnType<typeof useAutoResponse> }) {
  const { rawRules, rawOverrides } = useUiPick((s) => ({ rawRules: s.detectionRules, rawOverrides: s.detectionOverrides }));
  const rules = useMemo(() => rawRules.map(readRule).filter((r): r is DetectionRule => r !== null), [rawRules]);
  const overrides = useMemo(() => parseOverrides(rawOverrides), [rawOverrides]);
  const [search, setSearch] = useState("");
  const [sevFilter, setSevFilter] = useState<string>("all");
  const [stateFilter, setStateFilter] = useState<"all" | "enabled" | "disabled" | "modified">("all");
  const [editing, setEditing] = useState<string | null>(null);
  const [ask, dialog] = useConfirm();
  const saveOverride = async (o: Override) => {
    const next: Record<string, Override> = { ...overrides };
    if (isModified(o)) next[o.rule_id] = o;
    else delete next[o.rule_id];
    writeText(PREF.detectionOverrides, JSON.stringify(next));
    useUiStore.getState().patch({ detectionOverrides: next });
    setEditing(null);
    if (!inShell()) return;
    try {
      await call("save_detection_override", { override_: o });
    } catch (err) {
      errorToast("Detection rule override could not be saved", err);
    }
  };
  const setAction = async (r: DetectionRule, a: DetectorAction) => {
    if (a === "block") {
      const go = await ask({ title: `Set "${r.name}" to Block?`, body: RESPONSE_TITLES.block, yes: "Set to Block", no: "Cancel" });
      if (!go) return;
    }
    const actions = ar.status?.detector_actions ?? {};
    await ar.change(
      { detector_actions: withDetectorAction(actions, r.id, a) },
      () => call("set_detector_action", { detector_id: r.id, action: a }),
      "Couldn't change that detector's response",
      "It's reverted to its previous setting. Try again, or check Settings → Engine.",
    );
  };
  const q = search.trim().toLowerCase();
  const shown = rules.filter((r) => {
    const o = overrides[r.id];
    const eff = effectiveRule(r, o);
    if (q !== "" && ![r.name, r.id, r.mitre_tactic, r.mitre_technique].some((x) => x.toLowerCase().includes(q))) return false;
    if (sevFilter !== "all" && eff.severity !== sevFilter) return false;
    if (stateFilter === "enabled") return eff.enabled;
    if (stateFilter === "disabled") return !eff.enabled;
    if (stateFilter === "modified") return isModified(o);
    return true;
  });
  const modified = rules.filter((r) => isModified(overrides[r.id])).length;
  const disabled = rules.filter((r) => overrides[r.id]?.disabled).length;
  return (
    <section aria-label="Detection rule overrides" data-testid="rules-view">
      {dialog}
      <strong>Detection rule overrides</strong>
      <p>
        Total rules {rules.length} · Disabled {disabled} · Modified {modified}
      </p>
      <WireInput aria-label="Search rules" placeholder="search name / MITRE / id" value={search} onValue={setSearch} />
      <select aria-label="Rule severity" value={sevFilter} onChange={(e) => setSevFilter(e.target.value)}>
        {["all", ...DET_SEVERITIES].map((v) => (
          <option key={v}>{v}</option>
        ))}
      </select>
      <select aria-label="Rule state" value={stateFilter} onChange={(e) => setStateFilter(e.target.value as typeof stateFilter)}>
        {(["all", "enabled", "disabled", "modified"] as const).map((v) => (
          <option key={v}>{v}</option>
        ))}
      </select>
      <button
        type="button"
        disabled={Object.keys(overrides).length === 0}
        onClick={async () => {
          const n = Object.keys(overrides).length;
          const go = await ask({ title: "Reset detection rule overrides?", body: `All ${n} override(s) revert to their built-in defaults. This can't be undone.`, yes: "Reset all", no: "Cancel" });
          if (go) for (const id of Object.keys(overrides)) await saveOverride(resetOverride(id, Date.now()));
        }}
      >
        Reset all
      </button>
      {rules.length === 0 && <p className="muted">No detection rules are known yet.</p>}
      <ul className="rule-list">
        {shown.map((r) => {
          const eff = effectiveRule(r, overrides[r.id]);
          const action: DetectorAction = ar.status?.detector_actions[r.id] ?? "observe";
          return (
            <li key={r.id} className="panel" data-testid="det-rule" data-id={r.id}>
              <strong>
                <WireText text={r.name} />
              </strong>{" "}
              <span className="muted">
                <WireText text={`${r.mitre_tactic} · ${r.mitre_technique}`} />
              </span>
              <p className="muted">
                fire on {eff.threshold} {trackerUnit(r.tracker_kind)} within {windowText(eff.window_secs)}
              </p>
              <div role="radiogroup" aria-label={`Response of ${r.name}`}>
                {(["observe", "alert", "block"] as const).map((a) => (
                  <button
                    key={a}
                    type="button"
                    role="radio"
                    aria-checked={action === a}
                    disabled={!ar.status}
                    title={RESPONSE_TITLES[a]}
                    onClick={() => action !== a && void setAction(r, a)}
                  >
                    {a[0]!.toUpperCase() + a.slice(1)}
                  </button>
                ))}
              </div>
              <label className="check">
                <input
                  type="checkbox"
                  role="switch"
                  aria-label={`${r.name} enabled`}
                  checked={eff.enabled}
                  onChange={(e) => void saveOverride({ ...(overrides[r.id] ?? resetOverride(r.id, 0)), disabled: !e.target.checked, updated_at: Date.now() })}
                />
              </label>
              <button type="button" className="ghost" onClick={() => void saveOverride(resetOverride(r.id, Date.now()))}>
                Reset
              </button>
              <button type="button" onClick={() => setEditing(r.id)}>
                Edit
              </button>
              {editing === r.id && <RuleEditor r={r} o={overrides[r.id]} onSave={(o) => void saveOverride(o)} onClose={() => setEditing(null)} />}
            </li>
          );
        })}
      </ul>
      <IntrusionCard ar={ar} />
    </section>
  );
}

function Constellation({ list }: { list: readonly Detection[] }) {
  const groups = groupDetections(list, "rule").slice(0, 24);
  const r = 120;
  return (
    <svg viewBox="-160 -160 320 320" width="320" height="320" role="img" aria-label="Detections as a graph">
      {groups.map((g, i) => {
        const a = (i / Math.max(1, groups.length)) * 2 * Math.PI;
        const x = Math.cos(a) * r;
        const y = Math.sin(a) * r;
        return (
          <g key={g.key}>
            <line x1={0} y1={0} x2={x} y2={y} stroke="currentColor" opacity={0.3} />
            <circle cx={x} cy={y} r={4 + Math.min(12, g.items.length)} fill="currentColor" opacity={0.7}>
              <title>{`${g.key} (${g.items.length})`}</title>
            </circle>
          </g>
        );
      })}
      <circle cx={0} cy={0} r={6} fill="currentColor" />
    </svg>
  );
}

/** Detections by severity; "All clear" when none. */
function SeverityCounts({ list }: { list: readonly Detection[] }) {
  if (list.length === 0) return <p className="muted" data-testid="severity-donut">All clear</p>;
  return (
    <p className="muted" data-testid="severity-donut">
      {[...DET_SEVERITIES]
        .reverse()
        .map((s) => `${list.filter((d) => d.severity === s).length} ${s}`)
        .join(" · ")}
    </p>
  );
}

export default function ThreatsScreen() {
  const { rawDets, source, timeWindow, rawRules, rawOverrides } = useUiPick((s) => ({
    rawDets: s.detections,
    source: s.engineStatus.data_source ?? "",
    timeWindow: s.timeWindow,
    rawRules: s.detectionRules,
    rawOverrides: s.detectionOverrides,
  }));
  const now = useNow(30_000);
  const dets = useMemo(() => rawDets.map(readDetection).filter((d): d is Detection => d !== null), [rawDets]);
  const rules = useMemo(() => rawRules.map(readRule).filter((r): r is DetectionRule => r !== null), [rawRules]);
  const overrides = useMemo(() => parseOverrides(rawOverrides), [rawOverrides]);
  const [state, write] = useTriage();
  const [chip, setChip] = useState<VisibilityFilter["severity"]>("all");
  const [groupBy, setGroupBy] = useState<GroupKey>(featureFlags().mitre ? "tactic" : "severity");
  const [view, setView] = useState<View>("List");
  const [showAcked, setShowAcked] = useState(false);
  const ar = useAutoResponse();
  const since = timeWindow === "all" ? 0 : now - (WINDOW_MS[timeWindow] ?? 0);
  const filter: VisibilityFilter = { showAcked, severity: chip, since };
  const shown = dets.filter((d) => visible(d, state, filter, now));
  const base = dets.filter((d) => !hiddenByTriage(d, state, showAcked, now) && d.last_fired_at >= since);
  const count = (c: VisibilityFilter["severity"]) => base.filter((d) => chipMatches(d, c)).length;
  const mitre = featureFlags().mitre;
  return (
    <ScreenFrame panel="threats">
      <p className="muted">
        {mitre
          ? "Active detections grouped by MITRE ATT&CK tactic · click any card to inspect its source flow"
          : "Active detections grouped by severity · click any card to inspect its source flow"}
      </p>
      <div className="conn-header">
        {SEV_CHIPS.map((c) => (
          <button key={c} type="button" className={chip === c ? "chip active" : "chip"} onClick={() => setChip(c)}>
            {c} {count(c)}
          </button>
        ))}
        <select aria-label="Group detections by" value={groupBy} onChange={(e) => setGroupBy(e.target.value as GroupKey)}>
          {GROUPS.map(([k, t]) => (
            <option key={k} value={k}>
              {t}
            </option>
          ))}
        </select>
        <div role="tablist">
          {VIEWS.map((v) => (
            <button key={v} type="button" role="tab" aria-selected={view === v} onClick={() => setView(v)}>
              {v}
            </button>
          ))}
        </div>
        <span className="muted" data-testid="triage-counters">
          {state.acked.size} acked · {state.dismissed.size} dismissed · {activeSuppressions(state.suppressed, now)} suppressed rule
        </span>
        <button type="button" className="ghost" onClick={() => setShowAcked(!showAcked)}>
          {showAcked ? "Hide acked" : "Show acked"}
        </button>
      </div>
      <SeverityCounts list={base} />
      {view === "Rules" ? (
        <RulesView ar={ar} />
      ) : view === "Matrix" ? (
        <div className="admin-cards" data-testid="matrix">
          {TACTICS.map((t) => (
            <div key={t} className="admin-card">
              <strong>{t}</strong>
              <p className="muted">{tacticCell(t, rules, shown)}</p>
            </div>
          ))}
        </div>
      ) : dets.length === 0 ? (
        // The service behind the pipe and the kernel source run the correlator as the in-process engine does.
        source === "engine" || source === "pipe" || source === "kernel" ? (
          <div className="empty">
            <p>No threats detected. This is the good outcome.</p>
            <p className="muted">The behavior correlator is armed and watching. Detections surface here grouped by tactic; critical &amp; high also fire a toast.</p>
          </div>
        ) : (
          <div className="empty">
            <p>Behavioral detection is off in this mode.</p>
            <p className="muted">
              The behavior correlator that produces detections requires the engine build and elevated mode. The current data source is observe-only — these rules are the coverage that arms when you switch.
            </p>
          </div>
        )
      ) : shown.length === 0 ? (
        <p className="muted">No detections match your filters</p>
      ) : view === "Constellation" ? (
        <Constellation list={shown} />
      ) : (
        groupDetections(shown, groupBy).map((g) => (
          <section key={g.key} aria-label={g.key} data-testid="det-group">
            <h2>
              <WireText text={g.key} /> <span className="muted">{g.items.length}</span>
            </h2>
            {g.items.map((d) => (
              <DetectionCard key={d.id} d={d} state={state} write={write} modified={isModified(overrides[d.rule_id])} />
            ))}
          </section>
        ))
      )}
      {view !== "Rules" && <IntrusionCard ar={ar} />}
    </ScreenFrame>
  );
}
