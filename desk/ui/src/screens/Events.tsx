import { toggledIn } from "../lib/bounded";
import { useEffect, useMemo, useState } from "react";
import { drillDown } from "../app/links";
import { ScreenFrame } from "../layout/ScreenFrame";
import { useNow } from "../layout/useNow";
import { planAppBlocks, planDestBlocks } from "../lib/connections";
import { correlate, dayLabel, eventRows, transitionText, type EventTab } from "../lib/events";
import { ageText } from "../lib/format";
import { readSession, writeSession } from "../lib/prefs";
import { ProcSyncButton, useProcSync } from "./ProcSync";
import { SavePresetButton, useStoredPresets } from "./SavePresetButton";
import { runBulk } from "../shell/blockActions";
import { useLiveUiPick, useUi, useUiPick } from "../store/uiStore";
import { WireText } from "../widgets/WireText";
import { DetailSheet, useConfirm } from "./connectionParts";

const TABS: ReadonlyArray<[EventTab, string]> = [
  ["all", "All"],
  ["blocks", "Blocks"],
  ["prompts", "Prompts"],
  ["high", "High sev"],
];

export default function EventsScreen() {
  const { flows, detections, intel, transitions } = useLiveUiPick((s) => ({
    flows: s.flows,
    detections: s.detections,
    intel: s.intelMatches,
    transitions: s.flowTransitions,
  }));
  const { source, running, rules, globalProc } = useUiPick((s) => ({
    source: s.engineStatus.data_source ?? "",
    running: s.engineStatus.engine_running === true,
    rules: s.rules,
    globalProc: s.globalProcFilter,
  }));
  const engine = source === "engine";
  const [tab, setTab] = useState<EventTab>("all");
  const [search, setSearch] = useState(() => {
    try {
      const v: unknown = JSON.parse(readSession("events:filters") ?? "{}");
      return v && typeof v === "object" && typeof (v as { search?: unknown }).search === "string" ? (v as { search: string }).search : "";
    } catch {
      return "";
    }
  });
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [detail, setDetail] = useState<string | null>(null);
  const [moreTransitions, setMoreTransitions] = useState(false);
  const [presets, setPresets] = useStoredPresets("events");
  const [synced, toggleSync] = useProcSync("events", () => null);
  const setGlobalProc = useUi((s) => s.setGlobalProcFilter);
  const [confirm, confirmNode] = useConfirm();
  const now = useNow(1000);

  // Leaving engine mode while the Prompts tab is open goes back to All.
  useEffect(() => {
    if (!engine && tab === "prompts") setTab("all");
  }, [engine, tab]);

  const all = useMemo(() => correlate(flows, detections, intel), [flows, detections, intel]);
  const proc = synced ? globalProc : null;
  const rows = useMemo(() => eventRows(all, tab, search, proc), [all, tab, search, proc]);
  const counts = useMemo(
    () => ({
      events: eventRows(all, "all", "", null).length,
      blocks: eventRows(all, "blocks", "", null).length,
      prompts: eventRows(all, "prompts", "", null).length,
      critical: all.filter((r) => r.severity === "critical").length,
    }),
    [all],
  );
  const setSearchStored = (s: string) => {
    setSearch(s);
    writeSession("events:filters", JSON.stringify(s ? { search: s } : {}));
  };
  const chosen = rows.filter((r) => selected.has(r.flow.uid)).map((r) => r.flow);
  const detailFlow = detail ? flows.find((f) => f.uid === detail) : undefined;
  let lastDay = "";

  return (
    <ScreenFrame panel="events">
      <p className="muted">Interesting moments only — blocks, prompts, and high-severity flows. For the full firehose see Connections</p>
      <div className="kpis">
        <div className="kpi" data-kpi="events">Events <strong>{counts.events}</strong></div>
        <div className="kpi" data-kpi="blocks">Blocks <strong>{counts.blocks}</strong></div>
        <div className="kpi" data-kpi="prompts">Prompts <strong>{counts.prompts}</strong></div>
        <div className="kpi" data-kpi="critical">Critical <strong>{counts.critical}</strong></div>
      </div>
      <div role="tablist" aria-label="Category" className="tabs">
        {TABS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            disabled={id === "prompts" && !engine}
            title={id === "prompts" && !engine ? "Prompts require engine mode" : undefined}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="filter-bar">
        <input type="search" aria-label="Search events" placeholder="process / domain / IP" value={search} onChange={(e) => setSearchStored(e.target.value)} />
        <button type="button" className="ghost" onClick={() => (setSelecting(!selecting), setSelected(new Set()))}>
          {selecting ? "Done" : "Select"}
        </button>
        <ProcSyncButton synced={synced} onToggle={toggleSync} />
        {synced && globalProc && (
          <button type="button" className="chip" aria-label={`Remove proc: ${globalProc}`} onClick={() => setGlobalProc(null)}>
            <WireText text={`proc: ${globalProc}`} max={60} /> ×
          </button>
        )}
        <SavePresetButton panel="events" presets={presets} onSaved={setPresets} filter={() => (search ? { search } : {})} />
        {presets.length > 0 && (
          <select aria-label="Presets" value="" onChange={(e) => setSearchStored(presets.find((p) => p.name === e.target.value)?.filter.search ?? "")}>
            <option value="">Presets</option>
            {presets.map((p) => (
              <option key={p.name}>{p.name}</option>
            ))}
          </select>
        )}
      </div>
      {selecting && (
        <div className="bulk-bar">
          <span>{chosen.length} selected</span>
          <button type="button" className="danger" disabled={chosen.length === 0} onClick={() => void runBulk(planAppBlocks(chosen, rules, Date.now()), "apps")}>
            Block app(s)
          </button>
          <button type="button" className="danger" disabled={chosen.length === 0} onClick={() => void runBulk(planDestBlocks(chosen, rules, Date.now()), "dests")}>
            Block dest(s)
          </button>
        </div>
      )}
      <p className="muted">
        Severity here is heuristic — blocks, bogon addresses, sensitive ports, domain shape. Prompt verdicts and correlator detections require engine mode.
      </p>
      {!running && flows.length === 0 ? (
        <div className="empty" data-testid="events-empty">
          <strong>Engine reports not running</strong>
          <p className="muted">No new events are being generated. Start the engine under Settings → Engine to see your real traffic here.</p>
        </div>
      ) : rows.length === 0 ? (
        <div className="empty" data-testid="events-empty">
          <strong>No events match your filters</strong>
          <button type="button" className="ghost" onClick={() => (setSearchStored(""), setTab("all"))}>
            Reset filter
          </button>
        </div>
      ) : (
        <ul className="event-list" data-testid="event-list">
          {rows.map(({ flow: f, severity }) => {
            const day = dayLabel(f.lastSeen, now);
            const head = day !== lastDay ? (lastDay = day) : null;
            const expanded = open.has(f.uid);
            return (
              <li key={f.uid} data-uid={f.uid}>
                {head && <h3 className="event-day">{head}</h3>}
                <div className="event-row">
                  {selecting && (
                    <input type="checkbox" aria-label={`Select ${f.process}`} checked={selected.has(f.uid)} onChange={() => setSelected((s) => toggledIn(s, f.uid))} />
                  )}
                  <button type="button" className="ghost" aria-expanded={expanded} onClick={() => setOpen((s) => toggledIn(s, f.uid))}>
                    <WireText text={f.process} max={40} /> → <WireText text={f.tls_sni || f.domain || f.dst_ip} max={48} /> · {f.verdict}
                    {severity && <> <span className={`chip sev-${severity}`}>{severity}</span></>} · {ageText(now - f.lastSeen)}
                  </button>
                  <button type="button" className="ghost" onClick={() => setDetail(f.uid)}>
                    Details
                  </button>
                </div>
                {expanded && (
                  <dl className="event-detail">
                    {([
                      ["Process", f.process], ["Process path", f.process_path], ["Source", f.src], ["Destination", f.dst], ["TLS SNI", f.tls_sni],
                      ["Bytes", f.bytes > 0 ? String(f.bytes) : ""], ["Direction", f.direction], ["TCP flags", f.tcp_flags],
                      ["Signals", (f.severity?.findings ?? []).map((x) => x.text).join("; ")],
                    ] as Array<[string, string]>).filter(([, v]) => v).map(([k, v]) => (
                      <div key={k} className="kv">
                        <dt>{k}</dt>
                        <dd>
                          <WireText text={v} max={300} />
                        </dd>
                      </div>
                    ))}
                  </dl>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <section className="card" aria-labelledby="status-changes">
        <h2 id="status-changes">Recent status changes</h2>
        <ul data-testid="transitions">
          {transitions.slice(0, moreTransitions ? transitions.length : 4).map((t) => (
            <li key={t.id}>
              <button type="button" className="ghost" onClick={() => drillDown({ tab: "connections", storageKey: "conn:filters", filters: { proc: t.process }, label: t.process })}>
                <WireText text={t.process} max={40} /> · {transitionText(t)} · {ageText(now - t.ts)}
              </button>
            </li>
          ))}
        </ul>
        {!moreTransitions && transitions.length > 4 && (
          <button type="button" className="ghost" onClick={() => setMoreTransitions(true)}>
            show {transitions.length - 4} more
          </button>
        )}
      </section>
      {detailFlow && <DetailSheet flow={detailFlow} onClose={() => setDetail(null)} confirm={confirm} />}
      {confirmNode}
    </ScreenFrame>
  );
}
