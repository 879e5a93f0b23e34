// The rails' content: the right rail's live signals an operator glances at
// whatever screen is open (posture, the DNS proxy, open detections, where
// traffic goes) and the bottom rail's tail of the newest events. Both read
// the same store slices, commands and widgets as the screens they summarise,
// so a rail never disagrees with its screen, and each entry opens that
// screen. Fetched once the first screen has drawn (layout/Rails.tsx).

import { Suspense, useMemo } from "react";
import { lazyPart } from "./ErrorBoundary";
import { Pause, Play } from "lucide-react";
import { goTo } from "../app/links";
import { featureFlags } from "../lib/features";
import { clockText, dataSourceLabel } from "../lib/format";
import { openDetections } from "../lib/detectionTriage";
import { secureDnsCard } from "../lib/dnsProxy";
import { useProxyStatus } from "../screens/dnsShared";
import { useStoredFlag } from "../screens/dashboard/actions";
import { useNavState } from "../store/nav";
import { isBlockedVerdict } from "../store/severity";
import { useTriage } from "../store/triage";
import { useLiveUi, useUi, useUiPick } from "../store/uiStore";
import type { LogRow } from "../store/pipeline";
import { ReadNote } from "../widgets/ReadNote";
import { WireText } from "../widgets/WireText";
import { useEngineView } from "./engineState";
import { useNow } from "./useNow";

/** The right rail reads the DNS proxy less often than the DNS screen does. */
export const RAIL_DNS_POLL_MS = 15_000;
/** Rows the bottom rail shows. */
export const TAIL_ROWS = 8;
export const RAIL_GLOBE_KEY = "quarnel-right-rail-globe";

const GlobeView = lazyPart("Globe", () => import("../screens/dashboard/Globe"));

function PostureSignal() {
  const { shell, posture } = useEngineView();
  const source = useUi((s) => s.engineStatus.data_source ?? null);
  const label = shell ? posture.rail : "Not enforcing";
  return (
    <section className="rail-signal" data-testid="rail-posture">
      <div className="rail-title">Posture</div>
      <button type="button" className="ghost rail-value" onClick={() => goTo("dashboard")} title={shell ? posture.detail : "Only the desktop application enforces"}>
        <span className={`posture posture-${label.toLowerCase().replace(/\s+/g, "-")}`}>{label}</span>
      </button>
      <div className="muted rail-note">Source: {shell ? dataSourceLabel(source) : "browser demo"}</div>
    </section>
  );
}

function DnsSignal() {
  const { status, state } = useProxyStatus(RAIL_DNS_POLL_MS);
  const source = useUi((s) => s.engineStatus.data_source ?? "");
  const card = status ? secureDnsCard(status, source) : null;
  return (
    <section className="rail-signal" data-testid="rail-dns" data-state={card?.state ?? ""}>
      <div className="rail-title">DNS proxy</div>
      {card ? (
        <button type="button" className="ghost rail-value" onClick={() => goTo("dns")} title={card.text}>
          {card.state}
        </button>
      ) : (
        <ReadNote what="DNS proxy" state={state} />
      )}
      {status?.last_error && (
        <div className="rail-note error">
          <WireText text={status.last_error} max={160} />
        </div>
      )}
    </section>
  );
}

function DetectionSignal() {
  const detections = useUi((s) => s.detections);
  const [triage] = useTriage();
  const now = useNow(30_000);
  const open = useMemo(() => openDetections(detections, triage, now), [detections, triage, now]);
  return (
    <section className="rail-signal" data-testid="rail-detections" data-count={open.total}>
      <div className="rail-title">Open detections</div>
      <button type="button" className="ghost rail-value" onClick={() => goTo("threats")} title="Open Threats">
        {open.total}
      </button>
      {open.bySeverity.length > 0 && (
        <div className="rail-note">
          {open.bySeverity.map(([sev, n]) => (
            <span key={sev} className={`sev sev-${sev}`}>
              {n} {sev}{" "}
            </span>
          ))}
        </div>
      )}
      {open.total === 0 ? (
        <p className="muted rail-note">Nothing waiting for triage.</p>
      ) : (
        <ul className="rail-list">
          {open.newest.map((d) => (
            <li key={d.id} className={`sev-${d.severity}`}>
              <WireText text={d.rule_name || d.rule_id} max={60} />
              {d.process_name && (
                <span className="muted">
                  {" · "}
                  <WireText text={d.process_name} max={40} />
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function GlobeSignal() {
  const [open, setOpen] = useStoredFlag(RAIL_GLOBE_KEY, false);
  const width = useNavState((s) => s.rightRailWidth);
  return (
    <section className="rail-signal" data-testid="rail-globe">
      <div className="rail-title">
        Destinations{" "}
        <button type="button" className="ghost" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? "Hide globe" : "Show globe"}
        </button>
      </div>
      {/* The globe's package is large: it is fetched only once the operator opens it here. */}
      {open && (
        <Suspense fallback={<p className="muted">Loading…</p>}>
          <GlobeView height={Math.max(140, width - 24)} onOpen={() => goTo("geomap")} />
        </Suspense>
      )}
    </section>
  );
}

function TailRow({ row }: { row: LogRow }) {
  const cls = isBlockedVerdict(row.verdict) ? "blocked" : /^(accept|allow|allowed)$/i.test(row.verdict) ? "allowed" : "other";
  const dst = row.domain || row.dst_ip;
  return (
    <li className={`tail-row verdict-${cls}`} data-testid="tail-row">
      <span className="tail-time">{clockText(row.ts)}</span>
      <span className={`tail-verdict ${cls}`}>{row.verdict || "—"}</span>
      <WireText className="tail-proc" text={row.process_name} max={48} />
      <span className="muted">→</span>
      <WireText className="tail-dst" text={row.dst_port === null ? dst : `${dst}:${row.dst_port}`} max={80} />
      <span className="muted">{row.protocol}</span>
    </li>
  );
}

export function LiveTail() {
  const rows = useLiveUi((s) => s.liveConnections);
  const newest = rows.slice(0, TAIL_ROWS);
  if (newest.length === 0) return <p className="muted">No events yet — new connections appear here as they arrive.</p>;
  return (
    <ol className="tail-list" data-testid="tail-list">
      {newest.map((r, i) => (
        <TailRow key={`${r.ts}-${i}`} row={r} />
      ))}
    </ol>
  );
}


/** The bottom rail's pause switch (Ctrl+. does the same) and when the view was paused. */
export function TailControls() {
  const { paused, pausedAt, setPaused } = useUiPick((s) => ({ paused: s.paused, pausedAt: s.pausedAt, setPaused: s.setPaused }));
  return (
    <>
      <button type="button" className="ghost" data-testid="tail-pause" onClick={() => setPaused(!paused)} title={paused ? "Resume live data (Ctrl+.)" : "Pause live data (Ctrl+.)"}>
        {paused ? <Play size={12} /> : <Pause size={12} />} {paused ? "Resume" : "Pause"}
      </button>
      {paused && pausedAt !== null && (
        <span className="muted" data-testid="tail-paused">
          Paused at {clockText(pausedAt)} — new events wait until you resume
        </span>
      )}
    </>
  );
}

/** The right rail's signals. */
export function RightRailSignals() {
  return (
    <>
      <PostureSignal />
      <DnsSignal />
      <DetectionSignal />
      {featureFlags().railGlobe && <GlobeSignal />}
    </>
  );
}

export type RailPartName = "signals" | "tail" | "controls";

/** The rails fetch this module once, for all three of their parts. */
export default function RailPart({ part }: { part: RailPartName }) {
  return part === "signals" ? <RightRailSignals /> : part === "tail" ? <LiveTail /> : <TailControls />;
}
