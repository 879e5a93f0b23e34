import { describe, expect, it } from "vitest";
import { DNS_PRESETS, profileArgs, rankCompare, readCompare } from "../../src/lib/dnsPresets";
import {
  blocklistUrlOk,
  completenessText,
  csvColumns,
  deepInspectionTitle,
  importedRow,
  LogBuffer,
  logFileKind,
  logFileName,
  logRecord,
  networkLabel,
  packetsPerSecond,
  parseNdjson,
  pipelineHealth,
  planImport,
  purgeDays,
  readLoggingSettings,
  RETENTION_DAYS_INVALID,
  RETENTION_SIZE_INVALID,
  retentionCaps,
  capMib,
  recordsCsv,
  settingsExport,
  shortKey,
  storeBadge,
  type LogRecord,
} from "../../src/lib/settingsModel";
import { COMMANDS } from "../../src/shell/commands";
import { SETTINGS_COMMANDS } from "../../src/shell/settingsCommands";
import { BROWSER_COEX, coexStripText, readCoexOverride, readCoexStatus, shownCoex, type CoexStatus } from "../../src/lib/coexistence";

const file = (keys: Record<string, unknown>, version: unknown = 1) => JSON.stringify({ version, exported: "2026-01-01T00:00:00.000Z", keys });

describe("the settings file", () => {
  it("exports the theme, the density and the two session filters when present, nothing else", () => {
    const local: Record<string, string> = { "quarnel-theme": "nord", "quarnel-density": "compact", "quarnel-update-channel": "beta" };
    const session: Record<string, string> = { "conn:filters": '{"verdict":"Block"}', "events:filters": "{}" };
    const doc = settingsExport({ local: (k) => local[k] ?? null, session: (k) => session[k] ?? null }, new Date(0));
    expect(doc).toEqual({
      version: 1,
      exported: "1970-01-01T00:00:00.000Z",
      keys: { "quarnel-theme": "nord", "quarnel-density": "compact", "session::conn:filters": '{"verdict":"Block"}' },
    });
    // What it exports, it imports again unchanged.
    const plan = planImport(JSON.stringify(doc));
    expect(plan.ok && plan.writes).toEqual([
      { area: "local", key: "quarnel-theme", value: "nord" },
      { area: "local", key: "quarnel-density", value: "compact" },
      { area: "session", key: "conn:filters", value: '{"verdict":"Block"}' },
    ]);
  });

  it.each<[string, string, string[], string[]]>([
    ["a listed theme and density", file({ "quarnel-theme": "dracula", "quarnel-density": "spacious" }), ["quarnel-theme", "quarnel-density"], []],
    ["an unlisted theme", file({ "quarnel-theme": "evil", "quarnel-density": "compact" }), ["quarnel-density"], ["quarnel-theme"]],
    ["a theme that is no text", file({ "quarnel-theme": 7 }), [], ["quarnel-theme"]],
    [
      "keys the export never writes",
      file({
        "quarnel-update-channel": "beta",
        "quarnel-rollout-percent": "0",
        "quarnel-profile-schedules": "[]",
        "quarnel-network-bindings": "{}",
        "quarnel-explain-api-key": "sk-x",
        "session::scroll:dashboard": "1",
      }),
      [],
      ["quarnel-update-channel", "quarnel-rollout-percent", "quarnel-profile-schedules", "quarnel-network-bindings", "quarnel-explain-api-key", "session::scroll:dashboard"],
    ],
    ["a key named __proto__", '{"version":1,"keys":{"__proto__":"x","quarnel-theme":"nord"}}', ["quarnel-theme"], ["__proto__"]],
    ["session filters that are no JSON", file({ "session::conn:filters": "{nope" }), [], ["session::conn:filters"]],
    ["session filters that are a list", file({ "session::dns:filters": "[1]" }), [], ["session::dns:filters"]],
  ])("%s", (_, text, written, refused) => {
    const plan = planImport(text);
    if (!plan.ok) throw new Error(plan.error);
    expect(plan.writes.map((w) => (w.area === "session" ? `session::${w.key}` : w.key))).toEqual(written);
    expect(plan.refused).toEqual(expect.arrayContaining(refused));
    expect(plan.refused).toHaveLength(refused.length);
  });

  it("keeps only the filters the view-link rules allow, with their checked values", () => {
    const raw = JSON.stringify({ verdict: "Block", search: "x".repeat(300), proc: "chrome.exe", evil: "1", country: "DE" });
    const plan = planImport(file({ "session::conn:filters": raw }));
    expect(plan.ok && plan.writes).toEqual([{ area: "session", key: "conn:filters", value: JSON.stringify({ verdict: "Block", proc: "chrome.exe", country: "DE" }) }]);
  });

  it.each<[string, string]>([
    ["not JSON at all", "Unexpected"],
    [JSON.stringify([1]), "Settings file must be a JSON object"],
    [file({}, 2), "Unsupported version"],
    [file({}, "1"), "Unsupported version"],
    [JSON.stringify({ version: 1, keys: [] }), "Settings file has no keys object"],
  ])("refuses %j", (text, error) => {
    const plan = planImport(text);
    expect(plan.ok).toBe(false);
    expect(!plan.ok && plan.error).toContain(error);
  });
});

describe("the purge threshold", () => {
  it.each<[string, number | null]>([
    ["30", 30],
    [" 7 ", 7],
    ["1", 1],
    ["0", null],
    ["-3", null],
    ["", null],
    ["abc", null],
    ["1.5", null],
    ["1e3", null],
    ["36500", 36500],
    ["36501", null],
  ])("%j → %j", (input, days) => {
    expect(purgeDays(input)).toBe(days);
  });
});

describe("the retention caps form", () => {
  const MiB = 2 ** 20;
  // What the store keeps unchanged: 1..365 days, 256 MiB..16 GiB. Anything the
  // shell would clamp is refused here, so the saved caps are the typed ones.
  it.each<[string, string, string, { days: number; bytes: number } | { days?: string; size?: string }]>([
    ["the defaults", "90", "2048", { days: 90, bytes: 2 * 1024 * MiB }],
    ["both ends of the day range", "1", "256", { days: 1, bytes: 256 * MiB }],
    ["the upper ends", "365", "16384", { days: 365, bytes: 17_179_869_184 }],
    ["spaces around", " 30 ", " 512 ", { days: 30, bytes: 512 * MiB }],
    ["0 days (the shell would store 1)", "0", "2048", { days: RETENTION_DAYS_INVALID }],
    ["366 days (the shell would store 365)", "366", "2048", { days: RETENTION_DAYS_INVALID }],
    ["255 MiB (the shell would store 256 MiB)", "90", "255", { size: RETENTION_SIZE_INVALID }],
    ["16 GiB and one MiB", "90", "16385", { size: RETENTION_SIZE_INVALID }],
    ["fractions", "1.5", "256.5", { days: RETENTION_DAYS_INVALID, size: RETENTION_SIZE_INVALID }],
    ["signs and exponents", "-1", "1e4", { days: RETENTION_DAYS_INVALID, size: RETENTION_SIZE_INVALID }],
    ["empty", "", "", { days: RETENTION_DAYS_INVALID, size: RETENTION_SIZE_INVALID }],
    ["a number past any integer", "9".repeat(400), "2048", { days: RETENTION_DAYS_INVALID }],
  ])("%s", (_, days, mib, want) => {
    const r = retentionCaps(days, mib);
    if ("bytes" in want) expect(r).toEqual({ ok: true, ...want });
    else expect(r).toEqual({ ok: false, errors: want });
  });

  it("shows a stored byte cap as whole MiB, so reading it back into the form keeps it", () => {
    for (const bytes of [268_435_456, 2_147_483_648, 17_179_869_184]) {
      const r = retentionCaps("90", String(capMib(bytes)));
      expect(r.ok && r.bytes).toBe(bytes);
    }
    expect(capMib(268_435_457)).toBe(256);
  });
});

describe("the pipeline's health", () => {
  const now = 1_000_000;
  it.each<[string, { drained: number; rate: number; heartbeatMs: number | null }, string]>([
    ["nothing drained, no heartbeat", { drained: 0, rate: 0, heartbeatMs: null }, "No data yet"],
    ["a heartbeat 10 s old is not stale", { drained: 5, rate: 1, heartbeatMs: now - 10_000 }, "Healthy"],
    ["one older than 10 s is", { drained: 5, rate: 1, heartbeatMs: now - 10_001 }, "Stale — no heartbeat"],
    ["staleness wins over idleness", { drained: 0, rate: 0, heartbeatMs: now - 60_000 }, "Stale — no heartbeat"],
    ["just under 0.05 events/s is idle", { drained: 10, rate: 0.049, heartbeatMs: now }, "Idle"],
    ["0.05 events/s is healthy", { drained: 10, rate: 0.05, heartbeatMs: now }, "Healthy"],
    ["events without a heartbeat source", { drained: 10, rate: 3, heartbeatMs: null }, "Healthy"],
  ])("%s", (_, p, health) => {
    expect(pipelineHealth({ ...p, now })).toBe(health);
  });
});

describe("the deep-inspection card's title", () => {
  it.each<[string, Parameters<typeof deepInspectionTitle>[0], string | null]>([
    ["no service and no library: hidden", { driver_service: "n/a", dll_loadable: false }, null],
    ["a loadable library shows even without a service", { driver_service: "n/a", dll_loadable: true, process_is_admin: true }, "Deep inspection pending install"],
    ["loadable, administrator, service running", { driver_service: "running", dll_loadable: true, process_is_admin: true }, "Deep inspection ready"],
    ["loadable, administrator, service stopped", { driver_service: "stopped", dll_loadable: true, process_is_admin: true }, "Deep inspection pending install"],
    ["loadable, not administrator", { driver_service: "running", dll_loadable: true, process_is_admin: false }, "Deep inspection needs admin"],
    ["a service but no library", { driver_service: "not_installed", dll_loadable: false, process_is_admin: true }, "Deep inspection not loaded"],
  ])("%s", (_, facts, title) => {
    expect(deepInspectionTitle(facts)).toBe(title);
  });
});

describe("the Engine tab's derived texts", () => {
  it.each<[Parameters<typeof completenessText>[0], string]>([
    [{ os_flows: 12, unseen_flows: 3 }, "3 of 12 OS flows unseen"],
    [{ os_flows: 12, unseen_flows: 0 }, "all 12 OS flows seen"],
    [{}, "all 0 OS flows seen"],
  ])("completeness %j", (c, text) => expect(completenessText(c)).toBe(text));

  it.each<[{ at: number; received: number } | null, { at: number; received: number }, number | null]>([
    [null, { at: 5000, received: 100 }, null],
    [{ at: 0, received: 100 }, { at: 5000, received: 1100 }, 200],
    [{ at: 0, received: 0 }, { at: 3000, received: 1000 }, 333],
    [{ at: 5000, received: 100 }, { at: 5000, received: 200 }, null],
    // A restarted counter is no negative rate.
    [{ at: 0, received: 500 }, { at: 5000, received: 10 }, null],
  ])("pps %j → %j", (prev, cur, pps) => expect(packetsPerSecond(prev, cur)).toBe(pps));

  it("shortens a long key to its first 16 and last 8 characters", () => {
    const key = "ABCDEFGHIJKLMNOPqrstuvwxyz0123456789+/==";
    expect(shortKey(key)).toBe("ABCDEFGHIJKLMNOP…6789+/==");
    expect(shortKey("short")).toBe("short");
  });

  it.each<[string | null, string]>([
    ["verified", "VERIFIED"],
    ["MISMATCH", "MISMATCH"],
    ["unsigned", "UNSIGNED"],
    ["unavailable", "UNAVAILABLE"],
    ["something new", "UNAVAILABLE"],
    [null, "UNAVAILABLE"],
  ])("store badge %j → %s", (state, badge) => expect(storeBadge(state)).toBe(badge));

  it.each<[Parameters<typeof networkLabel>[0], string]>([
    [{ available: true, category: "public" }, "Public · untrusted"],
    [{ available: true, category: "private" }, "Private · trusted"],
    [{ available: true, category: "domain" }, "Domain · trusted"],
    [{ available: true, category: "unknown" }, "Unknown"],
    [{ available: false, category: "private" }, "Unknown"],
  ])("network %j → %s", (n, label) => expect(networkLabel(n)).toBe(label));

  it.each<[string, boolean]>([
    ["https://example.com/list.txt", true],
    ["HTTP://example.com/a", true],
    ["https://example.com/", false],
    ["https://example.com", false],
    ["ftp://example.com/list", false],
    ["https:///list", false],
    ["https://exa mple.com/list", false],
    [`https://example.com/${"a".repeat(2100)}`, false],
  ])("blocklist source %j → %s", (url, ok) => expect(blocklistUrlOk(url)).toBe(ok));
});

describe("the coexistence override and strip", () => {
  const detected = (mode: CoexStatus["mode"]): CoexStatus => ({
    mode,
    detected: [{ name: "Zephran", process_hint: "zephran.exe", api_endpoint: null }],
    last_checked_ms: 1,
    advised_action: "Let Zephran enforce.",
    windows_firewall: null,
  });

  it.each<[string | null, string | null]>([
    ["cooperative", "cooperative"],
    ["observe-alongside", "observe-alongside"],
    ["standalone", "standalone"],
    ["auto", null],
    ["Cooperative", null],
    ["", null],
    [null, null],
  ])("the stored override %j reads back as %j", (raw, mode) => expect(readCoexOverride(raw)).toBe(mode));

  it.each<[string, CoexStatus, Parameters<typeof coexStripText>[1], string | null]>([
    ["alone, nothing detected, no override: hidden", BROWSER_COEX, null, null],
    ["alone with an override to standalone: shown", BROWSER_COEX, "standalone", "No competing firewall detected."],
    ["observing alongside", detected("observe-alongside"), null, "Observing alongside Zephran — enforcement handled by Zephran."],
    ["cooperative", detected("cooperative"), null, "Cooperative with Zephran — surfacing decisions in Connections."],
    ["overridden to cooperative", detected("observe-alongside"), "cooperative", "Cooperative with Zephran — surfacing decisions in Connections."],
    ["standalone with a detection", { ...detected("standalone") }, null, "No competing firewall detected."],
  ])("%s", (_, status, override, text) => {
    expect(coexStripText(status, override)).toBe(text);
  });

  it("replaces the mode and advice only with an override that differs", () => {
    expect(shownCoex(detected("cooperative"), "standalone")).toEqual({
      mode: "standalone",
      advice: "Manual override — Quarnel is forced to standalone mode regardless of detection.",
      overridden: true,
    });
    expect(shownCoex(detected("cooperative"), "cooperative")).toEqual({ mode: "cooperative", advice: "Let Zephran enforce.", overridden: true });
    expect(shownCoex(detected("cooperative"), null)).toEqual({ mode: "cooperative", advice: "Let Zephran enforce.", overridden: false });
  });

  it("reads the shell's record defensively", () => {
    expect(readCoexStatus({ mode: "bogus" })).toBeNull();
    expect(readCoexStatus("standalone")).toBeNull();
    const s = readCoexStatus({
      mode: "observe-alongside",
      detected: [{ name: "X", process_hint: "x.exe", api_endpoint: "http://127.0.0.1:1" }, { nope: 1 }, "y"],
      windows_firewall: { any_enabled: true, enabled_profiles: ["Domain", 3, "Private"], arbitration: "Both filter." },
    });
    expect(s?.detected).toEqual([{ name: "X", process_hint: "x.exe", api_endpoint: "http://127.0.0.1:1" }]);
    expect(s?.windows_firewall).toEqual({ any_enabled: true, enabled_profiles: ["Domain", "Private"], arbitration: "Both filter." });
    expect(s?.advised_action).toBe("");
  });
});

describe("the local-logging buffer and its files", () => {
  const rec = (n: number): LogRecord => ({ kind: "log", fields: { n } });

  it("drops the oldest past its bound and counts them; a failed write goes back in front", () => {
    const b = new LogBuffer(3);
    for (let i = 1; i <= 5; i++) b.push(rec(i));
    expect(b.size).toBe(3);
    expect(b.dropped).toBe(2);
    const taken = b.take();
    expect(taken.map((r) => r.fields.n)).toEqual([3, 4, 5]);
    expect(b.size).toBe(0);
    b.push(rec(6));
    b.push(rec(7));
    b.restore(taken);
    // Five records for three places: the two oldest of the returned ones go.
    expect(b.take().map((r) => r.fields.n)).toEqual([5, 6, 7]);
    expect(b.dropped).toBe(4);
  });

  it("writes CSV cells the way a spreadsheet cannot run", () => {
    const rows: LogRecord[] = [
      { kind: "flows", fields: { process: "=cmd|' /C calc'!A0", domain: "a,b", note: 'say "hi"', count: 3 } },
      { kind: "flows", fields: { process: "+1", extra: "-2", at: "@x", ok: true, gone: null } },
    ];
    expect(recordsCsv(rows)).toBe(
      [
        "process,domain,note,count,extra,at,ok,gone",
        `'=cmd|' /C calc'!A0,"a,b","say ""hi""",3,,,,`,
        "'+1,,,,'-2,'@x,true,",
        "",
      ].join("\n"),
    );
    // Appending to a file follows that file's columns.
    const head = recordsCsv(rows).split("\n")[0]!;
    expect(recordsCsv([{ kind: "flows", fields: { count: 9, process: "p", newcol: "x" } }], csvColumns(head))).toBe("p,,,9,,,,\n");
  });

  it("names and recognises its files", () => {
    const day = new Date("2026-03-04T10:00:00Z");
    expect(logFileName("detections", "csv", day)).toBe("quarnel-detections-2026-03-04.csv");
    expect(logFileName("intel", "ndjson", day)).toBe("quarnel-intel-2026-03-04.ndjson");
    expect(["quarnel-flows-2026-03-04.csv", "quarnel-log-2026-03-04.ndjson", "notes.txt", "quarnel-flows-x.csv"].map(logFileKind)).toEqual([
      "flows",
      "log",
      null,
      null,
    ]);
  });

  it("keeps only flat, bounded values of a row", () => {
    const r = logRecord("log", { a: "x".repeat(3000), b: 1, c: { nested: 1 }, d: [1], e: false, f: null });
    expect(Object.keys(r.fields)).toEqual(["a", "b", "e", "f"]);
    expect((r.fields.a as string).length).toBe(2048);
  });

  it.each<[string | null, { enabled: boolean; format: string }]>([
    [null, { enabled: false, format: "csv" }],
    ["{nope", { enabled: false, format: "csv" }],
    ['{"enabled":"yes","format":"xml"}', { enabled: false, format: "csv" }],
    ['{"enabled":true,"format":"ndjson"}', { enabled: true, format: "ndjson" }],
  ])("stored logging settings %j", (raw, s) => expect(readLoggingSettings(raw)).toEqual(s));
});

describe("replaying a saved log", () => {
  it("reads NDJSON and names the first bad line", () => {
    expect(parseNdjson('{"a":1}\n\n{"b":2}\r\n')).toEqual({ ok: true, records: [{ a: 1 }, { b: 2 }] });
    const bad = parseNdjson('{"a":1}\n{oops}\n');
    expect(bad.ok).toBe(false);
    expect(!bad.ok && bad.error).toMatch(/^line 2: /);
    expect(parseNdjson("[1]").ok).toBe(false);
    expect(parseNdjson('{"a":1}\n{"a":2}\n{"a":3}', 2)).toEqual({ ok: true, records: [{ a: 1 }, { a: 2 }] });
  });

  it("turns a record with a destination into a row and skips one without", () => {
    expect(importedRow({ verdict: "Block" })).toBeNull();
    const row = importedRow({ timestamp: "2026-01-01T00:00:01Z", dst_ip: "1.2.3.4", dst_port: "443", src_port: "99999", process_path: "C:\\a\\b.exe" });
    expect(row).toMatchObject({ ts: Date.parse("2026-01-01T00:00:01Z"), dst_ip: "1.2.3.4", dst_port: 443, src_port: null, process_name: "b.exe", verdict: "Accept" });
  });
});

describe("the DNS provider presets", () => {
  it("offers twelve presets with the listed ids", () => {
    expect(DNS_PRESETS.map((p) => p.id)).toEqual([
      "cloudflare", "cloudflare-security", "cloudflare-family", "quad9", "quad9-unfiltered", "google", "adguard", "mullvad", "opendns", "nextdns", "system", "custom",
    ]);
  });

  it("sends a preset's lists with its best transport", () => {
    expect(profileArgs(DNS_PRESETS[0]!)).toEqual({
      profile_id: "cloudflare",
      dot_servers: ["1.1.1.1:853", "1.0.0.1:853"],
      doq_servers: [],
      doh_servers: ["https://cloudflare-dns.com/dns-query"],
      transport: "doh",
    });
    expect(profileArgs({ id: "custom", dot: ["x:853"], doq: [], doh: [] }).transport).toBe("dot");
    expect(profileArgs({ id: "custom", dot: [], doq: ["quic://q:853"], doh: [] }).transport).toBe("doq");
    expect(profileArgs(DNS_PRESETS.find((p) => p.id === "system")!).transport).toBe("system");
  });

  it("ranks reachable providers by latency, failures last, and reads a stored comparison defensively", () => {
    const ranked = rankCompare([
      { id: "quad9", name: "Quad9", latency_ms: null, error: "timeout" },
      { id: "google", name: "Google Public DNS", latency_ms: 30, error: null },
      { id: "cloudflare", name: "Cloudflare", latency_ms: 12, error: null },
    ]);
    expect(ranked.map((r) => r.id)).toEqual(["cloudflare", "google", "quad9"]);
    expect(readCompare(JSON.stringify({ rows: [{ id: "google", latency_ms: -1 }, { id: "evil", latency_ms: 1 }, { id: "quad9", latency_ms: 9, name: "X" }] }))).toEqual([
      { id: "google", name: "Google Public DNS", latency_ms: null, error: null },
      { id: "quad9", name: "Quad9", latency_ms: 9, error: null },
    ]);
    expect(readCompare("{")).toEqual([]);
  });
});

describe("the Settings chunk's command table", () => {
  it("carries only commands the main table does not, so no reply is checked two ways", () => {
    expect(Object.keys(SETTINGS_COMMANDS).filter((name) => name in COMMANDS)).toEqual([]);
  });
});
