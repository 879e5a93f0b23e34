// The Logging tab (local file logging with its directory, flushes and the
// replay of a saved log) and the Storage tab (the retention store's figures,
// its caps and the purge).

import { useEffect, useState } from "react";
import { readPickedFile } from "../../lib/download";
import { ageText, formatBytes } from "../../lib/format";
import {
  importedRow,
  LOG_IMPORT_LIMIT,
  LOG_IMPORT_ROWS,
  LOG_KIND_LABELS,
  LOG_KINDS,
  parseNdjson,
  capMib,
  PURGE_DAYS_DEFAULT,
  PURGE_DAYS_INVALID,
  purgeDays,
  RETENTION_DAYS_MAX,
  RETENTION_DAYS_MIN,
  RETENTION_MIB_MIN,
  retentionCaps,
  type LogKind,
} from "../../lib/settingsModel";
import { inShell } from "../../shell/bridge";
import type { ReplyOf } from "../../shell/commands";
import { commandKey, queryClient, refresh, useCommand } from "../../shell/query";
import type { LogRow } from "../../store/pipeline";
import { errorToast, notify } from "../../store/toasts";
import { useUiStore } from "../../store/uiStore";
import { BROWSER_STATE, ReadNote, readState, type ReadState } from "../../widgets/ReadNote";
import { WireText } from "../../widgets/WireText";
import { directoryPickerAvailable, flushNow, forgetDirectory, pickDirectory, schemaPreview, setLogging, startLocalLogging, useLocalLog } from "./localLog";
import { callSettings } from "../../shell/settingsCommands";
import { Card, Figures, Switch } from "./parts";

const LIVE_LIMIT = 2000;

function SchemaPreview() {
  const dir = useLocalLog((s) => s.dir);
  const flushes = useLocalLog((s) => s.flushes);
  const [preview, setPreview] = useState<{ kinds: Record<LogKind, string[]>; unknown: number } | null>(null);
  useEffect(() => {
    let live = true;
    if (dir) void schemaPreview(dir).then((p) => live && setPreview(p), () => live && setPreview(null));
    else setPreview(null);
    return () => {
      live = false;
    };
  }, [dir, flushes]);
  if (!preview) return null;
  return (
    <div data-testid="schema-preview">
      <h3>Directory schema preview</h3>
      <ul>
        {LOG_KINDS.map((k) => (
          <li key={k}>
            {LOG_KIND_LABELS[k]}: {preview.kinds[k].length}
          </li>
        ))}
      </ul>
      {preview.unknown > 0 && <p className="muted">{preview.unknown} unrecognised file(s) in the directory (skipped).</p>}
    </div>
  );
}

async function parseLog(name: string, text: string): Promise<{ ok: true; records: Record<string, unknown>[] } | { ok: false; error: string }> {
  if (/\.csv$/i.test(name)) {
    const Papa = (await import("papaparse")).default;
    const r = Papa.parse<Record<string, unknown>>(text, { header: true, skipEmptyLines: true, preview: LOG_IMPORT_ROWS });
    if (r.errors.length > 0 && r.data.length === 0) return { ok: false, error: `CSV parse error: ${r.errors[0]!.message}` };
    return { ok: true, records: r.data };
  }
  const r = parseNdjson(text);
  return r.ok ? r : { ok: false, error: `NDJSON parse error: ${r.error}` };
}

function ImportLog() {
  const [result, setResult] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  return (
    <div>
      <h3>Import previously-saved log</h3>
      <p className="muted">Replay a CSV / NDJSON file into the live store.</p>
      <input
        type="file"
        aria-label="Import previously-saved log"
        accept=".csv,.ndjson,.jsonl"
        onChange={async (e) => {
          const file = e.target.files?.[0];
          e.target.value = "";
          if (!file) return;
          setError(null);
          setResult(null);
          const read = await readPickedFile(file, LOG_IMPORT_LIMIT);
          if (!read.ok) return setError(read.error === "read" ? "Failed to read file" : read.error);
          const parsed = await parseLog(file.name, read.text);
          if (!parsed.ok) return setError(parsed.error);
          const rows = parsed.records.flatMap((r) => {
            const row = importedRow(r);
            return row ? [row as unknown as LogRow] : [];
          });
          const newestFirst = [...rows].sort((a, b) => b.ts - a.ts);
          useUiStore.setState((s) => ({ liveConnections: [...newestFirst, ...s.liveConnections].slice(0, LIVE_LIMIT) }));
          setResult([`Imported ${rows.length} flow(s) from ${file.name}`, `Total parsed: ${parsed.records.length} records`]);
        }}
      />
      {result && (
        <p role="status" data-testid="import-log-result">
          <WireText text={result[0]!} max={300} />
          <br />
          {result[1]}
        </p>
      )}
      {error && (
        <p className="warn" role="alert">
          <WireText text={error} wrap max={400} />
        </p>
      )}
    </div>
  );
}

export function LoggingTab() {
  useEffect(() => startLocalLogging(), []);
  const s = useLocalLog();
  const [asking, setAsking] = useState(false);
  const [flushNote, setFlushNote] = useState<string | null>(null);
  return (
    <Card title="Local File Logging" testid="logging-card">
      <p className="muted">
        Persist flows / detections / DNS / IOC matches to disk as CSV (or NDJSON). No database — files are human-readable and importable into any tool.
      </p>
      <Switch label="Enable local logging" checked={s.enabled} onChange={(v) => setLogging({ enabled: v, format: s.format })} />
      <label className="field">
        Format
        <select aria-label="Format" value={s.format} onChange={(e) => setLogging({ enabled: s.enabled, format: e.target.value === "ndjson" ? "ndjson" : "csv" })}>
          <option value="csv">CSV</option>
          <option value="ndjson">NDJSON</option>
        </select>
      </label>
      {directoryPickerAvailable() && (
        <button type="button" onClick={() => void pickDirectory().catch((e) => errorToast("Could not pick a directory", e))}>
          {s.dir ? "Change directory…" : "Pick log directory…"}
        </button>
      )}
      {s.dir && !asking && (
        <button type="button" className="ghost" onClick={() => setAsking(true)}>
          Forget
        </button>
      )}
      {asking && (
        <div role="alertdialog" aria-label="Forget the log directory?">
          <p>
            <strong>Forget the log directory?</strong> You&apos;ll need to re-pick a directory before logging can resume writing to disk. Buffered records keep
            accumulating in memory until a directory is chosen.
          </p>
          <button type="button" onClick={() => void forgetDirectory().then(() => setAsking(false))}>
            Forget
          </button>
          <button type="button" onClick={() => setAsking(false)}>
            Cancel
          </button>
        </div>
      )}
      <p className="muted" data-testid="log-dir">
        {s.dir ? <WireText text={`Directory: ${s.dir.name}`} max={200} /> : "No directory — using download fallback"}
      </p>
      <button
        type="button"
        onClick={async () => {
          const n = await flushNow();
          setFlushNote(n > 0 ? `Flushed ${n} record(s)` : "Nothing to flush");
        }}
      >
        Flush now ({s.pending})
      </button>
      {flushNote && <span role="status"> {flushNote}</span>}
      <Figures
        rows={[
          ["Pending", s.pending],
          ["Flushes", s.flushes],
          ["Records out", s.recordsOut],
          ["Last flush", s.lastFlush ? ageText(Date.now() - s.lastFlush) : "never"],
          ...(s.dropped > 0 ? [["Dropped (buffer full)", s.dropped] as const] : []),
        ]}
      />
      {s.lastError && (
        <p className="warn">
          Last flush error: <WireText text={s.lastError} wrap max={400} />
        </p>
      )}
      <SchemaPreview />
      <ImportLog />
    </Card>
  );
}

/** The retention caps: read from the status, written with `set_retention_caps`, read back. */
function RetentionCapsCard({ caps, state }: { caps: { max_days: number; max_bytes: number } | undefined; state: ReadState }) {
  // What the operator typed; null shows the caps in force.
  const [draft, setDraft] = useState<{ days: string; mib: string } | null>(null);
  const [errors, setErrors] = useState<Partial<Record<"days" | "size", string>>>({});
  const [busy, setBusy] = useState(false);
  const shown = draft ?? { days: caps ? String(caps.max_days) : "", mib: caps ? String(capMib(caps.max_bytes)) : "" };
  const save = async () => {
    const c = retentionCaps(shown.days, shown.mib);
    if (!c.ok) return setErrors(c.errors);
    setErrors({});
    setBusy(true);
    try {
      await callSettings("set_retention_caps", { days: c.days, bytes: c.bytes });
      await refresh(queryClient, commandKey("get_retention_status"));
      const back = queryClient.getQueryData<ReplyOf<"get_retention_status">>(commandKey("get_retention_status"));
      setDraft(null);
      notify({
        intent: "success",
        title: "Retention caps saved",
        description: back ? `Keeping ${back.max_days} days, at most ${formatBytes(back.max_bytes)}.` : undefined,
      });
    } catch (e) {
      // Refused: the caps in force are read again and nothing else changes.
      errorToast("Retention caps could not be set", e);
      await refresh(queryClient, commandKey("get_retention_status"));
    }
    setBusy(false);
  };
  if (state.kind !== "read" || !caps) {
    return (
      <Card title="Retention caps" testid="retention-caps-card">
        <ReadNote what="Retention caps" state={state.kind === "read" ? { kind: "waiting" } : state} />
      </Card>
    );
  }
  return (
    <Card title="Retention caps" testid="retention-caps-card">
      <Figures
        rows={[
          ["Keep logs for", <span key="d" data-testid="cap-days">{`${caps.max_days} days`}</span>],
          ["Disk cap", <span key="b" data-testid="cap-bytes">{formatBytes(caps.max_bytes)}</span>],
        ]}
      />
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label className="field">
          Days to keep
          <input aria-label="Days to keep" inputMode="numeric" maxLength={6} value={shown.days} onChange={(e) => setDraft({ ...shown, days: e.target.value })} />
        </label>
        {errors.days && (
          <p className="warn" role="alert">
            {errors.days}
          </p>
        )}
        <label className="field">
          Disk cap (MiB)
          <input aria-label="Disk cap (MiB)" inputMode="numeric" maxLength={6} value={shown.mib} onChange={(e) => setDraft({ ...shown, mib: e.target.value })} />
        </label>
        {errors.size && (
          <p className="warn" role="alert">
            {errors.size}
          </p>
        )}
        <button type="submit" disabled={busy}>
          Save caps
        </button>
      </form>
      <p className="muted">
        From {RETENTION_DAYS_MIN} to {RETENTION_DAYS_MAX} days and {RETENTION_MIB_MIN} MiB to 16 GiB. Lowering a cap deletes nothing until the day&apos;s log is
        next sealed. The caps hold until Quarnel restarts; each start begins again from 90 days and 2 GiB.
      </p>
    </Card>
  );
}

export function StorageTab() {
  const shell = inShell();
  const q = useCommand("get_retention_status", undefined, { enabled: shell, every: 30_000 });
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  const [days, setDays] = useState(String(PURGE_DAYS_DEFAULT));
  const [note, setNote] = useState<string | null>(null);
  const r = q.data;
  const purge = async () => {
    const n = purgeDays(days);
    if (n === null) return setNote(PURGE_DAYS_INVALID);
    setNote(null);
    try {
      await callSettings("purge_logs_older_than", { older_than_days: n });
      notify({ intent: "success", title: `Purged logs older than ${n} days` });
    } catch (e) {
      errorToast("Purge failed", e);
    }
    await refresh(queryClient, commandKey("get_retention_status"));
  };
  return (
    <div className="admin-cards">
      <Card title="Connection Log Retention" testid="retention-card">
        {state.kind !== "read" || !r ? (
          <ReadNote what="Retention status" state={state.kind === "read" ? { kind: "waiting" } : state} />
        ) : (
          <>
            <Figures
              rows={[
                ["Disk used", formatBytes(r.total_bytes)],
                ["Sealed days", r.sealed_days],
                ["Events today", r.events_today],
                ["Oldest log", <WireText key="o" text={r.oldest_date || "—"} />],
                ["Newest log", <WireText key="n" text={r.newest_date || "—"} />],
                ["Events dropped", r.events_dropped],
              ]}
            />
            {r.last_write_error !== null && (
              <p className="warn" role="alert">
                <WireText text={`⚠ Write error: ${r.last_write_error} — events may be dropping.`} wrap max={400} />
              </p>
            )}
          </>
        )}
        <button type="button" onClick={() => void refresh(queryClient, commandKey("get_retention_status"))} disabled={!shell}>
          Refresh
        </button>
      </Card>
      <RetentionCapsCard caps={r} state={state} />
      <Card title="Purge old logs" testid="purge-card">
        <p className="muted">Immediately evict sealed log files older than the threshold. Current.ndjson (today&apos;s events) is never purged.</p>
        <label className="field">
          Days
          <input aria-label="Days" inputMode="numeric" maxLength={6} value={days} onChange={(e) => setDays(e.target.value)} />
        </label>
        <button type="button" onClick={() => void purge()}>
          Purge older than {days.trim() || "?"} days
        </button>
        {note && (
          <p className="warn" role="alert">
            {note}
          </p>
        )}
        {!shell && <p className="muted">Outside the desktop app nothing is stored, so nothing is purged.</p>}
      </Card>
    </div>
  );
}
