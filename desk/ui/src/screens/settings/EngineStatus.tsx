// The Engine tab's status cards, top to bottom: capture backend, ETW, the
// event pipeline, the engine log tail, deep inspection with its live
// counters, the deep-inspection switch, the service status and post-quantum
// cryptography.

import { useEffect, useRef, useState } from "react";
import { useNow } from "../../layout/useNow";
import { errorText } from "../../lib/errors";
import { ageText, clockText, dataSourceLabel } from "../../lib/format";
import { isPlainObject } from "../../lib/guards";
import { completenessText, deepInspectionTitle, packetsPerSecond, pipelineHealth, shortKey, storeBadge } from "../../lib/settingsModel";
import { inShell } from "../../shell/bridge";
import { call } from "../../shell/commands";
import { queryClient, refresh, useCommand } from "../../shell/query";
import { notify } from "../../store/toasts";
import { useUi, useUiPick } from "../../store/uiStore";
import { BROWSER_STATE, ReadNote, readState } from "../../widgets/ReadNote";
import { WireText } from "../../widgets/WireText";
import { callSettings, useSettingsCommand, settingsKey } from "../../shell/settingsCommands";
import { Card, Figures, Switch } from "./parts";
import { useEngineSettings } from "./Preferences";
import { writeEngineSettings } from "../../shell/engineSettings";

const STATUS_POLL_MS = 5000;
const LOG_POLL_MS = 2000;

function CaptureCard() {
  const shell = inShell();
  const q = useSettingsCommand("get_capture_stats", undefined, { enabled: shell, every: STATUS_POLL_MS });
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  const c = q.data;
  if (state.kind !== "read" || !c) {
    return (
      <Card title="Capture backend" testid="capture-card">
        <ReadNote what="Capture statistics" state={state.kind === "read" ? { kind: "waiting" } : state} />
      </Card>
    );
  }
  const kernel = c.data_source === "kernel";
  const dropped = c.packets_dropped ?? 0;
  return (
    <Card title={`Capture backend: ${c.data_source ?? "none"}`} testid="capture-card" badge={kernel ? undefined : <span className="badge-inline">preview</span>}>
      <p className="muted">
        {kernel
          ? "Deep inspection is the active capture source — packet-path analysis is live."
          : (c.packets_captured ?? 0) > 0
            ? // Another source (the service's pipe) counts packets too: saying the counters stay at zero beside them was false.
              `The ${c.data_source ?? "current"} source counts the packets below; packet-path deep inspection is not active in this session. Per-app blocking does not need it; run as administrator for deep inspection.`
            : "Packet-path capture is not active in this session — these counters stay at zero. Per-app blocking does not need it; run as administrator for deep inspection."}
      </p>
      <Figures
        rows={[
          ["Packets captured", c.packets_captured ?? 0],
          ["Packets dropped", <span key="d" className={dropped > 0 ? "warn" : undefined}>{dropped}</span>],
        ]}
      />
      {c.last_error && (
        <p className="warn">
          <WireText text={c.last_error} wrap max={400} />
        </p>
      )}
    </Card>
  );
}

function EtwCard() {
  const shell = inShell();
  const q = useSettingsCommand("get_etw_status", undefined, { enabled: shell, every: STATUS_POLL_MS, refreshOn: ["etw-status"] });
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  const e = q.data;
  const now = useNow(5000);
  return (
    <Card title="ETW status" testid="etw-card">
      {state.kind !== "read" || !e ? (
        <ReadNote what="ETW status" state={state.kind === "read" ? { kind: "waiting" } : state} />
      ) : (
        <Figures
          rows={[
            ["DNS observation:", e.active ? "passive" : "OFF"],
            ["DNS resolutions", e.dns_events_total ?? 0],
            ["Last event", e.last_event_ms ? ageText(now - e.last_event_ms) : "never"],
            ["UDP byte accounting", e.udp_kernel_net_pending ? "pending (kernel-network session starting)" : e.active ? `live (${e.udp_events_total ?? 0} events)` : "off"],
            ...(e.last_error ? [["Last error", <WireText key="e" text={e.last_error} max={300} />] as const] : []),
          ]}
        />
      )}
    </Card>
  );
}

function PipelineCard() {
  const { status, stats, rate } = useUiPick((s) => ({ status: s.engineStatus, stats: s.engineStats, rate: s.eventRate }));
  const now = useNow(2000);
  const pipe = status.data_source === "pipe";
  const drained = pipe ? (status.pipe_frames ?? 0) : (stats.packets_total ?? 0);
  const hb = status.last_heartbeat_ms ?? null;
  const health = pipelineHealth({ drained, rate, heartbeatMs: hb, now });
  return (
    <Card title="Pipeline" testid="pipeline-card" badge={<span className="badge-inline" data-testid="pipeline-health">{health}</span>}>
      <Figures
        rows={[
          ["Events drained", drained],
          ["Events dropped", status.pipe_dropped ?? 0],
          ["Events / sec", rate.toFixed(1)],
          ["Last heartbeat", hb ? ageText(now - hb) : "none"],
        ]}
      />
    </Card>
  );
}

const FILTERS = [null, "info", "warn", "error"] as const;

function LogTailCard() {
  const shell = inShell();
  const [filter, setFilter] = useState<(typeof FILTERS)[number]>(null);
  const q = useSettingsCommand("get_engine_log_tail", { limit: 200, level_filter: filter }, { enabled: shell, every: LOG_POLL_MS });
  const counts = useSettingsCommand("get_engine_log_tail_counts", undefined, { enabled: shell, every: LOG_POLL_MS });
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  const [info, warn, error] = counts.data ?? [0, 0, 0];
  const countOf = { info, warn, error } as Record<string, number | undefined>;
  return (
    <Card title="Engine log tail" testid="log-tail-card">
      <div role="group" aria-label="Log level filter">
        {FILTERS.map((f) => (
          <button key={f ?? "all"} type="button" className={f === filter ? "chip active" : "chip"} aria-pressed={f === filter} onClick={() => setFilter(f)}>
            {f ?? "all"}
            {f && ` (${countOf[f] ?? 0})`}
          </button>
        ))}
      </div>
      {state.kind !== "read" || !q.data ? (
        <ReadNote what="Engine log tail" state={state.kind === "read" ? { kind: "waiting" } : state} />
      ) : q.data.length === 0 ? (
        <p className="muted">No log entries yet — the engine writes here as it starts, loads rules and handles traffic.</p>
      ) : (
        <ol className="log-tail mono">
          {q.data
            .slice()
            .reverse()
            .map((r, i) => (
              <li key={`${r.ts_ms ?? 0}-${i}`} data-level={r.level.toLowerCase()}>
                <WireText text={`${r.ts_ms ? clockText(r.ts_ms) : "--:--:--"} ${r.level.toUpperCase()} ${r.target ?? ""} ${r.message}`} max={600} />
              </li>
            ))}
        </ol>
      )}
      <button type="button" disabled={!shell} onClick={() => void refresh(queryClient, settingsKey("get_engine_log_tail", { limit: 200, level_filter: filter }))}>
        Refresh log tail
      </button>
    </Card>
  );
}

const num = (o: unknown, k: string): number => (isPlainObject(o) && typeof o[k] === "number" ? (o[k] as number) : 0);

function DeepInspectionCard() {
  const shell = inShell();
  const q = useCommand("get_windivert_status", undefined, { enabled: shell, every: STATUS_POLL_MS });
  const prev = useRef<{ at: number; received: number } | null>(null);
  const [pps, setPps] = useState<number | null>(null);
  // The record's further fields pass the reply check unread; each is read defensively here.
  const d = q.data as (NonNullable<typeof q.data> & Record<string, unknown>) | undefined;
  const received = num(d?.metrics, "received");
  useEffect(() => {
    if (!d) return;
    const cur = { at: Date.now(), received };
    setPps(packetsPerSecond(prev.current, cur));
    prev.current = cur;
  }, [d, received]);
  if (!d) {
    const state = shell ? readState(shell, q) : BROWSER_STATE;
    return state.kind === "waiting" ? null : (
      <Card title="Deep inspection" testid="deep-inspection-card">
        <ReadNote what="Deep inspection" state={state} />
      </Card>
    );
  }
  const title = deepInspectionTitle(d);
  if (!title) return null;
  const hvci = typeof d.hvci_enabled === "boolean" ? d.hvci_enabled : null;
  const narration = typeof d.narration === "string" ? d.narration : null;
  const cons = isPlainObject(d.conservation) ? d.conservation : null;
  return (
    <Card title={title} testid="deep-inspection-card">
      {hvci === true && <p className="warn">Memory Integrity (Core Isolation) is on — Windows may refuse the packet driver (OS error 1275).</p>}
      <Figures
        rows={[
          ["Component path", <WireText key="p" text={d.dll_found_at || "—"} max={300} />],
          ["Loadable", d.dll_loadable ? "yes" : "no"],
          ["Service", <WireText key="s" text={d.driver_service ?? "unknown"} />],
          ["Admin", d.process_is_admin ? "yes" : "no"],
          ["Memory integrity", hvci === true ? "on" : hvci === false ? "off" : "HVCI policy state unreadable on this Windows build — treated as unknown, never as off."],
        ]}
      />
      {typeof d.notes === "string" && d.notes && (
        <p className="muted">
          <WireText text={d.notes} wrap max={600} />
        </p>
      )}
      <h3>Live capture (since start)</h3>
      <Figures
        rows={[
          ["Captured", received],
          ["Allowed", num(d.metrics, "accepted")],
          ["Dropped", num(d.metrics, "dropped")],
          ["Reinj fail", num(d.metrics, "reinject_failed")],
          ["Oversized", num(d.metrics, "oversized_skipped")],
          ["RST sent", num(d.metrics, "rst_injected")],
          ["Latency", `${num(d.metrics, "latency_us_ewma")} µs`],
          ["Throughput", pps === null ? "—" : `${pps} pps`],
          ["Kernel-block narration", narration === "live" ? "live" : narration === "recovering" ? "recovering (self-heal in progress)" : "off (not narrated)"],
          ["Capture completeness", cons ? completenessText(cons as { os_flows?: number; unseen_flows?: number }) : "—"],
        ]}
      />
      <p className="muted">TCP flows the OS socket table has that the packet pump never saw. Non-zero means a capture blind spot.</p>
    </Card>
  );
}

function DeepInspectionSwitch() {
  const { settings, error } = useEngineSettings();
  return (
    <Card title="Use deep packet inspection" testid="dpi-switch-card">
      {!settings ? (
        <ReadNote what="Engine settings" state={error ? { kind: "failed", error } : { kind: "waiting" }} />
      ) : (
        <Switch
          label="Use deep packet inspection"
          checked={settings.deep_inspection_enabled}
          onChange={(v) => void writeEngineSettings("Deep inspection", { deep_inspection_enabled: v }, () => callSettings("set_deep_inspection", { enabled: v }))}
        />
      )}
      <p className="muted">Takes effect after a full restart.</p>
    </Card>
  );
}

const SERVICE_TITLES: Record<string, [string, string?]> = {
  kernel: ["Engine: service", "Deep inspection active — packet-level blocking at the wire."],
  engine: ["Engine: in-process", "Embedded engine — per-app blocking + DNS filtering, with deep inspection."],
  pipe: ["Engine: service (pipe)", "Connected to the external engine service over the named pipe."],
  conntrack: ["Observe: live sockets"],
  observe: ["Observe: DNS + live sockets"],
  "secure-dns": ["Secure DNS proxy"],
  offline: ["Offline", "No data source active."],
};

export function RestartAsAdmin() {
  const [busy, setBusy] = useState(false);
  return (
    <button
      type="button"
      disabled={busy || !inShell()}
      onClick={async () => {
        setBusy(true);
        try {
          await call("relaunch_elevated");
        } catch (err) {
          notify({ intent: "error", title: "Could not restart elevated", description: errorText(err) || "Unknown error.", durationMs: 5000 });
        }
        setBusy(false);
      }}
    >
      {busy ? "Restarting…" : "Restart as administrator"}
    </button>
  );
}

function ServiceCard() {
  const shell = inShell();
  const source = useUi((s) => (shell && s.engineStatus.engine_running ? (s.engineStatus.data_source ?? "offline") : "offline"));
  const admin = useCommand("get_windivert_status", undefined, { enabled: shell, every: STATUS_POLL_MS });
  const [title, detail] = SERVICE_TITLES[source] ?? [dataSourceLabel(source)];
  const enforcing = source === "engine" || source === "kernel" || source === "pipe";
  const elevated = admin.data?.process_is_admin === true;
  return (
    <Card title={title} testid="service-card">
      {detail && <p>{detail}</p>}
      {enforcing ? (
        <p className="muted">
          Per-app Block rules are enforced at the system level; domain blocks enforce at the DNS proxy. Packet-path rules (DPI/SNI) run under deep inspection — see
          the deep-inspection card above.
        </p>
      ) : (
        <p className="muted">Visibility-only mode. Blocking runs when Quarnel starts elevated in engine mode — no driver to install.</p>
      )}
      {!elevated && (
        <>
          <RestartAsAdmin />
          <p className="muted">Quarnel closes and reopens with a Windows administrator prompt. If you cancel the prompt, it reopens without elevation.</p>
        </>
      )}
    </Card>
  );
}

function PqcCard() {
  const shell = inShell();
  const q = useSettingsCommand("get_pqc_status", undefined, { enabled: shell });
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  const p = q.data;
  if (state.kind !== "read" || !p) {
    return (
      <Card title="Post-quantum cryptography" testid="pqc-card">
        <ReadNote what="Post-quantum status" state={state.kind === "read" ? { kind: "waiting" } : state} />
      </Card>
    );
  }
  const rules = storeBadge(p.rule_store_signature);
  const settings = storeBadge(p.settings_store_signature);
  const ms = ((p.self_test_elapsed_us ?? 0) / 1000).toFixed(1);
  return (
    <Card title="Post-quantum cryptography" testid="pqc-card">
      <p data-testid="pqc-self-test">
        Self-test {p.self_test_passed ? "passed" : "FAILED"} in {ms} ms{" "}
        <button type="button" className="ghost" onClick={() => void refresh(queryClient, settingsKey("get_pqc_status"))}>
          Re-run self-test
        </button>
      </p>
      <Figures
        rows={[
          ["Key exchange", <WireText key="k" text={p.kem_suite ?? "—"} />],
          ["Policy signing", <WireText key="p" text={p.policy_signing ?? "—"} />],
          ["Certificate signing", <WireText key="c" text={p.cert_signing ?? "—"} />],
          ["Rule store", <span key="r" className="badge-inline" data-testid="pqc-rules">{rules}</span>],
          ["Settings store", <span key="s" className="badge-inline">{settings}</span>],
          ["Policy verifying key", <WireText key="v" text={p.signing_key_b64 ? shortKey(p.signing_key_b64) : "—"} />],
        ]}
      />
      {(rules === "MISMATCH" || settings === "MISMATCH") && (
        <p className="warn">A store&apos;s signature does not match: the engine refuses unverified rules and starts with an empty set.</p>
      )}
      <ul className="mono">
        {(p.self_test_outcomes ?? []).map((o) => (
          <li key={o.name}>
            {o.passed ? "PASS" : "FAIL"} <WireText text={o.name} max={80} />
            {o.detail && <span className="muted"> — <WireText text={o.detail} max={200} /></span>}
          </li>
        ))}
      </ul>
    </Card>
  );
}

export function EngineStatusCards() {
  return (
    <>
      <CaptureCard />
      <EtwCard />
      <PipelineCard />
      <LogTailCard />
      <DeepInspectionCard />
      <DeepInspectionSwitch />
      <ServiceCard />
      <PqcCard />
    </>
  );
}
