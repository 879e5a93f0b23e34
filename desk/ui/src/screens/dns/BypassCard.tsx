// Bypass prevention: the switch, the attempts blocked and the programs that
// made them, and the programs allowed to resolve on their own. Settings
// mounts it too.

import { BYPASS_NOT_ENFORCED } from "../../lib/dnsView";
import { ReadNote } from "../../widgets/ReadNote";
import { WireInput } from "../../widgets/WireField";
import { WireText } from "../../widgets/WireText";
import { Card } from "./Card";
import { useBypass } from "./state";

export function BypassCard() {
  const bp = useBypass();
  const b = bp.b;
  if (!b) {
    return (
      <Card title="Bypass prevention" testid="bypass-card">
        <ReadNote what="Bypass prevention" state={bp.state} />
      </Card>
    );
  }
  return (
    <Card title="Bypass prevention" testid="bypass-card">
      <label className="check">
        <input type="checkbox" role="switch" aria-label="Bypass prevention" checked={b.enabled} onChange={(e) => bp.setEnabled(e.target.checked)} />
        {b.enabled ? "ON" : "OFF"}
      </label>
      {!b.enforcement_active && (
        <p className="muted" data-testid="bypass-not-enforced">
          {BYPASS_NOT_ENFORCED}
        </p>
      )}
      <p>
        Bypass attempts blocked: <span data-testid="bypass-total">{b.blocked_total}</span>
      </p>
      <p className="muted">Top blocked apps</p>
      <ol data-testid="offenders">
        {b.top_offenders.map((o) => (
          <li key={o.name}>
            <WireText text={o.name} /> ({o.count})
          </li>
        ))}
      </ol>
      <p className="muted">Allowed programs</p>
      <ul>
        {b.allowlist.map((p) => (
          <li key={p}>
            <WireText text={p} />{" "}
            <button type="button" className="ghost" aria-label={`Remove ${p}`} onClick={() => bp.disallow(p)}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          bp.submitAllow();
        }}
      >
        <WireInput aria-label="Allowed program" placeholder="program.exe, other.exe" value={bp.allowInput} onValue={bp.setAllowInput} maxLength={4096} />
        <button type="submit">Allow</button>
      </form>
      {bp.error && (
        <p role="alert" className="banner-error">
          <WireText text={bp.error} wrap max={400} />
        </p>
      )}
    </Card>
  );
}
