// Forwarding (SIEM): one card per destination. Every field change is sent at
// once with `siem_set_config`; configuration and statistics are re-read every
// second and on "siem-config-changed". A refused write shows the shell's error
// and the card goes back to what the shell holds: the page keeps no copy of
// its own in the shell. Outside the shell the copy lives in local storage,
// without the token.

import { useRef, useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { downloadText } from "../lib/download";
import { errorText } from "../lib/errors";
import {
  browserSiem,
  browserSiemReachable,
  readSiemConfig,
  readSiemStats,
  SIEM_DESTINATIONS,
  siemCsv,
  siemHealth,
  type SiemConfig,
  type SiemDestination,
} from "../lib/integrations";
import { inShell } from "../shell/bridge";
import { call } from "../shell/commands";
import { commandKey, queryClient, refresh, useCommand } from "../shell/query";
import { WireText } from "../widgets/WireText";
import { batchSize, CommitField, ReadNote, readState, TestButton, useConnectionTest } from "./integrationParts";
import "./admin.css";

const POLL_MS = 1000;
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

function useSiem(d: SiemDestination) {
  const shell = inShell();
  const opts = { every: POLL_MS, refreshOn: ["siem-config-changed"] as const, enabled: shell };
  const cfg = useCommand("siem_get_config", { id: d.id }, opts);
  const stats = useCommand("siem_get_stats", { id: d.id }, opts);
  const [, rerender] = useState(0);
  // A write in flight is what the card shows and what the next change builds
  // on, so quick edits in a row do not undo each other; a refusal drops it.
  const pending = useRef<SiemConfig | null>(null);
  const config = pending.current ?? (shell ? readSiemConfig(d, cfg.data) : browserSiem.read(d));
  const st = shell ? readSiemStats(stats.data) : browserSiem.stats(d.id);
  const save = async (next: SiemConfig): Promise<string | null> => {
    if (!shell) {
      browserSiem.write(d.id, next);
      rerender((n) => n + 1);
      return null;
    }
    pending.current = next;
    rerender((n) => n + 1);
    try {
      await call("siem_set_config", { id: d.id, config: next });
      return null;
    } catch (err) {
      return errorText(err) || "siem_set_config failed";
    } finally {
      await refresh(queryClient, commandKey("siem_get_config", { id: d.id }));
      if (pending.current === next) pending.current = null;
      rerender((n) => n + 1);
    }
  };
  return { config, stats: st, save, cfgState: readState(shell, cfg), statsState: readState(shell, stats) };
}

function SiemCard({ d }: { d: SiemDestination }) {
  const s = useSiem(d);
  const [error, setError] = useState<string | null>(null);
  const [test, runTest] = useConnectionTest(async () => {
    if (inShell()) {
      await call("siem_test_connection", { id: d.id });
      return;
    }
    await wait(600);
    if (!browserSiemReachable(s.config.endpoint)) throw new Error("The endpoint needs a scheme (for example tcp:// or https://).");
  });
  const change = async (p: Partial<SiemConfig>) => setError(await s.save({ ...s.config, ...p }));
  const health = siemHealth(s.stats);
  const header = (
    <header>
      <div>
        <strong>{d.name}</strong> <span className="muted">{d.vendor}</span>
        <div className="muted">{d.format}</div>
      </div>
      {s.cfgState.kind === "read" && (
        <label className="check">
          <input type="checkbox" role="switch" aria-label={`${d.name} enabled`} checked={s.config.enabled} onChange={(e) => void change({ enabled: e.target.checked })} />
          {s.config.enabled ? "on" : "off"}
        </label>
      )}
    </header>
  );
  if (s.cfgState.kind === "unavailable") {
    // Nothing of this destination can be set or read: one line, no fields, no figures.
    return (
      <article className="admin-card" data-testid="siem-card" data-id={d.id} aria-label={d.name} data-unavailable="">
        {header}
        <ReadNote what={`Forwarding to ${d.name}`} state={s.cfgState} />
      </article>
    );
  }
  return (
    <article className="admin-card" data-testid="siem-card" data-id={d.id} aria-label={d.name}>
      {header}
      {s.cfgState.kind === "read" ? (
        <>
          <CommitField label="Endpoint" value={s.config.endpoint} onCommit={(v) => void change({ endpoint: v.trim() })} />
          <CommitField label="Auth token" type="password" placeholder="optional" value={s.config.auth_token} onCommit={(v) => void change({ auth_token: v })} />
          <CommitField label={d.channelLabel} value={s.config.channel} onCommit={(v) => void change({ channel: v.trim() })} />
          <CommitField
            label="Batch size"
            type="number"
            value={String(s.config.batch_size)}
            onCommit={(v) => {
              const n = batchSize(v);
              if (n === null) setError("Batch size must be a whole number ≥ 1.");
              else void change({ batch_size: n });
            }}
          />
        </>
      ) : (
        <ReadNote what="Configuration" state={s.cfgState} />
      )}
      {error && (
        <p role="alert" className="banner-error" data-testid="card-error">
          <WireText text={error} wrap max={400} />
        </p>
      )}
      {s.statsState.kind === "read" ? (
        <>
          <dl>
            <dt>forwarded</dt>
            <dd data-testid="forwarded">{s.stats.forwarded}</dd>
            <dt>dropped</dt>
            <dd>{s.stats.dropped}</dd>
            <dt title="Retried sends (a first attempt failed and was re-sent after a backoff)">retry</dt>
            <dd>{s.stats.retries}</dd>
            <dt title="Events queued in the forwarder channel, not yet flushed">queued</dt>
            <dd>{s.stats.queue_depth}</dd>
            <dt title="Events lost because the forwarder's channel was full (for every destination)">lost at channel</dt>
            <dd data-testid="channel-full">{s.stats.channel_full}</dd>
            <dt title="CEF lines cut to fit one UDP datagram (still forwarded)">cut</dt>
            <dd>{s.stats.truncated}</dd>
          </dl>
          <p className={health.ok === false ? "warn" : "muted"} data-testid="health">
            <WireText text={health.text} wrap max={400} />
          </p>
        </>
      ) : (
        <ReadNote what="Statistics" state={s.statsState} />
      )}
      {s.cfgState.kind === "read" && <TestButton label="Test connection" okText="Connected" state={test} onTest={runTest} />}
    </article>
  );
}

/** The CSV of what the cards show: the last replies read, or the browser's copies; a destination never read is left out. */
function exportCsv(): void {
  const rows = SIEM_DESTINATIONS.flatMap((d) => {
    if (!inShell()) return [{ d, config: browserSiem.read(d), stats: readSiemStats(browserSiem.stats(d.id)) }];
    const config: unknown = queryClient.getQueryData(commandKey("siem_get_config", { id: d.id }));
    const stats: unknown = queryClient.getQueryData(commandKey("siem_get_stats", { id: d.id }));
    return config === undefined || stats === undefined ? [] : [{ d, config: readSiemConfig(d, config), stats: readSiemStats(stats) }];
  });
  downloadText(`quarnel-siem-${Date.now()}.csv`, siemCsv(rows), "text/csv");
}

export default function ForwardingScreen() {
  return (
    <ScreenFrame panel="forwarding">
      <p className="muted">Forwarding (SIEM) — Mirror Quarnel events to your SIEM. Per-destination batching · TLS · token auth.</p>
      <button type="button" onClick={exportCsv}>
        Export CSV
      </button>
      <div className="admin-cards">
        {SIEM_DESTINATIONS.map((d) => (
          <SiemCard key={d.id} d={d} />
        ))}
      </div>
    </ScreenFrame>
  );
}
