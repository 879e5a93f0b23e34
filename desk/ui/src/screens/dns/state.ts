// The state of the DNS screen's Settings tab, held here once for its parts:
// the leak test and its stored history, the custom DoH endpoints, the allow
// and block lists, the resolve test, bypass prevention (its switch, counters
// counted live, allowed programs) and the hosts file's filter. The parts
// only draw what these hand them.

import { useEffect, useState } from "react";
import {
  addDoh,
  allowlistSavedText,
  countAttempt,
  dohProfile,
  dohRemovedText,
  LEAK_HISTORY_KEY,
  leakVerdict,
  listDomain,
  parseLeakHistory,
  rankOffenders,
  splitProcesses,
  withLeak,
  type LeakEntry,
  type Offender,
} from "../../lib/dnsView";
import { errorText } from "../../lib/errors";
import { readText, writeText } from "../../lib/prefs";
import { inShell, subscribe } from "../../shell/bridge";
import { call } from "../../shell/commands";
import { retainEngineSettings, useEngineSettingsStore, writeEngineSettings } from "../../shell/engineSettings";
import { commandKey, queryClient, refresh, useCommand } from "../../shell/query";
import { notify } from "../../store/toasts";
import { BROWSER_STATE, readState } from "../../widgets/ReadNote";

export interface LeakResult {
  /** What the program answered, shown as it came; empty when the test could not run. */
  verdict: string;
  /** The answer's summary, or why the test could not run. */
  summary: string;
  failed: boolean;
}

/** The stored history, read defensively. */
export const readLeakHistory = (): LeakEntry[] => parseLeakHistory(readText(LEAK_HISTORY_KEY));

export function useLeakTest() {
  const [s, setS] = useState<{ result: LeakResult | null; history: LeakEntry[]; running: boolean }>(() => ({ result: null, history: readLeakHistory(), running: false }));
  const run = async () => {
    setS((x) => ({ ...x, running: true }));
    let r: LeakResult;
    let answered: string | null = null;
    let at = Date.now();
    if (!inShell()) {
      r = { verdict: "", summary: "Browser mode — the leak test runs only in the desktop app.", failed: true };
    } else {
      try {
        const rep = await call("dns_leak_test");
        r = { verdict: rep.verdict, summary: rep.summary ?? "", failed: false };
        answered = rep.verdict;
        at = rep.probed_at_ms ?? at;
      } catch (err) {
        r = { verdict: "", summary: errorText(err), failed: true };
      }
    }
    const history = withLeak(readLeakHistory(), { verdict: leakVerdict(answered), at });
    writeText(LEAK_HISTORY_KEY, JSON.stringify(history));
    setS({ result: r, history, running: false });
  };
  return { ...s, run };
}

export function useDohEndpoints() {
  useEffect(() => retainEngineSettings(), []);
  const settings = useEngineSettingsStore((s) => s.settings);
  const readError = useEngineSettingsStore((s) => s.error);
  const [form, setForm] = useState<{ input: string; error: string | null }>({ input: "", error: null });
  /** The reachability answer of each endpoint tested. */
  const [tests, setTests] = useState<Record<string, string>>({});
  const list = settings?.dns_doh_servers ?? [];
  const save = (next: string[]) =>
    writeEngineSettings("Custom DoH endpoints", { dns_doh_servers: next, dns_profile_id: "custom-doh" }, () => call("set_dns_profile", dohProfile(next)));
  return {
    settings,
    readError,
    list,
    ...form,
    tests,
    setInput: (input: string) => setForm((f) => ({ ...f, input })),
    async add() {
      const r = addDoh(list, form.input);
      if ("error" in r) {
        setForm((f) => ({ ...f, error: r.error }));
        return;
      }
      setForm((f) => ({ ...f, error: null }));
      const url = r.list[r.list.length - 1]!;
      if (await save(r.list)) {
        setForm((f) => ({ ...f, input: "" }));
        notify({ intent: "success", title: "DoH endpoint added", description: `Added ${url} — proxy hot-swapped on next query.` });
      }
    },
    async remove(url: string) {
      const next = list.filter((u) => u !== url);
      if (await save(next)) notify({ intent: "success", title: "DoH endpoint removed", description: dohRemovedText(next.length) });
    },
    async test(url: string) {
      setTests((t) => ({ ...t, [url]: "Testing…" }));
      let text: string;
      try {
        const r = await call("test_dns_provider", { transport: "doh", target: url });
        text = r.ok ? `connected in ${r.latency_ms ?? "?"} ms` : `failed: ${r.error ?? "unreachable"}`;
      } catch (err) {
        text = `failed: ${errorText(err)}`;
      }
      setTests((t) => ({ ...t, [url]: text }));
    },
  };
}

export interface ListSpec {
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

export const ALLOW: ListSpec = {
  title: "Domain allowlist",
  testid: "allowlist-card",
  read: "get_dns_allowlist",
  append: (domain) => call("append_dns_allowlist", { domain }),
  remove: (domain) => call("remove_dns_allowlist", { domain }),
  duplicate: (d) => `'${d}' is already allowlisted`,
  note: "Allowlisting a domain also exempts its subdomains and overrides the block list and every category.",
};

export const BLOCK: ListSpec = {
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

interface ListForm {
  input: string;
  filter: string;
  error: string | null;
  /** Bumped to draw the browser-demo copy again after a change. */
  version: number;
}

export function useDomainList(spec: ListSpec) {
  const shell = inShell();
  const q = useCommand(spec.read, undefined, { enabled: shell });
  const [form, setForm] = useState<ListForm>({ input: "", filter: "", error: null, version: 0 });
  const edit = (p: Partial<ListForm>) => setForm((f) => ({ ...f, ...p }));
  const list = shell ? (q.data ?? []) : browserLists[spec.read]!;
  const reread = () => (shell ? refresh(queryClient, commandKey(spec.read)) : (setForm((f) => ({ ...f, version: f.version + 1 })), Promise.resolve()));
  return {
    state: readState(shell, q),
    list,
    shown: list.filter((d) => d.includes(form.filter.trim().toLowerCase())),
    input: form.input,
    filter: form.filter,
    error: form.error,
    setInput: (input: string) => edit({ input }),
    setFilter: (filter: string) => edit({ filter }),
    async add() {
      const d = listDomain(form.input);
      if (d === null) return edit({ error: `Invalid domain: '${form.input.trim()}'` });
      if (list.includes(d)) return edit({ error: spec.duplicate(d) });
      try {
        if (shell) await spec.append(d);
        else browserLists[spec.read]!.push(d);
      } catch (err) {
        return edit({ error: errorText(err) });
      }
      edit({ error: null, input: "" });
      if (spec.added) notify({ intent: "success", ...spec.added(d) });
      await reread();
    },
    async remove(d: string) {
      try {
        if (shell) await spec.remove(d);
        else browserLists[spec.read] = browserLists[spec.read]!.filter((x) => x !== d);
      } catch (err) {
        return edit({ error: errorText(err) });
      }
      edit({ error: null });
      if (spec.removed) notify({ intent: "success", ...spec.removed(d) });
      await reread();
    },
  };
}

const DECISIONS: Record<string, string> = {
  allowlisted: "Allowlisted — exempt from blocking",
  allowed: "Allowed — not on any block list",
  "blocked-custom": "Blocked — your custom block list",
};

export function useResolveTest() {
  const [s, setS] = useState<{ input: string; answer: string | null }>({ input: "", answer: null });
  const answer = (text: string) => setS((x) => ({ ...x, answer: text }));
  return {
    ...s,
    setInput: (input: string) => setS((x) => ({ ...x, input })),
    async test() {
      const d = listDomain(s.input);
      if (d === null) return answer(`Invalid domain: '${s.input.trim()}'`);
      if (!inShell()) return answer("Unknown — start an engine session to test");
      try {
        const r = await call("classify_domain", { domain: d });
        const decision = r.decision ?? "unknown";
        answer(decision === "blocked-category" ? `Blocked — category: ${r.category ?? "?"}` : (DECISIONS[decision] ?? "Unknown — start an engine session to test"));
      } catch (err) {
        answer(errorText(err));
      }
    },
  };
}

export interface Bypass {
  enabled: boolean;
  blocked_total: number;
  top_offenders: Offender[];
  allowlist: string[];
  enforcement_active: boolean;
}

const BROWSER_BYPASS: Bypass = { enabled: false, blocked_total: 0, top_offenders: [], allowlist: [], enforcement_active: false };

/** Bypass prevention as read, with the attempts counted live from "bypass-attempt-blocked" and the page's changes over it. */
export function useBypass() {
  const shell = inShell();
  const q = useCommand("get_bypass_prevention", undefined, { enabled: shell, refreshOn: ["bypass-prevention-changed", "settings-changed"] });
  const [live, setLive] = useState<Bypass | null>(null);
  const [form, setForm] = useState<{ error: string | null; allowInput: string }>({ error: null, allowInput: "" });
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
  const b = shell ? live : (live ?? BROWSER_BYPASS);
  const send = async (write: () => Promise<unknown>, optimistic: Partial<Bypass>) => {
    setLive((x) => (x ? { ...x, ...optimistic } : { ...(b as Bypass), ...optimistic }));
    if (!shell) return;
    try {
      await write();
      setForm((f) => ({ ...f, error: null }));
    } catch (err) {
      setForm((f) => ({ ...f, error: errorText(err) }));
    }
    await refresh(queryClient, commandKey("get_bypass_prevention"));
  };
  const setAllow = (list: string[]) =>
    void send(async () => {
      const stored = await call("set_bypass_allowlist", { processes: list });
      notify({ intent: "success", title: "Allowlist saved", description: allowlistSavedText(stored.length) });
    }, { allowlist: list });
  return {
    state: readState(shell, q),
    b,
    ...form,
    setAllowInput: (allowInput: string) => setForm((f) => ({ ...f, allowInput })),
    setEnabled: (enabled: boolean) => void send(() => call("set_bypass_prevention", { enabled }), { enabled }),
    disallow: (p: string) => b && setAllow(b.allowlist.filter((x) => x !== p)),
    /** Adds the programs typed (comma or space separated) that are not allowed yet. */
    submitAllow() {
      if (!b) return;
      const added = splitProcesses(form.allowInput).filter((p) => !b.allowlist.includes(p));
      if (added.length > 0) setAllow([...b.allowlist, ...new Set(added)]);
      setForm((f) => ({ ...f, allowInput: "" }));
    },
  };
}

export function useHostsFile() {
  const shell = inShell();
  const q = useCommand("get_hosts_file_entries", undefined, { enabled: shell });
  const [filter, setFilter] = useState("");
  const h = q.data;
  const f = filter.trim().toLowerCase();
  return {
    state: shell ? readState(shell, q) : BROWSER_STATE,
    h,
    rows: (h?.entries ?? []).filter((e) => f === "" || e.ip.includes(f) || e.hostnames.some((n) => n.toLowerCase().includes(f))),
    filter,
    setFilter,
  };
}

export function useDnsHealth() {
  const shell = inShell();
  const q = useCommand("get_dns_health", undefined, { enabled: shell, every: 5000 });
  return { state: shell ? readState(shell, q) : BROWSER_STATE, h: q.data };
}
