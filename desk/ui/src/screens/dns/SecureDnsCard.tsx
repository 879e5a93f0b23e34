// Secure DNS status: what the running source says of the proxy, its last
// error, and where it listens and sends.

import { secureDnsCard, type ProxyStatus } from "../../lib/dnsView";
import { useUiPick } from "../../store/uiStore";
import { ReadNote } from "../../widgets/ReadNote";
import { WireText } from "../../widgets/WireText";
import { useProxyStatus } from "../dnsShared";
import { Card } from "./Card";

export function SecureDnsCard() {
  const { source, serviceUp } = useUiPick((s) => ({ source: s.engineStatus.data_source ?? "", serviceUp: s.engineStatus.pipe_connected !== false }));
  const { status, state } = useProxyStatus();
  if (!status) {
    return (
      <Card title="Secure DNS status" testid="secure-dns-card">
        <ReadNote what="Secure DNS status" state={state} />
      </Card>
    );
  }
  const c = secureDnsCard(status, source, serviceUp);
  return (
    <Card title="Secure DNS status" testid="secure-dns-card">
      <p>
        <strong data-testid="secure-dns-state">{c.state}</strong> — {c.text}
      </p>
      {status.last_error && (
        <p className="warn">
          <WireText text={status.last_error} wrap max={400} />
        </p>
      )}
      <ProxyRows s={status} />
    </Card>
  );
}

function ProxyRows({ s }: { s: ProxyStatus }) {
  return (
    <dl>
      <dt>Transport</dt>
      <dd>
        <WireText text={s.provider_transport} />
      </dd>
      <dt>Profile</dt>
      <dd>
        <WireText text={s.provider_profile_id ?? "—"} />
      </dd>
      <dt>Port</dt>
      <dd>127.0.0.1:{s.bind_port}</dd>
      <dt>IPv6</dt>
      <dd>{s.bind_v6_ok ? `[::1]:${s.bind_port}` : "no v6 listener"}</dd>
      <dt>Adapter</dt>
      <dd>{s.redirect_active && s.redirect_interface_index !== null ? `if_index ${s.redirect_interface_index}` : "not redirected"}</dd>
      <dt>Upstreams</dt>
      <dd>{s.provider_servers.length === 0 ? "—" : s.provider_servers.map((u) => <WireText key={u} text={u} />)}</dd>
    </dl>
  );
}
