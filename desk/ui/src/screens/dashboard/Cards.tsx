// The Dashboard's card grid, shown while the page is live. Each card reads
// the store slices it shows and the status commands it needs; a failing
// command keeps the card's last value (or its default record) and is logged
// under "rpc" with the command's name.

import { Suspense, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { lazyPart } from "../../layout/ErrorBoundary";
import { useNow } from "../../layout/useNow";
import {
  addUsage,
  assessControls,
  assessmentScore,
  attackSurface,
  egressSummary,
  inWindow,
  isBlocked,
  newSince,
  observeRegistry,
  parseQuotas,
  parseRegistry,
  parseUsage,
  processCounts,
  setQuota,
  sinceText,
  statusLabel,
  whatChanged,
  usageToday,
  type FirstSeenRegistry,
  type Usage,
} from "../../lib/dashboardLive";
import { DASH_PREF } from "../../lib/dashboard";
import { errorText } from "../../lib/errors";
import { formatBytes } from "../../lib/format";
import { readFlag, readText, writeText } from "../../lib/prefs";
import { inShell } from "../../shell/bridge";
import { call, type ReplyOf } from "../../shell/commands";
import { useCommand } from "../../shell/query";
import { navActions } from "../../store/nav";
import { notify } from "../../store/toasts";
import { useLiveUi, useLiveUiPick, useUi, useUiPick } from "../../store/uiStore";
import { ReadNote, readState } from "../../widgets/ReadNote";
import { WireText } from "../../widgets/WireText";
import { drillConnections } from "../../app/links";
import type { DisconnectPreview } from "./DisconnectFlow";

const rpcFailed = (command: string, err: unknown) => console.warn(`[rpc] ${command} failed: ${errorText(err)}`);

/** Logs a poll's failures once per error under "rpc". */
function useLogged(command: string, error: Error | null): void {
  useEffect(() => {
    if (error) rpcFailed(command, error);
  }, [command, error]);
}

function Card({ title, testId, badge, children }: { title: string; testId: string; badge?: ReactNode; children: ReactNode }) {
  return (
    <section className="dash-card" data-testid={testId} aria-label={title}>
      <header className="dash-card-head">
        <h3>{title}</h3>
        {badge}
      </header>
      {children}
    </section>
  );
}

/** Builds an export with the export module, fetched on first use, and saves it. */
async function exportWith(build: (m: typeof import("../../lib/dashboardExport")) => [string, string]): Promise<void> {
  try {
    const [name, html] = build(await import("../../lib/dashboardExport"));
    saveFile(name, html, "text/html");
  } catch (err) {
    notify({ intent: "error", title: "Export failed", description: errorText(err) });
  }
}

/** Saves a text as a file through the browser's download. */
export function saveFile(name: string, text: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  window.setTimeout(() => URL.revokeObjectURL(url), 0);
}

const onlyInApp = (text: string) => <p className="muted">{text}</p>;

// ------------------------------------------------------------ stored registries

/**
 * The first-seen registries and today's usage, kept for the page's life and
 * written to local storage at most every few seconds (and when the page is
 * left), not on every publication of the flow list.
 */
const kept = {
  procs: null as FirstSeenRegistry | null,
  ai: null as FirstSeenRegistry | null,
  usage: null as Usage | null,
  tracker: new Map<string, number>(),
};
const PERSIST_MS = 5000;
const KEYS = { procs: DASH_PREF.firstSeenProcs, ai: DASH_PREF.firstSeenAi, usage: DASH_PREF.usage } as const;
const dirty = new Set<keyof typeof KEYS>();
let persistTimer = 0;
let flushOnLeave = false;
const listeners = new Set<() => void>();

function flush(): void {
  window.clearTimeout(persistTimer);
  persistTimer = 0;
  for (const k of dirty) writeText(KEYS[k], JSON.stringify(kept[k]));
  dirty.clear();
}

function keep<K extends keyof typeof KEYS>(k: K, value: (typeof kept)[K]): void {
  kept[k] = value;
  dirty.add(k);
  if (!flushOnLeave) {
    flushOnLeave = true;
    window.addEventListener("pagehide", flush);
  }
  if (persistTimer === 0) {
    persistTimer = window.setTimeout(flush, PERSIST_MS);
  }
}

function registry(which: "procs" | "ai"): FirstSeenRegistry {
  kept[which] ??= parseRegistry(readText(KEYS[which]));
  return kept[which]!;
}

const usageNow = (): Usage => (kept.usage ??= parseUsage(readText(KEYS.usage)));

function subscribeKept(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// The AI egress functions with the table of AI services: fetched once the AI
// egress card is in view or alerts on AI API first contacts are on, and kept.
type AiModule = typeof import("../../lib/aiEgress");
let aiModule: AiModule | null = null;
let aiLoading = false;
const aiReaders = new Set<() => void>();
function loadAi(): void {
  if (aiLoading) return;
  aiLoading = true;
  import("../../lib/aiEgress").then(
    (m) => {
      aiModule = m;
      aiReaders.forEach((fn) => fn());
    },
    (err) => {
      aiLoading = false;
      console.warn(`[dashboard] the AI service table could not be loaded: ${errorText(err)}`);
    },
  );
}
const useAi = (): AiModule | null =>
  useSyncExternalStore(
    (fn) => {
      aiReaders.add(fn);
      return () => aiReaders.delete(fn);
    },
    () => aiModule,
  );

/** The kept registry of programs, re-read when it changes. */
const useProcs = (): FirstSeenRegistry => useSyncExternalStore(subscribeKept, () => registry("procs"));
const useUsage = (): Usage => useSyncExternalStore(subscribeKept, usageNow);

/** Feeds the registries and usage from each flow-list change; draws nothing. */
function RegistryFeeder() {
  const flows = useLiveUi((s) => s.flows);
  const ai = useAi();
  const alerts = readFlag(DASH_PREF.aiAlerts, false);
  useEffect(() => {
    if (alerts) loadAi();
  }, [alerts]);
  useEffect(() => {
    const now = Date.now();
    const paths = flows.map((f) => f.process_path.toLowerCase()).filter((p) => p.length > 0);
    const { reg } = observeRegistry(registry("procs"), paths, now);
    if (reg !== registry("procs")) keep("procs", reg);
    const usage = addUsage(usageNow(), kept.tracker, flows, now);
    if (usage !== kept.usage) keep("usage", usage);
    // AI API first contacts (once the AI service table is here): a warning toast when the operator asked for them.
    if (ai) {
      const api = ai.aiEgress(flows).groups.filter((g) => g.kind === "api");
      const seen = observeRegistry(registry("ai"), api.map((g) => ai.aiRegistryKey(g.process, g.provider)), now);
      if (seen.reg !== registry("ai")) keep("ai", seen.reg);
      if (seen.fresh.length > 0 && readFlag(DASH_PREF.aiAlerts, false)) {
        for (const key of seen.fresh) {
          const g = api.find((x) => ai.aiRegistryKey(x.process, x.provider) === key);
          if (g) notify({ intent: "warn", title: `New: ${g.process} reached an AI API`, durationMs: 8000, coalesceKey: "ai-egress-new" });
        }
      }
    }
    for (const fn of listeners) fn();
  }, [flows, ai]);
  return null;
}

// ------------------------------------------------------------ cards

function TopDestinations() {
  const dests = useUi((s) => s.topDests);
  return (
    <Card title="Top destinations" testId="card-top-destinations">
      {dests.length === 0 ? (
        <p className="muted">No destinations yet.</p>
      ) : (
        <ul className="dash-list">
          {dests.slice(0, 6).map((d) => (
            <li key={d.ip}>
              <button type="button" className="ghost" onClick={() => drillConnections({ dest: d.ip }, d.domain || d.ip)}>
                <WireText text={d.domain || d.ip} />
              </button>
              {/* Several addresses may serve one domain: the address tells the rows apart. */}
              {d.domain && (
                <span className="muted mono" data-testid="top-dest-ip">
                  {" "}
                  <WireText text={d.ip} max={48} />
                </span>
              )}
              <span className="muted">
                {" "}
                {d.count} · {d.allowed} allowed / {d.blocked} blocked
              </span>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function DnsHealth() {
  const { rows, proxyOk } = useLiveUiPick((s) => ({ rows: s.liveDns, proxyOk: s.engineStats.dns_proxy_ok }));
  const blocked = rows.filter((r) => isBlocked(r.verdict) || /reroute/i.test(r.verdict)).length;
  const resolvers = processCounts(rows.map((r) => ({ process: r.dst_ip || "?" }))).slice(0, 3);
  return (
    <Card title="DNS health" testId="card-dns">
      <p>
        {rows.length} DNS queries · {blocked} blocked or rerouted · proxy {proxyOk ? "OK" : "not answering"}
      </p>
      {resolvers.length > 0 && (
        <ul className="dash-list">
          {resolvers.map(([ip, n]) => (
            <li key={ip}>
              <WireText text={ip} /> <span className="muted">· {n}</span>
            </li>
          ))}
        </ul>
      )}
      <button type="button" className="ghost" onClick={() => navActions().open("dns")}>
        Open DNS
      </button>
    </Card>
  );
}

function EgressEncryption({ timeWindow }: { timeWindow: string }) {
  const flows = useLiveUi((s) => s.flows);
  const now = useNow(5000);
  const s = useMemo(() => egressSummary(inWindow(flows, timeWindow, now)), [flows, timeWindow, now]);
  const part = (n: number) => (s.total === 0 ? 0 : (n / s.total) * 100);
  return (
    <Card title="Egress encryption" testId="card-egress">
      <p className="muted">How much of my outbound traffic is encrypted?</p>
      {s.total === 0 ? (
        <p className="muted">No classifiable flows yet</p>
      ) : (
        <>
          <p data-testid="egress-pct">
            {s.pct}% encrypted · {s.total} flows
          </p>
          <div className="dash-bar" role="img" aria-label={`${s.encrypted} encrypted, ${s.opportunistic} opportunistic, ${s.cleartext} cleartext`}>
            <span className="bar-ok" style={{ width: `${part(s.encrypted)}%` }} title="Encrypted" />
            <span className="bar-warn" style={{ width: `${part(s.opportunistic)}%` }} title="Opportunistic (TLS not observed)" />
            <span className="bar-bad" style={{ width: `${part(s.cleartext)}%` }} title="Cleartext" />
          </div>
          <p className="muted dash-foot">
            Encrypted {s.encrypted} · Opportunistic (TLS not observed) {s.opportunistic} · Cleartext {s.cleartext}
          </p>
        </>
      )}
    </Card>
  );
}

function ShortList({ label, items }: { label: string; items: readonly string[] }) {
  if (items.length === 0) return null;
  return (
    <div>
      <h4>{label}</h4>
      <ul className="dash-list">
        {items.slice(0, 6).map((t) => (
          <li key={t}>
            <WireText text={t} />
          </li>
        ))}
      </ul>
      {items.length > 6 && <p className="muted">+{items.length - 6} more</p>}
    </div>
  );
}

const CHANGES_EVERY_MS = 30_000;

function WhatChanged() {
  const now = useNow(CHANGES_EVERY_MS);
  // Recomputed every 30 s, not with every new row.
  const latest = useUi((s) => s.forensicsRing);
  const ring = useRef(latest);
  ring.current = latest;
  const c = useMemo(() => whatChanged(ring.current, now), [now]);
  if (c.count === 0) return null;
  return (
    <Card title="What changed" testId="card-changes" badge={<span className="badge">{c.capped ? `${c.count}+ changes` : `${c.count} changes`}</span>}>
      <p className="muted">Last 2 min vs the prior 2 min, over the live forensics ring.</p>
      <ShortList label="New processes" items={c.newProcesses} />
      <ShortList label="Stopped" items={c.stoppedProcesses} />
      <ShortList label="New destinations" items={c.newDestinations} />
      <ShortList label="Volume shifts" items={c.shifts.map(([p, a, b]) => `${p}: ${a} → ${b}`)} />
    </Card>
  );
}

const severityOf = (d: Record<string, unknown>): string => (typeof d.severity === "string" && d.severity ? d.severity.toLowerCase() : "unknown");

function SecurityDigest() {
  const procs = useProcs();
  const { stats, flows, detections } = useLiveUiPick((s) => ({ stats: s.flowStats, flows: s.flows, detections: s.detections }));
  const now = useNow(30_000);
  const digest = useMemo(() => {
    const blockedDest = processCounts(flows.filter((f) => isBlocked(f.verdict)).map((f) => ({ process: f.domain || f.dst_ip })));
    const bySeverity = processCounts(detections.map((d) => ({ process: severityOf(d) })));
    return {
      generatedAt: now,
      totals: { observed: stats.total, blocked: stats.blocked, allowed: stats.allowed },
      topBlocked: blockedDest.slice(0, 5),
      topProcesses: processCounts(flows).slice(0, 5),
      detections: bySeverity,
      newPrograms: newSince(procs, now),
    };
  }, [stats, flows, detections, procs, now]);
  return (
    <Card title="Security digest" testId="card-digest">
      <p>
        {digest.totals.observed} observed · {digest.totals.blocked} blocked · {digest.totals.allowed} allowed
      </p>
      <ShortList label="Top blocked" items={digest.topBlocked.map(([d, n]) => `${d} · ${n}`)} />
      <ShortList label="Top processes" items={digest.topProcesses.map(([p, n]) => `${p} · ${n}`)} />
      <p className="muted">
        Detections: {digest.detections.length === 0 ? "none" : digest.detections.map(([s, n]) => `${s} ${n}`).join(" · ")} · new programs in 24 h:{" "}
        {digest.newPrograms.length}
      </p>
      <button type="button" onClick={() => void exportWith((m) => [`quarnel-digest-${m.fileDay(Date.now())}.html`, m.digestHtml({ ...digest, generatedAt: Date.now() })])}>
        Export
      </button>
    </Card>
  );
}

function NewPrograms() {
  const procs = useProcs();
  const now = useNow(30_000);
  const fresh = newSince(procs, now);
  return (
    <Card title="New programs" testId="card-new-programs">
      {fresh.length === 0 ? (
        <p className="muted">No new programs in the last 24 h.</p>
      ) : (
        <ul className="dash-list">
          {fresh.slice(0, 6).map(([path, t]) => (
            <li key={path}>
              <WireText text={path.split(/[\\/]/).pop() || path} /> <span className="muted">· {sinceText(t, now)}</span>
            </li>
          ))}
        </ul>
      )}
      <p className="muted dash-foot">
        {procs.trackingSince > 0
          ? `“New” = first seen since tracking began on this device (${new Date(procs.trackingSince).toLocaleDateString()}).`
          : "Tracking starts with the first observed connection."}
      </p>
    </Card>
  );
}

function DataUsage() {
  const usage = useUsage();
  const [quotas, setQuotas] = useState(() => parseQuotas(readText(DASH_PREF.quotas)));
  const now = useNow(30_000);
  const { rows, over } = usageToday(usage, quotas, now);
  const edit = (process: string) => {
    const answer = window.prompt("Alert threshold (MB)", "");
    if (answer === null) return;
    const next = setQuota(quotas, process, answer);
    writeText(DASH_PREF.quotas, JSON.stringify(next));
    setQuotas(next);
  };
  return (
    <Card title="Data usage today" testId="card-usage" badge={over > 0 ? <span className="badge bad">{over} over alert</span> : undefined}>
      {rows.length === 0 ? (
        <p className="muted">No bytes counted today.</p>
      ) : (
        <ul className="dash-list">
          {rows.map((r) => (
            <li key={r.process} className={r.over ? "over" : undefined} data-over={r.over ? "" : undefined}>
              <WireText text={r.process} />{" "}
              <span className="muted">
                {formatBytes(r.bytes)} / {r.quota === null ? "—" : formatBytes(r.quota)}
              </span>{" "}
              <button type="button" className="ghost" onClick={() => edit(r.process)}>
                {r.quota === null ? "Alert…" : "Edit alert"}
              </button>
            </li>
          ))}
        </ul>
      )}
      <p className="muted dash-foot">Quotas alert only; they never throttle.</p>
    </Card>
  );
}

function SelfAssessment() {
  const shell = inShell();
  const { running, source, rules } = useUiPick((s) => ({
    running: s.engineStatus.engine_running === true,
    source: s.engineStatus.data_source ?? "",
    rules: s.rules,
  }));
  const settings = useCommand("get_engine_settings", undefined, { enabled: shell, refreshOn: ["settings-changed"] });
  const retention = useCommand("get_retention_status", undefined, { enabled: shell, every: 60_000 });
  const cats = useCommand("get_blocklist_categories", undefined, { enabled: shell });
  const siem = useCommand("siem_get_config", { id: "cef" }, { enabled: shell, refreshOn: ["siem-config-changed"] });
  const splunk = useCommand("siem_get_config", { id: "splunk_hec" }, { enabled: shell, refreshOn: ["siem-config-changed"] });
  const elastic = useCommand("siem_get_config", { id: "elastic_ecs" }, { enabled: shell, refreshOn: ["siem-config-changed"] });
  useLogged("get_engine_settings", settings.error);
  useLogged("get_retention_status", retention.error);
  useLogged("get_blocklist_categories", cats.error);
  useLogged("siem_get_config", siem.error ?? splunk.error ?? elastic.error);
  const sinks = [siem.data, splunk.data, elastic.data];
  const s = settings.data;
  const controls = assessControls({
    running,
    source,
    rules,
    retention: retention.data ?? null,
    siemConfigured: sinks.some((x) => x?.enabled === true) ? true : sinks.every((x) => x !== undefined) ? false : null,
    encryptedDnsServers: s ? (s.dns_doh_servers?.length ?? 0) + (s.dns_dot_servers?.length ?? 0) + (s.dns_doq_servers?.length ?? 0) : null,
    blocklistCategories: cats.data ? cats.data.filter((c) => c.enabled === true).length : null,
    persistentRules: s ? s.persistent_blocks_enabled === true : null,
  });
  const score = assessmentScore(controls.map((c) => c.status));
  return (
    <Card title="Posture self-assessment" testId="card-assessment" badge={<span className="badge">{score}%</span>}>
      <ul className="dash-list">
        {controls.map((c) => (
          <li key={c.id} title={`${c.reference} — ${c.detail}`} data-status={c.status}>
            <span className={`dash-status s-${c.status === "n/a" ? "na" : c.status}`}>{statusLabel(c.status)}</span> {c.title}
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => void exportWith((m) => [`quarnel-posture-${m.fileDay(Date.now())}.html`, m.postureHtml(controls, score, Date.now())])}>
        Export
      </button>
    </Card>
  );
}

function seedBlock(seed: { name: string; dst_port?: number; tls_sni?: string }): void {
  const nav = navActions();
  nav.seedRuleEditor({ ...seed, action: "block" });
  nav.open("rules");
}

function AttackSurface() {
  const shell = inShell();
  const sockets = useCommand("get_listening_sockets", undefined, { enabled: shell });
  useLogged("get_listening_sockets", sockets.error);
  const s = useMemo(() => attackSurface(sockets.data ?? []), [sockets.data]);
  const read = readState(shell, sockets);
  return (
    <Card title="Attack surface" testId="card-surface">
      {!shell ? (
        onlyInApp("Listening-socket enumeration is available in the desktop app.")
      ) : read.kind !== "read" ? (
        <ReadNote what="Listening sockets" state={read} />
      ) : (
        <>
          <p className="muted">
            {s.total} listening/bound sockets · {s.world} world-reachable — not a vulnerability scan.
          </p>
          <ul className="dash-list">
            {s.rows.slice(0, 6).map((r) => (
              <li key={`${r.local_addr}:${r.local_port}:${r.protocol ?? ""}:${r.pid ?? ""}`} data-risky={r.risky ? "" : undefined}>
                <span className="mono">
                  <WireText text={`${r.local_addr}:${r.local_port}`} />
                </span>{" "}
                <span className="muted">
                  {r.scope}
                  {r.service ? ` · ${r.service}` : ""}
                  {r.process_path ? " · " : ""}
                </span>
                {r.process_path && <WireText text={r.process_path.split(/[\\/]/).pop() ?? ""} />}
                {r.risky && r.service && (
                  <button type="button" className="ghost" onClick={() => seedBlock({ name: `Block inbound ${r.service} ${r.local_port}`, dst_port: r.local_port })}>
                    Block
                  </button>
                )}
              </li>
            ))}
          </ul>
          <button type="button" onClick={() => void sockets.refetch()}>
            Rescan
          </button>
        </>
      )}
      <Tripwires />
    </Card>
  );
}

type CanaryStatus = ReplyOf<"get_canary_status">;
const NO_CANARIES: CanaryStatus = { enabled: false, rows: [] };

function Tripwires() {
  const shell = inShell();
  const poll = useCommand("get_canary_status", undefined, { enabled: shell, every: 5000 });
  useLogged("get_canary_status", poll.error);
  const [override, setOverride] = useState<CanaryStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const status = override ?? poll.data ?? NO_CANARIES;
  const read = override ? ({ kind: "read" } as const) : readState(shell, poll);
  useEffect(() => setOverride(null), [poll.data]);
  const armed = (status.rows ?? []).filter((r) => r.armed === true);
  const last = (status.rows ?? []).reduce<{ ms: number; peer: string } | null>(
    (b, r) => (r.last_touch_ms && (!b || r.last_touch_ms > b.ms) ? { ms: r.last_touch_ms, peer: r.last_peer ?? "?" } : b),
    null,
  );
  const act = async (arm: boolean) => {
    setBusy(true);
    try {
      setOverride(arm ? await call("arm_canaries", { ports: [] }) : await call("disarm_canaries"));
    } catch (err) {
      rpcFailed(arm ? "arm_canaries" : "disarm_canaries", err);
      notify(
        arm
          ? { intent: "error", title: "Couldn't arm the tripwires", description: "No decoy ports were bound. Try again, or check Settings → Engine." }
          : { intent: "error", title: "Couldn't disarm the tripwires", description: "They may still be armed. Try again, or check Settings → Engine." },
      );
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="dash-sub" data-testid="tripwires">
      <h4>Tripwires</h4>
      {read.kind !== "read" ? (
        <ReadNote what="Tripwires" state={read} />
      ) : (
        <>
      <p data-testid="tripwire-status">
        {armed.length > 0
          ? `${armed.length} decoy port(s) armed · last probe ${last ? new Date(last.ms).toLocaleTimeString() : "never"} from ${last?.peer ?? "—"} — tripwires, not honeypots (a touch lands in Forensics).`
          : "Off — arm decoy listeners to catch anything scanning this host."}
      </p>
      {shell && (
        <button type="button" disabled={busy} onClick={() => void act(armed.length === 0)}>
          {armed.length === 0 ? "Arm" : "Disarm"}
        </button>
      )}
        </>
      )}
    </div>
  );
}

const FINDING_LABELS: Record<string, string> = {
  new_router: "NEW router",
  new_dns: "NEW DNS resolver",
  new_prefix: "NEW prefix",
  multiple_routers: "Multiple routers",
  ra_flood: "RA flood",
  response: "Response",
};

/** A finding kind as shown; the shell's spelling may vary in case and separators. */
export function findingLabel(kind: string): string {
  const k = kind.toLowerCase().replace(/[^a-z]+/g, "_").replace(/^_|_$/g, "");
  return FINDING_LABELS[k] ?? (k.includes("dns") ? "NEW DNS resolver" : k.includes("prefix") ? "NEW prefix" : k.includes("flood") ? "RA flood" : k.includes("multiple") ? "Multiple routers" : k.includes("router") ? "NEW router" : "Response");
}

function RouterHealth() {
  const shell = inShell();
  const poll = useCommand("get_ra_monitor_status", undefined, { enabled: shell, every: 15_000 });
  useLogged("get_ra_monitor_status", poll.error);
  const [override, setOverride] = useState<ReplyOf<"get_ra_monitor_status"> | null>(null);
  useEffect(() => setOverride(null), [poll.data]);
  const s = override ?? poll.data ?? { available: false };
  const read = override ? ({ kind: "read" } as const) : readState(shell, poll);
  if (shell && read.kind !== "read") {
    return (
      <Card title="IPv6 router health" testId="card-ra">
        <ReadNote what="Router-advertisement monitoring" state={read} />
      </Card>
    );
  }
  if (!shell || s.available !== true) {
    return (
      <Card title="IPv6 router health" testId="card-ra">
        {onlyInApp("Router advertisements are monitored in the desktop app (deep-inspection build).")}
      </Card>
    );
  }
  const findings = s.findings ?? [];
  const badge = findings.length > 0 ? `${findings.length} finding(s)` : s.baselined ? "baseline" : "learning";
  const trust = async () => {
    try {
      setOverride(await call("rebaseline_ra_monitor"));
    } catch (err) {
      rpcFailed("rebaseline_ra_monitor", err);
      notify({ intent: "error", title: "Couldn't trust the current state", description: errorText(err) });
    }
  };
  return (
    <Card title="IPv6 router health" testId="card-ra" badge={<span className="badge">{badge}</span>}>
      <p className="muted">
        {(s.routers ?? []).length} router(s) · {(s.advertised_dns ?? []).length} advertised resolver(s)
      </p>
      <ul className="dash-list">
        {findings.slice(0, 4).map((f, i) => (
          <li key={i}>
            <strong>{findingLabel(f.kind)}</strong> <WireText text={f.detail ?? ""} />
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => void trust()}>
        Trust current state
      </button>
      <p className="muted dash-foot">
        {s.dns_pinned
          ? `System DNS is pinned to the local proxy (re-asserted ×${s.repin_count ?? 0}).`
          : "Detection only: a host firewall can’t drop rogue advertisements at the switch."}
      </p>
    </Card>
  );
}

// The preview, its options and the force-close itself are fetched on the
// first click: the card on the Dashboard is one button until then.
const DisconnectFlow = lazyPart("Disconnect", () => import("./DisconnectFlow"));
const loadFlow = () => import("./DisconnectFlow");

function DisconnectAll() {
  const shell = inShell();
  const [first, setFirst] = useState<DisconnectPreview | null>(null);
  const [missing, setMissing] = useState(false);
  const start = async () => {
    const m = await loadFlow();
    const s = await m.previewAll();
    if (m.forceCloseMissing()) setMissing(true);
    else setFirst(s);
  };
  if (!shell) return <Card title="Disconnect all" testId="card-disconnect">{onlyInApp("Force-close is available in the desktop app (needs the OS socket table).")}</Card>;
  if (missing) {
    return (
      <Card title="Disconnect all" testId="card-disconnect">
        <ReadNote what="Force-close" state={{ kind: "unavailable" }} />
      </Card>
    );
  }
  return (
    <Card title="Disconnect all" testId="card-disconnect">
      {first === null ? (
        <button type="button" className="danger" onClick={() => void start()}>
          Disconnect all
        </button>
      ) : (
        <Suspense fallback={null}>
          <DisconnectFlow first={first} onClose={() => setFirst(null)} onMissing={() => setMissing(true)} />
        </Suspense>
      )}
    </Card>
  );
}

function AiEgress() {
  const ai = useAi();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (ai || !el) return;
    if (typeof IntersectionObserver === "undefined") {
      loadAi();
      return;
    }
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) loadAi();
    });
    seen.observe(el);
    return () => seen.disconnect();
  }, [ai]);
  return (
    <Card title="AI egress" testId="card-ai">
      <div ref={box}>{ai ? <AiEgressList ai={ai} /> : <p className="muted">Loading…</p>}</div>
    </Card>
  );
}

function AiEgressList({ ai }: { ai: AiModule }) {
  const flows = useLiveUi((s) => s.flows);
  const { groups, local } = useMemo(() => ai.aiEgress(flows), [ai, flows]);
  const byProcess = useMemo(() => {
    const m = new Map<string, typeof groups>();
    for (const g of groups) m.set(g.process, [...(m.get(g.process) ?? []), g]);
    return [...m];
  }, [groups]);
  return (
    <>
      {byProcess.length === 0 && local === 0 ? (
        <p className="muted">No traffic to known AI services.</p>
      ) : (
        <ul className="dash-list">
          {byProcess.slice(0, 6).map(([p, gs]) => (
            <li key={p}>
              <WireText text={p} />{" "}
              {gs.map((g) => {
                const host = g.kind === "api" ? ai.apiHostOf(g.provider) : null;
                return host ? (
                  <button
                    key={`${g.provider}-${g.kind}`}
                    type="button"
                    className="chip"
                    title={`Block ${g.provider} AI API (${host})`}
                    onClick={() => seedBlock({ name: `Block ${g.provider} AI API`, tls_sni: host })}
                  >
                    {g.provider} · {g.kind} · {g.flows}
                  </button>
                ) : (
                  <span key={`${g.provider}-${g.kind}`} className="chip">
                    {g.provider} · {g.kind} · {g.flows}
                  </span>
                );
              })}
            </li>
          ))}
        </ul>
      )}
      {local > 0 && <p className="muted">{local} flow(s) to a local AI runtime (loopback) — inference on this machine, not egress.</p>}
    </>
  );
}

export default function Cards({ timeWindow }: { timeWindow: string }) {
  return (
    <div className="dash-grid" data-testid="dash-cards">
      <TopDestinations />
      <DnsHealth />
      <EgressEncryption timeWindow={timeWindow} />
      <WhatChanged />
      <RegistryFeeder />
      <SecurityDigest />
      <NewPrograms />
      <DataUsage />
      <SelfAssessment />
      <AttackSurface />
      <RouterHealth />
      <DisconnectAll />
      <AiEgress />
    </div>
  );
}
