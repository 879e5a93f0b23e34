// Webhooks: three slots. Each field change is sent at once with
// `webhooks_set_config`; configuration and statistics are re-read every
// second and on "webhooks-config-changed". A refused write shows the shell's
// error and the card shows what the shell holds. Outside the shell the copy
// lives in local storage, without the auth header.

import { useRef, useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { errorText } from "../lib/errors";
import {
  browserWebhook,
  browserWebhookReachable,
  readWebhookConfig,
  readWebhookStats,
  WEBHOOK_IDS,
  webhookLabel,
  type WebhookConfig,
  type WebhookId,
} from "../lib/integrations";
import { inShell } from "../shell/bridge";
import { call } from "../shell/commands";
import { commandKey, queryClient, refresh, useCommand } from "../shell/query";
import { WireText } from "../widgets/WireText";
import { batchSize, CommitField, ReadNote, readState, TestButton, useConnectionTest } from "./integrationParts";
import "./admin.css";

const POLL_MS = 1000;
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

function WebhookCard({ id }: { id: WebhookId }) {
  const shell = inShell();
  const opts = { every: POLL_MS, refreshOn: ["webhooks-config-changed"] as const, enabled: shell };
  const cfg = useCommand("webhooks_get_config", { id }, opts);
  const st = useCommand("webhooks_get_stats", { id }, opts);
  const [, rerender] = useState(0);
  const [error, setError] = useState<string | null>(null);
  // A write in flight is what the card shows and what the next change builds
  // on, so quick edits in a row do not undo each other; a refusal drops it.
  const pending = useRef<WebhookConfig | null>(null);
  const config = pending.current ?? (shell ? readWebhookConfig(cfg.data) : browserWebhook.read(id));
  const stats = readWebhookStats(shell ? st.data : null);
  const label = webhookLabel(id);
  const cfgState = readState(shell, cfg);
  const statsState = readState(shell, st);

  const change = async (p: Partial<WebhookConfig>) => {
    const next = { ...config, ...p };
    if (!shell) {
      browserWebhook.write(id, next);
      setError(null);
      rerender((n) => n + 1);
      return;
    }
    pending.current = next;
    rerender((n) => n + 1);
    try {
      await call("webhooks_set_config", { id, config: next });
      setError(null);
    } catch (err) {
      setError(errorText(err) || "webhooks_set_config failed");
    } finally {
      await refresh(queryClient, commandKey("webhooks_get_config", { id }));
      if (pending.current === next) pending.current = null;
      rerender((n) => n + 1);
    }
  };
  const [test, runTest] = useConnectionTest(async () => {
    if (shell) {
      await call("webhooks_test_connection", { id });
      return;
    }
    await wait(500);
    if (!browserWebhookReachable(config.url)) throw new Error("The URL must start with http:// or https://.");
  });

  const header = (
    <header>
      <div>
        <strong>{label}</strong> <span className="muted">HTTP POST · JSON array</span>
      </div>
      {cfgState.kind === "read" && (
        <label className="check">
          <input type="checkbox" role="switch" aria-label={`${label} enabled`} checked={config.enabled} onChange={(e) => void change({ enabled: e.target.checked })} />
          {config.enabled ? "on" : "off"}
        </label>
      )}
    </header>
  );
  if (cfgState.kind === "unavailable") {
    return (
      <article className="admin-card" data-testid="webhook-card" data-id={id} aria-label={label} data-unavailable="">
        {header}
        <ReadNote what={label} state={cfgState} />
      </article>
    );
  }
  return (
    <article className="admin-card" data-testid="webhook-card" data-id={id} aria-label={label}>
      {header}
      {cfgState.kind === "read" ? (
        <>
          <CommitField label="URL" value={config.url} placeholder="https://hooks.example.com/quarnel" onCommit={(v) => void change({ url: v.trim() })} />
          <CommitField label="Auth header" type="password" value={config.auth_header} onCommit={(v) => void change({ auth_header: v })} />
          <label className="field">
            <span>Events</span>
            <select value={config.event_filter} onChange={(e) => void change({ event_filter: e.target.value === "blocks" ? "blocks" : "all" })}>
              <option value="all">All events</option>
              <option value="blocks">Blocks only</option>
            </select>
          </label>
          <CommitField
            label="Batch size"
            type="number"
            value={String(config.batch_size)}
            onCommit={(v) => {
              const n = batchSize(v);
              if (n === null) setError("Batch size must be a whole number ≥ 1.");
              else void change({ batch_size: n });
            }}
          />
        </>
      ) : (
        <ReadNote what="Configuration" state={cfgState} />
      )}
      {error && (
        <p role="alert" className="banner-error" data-testid="card-error">
          <WireText text={error} wrap max={400} />
        </p>
      )}
      {statsState.kind === "read" ? (
        <>
          <dl>
            <dt>sent</dt>
            <dd data-testid="sent">{stats.sent}</dd>
            <dt>dropped</dt>
            <dd>{stats.dropped}</dd>
            <dt title="Events lost because the forwarder's channel was full (for every destination)">lost at channel</dt>
            <dd data-testid="channel-full">{stats.channel_full}</dd>
          </dl>
          {stats.last_err && (
            <p className="warn">
              <WireText text={stats.last_err} wrap max={400} />
            </p>
          )}
        </>
      ) : (
        <ReadNote what="Statistics" state={statsState} />
      )}
      {cfgState.kind === "read" && <TestButton label="Test" okText="Reached" state={test} onTest={runTest} disabled={!config.url.trim()} />}
    </article>
  );
}

export default function WebhooksScreen() {
  return (
    <ScreenFrame panel="webhooks">
      <p className="muted">POST Quarnel events to your own HTTP endpoint. Per-webhook event filter · batching · header auth.</p>
      <p className="muted">
        Each enabled webhook receives a JSON array of recent events, batched with a flush about every 2 s. The auth header value is sent verbatim as
        Authorization.
      </p>
      <div className="admin-cards">
        {WEBHOOK_IDS.map((id) => (
          <WebhookCard key={id} id={id} />
        ))}
      </div>
    </ScreenFrame>
  );
}
