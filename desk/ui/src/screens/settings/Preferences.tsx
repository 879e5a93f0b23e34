// The Preferences tab: telemetry, update switches, the secure-DNS provider
// (presets, comparison, transport), the domain blocklist and its categories,
// bypass prevention, the engine log level, the GeoIP database and the reset.

import { useEffect, useState } from "react";
import { COMPARE_KEY, DNS_PRESETS, profileArgs, raceTarget, rankCompare, readCompare, type CompareRow, type Transport } from "../../lib/dnsPresets";
import { errorText } from "../../lib/errors";
import { ageText } from "../../lib/format";
import { readFlag, readText, writeText } from "../../lib/prefs";
import { BLOCKLIST_URL_ERROR, blocklistUrlOk } from "../../lib/settingsModel";
import { inShell } from "../../shell/bridge";
import { call } from "../../shell/commands";
import { retainEngineSettings, useEngineSettingsStore, writeEngineSettings, type EngineSettings } from "../../shell/engineSettings";
import { commandKey, queryClient, refresh, useCommand } from "../../shell/query";
import { errorToast, notify } from "../../store/toasts";
import { BROWSER_STATE, ReadNote, readState } from "../../widgets/ReadNote";
import { WireInput } from "../../widgets/WireField";
import { WireText } from "../../widgets/WireText";
import { BypassCard } from "../dns/BypassCard";
import { callSettings, useSettingsCommand, settingsKey } from "../../shell/settingsCommands";
import { Card, Figures, Switch } from "./parts";

export const TELEMETRY_KEY = "quarnel-pref-telemetry";
export const ROLLOUT_KEY = "quarnel-rollout-percent";
export const CHANNEL_KEY = "quarnel-update-channel";

/** The engine settings copy while a card shows it. */
export function useEngineSettings(): { settings: EngineSettings | null; error: string | null } {
  useEffect(() => retainEngineSettings(), []);
  const settings = useEngineSettingsStore((s) => s.settings);
  const error = useEngineSettingsStore((s) => s.error);
  return { settings, error };
}

function StoredSwitch({ label, read, write }: { label: string; read: () => boolean; write: (v: boolean) => void }) {
  const [v, setV] = useState(read);
  return (
    <Switch
      label={label}
      checked={v}
      onChange={(x) => {
        write(x);
        setV(x);
      }}
    />
  );
}

function GeneralCard() {
  return (
    <Card title="General" testid="general-card">
      <StoredSwitch label="Anonymous usage telemetry" read={() => readFlag(TELEMETRY_KEY, false)} write={(v) => writeText(TELEMETRY_KEY, v ? "1" : "0")} />
      <p className="muted">Off by default; nothing is sent.</p>
      {/* An absent percent reads as 100, so "on" is the stored 100 and "off" removes it. */}
      <StoredSwitch label="Skip staged rollout" read={() => readText(ROLLOUT_KEY) === "100"} write={(v) => writeText(ROLLOUT_KEY, v ? "100" : null)} />
      <StoredSwitch label="Receive beta updates" read={() => readText(CHANNEL_KEY) === "beta"} write={(v) => writeText(CHANNEL_KEY, v ? "beta" : "stable")} />
    </Card>
  );
}

function ProviderCard() {
  const { settings, error } = useEngineSettings();
  const [rows, setRows] = useState<CompareRow[]>(() => readCompare(readText(COMPARE_KEY)));
  const [testing, setTesting] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  // The custom endpoints being edited (comma-separated lists); null while not editing.
  const [custom, setCustom] = useState<{ dot: string; doq: string; doh: string } | null>(null);
  if (!settings) {
    return (
      <Card title="Secure DNS provider" testid="provider-card">
        <ReadNote what="Engine settings" state={error ? { kind: "failed", error } : { kind: "waiting" }} />
      </Card>
    );
  }
  const choose = (p: { id: string; dot: string[]; doq: string[]; doh: string[] }) => {
    const a = profileArgs(p);
    void writeEngineSettings(
      "DNS provider",
      { dns_profile_id: a.profile_id, dns_dot_servers: a.dot_servers, dns_doq_servers: a.doq_servers, dns_doh_servers: a.doh_servers },
      () => call("set_dns_profile", a),
    );
  };
  const chooseId = (id: string) => {
    const p = DNS_PRESETS.find((x) => x.id === id);
    if (p) choose(p);
  };
  const compare = async () => {
    setTesting(true);
    const out: CompareRow[] = [];
    for (const p of DNS_PRESETS) {
      const t = raceTarget(p);
      if (!t) continue;
      if (!inShell()) {
        // Outside the desktop app nothing is raced: made-up figures, labelled as such where shown.
        out.push({ id: p.id, name: p.name, latency_ms: 10 + ((p.id.length * 7) % 40), error: null });
        continue;
      }
      try {
        const r = await call("test_dns_provider", t);
        out.push({ id: p.id, name: p.name, latency_ms: r.ok ? (r.latency_ms ?? null) : null, error: r.ok ? null : (r.error ?? "unreachable") });
      } catch (err) {
        out.push({ id: p.id, name: p.name, latency_ms: null, error: errorText(err) });
      }
    }
    const ranked = rankCompare(out);
    writeText(COMPARE_KEY, JSON.stringify({ rows: ranked }));
    setRows(ranked);
    setTesting(false);
  };
  const fastest = rows.find((r) => r.latency_ms !== null);
  // The lists in force, as the fields start out.
  const edited = { dot: settings.dns_dot_servers.join(", "), doq: settings.dns_doq_servers.join(", "), doh: settings.dns_doh_servers.join(", ") };
  const splitList = (t: string) => t.split(/[\s,]+/).map((x) => x.trim()).filter((x) => x !== "").slice(0, 16);
  return (
    <Card title="Secure DNS provider" testid="provider-card">
      <p className="muted">Provider changes take effect on the next engine restart.</p>
      <div role="radiogroup" aria-label="Secure DNS provider" className="preset-grid">
        {DNS_PRESETS.map((p) => (
          <label key={p.id} className={settings.dns_profile_id === p.id ? "style-card active" : "style-card"}>
            <input type="radio" name="dns-preset" checked={settings.dns_profile_id === p.id} onChange={() => (p.id === "custom" ? undefined : chooseId(p.id))} />
            <strong>{p.name}</strong>
            <span className="muted">{p.blurb}</span>
          </label>
        ))}
      </div>
      {settings.dns_profile_id !== "custom" && custom === null && (
        <button type="button" className="ghost" onClick={() => setCustom(edited)}>
          Edit custom endpoints
        </button>
      )}
      {(settings.dns_profile_id === "custom" || custom !== null) && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            const c = custom ?? edited;
            choose({ id: "custom", dot: splitList(c.dot), doq: splitList(c.doq), doh: splitList(c.doh) });
          }}
        >
          {(["dot", "doq", "doh"] as const).map((k) => (
            <label key={k} className="field">
              {k.toUpperCase()} endpoints
              <WireInput aria-label={`${k.toUpperCase()} endpoints`} maxLength={4096} value={(custom ?? edited)[k]} onValue={(v) => setCustom({ ...(custom ?? edited), [k]: v })} />
            </label>
          ))}
          <button type="submit">Use custom endpoints</button>
        </form>
      )}
      <h3>Compare providers</h3>
      <button type="button" onClick={() => void compare()} disabled={testing}>
        {testing ? "Testing…" : "Run test"}
      </button>
      <p className="muted">
        A reachability check, not a full query benchmark{inShell() ? "." : " — browser preview: these latencies are synthetic, not measured."}
      </p>
      {fastest && (
        <p data-testid="fastest">
          Fastest: {fastest.name}{" "}
          <button type="button" onClick={() => chooseId(fastest.id)}>
            Use fastest
          </button>
        </p>
      )}
      <ol data-testid="compare-rows">
        {rows.map((r) => (
          <li key={r.id}>
            {r.name} — {r.latency_ms !== null ? `${r.latency_ms} ms` : <WireText text={r.error ?? "unreachable"} max={120} />}{" "}
            <button type="button" className="ghost" onClick={() => chooseId(r.id)}>
              Switch
            </button>
          </li>
        ))}
      </ol>
      <button type="button" className="ghost" onClick={() => setAdvanced(!advanced)}>
        {advanced ? "Hide advanced" : "Advanced"}
      </button>
      {advanced && (
        <div role="radiogroup" aria-label="DNS provider transport (Advanced)">
          <h3>DNS provider transport (Advanced)</h3>
          {(["system", "dot", "doh", "doq"] as Transport[]).map((t) => (
            <label key={t} className="check">
              <input
                type="radio"
                name="dns-transport"
                checked={settings.dns_provider === t}
                onChange={() => void writeEngineSettings("DNS transport", { dns_provider: t }, () => callSettings("set_dns_provider", { provider: t }))}
              />
              {t === "system" ? "System" : t.toUpperCase()}
            </label>
          ))}
          <p className="muted">Takes effect on the next engine restart.</p>
        </div>
      )}
    </Card>
  );
}

function BlocklistCard() {
  const shell = inShell();
  const src = useSettingsCommand("get_blocklist_sources", undefined, { enabled: shell });
  const stats = useSettingsCommand("get_blocklist_stats", undefined, { enabled: shell, every: 30_000 });
  const [draft, setDraft] = useState<{ enabled: boolean; primary: string; extra: string[] } | null>(null);
  const [extraInput, setExtraInput] = useState("");
  const [err, setErr] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const state = shell ? readState(shell, src) : BROWSER_STATE;
  const s = src.data;
  if (state.kind !== "read" || !s) {
    return (
      <Card title="Domain blocklist" testid="blocklist-card">
        <ReadNote what="Domain blocklist" state={state.kind === "read" ? { kind: "waiting" } : state} />
      </Card>
    );
  }
  const d = draft ?? { enabled: s.enabled ?? false, primary: s.primary_url ?? "", extra: s.extra_urls ?? [] };
  const st = stats.data ?? { entry_count: s.entry_count, last_refresh_ms: s.last_refresh_ms };
  const save = async () => {
    const bad = [d.primary, ...d.extra].find((u) => !blocklistUrlOk(u));
    if (bad !== undefined) {
      setErr(BLOCKLIST_URL_ERROR);
      return;
    }
    setErr(null);
    try {
      await callSettings("set_blocklist_sources", { enabled: d.enabled, primary_url: d.primary.trim(), extra_urls: d.extra.map((u) => u.trim()) });
      notify({ intent: "success", title: "Blocklist sources saved" });
      setDraft(null);
    } catch (e) {
      errorToast("Blocklist save failed", e);
    }
    await refresh(queryClient, settingsKey("get_blocklist_sources"));
  };
  const refreshNow = async () => {
    setBusy(true);
    try {
      const r = await callSettings("refresh_blocklist");
      notify({ intent: "success", title: "Blocklist refreshed", description: `${r.entry_count ?? 0} domains loaded.` });
    } catch (e) {
      errorToast("Refresh failed", e);
    }
    setBusy(false);
    await refresh(queryClient, settingsKey("get_blocklist_stats"));
  };
  return (
    <Card title="Domain blocklist" testid="blocklist-card">
      <p className="muted">Block known-bad domains at the DNS layer (NXDOMAIN).</p>
      <Switch label="Enable domain blocklist" checked={d.enabled} onChange={(v) => setDraft({ ...d, enabled: v })} />
      <Figures
        rows={[
          ["Domains", <span key="n" data-testid="blocklist-count">{st.entry_count ?? 0}</span>],
          ["Last refreshed:", st.last_refresh_ms ? ageText(Date.now() - st.last_refresh_ms) : "never"],
        ]}
      />
      <button type="button" onClick={() => void refreshNow()} disabled={busy}>
        Refresh now
      </button>
      <label className="field">
        Primary source
        <WireInput aria-label="Primary source" value={d.primary} onValue={(v) => setDraft({ ...d, primary: v })} maxLength={2048} />
      </label>
      <p className="muted">Extra sources</p>
      <ul>
        {d.extra.map((u) => (
          <li key={u}>
            <WireText text={u} max={200} />{" "}
            <button type="button" className="ghost" aria-label={`Remove ${u}`} onClick={() => setDraft({ ...d, extra: d.extra.filter((x) => x !== u) })}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      <WireInput aria-label="Extra source" placeholder="https://example.com/list.txt" value={extraInput} onValue={setExtraInput} maxLength={2048} />
      <button
        type="button"
        onClick={() => {
          const u = extraInput.trim();
          if (!blocklistUrlOk(u)) return setErr(BLOCKLIST_URL_ERROR);
          setErr(null);
          if (!d.extra.includes(u) && d.extra.length < 32) setDraft({ ...d, extra: [...d.extra, u] });
          setExtraInput("");
        }}
      >
        Add source
      </button>
      {err && (
        <p className="warn" role="alert">
          {err}
        </p>
      )}
      <button type="button" onClick={() => void save()} disabled={draft === null}>
        Save changes
      </button>
    </Card>
  );
}

function CategoriesCard() {
  const shell = inShell();
  const q = useCommand("get_blocklist_categories", undefined, { enabled: shell });
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  const [busy, setBusy] = useState(false);
  const reread = () => refresh(queryClient, commandKey("get_blocklist_categories"));
  return (
    <Card title="Web filtering categories" testid="categories-card">
      <p className="muted">
        Enable curated topic feeds to block whole categories at the DNS layer (NXDOMAIN). Off by default — turn on only what you want.
      </p>
      {state.kind !== "read" || !q.data ? (
        <ReadNote what="Filtering categories" state={state.kind === "read" ? { kind: "waiting" } : state} />
      ) : (
        <>
          <ul>
            {q.data.map((c) => {
              const name = c.label || c.id;
              return (
                <li key={c.id}>
                  <Switch
                    label={name}
                    checked={c.enabled}
                    onChange={async (v) => {
                      try {
                        await callSettings("set_blocklist_category", { id: c.id, enabled: v });
                      } catch (e) {
                        errorToast(`Could not enable ${name}`, e);
                      }
                      await reread();
                    }}
                  />
                  <span className="muted">
                    {c.domain_count ? `${c.domain_count} domains · ${c.last_refresh_ms ? ageText(Date.now() - c.last_refresh_ms) : "never"}` : c.enabled ? "enabled · refresh to load" : ""}
                  </span>
                </li>
              );
            })}
          </ul>
          <button
            type="button"
            disabled={busy}
            onClick={async () => {
              setBusy(true);
              try {
                const r = await callSettings("refresh_blocklist_categories");
                const n = typeof r === "number" ? r : typeof (r as { entry_count?: unknown })?.entry_count === "number" ? (r as { entry_count: number }).entry_count : 0;
                notify({ intent: "success", title: "Filtering categories refreshed", description: `${n} domains across enabled categories.` });
              } catch (e) {
                errorToast("Filtering categories refresh failed", e);
              }
              setBusy(false);
              await reread();
            }}
          >
            Refresh categories
          </button>
        </>
      )}
    </Card>
  );
}

const LEVELS = ["trace", "debug", "info", "warn", "error"] as const;

function LogLevelCard() {
  const { settings, error } = useEngineSettings();
  return (
    <Card title="Engine log level" testid="log-level-card">
      {!settings ? (
        <ReadNote what="Engine settings" state={error ? { kind: "failed", error } : { kind: "waiting" }} />
      ) : (
        <select
          aria-label="Engine log level"
          value={settings.log_level}
          onChange={(e) => {
            const level = e.target.value;
            void writeEngineSettings("Log level", { log_level: level }, () => callSettings("set_log_level", { level }));
          }}
        >
          {LEVELS.map((l) => (
            <option key={l} value={l}>
              {l}
            </option>
          ))}
        </select>
      )}
      <p className="muted">Applies live.</p>
    </Card>
  );
}

function GeoIpCard() {
  const shell = inShell();
  const q = useSettingsCommand("get_geoip_status", undefined, { enabled: shell });
  const [path, setPath] = useState("");
  const [busy, setBusy] = useState(false);
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  return (
    <Card title="Install GeoLite2 database" testid="geoip-card">
      {state.kind === "read" && q.data ? (
        <p>
          Active geo source: <strong>{q.data.active_source === "mmdb" ? "MaxMind (real)" : "estimated fallback"}</strong>
        </p>
      ) : (
        <ReadNote what="GeoIP status" state={state.kind === "read" ? { kind: "waiting" } : state} />
      )}
      <WireInput aria-label="Database path" placeholder="C:\\path\\GeoLite2-City.mmdb" value={path} onValue={setPath} maxLength={1024} />
      <button
        type="button"
        disabled={busy || path.trim() === "" || !shell}
        onClick={async () => {
          setBusy(true);
          try {
            await callSettings("install_geoip_mmdb", { path: path.trim() });
            notify({ intent: "success", title: "GeoLite2 database installed", description: "The database loads on the next launch." });
          } catch (e) {
            errorToast("GeoLite2 install failed", e);
          }
          setBusy(false);
        }}
      >
        {busy ? "Installing…" : "Install .mmdb"}
      </button>
      <p className="muted">The database loads on the next launch.</p>
    </Card>
  );
}

function ResetCard() {
  const [asking, setAsking] = useState(false);
  return (
    <Card title="Reset everything…" testid="reset-card">
      {!asking ? (
        <button type="button" className="danger" onClick={() => setAsking(true)}>
          Reset everything…
        </button>
      ) : (
        <div role="alertdialog" aria-label="Reset everything">
          <p>This wipes ALL local state on this device. Sure?</p>
          <button
            type="button"
            className="danger"
            onClick={async () => {
              if (inShell()) await callSettings("reset_engine_settings").catch(() => undefined);
              try {
                localStorage.clear();
              } catch {
                /* a blocked storage has nothing to clear */
              }
              window.location.reload();
            }}
          >
            Yes, reset
          </button>
          <button type="button" onClick={() => setAsking(false)}>
            Cancel
          </button>
        </div>
      )}
    </Card>
  );
}

export function PreferencesTab() {
  return (
    <div className="admin-cards">
      <GeneralCard />
      <ProviderCard />
      <BlocklistCard />
      <CategoriesCard />
      <BypassCard />
      <LogLevelCard />
      <GeoIpCard />
      <ResetCard />
    </div>
  );
}
