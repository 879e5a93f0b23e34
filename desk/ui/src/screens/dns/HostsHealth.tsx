// The hosts file (read-only, filtered) and the resolver's health: cache and
// per-provider counters.

import { ReadNote } from "../../widgets/ReadNote";
import { WireInput } from "../../widgets/WireField";
import { WireText } from "../../widgets/WireText";
import { Card } from "./Card";
import { useDnsHealth, useHostsFile } from "./state";

export function HostsCard() {
  const { state, h, rows, filter, setFilter } = useHostsFile();
  return (
    <Card title="Hosts file" testid="hosts-card">
      {state.kind !== "read" || !h ? (
        <ReadNote what="Hosts file" state={state.kind === "read" ? { kind: "waiting" } : state} />
      ) : (
        <>
          <p className="muted">
            <WireText text={h.path ?? ""} /> — read-only here; edit it with Notepad run as administrator.
          </p>
          {h.last_error && (
            <p className="warn">
              <WireText text={`Couldn’t read hosts file: ${h.last_error}`} wrap max={400} />
            </p>
          )}
          {h.truncated && <p className="warn">Capped at 1000 entries — file contains {h.total_lines ?? "?"} non-comment lines.</p>}
          <WireInput aria-label="Filter hosts entries" placeholder="Search IP or hostname…" value={filter} onValue={setFilter} />
          <ul>
            {rows.slice(0, 1000).map((e, i) => (
              <li key={`${e.line_number ?? i}`}>
                <WireText text={e.ip} /> <WireText text={e.hostnames.join(" ")} max={200} />
              </li>
            ))}
          </ul>
        </>
      )}
    </Card>
  );
}

export function HealthCard() {
  const { state, h } = useDnsHealth();
  if (state.kind !== "read" || !h) {
    return (
      <Card title="DNS health" testid="health-card">
        <ReadNote what="DNS health" state={state.kind === "read" ? { kind: "waiting" } : state} />
      </Card>
    );
  }
  const c = h.cache ?? {};
  const synthetic = c.data_source === "synthetic";
  const providers = h.providers ?? [];
  return (
    <Card title="DNS health" testid="health-card">
      {synthetic && <span className="badge-inline">simulated</span>}
      <dl>
        <dt>Cache</dt>
        <dd>
          {c.size ?? 0} / {c.capacity ?? 0}
        </dd>
        <dt>Hit rate</dt>
        <dd>{(c.hit_rate_pct ?? 0).toFixed(1)}%</dd>
        <dt>Negative-cached</dt>
        <dd>{c.negative_cached ?? 0}</dd>
        <dt>Evictions</dt>
        <dd>{c.evictions ?? 0}</dd>
      </dl>
      {providers.length === 0 ? (
        <p className="muted">System resolver active — no engine-managed providers.</p>
      ) : (
        <>
          <ul>
            {providers.map((p) => (
              <li key={p.id}>
                <WireText text={p.id} /> ok {p.queries_ok ?? 0} · err {p.queries_err ?? 0}
              </li>
            ))}
          </ul>
          <p className="muted">Per-provider counters don&apos;t carry timings — see the Live DNS queries log for real upstream latency.</p>
        </>
      )}
    </Card>
  );
}
