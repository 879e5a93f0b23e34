// The DNS screen's Settings tab: secure-DNS status, leak test with its
// history, custom DoH endpoints, the allow and block lists, bypass prevention
// (also mounted by Settings), the hosts file and DNS health.

import { useEffect, useState } from "react";
import {
  addDoh,
  allowlistSavedText,
  BYPASS_NOT_ENFORCED,
  countAttempt,
  dohProfile,
  dohRemovedText,
  LEAK_HISTORY_KEY,
  listDomain,
  parseLeakHistory,
  rankOffenders,
  secureDnsCard,
  splitProcesses,
  withLeak,
  type LeakEntry,
  type Offender,
  verdictClass,
  type ProxyStatus,
} from "../lib/dnsView";
import { errorText } from "../lib/errors";
import { readText, writeText } from "../lib/prefs";
import { inShell, subscribe } from "../shell/bridge";
import { call } from "../shell/commands";
import { retainEngineSettings, useEngineSettingsStore, writeEngineSettings } from "../shell/engineSettings";
import { commandKey, queryClient, refresh, useCommand } from "../shell/query";
import { notify } from "../store/toasts";
import { useUi, useUiPick } from "../store/uiStore";
import { BROWSER_STATE, ReadNote, readState } from "../widgets/ReadNote";
import { WireInput } from "../widgets/WireField";
import { WireText } from "../widgets/WireText";
import { useProxyStatus } from "./dnsShared";
import "./admin.css";

function Card({ title, children, testid }: { title: string; children: React.ReactNode; testid: string }) {
  return (
    <article className="admin-card" data-testid={testid} aria-label={title}>
      <header>
        <strong>{title}</strong>
      </header>
      {children}
    </article>
  );
}

function SecureDnsCard() {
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

interface LeakResult {
  verdict: string;
  summary: string;
}

/** The stored history, read defensively. */
export const readLeakHistory = (): LeakEntry[] => parseLeakHistory(readText(LEAK_HISTORY_KEY));

function LeakCard() {
  const [result, setResult] = useState<LeakResult | null>(null);
  const [history, setHistory] = useState<LeakEntry[]>(readLeakHistory);
  const [running, setRunning] = useState(false);
  const run = async () => {
    setRunning(true);
    let r: LeakResult;
    let at = Date.now();
    if (!inShell()) {
      r = { verdict: "leaking", summary: "Browser mode — the leak test runs only in the desktop app." };
    } else {
      try {
        const rep = await call("dns_leak_test");
        r = { verdict: rep.verdict, summary: rep.summary ?? "" };
        at = rep.probed_at_ms ?? at;
      } catch (err) {
        r = { verdict: "leaking", summary: errorText(err) };
      }
    }
    setRunning(false);
    setResult(r);
    const verdict = r.verdict === "secure" || r.verdict === "partial" ? r.verdict : "leaking";
    const next = withLeak(readLeakHistory(), { verdict, at });
    writeText(LEAK_HISTORY_KEY, JSON.stringify(next));
    setHistory(next);
  };
  return (
    <Card title="DNS leak test" testid="leak-card">
      <button type="button" onClick={() => void run()} disabled={running}>
        {running ? "Testing…" : result || history.length > 0 ? "Re-run test" : "Run leak test"}
      </button>
      {result && (
        <p data-testid="leak-result" data-verdict={result.verdict}>
          <strong>
            <WireText text={result.verdict} />
          </strong>{" "}
          — <WireText text={result.summary} wrap max={400} />
        </p>
      )}
      {history.length > 0 && (
        <ol className="muted" data-testid="leak-history">
          {history
            .slice()
            .reverse()
            .map((h) => (
              <li key={h.at}>
                {new Date(h.at).toLocaleString()} · {h.verdict}
              </li>
            ))}
        </ol>
      )}
    </Card>
  );
}

function DohCard() {
  useEffect(() => retainEngineSettings(), []);
  const settings = useEngineSettingsStore((s) => s.settings);
  const readError = useEngineSettingsStore((s) => s.error);
  const [input, setInput] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [tests, setTests] = useState<Record<string, string>>({});
  const list = settings?.dns_doh_servers ?? [];
  const save = (next: string[]) =>
    writeEngineSettings("Custom DoH endpoints", { dns_doh_servers: next, dns_profile_id: "custom-doh" }, () => call("set_dns_profile", dohProfile(next)));
  const add = async () => {
    const r = addDoh(list, input);
    if ("error" in r) {
      setError(r.error);
      return;
    }
    setError(null);
    const url = r.list[r.list.length - 1]!;
    if (await save(r.list)) {
      setInput("");
      notify({ intent: "success", title: "DoH endpoint added", description: `Added ${url} — proxy hot-swapped on next query.` });
    }
  };
  const remove = async (url: string) => {
    const next = list.filter((u) => u !== url);
    if (await save(next)) notify({ intent: "success", title: "DoH endpoint removed", description: dohRemovedText(next.length) });
  };
  const test = async (url: string) => {
    setTests((t) => ({ ...t, [url]: "Testing…" }));
    let text: string;
    try {
      const r = await call("test_dns_provider", { transport: "doh", target: url });
      text = r.ok ? `connected in ${r.latency_ms ?? "?"} ms` : `failed: ${r.error ?? "unreachable"}`;
    } catch (err) {
      text = `failed: ${errorText(err)}`;
    }
    setTests((t) => ({ ...t, [url]: text }));
  };
  if (!settings) {
    return (
      <Card title="Custom DoH endpoints" testid="doh-card">
        <ReadNote what="Engine settings" state={readError ? { kind: "failed", error: readError } : { kind: "waiting" }} />
      </Card>
    );
  }
  return (
    <Card title="Custom DoH endpoints" testid="doh-card">
      <p className="muted">Servers listed are raced in parallel and the first valid answer wins.</p>
      <ul>
        {list.map((u) => (
          <li key={u} data-testid="doh-entry">
            <WireText text={u} /> <button type="button" onClick={() => void test(u)}>Test reachability</button>{" "}
            <button type="button" className="ghost" aria-label={`Remove ${u}`} onClick={() => void remove(u)}>
              Remove
            </button>{" "}
            {tests[u] && (
              <span role="status">
                <WireText text={tests[u]} max={200} />
              </span>
            )}
          </li>
        ))}
      </ul>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <WireInput aria-label="DoH URL" placeholder="https://dns.example.com/dns-query" value={input} onValue={setInput} maxLength={2048} />
        <button type="submit">Add</button>
      </form>
      {error && (
        <p role="alert" className="banner-error" data-testid="doh-error">
          {error}
        </p>
      )}
    </Card>
  );
}

interface ListSpec {
  title: string;
  testid: string;
  read: "get_dns_allowlist" | "get_user_blocklist";
  append(domain: string): Promise<unknown>;
  remove(domain: string): Promise<unknown>;
  duplicate(d: string): string;
  added?(d: string): { title: string; description: string };
  removed?(d: string): { title: string; description: string };
  note: string;
}

const ALLOW: ListSpec = {
  title: "Domain allowlist",
  testid: "allowlist-card",
  read: "get_dns_allowlist",
  append: (domain) => call("append_dns_allowlist", { domain }),
  remove: (domain) => call("remove_dns_allowlist", { domain }),
  duplicate: (d) => `'${d}' is already allowlisted`,
  note: "Allowlisting a domain also exempts its subdomains and overrides the block list and every category.",
};

const BLOCK: ListSpec = {
  title: "Domain block list",
  testid: "blocklist-card",
  read: "get_user_blocklist",
  append: (domain) => call("append_user_blocklist", { domain }),
  remove: (domain) => call("remove_user_blocklist", { domain }),
  duplicate: (d) => `'${d}' is already blocked`,
  added: (d) => ({ title: "Domain blocked", description: `'${d}' added — DNS queries for it will be NXDOMAIN'd.` }),
  removed: (d) => ({ title: "Domain unblocked", description: `'${d}' removed from the user blocklist.` }),
  note: "Blocking is exact-match: a subdomain of a blocked name still resolves.",
};

/** Browser-demo copies of the two lists. */
const browserLists: Record<string, string[]> = { get_dns_allowlist: [], get_user_blocklist: [] };

function DomainListCard({ spec, extra }: { spec: ListSpec; extra?: (d: string) => React.ReactNode }) {
  const shell = inShell();
  const q = useCommand(spec.read, undefined, { enabled: shell });
  const [, rerender] = useState(0);
  const [input, setInput] = useState("");
  const [filter, setFilter] = useState("");
  const [error, setError] = useState<string | null>(null);
  const state = readState(shell, q);
  const list = shell ? (q.data ?? []) : browserLists[spec.read]!;
  const reread = () => (shell ? refresh(queryClient, commandKey(spec.read)) : (rerender((n) => n + 1), Promise.resolve()));
  const add = async () => {
    const d = listDomain(input);
    if (d === null) return setError(`Invalid domain: '${input.trim()}'`);
    if (list.includes(d)) return setError(spec.duplicate(d));
    try {
      if (shell) await spec.append(d);
      else browserLists[spec.read]!.push(d);
    } catch (err) {
      return setError(errorText(err));
    }
    setError(null);
    setInput("");
    if (spec.added) notify({ intent: "success", ...spec.added(d) });
    await reread();
  };
  const remove = async (d: string) => {
    try {
      if (shell) await spec.remove(d);
      else browserLists[spec.read] = browserLists[spec.read]!.filter((x) => x !== d);
    } catch (err) {
      return setError(errorText(err));
    }
    setError(null);
    if (spec.removed) notify({ intent: "success", ...spec.removed(d) });
    await reread();
  };
  const shown = list.filter((d) => d.includes(filter.trim().toLowerCase()));
  return (
    <Card title={spec.title} testid={spec.testid}>
      <p className="muted">{spec.note}</p>
      {state.kind !== "read" ? (
        <ReadNote what={spec.title} state={state} />
      ) : (
        <>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void add();
            }}
          >
            <WireInput aria-label={`${spec.title} domain`} placeholder="example.com" value={input} onValue={setInput} maxLength={300} />
            <button type="submit">Add</button>
          </form>
          {error && (
            <p role="alert" className="banner-error" data-testid="list-error">
              <WireText text={error} wrap max={400} />
            </p>
          )}
          {list.length > 8 && <WireInput aria-label={`Filter ${spec.title}`} placeholder="Filter…" value={filter} onValue={setFilter} />}
          <ul data-testid="list-entries">
            {shown.slice(0, 500).map((d) => (
              <li key={d} data-domain={d}>
                <WireText text={d} /> {extra?.(d)}{" "}
                <button type="button" className="ghost" aria-label={`Remove ${d}`} onClick={() => void remove(d)}>
                  Remove
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </Card>
  );
}

/** "Blocked <n>× this session": blocked rows of the live DNS log for this exact name. */
function BlockedCount({ domain }: { domain: string }) {
  const n = useUi((s) => s.liveDns.filter((r) => r.domain.toLowerCase() === domain && verdictClass(r.verdict) === "blocked").length);
  return n > 0 ? <span className="muted">Blocked {n}× this session</span> : null;
}

const DECISIONS: Record<string, string> = {
  allowlisted: "Allowlisted — exempt from blocking",
  allowed: "Allowed — not on any block list",
  "blocked-custom": "Blocked — your custom block list",
};

function TestResolve() {
  const [input, setInput] = useState("");
  const [answer, setAnswer] = useState<string | null>(null);
  const test = async () => {
    const d = listDomain(input);
    if (d === null) return setAnswer(`Invalid domain: '${input.trim()}'`);
    if (!inShell()) return setAnswer("Unknown — start an engine session to test");
    try {
      const r = await call("classify_domain", { domain: d });
      const decision = r.decision ?? "unknown";
      setAnswer(
        decision === "blocked-category"
          ? `Blocked — category: ${r.category ?? "?"}`
          : (DECISIONS[decision] ?? "Unknown — start an engine session to test"),
      );
    } catch (err) {
      setAnswer(errorText(err));
    }
  };
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void test();
      }}
    >
      <WireInput aria-label="Domain to test" placeholder="example.com" value={input} onValue={setInput} maxLength={300} />
      <button type="submit">Test resolve</button>{" "}
      {answer && (
        <span role="status" data-testid="resolve-answer">
          <WireText text={answer} wrap max={300} />
        </span>
      )}
    </form>
  );
}

interface Bypass {
  enabled: boolean;
  blocked_total: number;
  top_offenders: Offender[];
  allowlist: string[];
  enforcement_active: boolean;
}

/** Bypass prevention: the switch, counters, top offenders (counted live from "bypass-attempt-blocked") and the allowed programs. */
export function BypassCard() {
  const shell = inShell();
  const q = useCommand("get_bypass_prevention", undefined, { enabled: shell, refreshOn: ["bypass-prevention-changed", "settings-changed"] });
  const state = readState(shell, q);
  const [live, setLive] = useState<Bypass | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [allowInput, setAllowInput] = useState("");
  useEffect(() => {
    if (q.data) {
      setLive({
        enabled: q.data.enabled ?? false,
        blocked_total: q.data.blocked_total ?? 0,
        top_offenders: rankOffenders(q.data.top_offenders ?? []),
        allowlist: q.data.allowlist ?? [],
        enforcement_active: q.data.enforcement_active ?? false,
      });
    }
  }, [q.data]);
  useEffect(
    () =>
      subscribe<unknown>("bypass-attempt-blocked", (name) => {
        if (typeof name !== "string" || name === "") return;
        setLive((b) => (b ? { ...b, blocked_total: b.blocked_total + 1, top_offenders: countAttempt(b.top_offenders, name.slice(0, 260)) } : b));
      }),
    [],
  );
  const b = shell ? live : (live ?? { enabled: false, blocked_total: 0, top_offenders: [], allowlist: [], enforcement_active: false });
  const send = async (write: () => Promise<unknown>, optimistic: Partial<Bypass>) => {
    setLive((x) => (x ? { ...x, ...optimistic } : { ...(b as Bypass), ...optimistic }));
    if (!shell) return;
    try {
      await write();
      setError(null);
    } catch (err) {
      setError(errorText(err));
    }
    await refresh(queryClient, commandKey("get_bypass_prevention"));
  };
  if (!b) {
    return (
      <Card title="Bypass prevention" testid="bypass-card">
        <ReadNote what="Bypass prevention" state={state} />
      </Card>
    );
  }
  const setAllow = (list: string[]) =>
    void send(async () => {
      const stored = await call("set_bypass_allowlist", { processes: list });
      notify({ intent: "success", title: "Allowlist saved", description: allowlistSavedText(stored.length) });
    }, { allowlist: list });
  return (
    <Card title="Bypass prevention" testid="bypass-card">
      <label className="check">
        <input
          type="checkbox"
          role="switch"
          aria-label="Bypass prevention"
          checked={b.enabled}
          onChange={(e) => void send(() => call("set_bypass_prevention", { enabled: e.target.checked }), { enabled: e.target.checked })}
        />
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
            <button type="button" className="ghost" aria-label={`Remove ${p}`} onClick={() => setAllow(b.allowlist.filter((x) => x !== p))}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const added = splitProcesses(allowInput).filter((p) => !b.allowlist.includes(p));
          if (added.length > 0) setAllow([...b.allowlist, ...new Set(added)]);
          setAllowInput("");
        }}
      >
        <WireInput aria-label="Allowed program" placeholder="program.exe, other.exe" value={allowInput} onValue={setAllowInput} maxLength={4096} />
        <button type="submit">Allow</button>
      </form>
      {error && (
        <p role="alert" className="banner-error">
          <WireText text={error} wrap max={400} />
        </p>
      )}
    </Card>
  );
}

function HostsCard() {
  const shell = inShell();
  const q = useCommand("get_hosts_file_entries", undefined, { enabled: shell });
  const [filter, setFilter] = useState("");
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  const h = q.data;
  const f = filter.trim().toLowerCase();
  const rows = (h?.entries ?? []).filter((e) => f === "" || e.ip.includes(f) || e.hostnames.some((n) => n.toLowerCase().includes(f)));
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

function HealthCard() {
  const shell = inShell();
  const q = useCommand("get_dns_health", undefined, { enabled: shell, every: 5000 });
  const state = shell ? readState(shell, q) : BROWSER_STATE;
  const h = q.data;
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

export function DnsSettings() {
  return (
    <>
      <p className="muted">
        Configuration &amp; diagnostics — secure DNS, blocklists, leak test, custom resolvers, and DNS health. Live monitoring lives under the Monitor tab.
      </p>
      <div className="admin-cards">
        <SecureDnsCard />
        <LeakCard />
        <DohCard />
        <DomainListCard spec={ALLOW} />
        <DomainListCard spec={BLOCK} extra={(d) => <BlockedCount domain={d} />} />
        <BypassCard />
        <HostsCard />
        <HealthCard />
      </div>
      <article className="admin-card" aria-label="Test resolve">
        <TestResolve />
      </article>
    </>
  );
}
