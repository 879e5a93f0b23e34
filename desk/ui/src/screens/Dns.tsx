import { toggledIn } from "../lib/bounded";
import { useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { blockDomains } from "../shell/blockActions";
import type { LogRow } from "../store/pipeline";
import { useUiPick } from "../store/uiStore";
import { WireText } from "../widgets/WireText";

/** Rows drawn at once; the live buffer holds at most 500. */
const SHOWN = 500;

const timeOf = (r: LogRow) => (r.timestamp.length >= 19 ? r.timestamp.slice(11, 19) : r.timestamp);

/**
 * The DNS log of the live rows with selection and "Block domain" (each chosen row's domain onto the user
 * block list). The posture band, filters, detail, cards and the Settings tab are not built yet.
 */
export default function DnsScreen() {
  const { rows, running } = useUiPick((s) => ({ rows: s.liveDns, running: s.engineStatus.engine_running === true }));
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<LogRow>>(new Set());
  const chosen = rows.filter((r) => selected.has(r));
  const stop = () => {
    setSelecting(false);
    setSelected(new Set());
  };
  // From the latest selection, not the render's: two ticks between renders must both count.
  const toggle = (r: LogRow) => setSelected((current) => toggledIn(current, r));
  return (
    <ScreenFrame panel="dns">
      <div className="conn-header">
        <strong>DNS log</strong>
        <button type="button" className="ghost" onClick={() => (selecting ? stop() : setSelecting(true))}>
          {selecting ? "Done" : "Select"}
        </button>
      </div>
      {selecting && (
        <div className="bulk-bar" data-testid="bulk-bar">
          <span>{chosen.length} selected</span>
          <button
            type="button"
            className="danger"
            disabled={chosen.length === 0}
            onClick={() => {
              const picked = chosen;
              stop();
              void blockDomains(picked);
            }}
          >
            Block domain
          </button>
          <button type="button" className="ghost" onClick={stop}>
            Cancel
          </button>
        </div>
      )}
      {rows.length === 0 ? (
        running ? (
          <p className="muted">No DNS queries yet.</p>
        ) : (
          <div className="empty">
            <p className="not-built-title">Engine reports not running</p>
            <p className="muted">DNS resolutions appear here as they happen. Start the engine under Settings → Engine to populate this view with your real queries.</p>
          </div>
        )
      ) : (
        <ul className="dns-log" data-testid="dns-log">
          {rows.slice(0, SHOWN).map((r, i) => (
            <li key={`${r.ts}-${i}`} className="dns-row" data-domain={r.domain}>
              {selecting && (
                <input type="checkbox" aria-label={`Select ${r.domain || r.dst_ip}`} checked={selected.has(r)} onChange={() => toggle(r)} />
              )}
              <span>{timeOf(r)}</span> <span>{r.verdict}</span>{" "}
              <WireText text={r.domain ? `${r.domain} · ${r.dst_ip}` : r.dst_ip} max={80} /> <WireText text={r.process_name} max={40} />{" "}
              <span>{r.dst_port ?? ""}</span>
            </li>
          ))}
        </ul>
      )}
      <p className="muted" data-testid="dns-footer">
        Showing {Math.min(rows.length, SHOWN)} of {rows.length}
      </p>
      <p className="muted" data-testid="dns-not-built">
        The DNS posture, counters, filters, query detail, cards and the Settings tab are not built yet.
      </p>
    </ScreenFrame>
  );
}
