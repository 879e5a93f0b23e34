// Forensics: scrub back through the past-events ring by minute, replay it,
// bookmark and annotate, compare two windows, and load older events from the
// retained archive.

import { memo, useEffect, useMemo, useRef, useState } from "react";
import { goTo } from "../app/links";
import { ScreenFrame } from "../layout/ScreenFrame";
import { csvField, isBlockedVerdict } from "../lib/connections";
import { downloadText, readPickedFile } from "../lib/download";
import { errorText, isNotAvailable } from "../lib/errors";
import { clockText } from "../lib/format";
import {
  compareWindows,
  exportForensics,
  historyCsv,
  HISTORY_MAX_EVENTS,
  HISTORY_SHOWN,
  IMPORT_LIMIT_BYTES,
  importToast,
  lastDays,
  localDayText,
  matchHistory,
  mergeImport,
  minuteBuckets,
  minuteOf,
  MINUTE_MS,
  type MinuteBucket,
  parseForensicsImport,
  retentionCalendar,
  triageBundle,
  type TimeWindowMs,
} from "../lib/forensics";
import { PREF, writeText } from "../lib/prefs";
import { inShell } from "../shell/bridge";
import { call, type FlowLogRecord } from "../shell/commands";
import type { LogRow } from "../store/pipeline";
import { notify } from "../store/toasts";
import { FORENSICS_LIMIT, useLiveUi, useUi, useUiPick, useUiStore } from "../store/uiStore";
import { WireInput } from "../widgets/WireField";
import { WireText } from "../widgets/WireText";
import { JsonFileButton } from "../widgets/JsonFileButton";

const UNDO_MS = 30_000;
const RECENT_SHOWN = 200;
const SPEEDS = [1, 2, 4, 8] as const;

/** Replaces the bookmarks and notes whole (an import, a clear and its undo); both are stored. */
function setMarks(bookmarks: string[], annotations: Record<string, string>) {
  writeText(PREF.forensicsBookmarks, JSON.stringify(bookmarks));
  writeText(PREF.forensicsAnnotations, JSON.stringify(annotations));
  useUiStore.getState().patch({ forensicsBookmarks: bookmarks, forensicsAnnotations: annotations });
}

/** The text a bookmark stores for an event: its time and its addresses. */
export const bookmarkOf = (r: LogRow): string => `${r.timestamp}|${r.src_ip}|${r.dst_ip}:${r.dst_port ?? ""}`;

function drillToInspector(r: LogRow) {
  const flow = useUiStore
    .getState()
    .flows.find((f) => f.src_ip === r.src_ip && f.dst_ip === r.dst_ip && f.dst_port === r.dst_port && f.protocol === r.protocol);
  if (!flow) {
    notify({ intent: "info", title: "Not in the live list", description: "This event's flow is no longer in the live flow list." });
    return;
  }
  useUiStore.getState().patch({ inspectedFlowId: flow.uid });
  goTo("inspector");
}

function Kpis({ ring, inWindow }: { ring: readonly LogRow[]; inWindow: number | null }) {
  const blocked = useMemo(() => ring.reduce((n, r) => (isBlockedVerdict(r.verdict) ? n + 1 : n), 0), [ring]);
  return (
    <div className="kpi-strip" data-testid="forensics-kpis">
      <span>
        Buffered {ring.length} of {String(FORENSICS_LIMIT).replace(/\B(?=(\d{3})+$)/g, " ")} cap
      </span>
      <span>Allowed {ring.length - blocked}</span>
      <span>Blocked {blocked}</span>
      <span>In window {inWindow ?? "—"}</span>
    </div>
  );
}

function Scrubber({ buckets, window, setWindow, cursor }: { buckets: readonly MinuteBucket[]; window: TimeWindowMs | null; setWindow(w: TimeWindowMs | null): void; cursor: number | null }) {
  const max = Math.max(1, ...buckets.map((b) => b.total));
  return (
    <section data-testid="scrubber">
      <h3>Timeline</h3>
      {buckets.length === 0 ? (
        <p className="muted">The ring is empty: events appear here as they arrive.</p>
      ) : (
        <div className="scrubber" role="list" style={{ display: "flex", alignItems: "flex-end", gap: 2, height: 60, overflowX: "auto" }}>
          {buckets.map((b) => {
            const on = window !== null && b.minute >= window.from && b.minute < window.to;
            return (
              <button
                key={b.minute}
                type="button"
                role="listitem"
                className={on || cursor === b.minute ? "bar on" : "bar"}
                data-minute={b.minute}
                title={`${clockText(b.minute)} · ${b.total} events · ${b.blocked} blocked`}
                style={{ height: `${Math.max(4, (b.total / max) * 56)}px`, width: 10, padding: 0 }}
                onClick={() => setWindow({ from: b.minute, to: b.minute + MINUTE_MS })}
              />
            );
          })}
        </div>
      )}
      {window && (
        <p>
          Window {clockText(window.from)}–{clockText(window.to)}{" "}
          <button type="button" className="ghost" onClick={() => setWindow(null)}>
            Clear window
          </button>
        </p>
      )}
    </section>
  );
}

/** Steps a cursor minute by minute through the ring at the chosen speed (one minute per second at 1×). */
function Replay({ buckets, cursor, setCursor }: { buckets: readonly MinuteBucket[]; cursor: number | null; setCursor(m: number | null): void }) {
  const [playing, setPlaying] = useState(false);
  const [speed, setSpeed] = useState<(typeof SPEEDS)[number]>(1);
  const minutes = useMemo(() => buckets.map((b) => b.minute), [buckets]);
  const latest = useRef({ cursor, minutes });
  latest.current = { cursor, minutes };
  useEffect(() => {
    if (!playing) return;
    const t = window.setInterval(() => {
      const { cursor: c, minutes: ms } = latest.current;
      const i = c === null ? 0 : ms.indexOf(c) + 1;
      if (i >= ms.length) {
        setPlaying(false);
        return;
      }
      setCursor(ms[i]!);
    }, 1000 / speed);
    return () => window.clearInterval(t);
  }, [playing, speed, setCursor]);
  return (
    <section data-testid="replay">
      <h3>Replay</h3>
      <button type="button" disabled={minutes.length === 0} onClick={() => setPlaying(!playing)}>
        {playing ? "Pause" : "Play"}
      </button>{" "}
      <button
        type="button"
        onClick={() => {
          setPlaying(false);
          setCursor(null);
        }}
      >
        Stop
      </button>{" "}
      <label>
        Speed{" "}
        <select value={speed} onChange={(e) => setSpeed(Number(e.target.value) as (typeof SPEEDS)[number])}>
          {SPEEDS.map((s) => (
            <option key={s} value={s}>
              {s}×
            </option>
          ))}
        </select>
      </label>
      {cursor !== null && <span className="muted"> · at {clockText(cursor)}</span>}
    </section>
  );
}

// The ring's rows are counted by their minute (a day is whole minutes), so a
// full ring costs a day's name per minute held, not per row.
function Calendar({ buckets, history }: { buckets: readonly MinuteBucket[]; history: readonly FlowLogRecord[] }) {
  const days = useMemo(() => {
    const counts = new Map<string, number>();
    const add = (ms: number, n: number) => {
      if (!Number.isFinite(ms)) return;
      const d = localDayText(new Date(ms));
      counts.set(d, (counts.get(d) ?? 0) + n);
    };
    for (const b of buckets) add(b.minute, b.total);
    for (const e of history) add(Date.parse(e.timestamp ?? ""), 1);
    return retentionCalendar(counts, new Date());
  }, [buckets, history]);
  return (
    <section data-testid="calendar">
      <h3>Retention calendar</h3>
      <p className="muted">Twelve weeks of the events this page holds (the ring and any loaded history), shaded by quarters of the busiest day.</p>
      <div style={{ display: "grid", gridTemplateRows: "repeat(7, 10px)", gridAutoFlow: "column", gap: 2 }}>
        {days.map((d) => (
          <span key={d.day} className={`cal-cell level-${d.level}`} data-level={d.level} title={`${d.day}: ${d.count} events`} style={{ width: 10, height: 10, opacity: 0.2 + d.level * 0.2, background: "var(--accent, #58a6ff)" }} />
        ))}
      </div>
    </section>
  );
}

function Compare({ ring, window }: { ring: readonly LogRow[]; window: TimeWindowMs | null }) {
  if (!window) return <p className="muted">Choose a minute on the timeline to compare it with the minute before.</p>;
  const len = window.to - window.from;
  const a = ring.filter((r) => r.ts >= window.from - len && r.ts < window.from);
  const b = ring.filter((r) => r.ts >= window.from && r.ts < window.to);
  const d = compareWindows(a, b);
  return (
    <section data-testid="compare">
      <h3>What changed (previous window → this window)</h3>
      <p>
        Events {a.length} → {b.length} ({d.delta >= 0 ? "+" : ""}
        {d.delta})
      </p>
      <p>
        New destinations: <WireText text={d.newDestinations.slice(0, 20).join(", ") || "none"} wrap max={600} />
      </p>
      <p>
        Gone: <WireText text={d.goneDestinations.slice(0, 20).join(", ") || "none"} wrap max={600} />
      </p>
      <p>
        New processes: <WireText text={d.newProcesses.slice(0, 20).join(", ") || "none"} wrap max={600} />
      </p>
    </section>
  );
}

function Notes({ window }: { window: TimeWindowMs | null }) {
  const notes = useUi((s) => s.forensicsAnnotations);
  const [draft, setDraft] = useState("");
  const [editing, setEditing] = useState<number | null>(null);
  const minute = editing ?? window?.from ?? null;
  return (
    <section data-testid="notes">
      <h3>Notes</h3>
      {minute !== null && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            useUiStore.getState().annotate(String(minute), draft.trim());
            setDraft("");
            setEditing(null);
          }}
        >
          <label>
            Add note for {clockText(minute)}{" "}
            <WireInput value={draft} onValue={setDraft} maxLength={2000} aria-label={`Add note for ${clockText(minute)}`} />
          </label>{" "}
          <button type="submit" disabled={!draft.trim()}>
            Save note
          </button>
        </form>
      )}
      <ul className="plain-list" data-testid="note-list">
        {Object.entries(notes)
          .sort(([a], [b]) => Number(a) - Number(b))
          .map(([k, v]) => (
            <li key={k} data-minute={k}>
              <strong>{clockText(Number(k))}</strong> <WireText text={v} wrap max={2000} />{" "}
              <button
                type="button"
                className="ghost"
                onClick={() => {
                  setDraft(v);
                  setEditing(Number(k));
                }}
              >
                Edit
              </button>
              <button type="button" className="ghost" onClick={() => useUiStore.getState().annotate(k, "")}>
                Delete
              </button>
            </li>
          ))}
      </ul>
    </section>
  );
}

// A row keeps its key while it stays in the list, so the rows that are still
// shown after a publication are kept, not drawn again.
const rowKeys = new WeakMap<LogRow, number>();
let nextRowKey = 0;
function rowKey(r: LogRow): number {
  let k = rowKeys.get(r);
  if (k === undefined) rowKeys.set(r, (k = nextRowKey++));
  return k;
}

const EventList = memo(function EventList({ rows, bookmarks }: { rows: readonly LogRow[]; bookmarks: ReadonlySet<string> }) {
  return (
    <ul className="plain-list" data-testid="forensics-events">
      {rows.map((r) => {
        const mark = bookmarkOf(r);
        const on = bookmarks.has(mark);
        return (
          <li key={rowKey(r)} data-bookmarked={on ? "" : undefined}>
            <button type="button" className="ghost" aria-pressed={on} aria-label={on ? "Remove bookmark" : "Bookmark"} onClick={() => useUiStore.getState().toggleBookmark(mark)}>
              {on ? "★" : "☆"}
            </button>{" "}
            {clockText(r.ts)} <WireText text={r.verdict} max={20} /> <WireText text={r.process_name} max={60} /> →{" "}
            <WireText text={`${r.domain || r.dst_ip}${r.dst_port !== null ? `:${r.dst_port}` : ""}`} max={120} />{" "}
            <button type="button" className="ghost" onClick={() => drillToInspector(r)}>
              Drill to Inspector
            </button>
          </li>
        );
      })}
    </ul>
  );
});

function ImportExport({ window, rows }: { window: TimeWindowMs | null; rows: () => readonly LogRow[] }) {
  const { bookmarks, notes } = useUiPick((s) => ({ bookmarks: s.forensicsBookmarks, notes: s.forensicsAnnotations }));
  const onFile = async (f: File) => {
    const read = await readPickedFile(f, IMPORT_LIMIT_BYTES);
    if (!read.ok) {
      notify({ intent: "error", title: "Import failed", description: read.error });
      return;
    }
    const parsed = parseForensicsImport(read.text);
    if (!parsed.ok) {
      notify({ intent: "error", title: "Import failed", description: parsed.error });
      return;
    }
    const s = useUiStore.getState();
    const m = mergeImport(s.forensicsBookmarks, s.forensicsAnnotations, parsed.file);
    setMarks(m.bookmarks, m.annotations);
    notify({ intent: "success", title: "Forensics imported", description: importToast(m) });
  };
  return (
    <div className="row-actions">
      <button type="button" onClick={() => downloadText(`quarnel-forensics-${Date.now()}.json`, exportForensics(bookmarks, notes, new Date()))}>
        Export
      </button>
      <JsonFileButton label="Import" testid="forensics-import" onFile={(f) => void onFile(f)} />
      <button type="button" onClick={() => downloadText(`quarnel-forensics-bundle-${Date.now()}.json`, triageBundle(window, bookmarks, notes, rows(), new Date()))}>
        Export bundle
      </button>
    </div>
  );
}

function clearWithUndo(what: "bookmarks" | "ring") {
  const s = useUiStore.getState();
  if (what === "ring") {
    const ring = s.forensicsRing;
    s.patch({ forensicsRing: [] });
    notify({
      intent: "info",
      title: "Ring cleared",
      durationMs: UNDO_MS,
      action: { label: "Undo", onClick: () => useUiStore.getState().patch({ forensicsRing: [...ring, ...useUiStore.getState().forensicsRing].slice(-FORENSICS_LIMIT) }) },
    });
    return;
  }
  const marks = s.forensicsBookmarks;
  setMarks([], s.forensicsAnnotations);
  notify({
    intent: "info",
    title: "Bookmarks cleared",
    durationMs: UNDO_MS,
    action: { label: "Undo", onClick: () => setMarks(marks, useUiStore.getState().forensicsAnnotations) },
  });
}

type History = { kind: "idle" } | { kind: "loading" } | { kind: "read"; entries: FlowLogRecord[] } | { kind: "unavailable" } | { kind: "failed"; error: string };

function HistoricalLoad({ state, setState }: { state: History; setState(h: History): void }) {
  const [range, setRange] = useState(() => lastDays(new Date(), 30));
  const [q, setQ] = useState("");
  const shell = inShell();
  const load = () => {
    setState({ kind: "loading" });
    call("read_log_range", { from_date: range.from, to_date: range.to, max_events: HISTORY_MAX_EVENTS }).then(
      (entries) => setState({ kind: "read", entries }),
      (err) => setState(isNotAvailable(err) ? { kind: "unavailable" } : { kind: "failed", error: errorText(err) }),
    );
  };
  const filtered = state.kind === "read" ? state.entries.filter((e) => matchHistory(e, q)) : [];
  return (
    <section data-testid="history">
      <h3>Load historical events</h3>
      <p className="muted">Reads from on-disk .ndjson.gz logs · max 5 000 entries per query</p>
      <label>
        From <input type="date" value={range.from} onChange={(e) => setRange({ ...range, from: e.target.value })} />
      </label>{" "}
      <label>
        To <input type="date" value={range.to} onChange={(e) => setRange({ ...range, to: e.target.value })} />
      </label>{" "}
      <button type="button" disabled={!shell || state.kind === "loading"} onClick={load}>
        Load
      </button>
      {!shell && <p className="muted">Historical events are read by the desktop app; the browser has no archive.</p>}
      {state.kind === "unavailable" && <p className="muted">Historical load: not available yet in this build.</p>}
      {state.kind === "failed" && (
        <p className="warn">
          <WireText text={`⚠ Cold-read failed: ${state.error}`} wrap max={400} />
        </p>
      )}
      {state.kind === "read" && (
        <>
          {state.entries.length === 0 ? (
            <p className="muted">No retained events in this range (retention may not have written any yet).</p>
          ) : (
            <>
              <label>
                Filter <WireInput value={q} onValue={setQ} placeholder="process / domain / IP / verdict / port" aria-label="Filter historical events" />
              </label>{" "}
              <button type="button" onClick={() => downloadText(`quarnel-history-${Date.now()}.csv`, historyCsv(filtered, csvField), "text/csv")}>
                Export CSV
              </button>{" "}
              <button type="button" onClick={() => downloadText(`quarnel-history-${Date.now()}.json`, JSON.stringify(filtered, null, 2))}>
                Export JSON
              </button>
              {filtered.length > HISTORY_SHOWN && (
                <p className="muted">
                  Showing first 100 of {filtered.length} — narrow the filter or date range (exports always cover the full filtered set)
                </p>
              )}
              <ul className="plain-list" data-testid="history-rows">
                {filtered.slice(0, HISTORY_SHOWN).map((e, i) => (
                  <li key={i}>
                    <WireText text={`${e.timestamp ?? ""} · ${e.verdict ?? ""} · ${e.process_name ?? ""} → ${e.domain || e.dst_ip || ""}:${e.dst_port ?? ""}`} max={240} />
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </section>
  );
}

// The ring grows with every publication (twice a second under traffic): it is
// read at transition priority and what is drawn from it is worked out once per
// ring, so a full ring under a flood is neither scanned nor drawn again for
// anything else that renders the screen.
export default function ForensicsScreen() {
  const ring = useLiveUi((s) => s.forensicsRing);
  const bookmarks = useUi((s) => s.forensicsBookmarks);
  const [window, setWindow] = useState<TimeWindowMs | null>(null);
  const [cursor, setCursor] = useState<number | null>(null);
  const [onlyMarked, setOnlyMarked] = useState(false);
  const [history, setHistory] = useState<History>({ kind: "idle" });
  const marks = useMemo(() => new Set(bookmarks), [bookmarks]);
  const buckets = useMemo(() => minuteBuckets(ring), [ring]);
  const focus = useMemo(() => (cursor !== null ? { from: cursor, to: cursor + MINUTE_MS } : window), [cursor, window]);
  const inWindow = useMemo(() => (focus ? ring.filter((r) => r.ts >= focus.from && r.ts < focus.to) : null), [ring, focus]);
  const rows = useMemo(
    () => (onlyMarked ? ring.filter((r) => marks.has(bookmarkOf(r))) : (inWindow ?? ring.slice(-RECENT_SHOWN))).slice().reverse(),
    [ring, marks, onlyMarked, inWindow],
  );
  const bundleRows = () => inWindow ?? ring.filter((r) => marks.has(bookmarkOf(r)));
  return (
    <ScreenFrame panel="forensics">
      <p className="not-built-title">What happened in the past ~10 minutes, and can I scrub back through it?</p>
      <p className="muted">
        Time-scrubber over the past-events ring. Drag the timeline to pan, click a minute to focus, then drill any row into the Inspector.
      </p>
      <Kpis ring={ring} inWindow={inWindow?.length ?? null} />
      <Scrubber buckets={buckets} window={window} setWindow={(w) => { setCursor(null); setWindow(w); }} cursor={cursor} />
      <Replay buckets={buckets} cursor={cursor} setCursor={setCursor} />
      <Compare ring={ring} window={focus} />
      <section>
        <h3>Events</h3>
        <label>
          <input type="checkbox" checked={onlyMarked} onChange={(e) => setOnlyMarked(e.target.checked)} /> ⭐ Bookmarks
        </label>
        <span className="muted"> Show only bookmarked events</span>{" "}
        <button type="button" className="ghost" onClick={() => clearWithUndo("bookmarks")}>
          Clear bookmarks
        </button>
        <button type="button" className="ghost" onClick={() => clearWithUndo("ring")}>
          Clear ring
        </button>
        <ImportExport window={focus} rows={bundleRows} />
        <EventList rows={rows} bookmarks={marks} />
      </section>
      <Notes window={focus ? { from: minuteOf(focus.from), to: focus.to } : null} />
      <Calendar buckets={buckets} history={history.kind === "read" ? history.entries : []} />
      <HistoricalLoad state={history} setState={setHistory} />
    </ScreenFrame>
  );
}
