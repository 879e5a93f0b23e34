// The Engine tab's switches and actions: startup data source, start at
// login, the local API, threat-intelligence feeds, system-DNS filtering,
// the engine actions, the rule conflict policy, persistent blocks, capture
// handling and reverse-DNS lookups. In the shell each is the shell's own
// setting; outside it, a local copy under its browser key.

import { useState } from "react";
import { errorText } from "../../lib/errors";
import { ageText } from "../../lib/format";
import { readText, writeText } from "../../lib/prefs";
import { maskedSecret } from "../../lib/settingsModel";
import { broadcast, inShell } from "../../shell/bridge";
import { writeEngineSettings } from "../../shell/engineSettings";
import { call } from "../../shell/commands";
import { commandKey, queryClient, refresh, useCommand } from "../../shell/query";
import { errorToast, notify } from "../../store/toasts";
import { useUiPick } from "../../store/uiStore";
import { BROWSER_STATE, ReadNote, readState } from "../../widgets/ReadNote";
import { WireText } from "../../widgets/WireText";
import { callSettings, useSettingsCommand, settingsKey } from "../../shell/settingsCommands";
import { Card, Figures, Switch } from "./parts";
import { useEngineSettings } from "./Preferences";
import { setActionResult, useSettingsScreen, type ActionId } from "./state";

const PIN_KEY = "quarnel-data-source-pin";
const PINS = [
  ["auto", "Auto", "Best available real source — enforce when elevated, otherwise observe. Recommended."],
  ["engine", "Enforce", "Per-app blocking + DNS filtering — no driver to install. Needs administrator; degrades to Observe without it."],
  ["conntrack", "Observe", "Real per-process connections via IPHelper — no admin, visibility-only."],
] as const;

function StartupSourceCard() {
  const shell = inShell();
  const q = useSettingsCommand("get_pinned_data_source", undefined, { enabled: shell });
  const [local, setLocal] = useState(() => readText(PIN_KEY) ?? "auto");
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  const current = shell ? (q.data ?? "auto") : local;
  const choose = async (source: string) => {
    if (!shell) {
      writeText(PIN_KEY, source);
      setLocal(source);
    } else {
      try {
        await callSettings("set_pinned_data_source", { source });
      } catch (e) {
        return errorToast("Startup source could not be set", e);
      } finally {
        await refresh(queryClient, settingsKey("get_pinned_data_source"));
      }
    }
    notify({
      intent: "success",
      title: "Startup source saved",
      description: source === "auto" ? "Quarnel picks the best available real source on each launch." : "Applies on the next launch. Unavailable modes fall back automatically.",
    });
  };
  return (
    <Card title="Startup data source" testid="startup-source-card">
      {shell && state.kind !== "read" ? (
        <ReadNote what="Startup data source" state={state} />
      ) : (
        <div role="radiogroup" aria-label="Startup data source">
          {PINS.map(([id, label, text]) => (
            <label key={id} className="check">
              <input type="radio" name="startup-source" checked={current === id} onChange={() => void choose(id)} />
              <strong>{label}</strong> <span className="muted">{text}</span>
            </label>
          ))}
        </div>
      )}
    </Card>
  );
}

/** A shell switch read with `get`, written with `set`; outside the shell a local "0"/"1" copy. */
function useShellSwitch(
  get: "get_autostart" | "get_threat_intel_enabled",
  browserKey: string,
  browserDefault: boolean,
): { value: boolean | null; state: ReturnType<typeof readState>; write(v: boolean, send: () => Promise<unknown>, failTitle: string): Promise<boolean> } {
  const shell = inShell();
  const q = useSettingsCommand(get, undefined, { enabled: shell });
  const [local, setLocal] = useState(() => {
    const v = readText(browserKey);
    return v === null ? browserDefault : v !== "0";
  });
  return {
    value: shell ? (q.data ?? null) : local,
    state: shell ? readState(shell, q) : { kind: "read" },
    async write(v, send, failTitle) {
      if (!shell) {
        writeText(browserKey, v ? "1" : "0");
        setLocal(v);
        return true;
      }
      try {
        await send();
        return true;
      } catch (e) {
        errorToast(failTitle, e);
        return false;
      } finally {
        await refresh(queryClient, settingsKey(get));
      }
    },
  };
}

function AutostartCard() {
  const s = useShellSwitch("get_autostart", "quarnel-autostart", true);
  return (
    <Card title="Start at login" testid="autostart-card">
      {s.value === null ? (
        <ReadNote what="Start at login" state={s.state.kind === "read" ? { kind: "waiting" } : s.state} />
      ) : (
        <Switch
          label="Start Quarnel when I sign in"
          checked={s.value}
          onChange={(v) => void s.write(v, () => callSettings("set_autostart", { enabled: v }), "Couldn't change start-at-login")}
        />
      )}
    </Card>
  );
}

function McpCard() {
  const shell = inShell();
  const q = useSettingsCommand("get_mcp_server_status", undefined, { enabled: shell, every: 5000 });
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  // The token lives only in this card's memory while shown; it is never stored.
  const [shown, setShown] = useState(false);
  const m = q.data;
  const reread = () => refresh(queryClient, settingsKey("get_mcp_server_status"));
  if (state.kind !== "read" || !m) {
    return (
      <Card title="Local API for AI assistants (MCP)" testid="mcp-card">
        <ReadNote what="Local API" state={state.kind === "read" ? { kind: "waiting" } : state} />
      </Card>
    );
  }
  const endpoint = m.endpoint ?? (m.port ? `http://127.0.0.1:${m.port}/mcp` : "");
  const token = m.token ?? "";
  const copy = (text: string, what: string) =>
    void navigator.clipboard?.writeText(text).then(
      () => notify({ intent: "success", title: `${what} copied` }),
      () => notify({ intent: "error", title: `${what} could not be copied` }),
    );
  return (
    <Card title="Local API for AI assistants (MCP)" testid="mcp-card" badge={m.running ? <span className="badge-inline">listening</span> : undefined}>
      <Switch
        label="Enable the local read-only API"
        checked={m.enabled ?? false}
        onChange={async (v) => {
          try {
            await callSettings("set_mcp_server_enabled", { enabled: v });
          } catch (e) {
            errorToast(`Local API could not be ${v ? "enabled" : "disabled"}`, e);
          }
          await reread();
        }}
      />
      <Figures
        rows={[
          ["Requests served", m.requests_total ?? 0],
          ["Rejected (bad token)", m.unauthorized_total ?? 0],
          ["Endpoint", <WireText key="e" text={endpoint || "—"} max={200} />],
          ["Token", <span key="t" className="mono" data-testid="mcp-token">{shown ? <WireText text={token} max={200} /> : maskedSecret(token)}</span>],
        ]}
      />
      <button type="button" className="ghost" disabled={!endpoint} onClick={() => copy(endpoint, "Endpoint")}>
        Copy endpoint
      </button>
      <button type="button" className="ghost" onClick={() => setShown(!shown)} disabled={!token}>
        {shown ? "Hide" : "Show"}
      </button>
      <button type="button" className="ghost" disabled={!token} onClick={() => copy(token, "Token")}>
        Copy token
      </button>
      <button
        type="button"
        onClick={async () => {
          try {
            await callSettings("regenerate_mcp_token");
            notify({ intent: "success", title: "New token minted", description: "The previous token stopped working immediately." });
          } catch (e) {
            errorToast("Token could not be regenerated", e);
          }
          await reread();
        }}
      >
        Regenerate token
      </button>
      <p className="muted">Send it as &quot;Authorization: Bearer …&quot; with each request.</p>
      {m.enabled && !m.running && (
        <p className="warn">
          Enabled but not listening — the port may be in use, or this is the browser preview (the listener only runs in the desktop app). Check the engine log
          tail above.
        </p>
      )}
    </Card>
  );
}

function ThreatIntelCard() {
  const s = useShellSwitch("get_threat_intel_enabled", "quarnel-threat-intel", true);
  const { feeds, stats } = useUiPick((x) => ({ feeds: x.iocFeeds, stats: x.intelStats }));
  const active = feeds.filter((f) => f.enabled).length;
  return (
    <Card title="Threat-intelligence feeds" testid="threat-intel-card">
      {s.value === null ? (
        s.state.kind === "failed" ? (
          <p className="warn">The setting could not be read — an administrator session is needed; the state shown elsewhere is not authoritative.</p>
        ) : (
          <ReadNote what="Threat-intelligence feeds" state={s.state.kind === "read" ? { kind: "waiting" } : s.state} />
        )
      ) : (
        <Switch
          label="Download threat-intel feeds"
          checked={s.value}
          onChange={(v) => void s.write(v, () => callSettings("set_threat_intel_enabled", { enabled: v }), "Threat-intel feeds could not be set")}
        />
      )}
      <p className="muted">Takes effect the next time the engine starts.</p>
      <Figures
        rows={[
          ["Feeds active", active],
          ["Indicators loaded", stats.entry_count],
          ["Last refresh", stats.last_updated ? ageText(Date.now() - stats.last_updated) : "never"],
        ]}
      />
    </Card>
  );
}

function DnsConsentCard() {
  const shell = inShell();
  const q = useCommand("get_dns_pin_consent", undefined, { enabled: shell });
  const [local, setLocal] = useState(() => readText("quarnel-dns-pin-consent") ?? "unset");
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  const consent = shell ? q.data : local;
  return (
    <Card title="System-DNS filtering" testid="dns-consent-card">
      {consent === undefined ? (
        <ReadNote what="System-DNS filtering" state={state.kind === "read" ? { kind: "waiting" } : state} />
      ) : (
        <>
          <Switch
            label="Route system DNS through Quarnel"
            checked={consent === "allow"}
            onChange={async (allow) => {
              if (!shell) {
                writeText("quarnel-dns-pin-consent", allow ? "allow" : "decline");
                setLocal(allow ? "allow" : "decline");
              } else {
                try {
                  await call("set_dns_pin_consent", { allow });
                } catch (e) {
                  errorToast("System-DNS filtering could not be set", e);
                  return void (await refresh(queryClient, commandKey("get_dns_pin_consent")));
                }
                await refresh(queryClient, commandKey("get_dns_pin_consent"));
              }
              notify({
                intent: "success",
                title: allow ? "System-DNS filtering enabled" : "System-DNS filtering disabled",
                description: "The engine restores your original DNS within about 30 seconds.",
              });
            }}
          />
          {consent === "unset" && (
            <p className="muted">You haven&apos;t been asked yet — the one-time consent dialog will still appear on the next launch unless you set a choice here.</p>
          )}
        </>
      )}
    </Card>
  );
}

/** "<n> entries evicted (DNS <d>, GeoIP <g>, intel <i>)" from the cache-clear reply. */
export function evictedText(r: { dns_evicted: number; geoip_evicted: number; intel_evicted: number }): string {
  return `${r.dns_evicted + r.geoip_evicted + r.intel_evicted} entries evicted (DNS ${r.dns_evicted}, GeoIP ${r.geoip_evicted}, intel ${r.intel_evicted})`;
}

/** Each action with the shell's detail of its reply. */
const ACTIONS: ReadonlyArray<[ActionId, string, () => Promise<string>]> = [
  ["restart", "Restart engine", () => call("engine_restart")],
  ["reload", "Reload rules", () => call("engine_reload_rules")],
  ["clear", "Clear cache", async () => evictedText(await call("engine_clear_cache"))],
];

function EngineActionsCard() {
  const results = useSettingsScreen((s) => s.actions);
  const [busy, setBusy] = useState<ActionId | null>(null);
  return (
    <Card title="Engine actions" testid="engine-actions-card">
      {ACTIONS.map(([id, label, run]) => (
        <div key={id}>
          <button
            type="button"
            disabled={busy !== null}
            onClick={async () => {
              if (!inShell()) return setActionResult(id, { ok: true, text: `${label} (simulated)` });
              setBusy(id);
              try {
                setActionResult(id, { ok: true, text: `${label} ✓ ${await run()}`.trim() });
              } catch (e) {
                setActionResult(id, { ok: false, text: `${label} failed: ${errorText(e)}` });
              }
              setBusy(null);
            }}
          >
            {label}
          </button>
          {results[id] && (
            <span className={results[id]!.ok ? "muted" : "warn"} data-testid={`action-${id}`}>
              {" "}
              <WireText text={results[id]!.text} max={300} />
            </span>
          )}
        </div>
      ))}
    </Card>
  );
}

function ConflictPolicyCard() {
  const { settings, error } = useEngineSettings();
  const choose = (policy: string) => void writeEngineSettings("Rule conflict policy", { conflict_policy: policy }, () => callSettings("set_rule_conflict_policy", { policy }));
  return (
    <Card title="Rule conflict policy" testid="conflict-card">
      <p className="muted">When multiple rules match a flow, how should the engine pick?</p>
      {!settings ? (
        <ReadNote what="Engine settings" state={error ? { kind: "failed", error } : { kind: "waiting" }} />
      ) : (
        <div role="radiogroup" aria-label="Rule conflict policy">
          <label className="check">
            <input type="radio" name="conflict" checked={settings.conflict_policy === "first-match"} onChange={() => choose("first-match")} />
            <strong>First-match</strong> <span className="muted">walks rules in priority order, lowest priority wins — the Zephran-compatible default</span>
          </label>
          <label className="check">
            <input type="radio" name="conflict" checked={settings.conflict_policy === "most-specific"} onChange={() => choose("most-specific")} />
            <strong>Most-specific</strong>{" "}
            <span className="muted">ranks by selector specificity first, then priority — closer to nftables semantics. Flip only if you&apos;ve audited your rule set.</span>
          </label>
        </div>
      )}
    </Card>
  );
}

function BlocksAndCaptureCards() {
  const { settings, error } = useEngineSettings();
  if (!settings) {
    return (
      <Card title="Persistent blocks" testid="persistent-card">
        <ReadNote what="Engine settings" state={error ? { kind: "failed", error } : { kind: "waiting" }} />
      </Card>
    );
  }
  const capture = (patch: Partial<{ terminate_on_block: boolean; capture_all_ip: boolean; capture_loopback: boolean }>) => {
    const next = {
      terminate_on_block: settings.terminate_on_block_enabled,
      capture_all_ip: settings.capture_all_ip_enabled,
      capture_loopback: settings.capture_loopback_enabled,
      ...patch,
    };
    void writeEngineSettings(
      "Capture handling",
      { terminate_on_block_enabled: next.terminate_on_block, capture_all_ip_enabled: next.capture_all_ip, capture_loopback_enabled: next.capture_loopback },
      () => callSettings("set_capture_handling", next),
    );
  };
  return (
    <>
      <Card title="Persistent blocks" testid="persistent-card">
        <Switch
          label="Keep blocks active when Quarnel isn't running"
          checked={settings.persistent_blocks_enabled}
          onChange={(v) => void writeEngineSettings("Persistent blocks", { persistent_blocks_enabled: v }, () => callSettings("set_persistent_blocks", { enabled: v }))}
        />
        <p className="muted">Takes effect at the next engine start.</p>
      </Card>
      <Card title="Capture & handling" testid="capture-handling-card">
        <Switch label="Terminate blocked connections (inject RST at both peers)" checked={settings.terminate_on_block_enabled} onChange={(v) => capture({ terminate_on_block: v })} />
        <Switch label="Capture all IP protocols (ESP / GRE / OSPF / SCTP …)" checked={settings.capture_all_ip_enabled} onChange={(v) => capture({ capture_all_ip: v })} />
        <Switch label="Capture loopback (127.0.0.1 / ::1) traffic" checked={settings.capture_loopback_enabled} onChange={(v) => capture({ capture_loopback: v })} />
        <p className="muted">All three apply on the next engine start; each can also be enabled in the engine&apos;s configuration file section [interception].</p>
      </Card>
    </>
  );
}

const REVERSE_DNS_KEY = "quarnel-reverse-dns-enabled";

function ReverseDnsCard() {
  const [on, setOn] = useState(() => readText(REVERSE_DNS_KEY) === "1");
  return (
    <Card title="Reverse-DNS (PTR) lookups" testid="reverse-dns-card">
      <Switch
        label="Resolve remote IPs to hostnames (opt-in)"
        checked={on}
        onChange={(v) => {
          writeText(REVERSE_DNS_KEY, v ? "1" : "0");
          broadcast("quarnel-reverse-dns-changed", v);
          setOn(v);
        }}
      />
    </Card>
  );
}

export const EngineControlsTop = () => (
  <>
    <StartupSourceCard />
    <AutostartCard />
    <McpCard />
    <ThreatIntelCard />
    <DnsConsentCard />
  </>
);

export const EngineActions = EngineActionsCard;

export const EngineControlsBottom = () => (
  <>
    <ConflictPolicyCard />
    <BlocksAndCaptureCards />
  </>
);

export { ReverseDnsCard };
