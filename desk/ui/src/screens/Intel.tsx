// The Intel screen: indicator matches, the automatic blocking of matched
// destinations, the registered feeds with the add-feed form, and the
// operator's own indicators.

import { useEffect, useMemo, useRef, useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { downloadText } from "../lib/download";
import { errorText } from "../lib/errors";
import { ageText } from "../lib/format";
import {
  addIndicators,
  CUSTOM_INDICATORS_KEY,
  FEED_FORMATS,
  feedArgs,
  FORMAT_LABELS,
  INDICATOR_INPUT_LIMIT,
  indicatorSummary,
  matchesCsv,
  matchSearch,
  parseCustomList,
  parseIndicators,
  readMatch,
  shownConfidence,
  threatTone,
  TLP_CHOICES,
  type FeedForm,
  type IntelMatch,
} from "../lib/intel";
import { log } from "../lib/log";
import { PREF, readText, writeText } from "../lib/prefs";
import { inShell, subscribe } from "../shell/bridge";
import { call } from "../shell/commands";
import { commandKey, queryClient, refresh, useCommand } from "../shell/query";
import { navActions } from "../store/nav";
import { notify } from "../store/toasts";
import { useUiPick, useUiStore, type IocFeed } from "../store/uiStore";
import { BROWSER_STATE, ReadNote, readState } from "../widgets/ReadNote";
import { WireInput } from "../widgets/WireField";
import { WireText } from "../widgets/WireText";
import "./admin.css";

const dateText = (ms: number) => (ms > 0 ? new Date(ms).toLocaleString() : "never");

function AutoBlockCard() {
  const shell = inShell();
  const q = useCommand("get_ioc_auto_block", undefined, { enabled: shell, refreshOn: ["ioc-auto-block-changed"] });
  const [count, setCount] = useState<number | null>(null);
  useEffect(() => setCount(null), [q.data]);
  useEffect(
    () =>
      subscribe<unknown>("ioc-auto-block", (p) => {
        const n = p !== null && typeof p === "object" ? (p as { blocked_count?: unknown }).blocked_count : undefined;
        if (typeof n === "number" && Number.isFinite(n)) setCount(n);
      }),
    [],
  );
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  const d = q.data;
  const toggle = async (enabled: boolean) => {
    try {
      await call("set_ioc_auto_block", { enabled });
      notify(
        enabled
          ? { intent: "success", title: "IOC auto-block enabled", description: "A destination that matches a threat-intel indicator will now be blocked automatically, not just alerted." }
          : { intent: "success", title: "IOC auto-block disabled", description: "Intel matches are alert-only again. Any auto-blocked destinations were released." },
      );
    } catch (err) {
      notify({ intent: "error", title: "Couldn't toggle auto-block", description: errorText(err) });
    }
    await refresh(queryClient, commandKey("get_ioc_auto_block"));
  };
  return (
    <section className="panel" aria-label="Auto-block on match" data-testid="ioc-auto-block">
      <strong>Auto-block on match</strong> <span className="badge-inline">preview</span>
      <p className="muted">
        Off by default — matches are surfaced and logged only. Turn this on to automatically block a destination the moment it matches a threat-intel indicator.
      </p>
      {state.kind !== "read" || !d ? (
        <ReadNote what="Auto-block" state={state.kind === "read" ? { kind: "waiting" } : state} />
      ) : (
        <>
          <label className="check">
            <input type="checkbox" role="switch" aria-label="Auto-block on match" checked={d.enabled ?? false} onChange={(e) => void toggle(e.target.checked)} />
            {d.enabled ? "on" : "off"}
          </label>
          {d.enabled && (
            <p>
              {count ?? d.blocked_count ?? 0} of {d.cap ?? 0} auto-block slots in use
            </p>
          )}
          {d.enabled && !d.enforcement_active && (
            <p className="warn">Saved, but nothing blocks in this session — start Quarnel as administrator in engine mode to activate.</p>
          )}
        </>
      )}
    </section>
  );
}

function MatchCard({ m }: { m: IntelMatch }) {
  const drill = () => {
    const s = useUiStore.getState();
    const f = s.flows.find((x) => x.dst_ip === m.dst_ip && (m.dst_port === null || x.dst_port === m.dst_port));
    s.patch({ inspectedFlowId: f?.uid ?? null });
    navActions().open("inspector");
  };
  const ja4 = m.matched_on.toLowerCase() === "ja4";
  return (
    <article className="admin-card" data-testid="intel-match" data-id={m.id}>
      <header>
        <span className={`tone-${threatTone(m.threat_type)}`}>
          <WireText text={m.threat_type || "Unknown"} />
        </span>
        <span>conf {shownConfidence(m.confidence)}</span>
      </header>
      <p>
        ioc: <WireText text={m.matched_value || m.dst_ip} max={120} />
      </p>
      <p className="muted">
        feed: <WireText text={m.feed} /> · <WireText text={m.malware || "—"} className="malware" />
      </p>
      {ja4 && (
        <span className="badge-inline" title={`Matched by JA4 TLS-client fingerprint: ${m.matched_value}`}>
          JA4
        </span>
      )}
      <p className="muted">
        listed {dateText(m.first_seen)} · last confirmed {dateText(m.last_seen)}
      </p>
      <button type="button" onClick={drill}>
        Drill
      </button>
    </article>
  );
}

function writeCustomFeeds(list: readonly IocFeed[]) {
  writeText(PREF.iocCustomFeeds, JSON.stringify(list.filter((f) => !f.builtin)));
}

function setFeeds(next: IocFeed[]) {
  useUiStore.getState().patch({ iocFeeds: next });
  writeCustomFeeds(next);
}

function FeedsCard() {
  const feeds = useUiPick((s) => s.iocFeeds);
  const [result, setResult] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const refreshFeeds = async () => {
    setBusy(true);
    try {
      const r = await call("refresh_intel_feeds");
      setResult(`refreshed · ${r?.entry_count ?? 0} indicators`);
    } catch (err) {
      setResult(`refresh failed: ${errorText(err)}`);
    }
    setBusy(false);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setResult(null), 4000);
  };
  const remove = async (f: IocFeed) => {
    try {
      if (inShell()) await call("remove_feed", { name: f.name });
      setFeeds(useUiStore.getState().iocFeeds.filter((x) => x.id !== f.id));
    } catch (err) {
      notify({ intent: "error", title: "Couldn't remove feed", description: errorText(err) });
    }
  };
  return (
    <section className="panel" aria-label="Registered feeds" data-testid="feeds">
      <strong>Registered feeds</strong>
      <p className="muted">Toggle a feed off to stop matching against its indicators. Refresh fetches the latest list.</p>
      <button type="button" disabled={busy || !inShell()} onClick={() => void refreshFeeds()}>
        {busy ? "Refreshing…" : "Refresh feeds"}
      </button>{" "}
      {result && (
        <span role="status">
          <WireText text={result} max={300} />
        </span>
      )}
      <ul>
        {feeds.map((f) => (
          <li key={f.id} data-testid="feed" data-id={f.id}>
            <label className="check" title={f.builtin ? "Built-in feeds are always active while Threat Intelligence is on. Use the master Threat-Intelligence switch to turn all feeds off." : undefined}>
              <input
                type="checkbox"
                role="switch"
                aria-label={`${f.name} enabled`}
                checked={f.enabled}
                disabled={f.builtin}
                onChange={(e) => setFeeds(useUiStore.getState().iocFeeds.map((x) => (x.id === f.id ? { ...x, enabled: e.target.checked } : x)))}
              />
              <WireText text={f.name} />
            </label>{" "}
            <span className="muted">
              {FORMAT_LABELS[f.format] ?? <WireText text={f.format} />} · {f.entry_count} entries · {f.hit_count} hits ·{" "}
              {f.last_refresh ? ageText(Date.now() - f.last_refresh) : "never"}
            </span>
            {f.last_error && (
              <span className="warn">
                {" "}
                <WireText text={f.last_error} max={200} />
              </span>
            )}
            {!f.builtin && (
              <button type="button" className="ghost" aria-label={`Remove ${f.name}`} onClick={() => void remove(f)}>
                Remove
              </button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

const EMPTY_FORM: FeedForm = { name: "", url: "", format: "ip_list", apiKey: "", tlp: "", ttlHours: "", tlsSkipVerify: false, pushSightings: false };

function AddFeedForm() {
  const [f, setF] = useState<FeedForm>(EMPTY_FORM);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    const r = feedArgs(f);
    if ("error" in r) return setError(r.error);
    setError(null);
    setBusy(true);
    try {
      if (inShell()) await call("register_feed", r.args);
      const feed: IocFeed = {
        id: `user-${Date.now()}`, name: r.args.name, format: r.args.format, url: r.args.url, enabled: true,
        entry_count: 0, hit_count: 0, last_refresh: null, last_error: null, builtin: false,
      };
      setFeeds([...useUiStore.getState().iocFeeds, feed]);
      notify({ intent: "success", title: "Feed registered", description: `"${r.args.name}" will be fetched on the next refresh.` });
      // The key went to the shell once; the page keeps no copy of it.
      setF(EMPTY_FORM);
    } catch (err) {
      setError(errorText(err));
    }
    setBusy(false);
  };
  const misp = f.format === "misp_json";
  return (
    <form
      className="panel"
      aria-label="Add IOC feed"
      data-testid="add-feed"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <strong>Add IOC feed</strong>
      <label className="field">
        <span>Name</span>
        <input value={f.name} maxLength={120} onChange={(e) => setF({ ...f, name: e.target.value })} />
      </label>
      <label className="field">
        <span>Feed URL</span>
        <input value={f.url} placeholder="https://… or file://…" maxLength={2048} onChange={(e) => setF({ ...f, url: e.target.value })} />
      </label>
      <label className="field">
        <span>Feed format</span>
        <select value={f.format} onChange={(e) => setF({ ...f, format: e.target.value })}>
          {FEED_FORMATS.map(([v, t]) => (
            <option key={v} value={v}>
              {t}
            </option>
          ))}
        </select>
      </label>
      {misp && (
        <>
          <label className="field">
            <span>MISP API key (required)</span>
            <input type="password" autoComplete="off" value={f.apiKey} onChange={(e) => setF({ ...f, apiKey: e.target.value })} />
          </label>
          <label className="field">
            <span>Minimum TLP level</span>
            <select value={f.tlp} onChange={(e) => setF({ ...f, tlp: e.target.value })}>
              {TLP_CHOICES.map(([v, t]) => (
                <option key={v} value={v}>
                  {t}
                </option>
              ))}
            </select>
          </label>
          <label className="field">
            <span>TTL, hours (blank = never expire)</span>
            <input value={f.ttlHours} onChange={(e) => setF({ ...f, ttlHours: e.target.value })} />
          </label>
          <label className="check">
            <input type="checkbox" checked={f.tlsSkipVerify} onChange={(e) => setF({ ...f, tlsSkipVerify: e.target.checked })} /> Skip TLS verification (on-prem MISP only)
          </label>
          <label className="check">
            <input type="checkbox" checked={f.pushSightings} onChange={(e) => setF({ ...f, pushSightings: e.target.checked })} /> Push sightings back to MISP on a hit
          </label>
        </>
      )}
      <button type="submit" disabled={busy}>
        {busy ? "Registering…" : "Register feed"}
      </button>
      {error && (
        <p role="alert" className="banner-error" data-testid="feed-error">
          <WireText text={error} wrap max={400} />
        </p>
      )}
    </form>
  );
}

function CustomIndicators() {
  const [list, setList] = useState(() => parseCustomList(readText(CUSTOM_INDICATORS_KEY)));
  const [input, setInput] = useState("");
  const parsed = useMemo(() => parseIndicators(input), [input]);
  const save = (next: string[]) => {
    writeText(CUSTOM_INDICATORS_KEY, JSON.stringify(next));
    setList(next);
  };
  const add = () => {
    const r = addIndicators(list, parsed);
    save(r.list);
    setInput("");
    if (!inShell()) return;
    for (const indicator of r.added) {
      call("add_custom_indicator", { indicator }).catch((err) => log.warn("intel", `custom indicator not sent: ${errorText(err)}`));
    }
  };
  return (
    <section className="panel" aria-label="Custom indicators" data-testid="custom-indicators">
      <strong>Custom indicators</strong>
      <textarea
        aria-label="Indicators"
        placeholder="IPs, domains, JA4 fingerprints or SHA-256 image hashes — one per line or comma-separated"
        maxLength={INDICATOR_INPUT_LIMIT}
        value={input}
        onChange={(e) => setInput(e.target.value.slice(0, INDICATOR_INPUT_LIMIT))}
      />
      {parsed.length > 0 && (
        <>
          <p data-testid="indicator-summary">{indicatorSummary(parsed)}</p>
          <ul data-testid="indicator-warnings">
            {parsed
              .filter((i) => i.warning)
              .slice(0, 50)
              .map((i, n) => (
                <li key={n} className="warn">
                  <WireText text={i.text} max={80} />: {i.warning}
                </li>
              ))}
          </ul>
        </>
      )}
      <button type="button" disabled={parsed.length === 0} onClick={add}>
        Add to list
      </button>
      <button type="button" className="ghost" disabled={list.length === 0} onClick={() => save([])}>
        Clear all
      </button>
      <ul data-testid="indicator-list">
        {list.slice(0, 1000).map((t) => (
          <li key={t}>
            <WireText text={t} max={120} />{" "}
            <button type="button" className="ghost" aria-label={`Remove ${t}`} onClick={() => save(list.filter((x) => x !== t))}>
              Remove
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

export default function IntelScreen() {
  const { raw, feeds, stats } = useUiPick((s) => ({ raw: s.intelMatches, feeds: s.iocFeeds, stats: s.intelStats }));
  const matches = useMemo(() => raw.map(readMatch).filter((m): m is IntelMatch => m !== null), [raw]);
  const [search, setSearch] = useState("");
  const shown = matches.filter((m) => matchSearch(m, search));
  const enabled = feeds.filter((f) => f.enabled).length;
  return (
    <ScreenFrame panel="intel">
      <p className="muted">Matching against threat-intelligence indicators is detect-only by default; automatic blocking of matched destinations is opt-in.</p>
      <div className="kpis">
        <div className="kpi">
          <strong data-testid="kpi-matches">{matches.length}</strong> Matches
        </div>
        <div className="kpi">
          <strong>{matches.filter((m) => shownConfidence(m.confidence) >= 80).length}</strong> High-conf
        </div>
        <div className="kpi">
          <strong>{stats.entry_count}</strong> Indicators
        </div>
        <div className="kpi">
          <strong>
            {enabled} of {feeds.length}
          </strong>{" "}
          Feeds enabled
        </div>
        <button type="button" disabled={matches.length === 0} onClick={() => downloadText(`quarnel-intel-${Date.now()}.csv`, matchesCsv(matches), "text/csv")}>
          Export CSV
        </button>
      </div>
      <AutoBlockCard />
      <section className="panel" aria-label="IOC matches">
        <strong>IOC matches</strong>
        <p className="muted">Most-recent first. Click any card to drill into the matching flow.</p>
        <WireInput aria-label="Search matches" placeholder="feed / threat / IP / malware" value={search} onValue={setSearch} maxLength={300} />
        {matches.length === 0 ? (
          <p className="muted">No indicator matches yet</p>
        ) : shown.length === 0 ? (
          <p className="muted">No matches for that search</p>
        ) : (
          <div className="admin-cards">
            {shown.slice(0, 200).map((m) => (
              <MatchCard key={m.id} m={m} />
            ))}
          </div>
        )}
      </section>
      <FeedsCard />
      <AddFeedForm />
      <CustomIndicators />
    </ScreenFrame>
  );
}

