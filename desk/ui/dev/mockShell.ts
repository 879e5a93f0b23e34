// The development server's stand-in for the desktop program: it installs the
// script bridge before the page's own scripts run, answers the commands of the
// page's table with plausible records, and pushes a steady stream of live
// events (packets, engine statistics, now and then a detection, an anomaly or
// an intel match) so that screens can be worked on with moving data.
//
// Only `npm run dev` loads this file; the built page never contains it.
// Address query: mock=off runs the page as a browser demo instead;
// rate=<events per second> (default 40, at most 20,000); degraded=1 reports
// deep inspection as unavailable; source=<data source> (default engine).

import type { ShellBridge } from "../src/shell/bridge";

type Handler = (payload: unknown) => void;

const params = new URLSearchParams(window.location.search);
const RATE = Math.min(20_000, Math.max(0, Number(params.get("rate") ?? "40") || 0));
const SOURCE = params.get("source") ?? "engine";
const DEGRADED = params.get("degraded") === "1";

const PROCESSES = [
  "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
  "C:\\Program Files\\Mozilla Firefox\\firefox.exe",
  "C:\\Windows\\System32\\svchost.exe",
  "C:\\Users\\op\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe",
  "C:\\Program Files\\Git\\mingw64\\bin\\git.exe",
  "C:\\Users\\op\\Downloads\\report\u202Ercs.docx.exe",
];
const DESTINATIONS: Array<[string, number, string, string]> = [
  ["142.250.74.46", 443, "www.google.com", "Tls"],
  ["151.101.1.140", 443, "reddit.com", "Tls"],
  ["140.82.121.4", 443, "github.com", "Tls"],
  ["93.184.216.34", 80, "example.com", "Http"],
  ["1.1.1.1", 53, "", "Dns"],
  ["198.51.100.23", 3389, "", "Unknown"],
  ["203.0.113.77", 445, "", "Unknown"],
  ["192.0.2.10", 6667, "irc.example.net", "Unknown"],
];

const rand = (n: number) => Math.floor(Math.random() * n);
const pick = <T>(xs: readonly T[]): T => xs[rand(xs.length)]!;

function installMockShell(): void {
  const listeners = new Map<string, Set<Handler>>();
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload));
  const started = Date.now();
  let packets = 0;
  let blocked = 0;
  let rules = [
    { id: "rule-block-suspicious", name: "Block suspicious", priority: 1 },
    { id: "rule-allow-chrome", name: "Allow Chrome", priority: 2 },
    { id: "rule-block-rfc1918-outbound", name: "Block RFC 1918 outbound", priority: 3 },
  ];
  const hits: Record<string, number> = {};

  const stats = () => ({
    packets_total: packets,
    flows_active: Math.min(packets, 200),
    blocklist_entries: 1234,
    blocked_total: blocked,
    allowed_total: packets - blocked,
    dns_proxy_ok: true,
    capture_mode: DEGRADED ? "socket" : "full",
    deep_inspection_degraded: DEGRADED,
  });

  const answers: Record<string, (payload?: { args?: Record<string, unknown> } & Record<string, unknown>) => unknown> = {
    get_status: () => ({
      engine_running: true,
      rules_count: rules.length,
      data_source: SOURCE,
      pipe_connected: SOURCE === "pipe",
      pipe_frames: packets,
      pipe_dropped: 0,
      last_heartbeat_ms: Date.now() - 400,
    }),
    get_engine_stats: stats,
    get_rules: () => rules,
    get_rule_hits: () => ({ ...hits }),
    get_startup_warnings: () => ["Development server: every value on this page comes from the mock shell (dev/mockShell.ts)."],
    get_geo_table: () => [
      ["142.250.74.46", { country: "United States", country_code: "US", city: "Mountain View", asn: 15169, asn_org: "Google LLC", lat: 37.4, lon: -122.1 }],
      ["1.1.1.1", { country: "Australia", country_code: "AU", city: "Sydney", asn: 13335, asn_org: "Cloudflare, Inc.", lat: -33.9, lon: 151.2 }],
    ],
    get_geo_info: () => null,
    get_windivert_status: () => ({ dll_found_at: "C:\\Program Files\\Quarnel\\WinDivert.dll", dll_loadable: true, driver_service: "running", process_is_admin: !DEGRADED }),
    relaunch_elevated: () => {
      throw new Error("The mock shell cannot restart elevated.");
    },
    set_app_zoom: () => null,
    get_detection_rules: () => [
      { id: "port-scan", name: "Port scan", severity: "high" },
      { id: "beaconing", name: "Beaconing", severity: "medium" },
    ],
    get_intel_stats: () => ({ entry_count: 48_211, last_updated: started }),
    get_ioc_feeds: () => [
      { id: "feodo", name: "Feodo Tracker", format: "feodo_csv", url: "", entry_count: 412, last_refresh: started },
      { id: "threatfox", name: "ThreatFox", format: "threatfox_json", url: "", entry_count: 47_799, last_refresh: started },
    ],
    get_rust_diagnostics: () => ({ note: "mock shell" }),
    add_rule: (p) => {
      const rule = p?.args?.rule as { id: string } | undefined;
      if (!rule || typeof rule.id !== "string") throw new Error("add_rule needs a rule");
      rules.splice(0, rules.length, ...rules.filter((r) => r.id !== rule.id), rule as (typeof rules)[number]);
      setTimeout(() => emit("rules-changed", null), 0);
      return null;
    },
    delete_rule: (p) => {
      const id = p?.args?.rule_id;
      rules.splice(0, rules.length, ...rules.filter((r) => r.id !== id));
      setTimeout(() => emit("rules-changed", null), 0);
      return null;
    },
    // The held flow is released ("allow", the default) or kept dropped ("block").
    resolve_held_flow: () => null,
    surface_window: () => null,
    set_prompt_mode: (p) => ({ interactive: p?.interactive === true, applied_in_process: true, propagated_to_daemon: false }),
    get_signature_info: () => ({ status: "signed", publisher: "Mock Publisher", thumbprint: "00112233445566778899AABBCCDDEEFF00112233" }),
    resolve_pid_path: () => null,
    get_process_lineage: (p) => {
      const pid = typeof p?.pid === "number" ? p.pid : 0;
      const path = PROCESSES[pid - 1000];
      if (!path) return { target: null, parent: null, children: [], siblings: [] };
      const name = path.split("\\").pop();
      return { target: { pid, ppid: 4, name }, parent: { pid: 4, ppid: 0, name: "explorer.exe" }, children: [], siblings: [] };
    },
    // Reverse records only for the documentation ranges the mock's destinations use.
    resolve_reverse_dns: (p) => (typeof p?.ip === "string" && p.ip.startsWith("203.0.113.") ? "host.example.net" : null),
    append_user_blocklist: () => null,
    remove_user_blocklist: () => null,
    close_app_connections: (p) => ({
      eligible: 3, closed: 3, failed: 0, apps: 1, ipv6_unclosable: 0, denied: 0, dry_run: p?.args?.dry_run === true, supported: true,
    }),
    get_recent_logs: () => [],
    "plugin:deep-link|get_current": () => null,
  };

  const bridge: ShellBridge = {
    invoke(command, payload) {
      const answer = answers[command];
      if (!answer) return Promise.reject(`The mock shell does not answer ${command}.`);
      try {
        // A little latency, as over the real bridge.
        const value = answer(payload as Parameters<typeof answer>[0]);
        return new Promise((resolve) => setTimeout(() => resolve(structuredClone(value)), 5 + rand(20)));
      } catch (err) {
        return Promise.reject(err instanceof Error ? err.message : String(err));
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return Promise.resolve(() => listeners.get(event)?.delete(handler));
    },
  };
  window.__QUARNEL_SHELL__ = bridge;

  // Packets: a batch every 50 ms at the chosen rate.
  let owed = 0;
  window.setInterval(() => {
    owed += RATE / 20;
    for (; owed >= 1; owed--) {
      const [ip, port, domain, l7] = pick(DESTINATIONS);
      const path = pick(PROCESSES);
      const block = port === 3389 || port === 445 || (port === 6667 && Math.random() < 0.5);
      packets++;
      if (block) {
        blocked++;
        const rule = rules[0]!.id;
        hits[rule] = (hits[rule] ?? 0) + 1;
      }
      emit("packet-event", {
        src: `10.0.0.${2 + rand(3)}:${40000 + rand(20000)}`,
        dst: `${ip}:${port}`,
        dst_port: port,
        protocol: port === 53 ? "Udp" : "Tcp",
        verdict: block ? "Block" : "Accept",
        matched_rule: block ? rules[0]!.id : "",
        timestamp_ms: Date.now(),
        process_path: path,
        pid: 1000 + PROCESSES.indexOf(path),
        domain,
        l7_protocol: l7,
        bytes_total: 500 + rand(50_000),
        direction: "Outbound",
        source: SOURCE,
      });
    }
  }, 50);

  window.setInterval(() => emit("engine-stats", stats()), 2000);

  let serial = 0;
  window.setInterval(() => {
    serial++;
    emit("detection", {
      id: `det-${serial}`,
      rule_id: "port-scan",
      severity: serial % 3 === 0 ? "high" : "medium",
      title: "Port scan",
      src_ip: "10.0.0.3",
      ts_ms: Date.now(),
    });
    if (serial % 2 === 0) emit("anomaly", { id: `an-${serial}`, kind: "new-destination", ts_ms: Date.now() });
    if (serial % 3 === 0) emit("intel-match", { id: `im-${serial}`, feed: "ThreatFox", indicator: "192.0.2.10", ts_ms: Date.now() });
  }, 15_000);

  window.setInterval(() => {
    rules = rules.map((r) => ({ ...r }));
    emit("rules-changed", null);
  }, 60_000);
}

if (params.get("mock") !== "off") installMockShell();
