import { describe, expect, it } from "vitest";
import {
  broadGlobWarning,
  covers,
  emptyForm,
  enforcementOf,
  enforcementSummary,
  enforcementText,
  formOf,
  hitsText,
  isAddressOrCidr,
  matchesSearch,
  mergeRules,
  parseRuleFile,
  portRangeOf,
  previewMatches,
  ruleFromForm,
  shadowing,
  shadowText,
  suggestions,
  timeWindowText,
  validateForm,
  type Rule,
  type RuleForm,
} from "../../src/lib/rules";

const rule = (over: Partial<Rule>): Rule => ({ id: "r", name: "r", rule_type: "Block", domain: "global", active: true, priority: 10, ...over });
const APP = "C:\\apps\\x.exe";

describe("enforcement class and caveats", () => {
  it.each<[string, Partial<Rule>, string | null, string[]]>([
    ["inactive Block", { active: false, process_path: APP }, null, []],
    ["Allow", { rule_type: "Allow", process_path: APP }, null, []],
    ["app path", { process_path: APP }, "wfp", []],
    ["app path with a glob", { process_path: "*\\x.exe" }, "deep-inspection", []],
    ["app and a valid destination", { process_path: APP, dst_ip: "203.0.113.0/24" }, "wfp", []],
    ["app and an IPv6 address", { process_path: APP, dst_ip: "2001:db8::1" }, "wfp", []],
    ["app and a destination prefix text", { process_path: APP, dst_ip: "203.0." }, "deep-inspection", []],
    ["inbound app with a port", { process_path: APP, direction: "Inbound", dst_port: { min: 80, max: 80 } }, "deep-inspection", []],
    ["app over ICMP", { process_path: APP, protocol: "Icmp" }, "deep-inspection", []],
    ["app with a deep field", { process_path: APP, tls_sni: "*.example.com" }, "deep-inspection", []],
    ["port only", { dst_port: { min: 23, max: 23 } }, "deep-inspection", []],
    ["name only", {}, "no-target", []],
    ["app and a budget country", { process_path: APP, country_codes: ["KP"] }, "wfp", []],
    ["app and an IPv4-only country", { process_path: APP, country_codes: ["CN"] }, "wfp", ["ipv6-partial"]],
    ["app and an over-budget country", { process_path: APP, country_codes: ["US"] }, "no-target", ["country-not-enforced"]],
    ["country with a destination", { process_path: APP, dst_ip: "203.0.113.1", country_codes: ["KP"] }, "no-target", ["country-not-enforced"]],
    ["inbound country", { process_path: APP, direction: "Inbound", country_codes: ["KP"] }, "no-target", ["country-not-enforced"]],
    ["country and a port, no app", { dst_port: { min: 443, max: 443 }, country_codes: ["KP"] }, "no-target", ["country-not-enforced"]],
    ["Allow with a country", { rule_type: "Allow", country_codes: ["KP"] }, null, ["country-not-enforced"]],
  ])("%s", (_, over, cls, caveats) => {
    expect(enforcementOf(rule(over))).toEqual({ cls, caveats });
  });

  it("names the pill by class and enforcer state, with the caveat count", () => {
    const ctx = { enforcerActive: true, deepInspection: false };
    expect(enforcementText(enforcementOf(rule({ process_path: APP })), ctx).pill).toBe("Enforced");
    expect(enforcementText(enforcementOf(rule({ process_path: APP })), { ...ctx, enforcerActive: false }).pill).toBe("Armed");
    expect(enforcementText(enforcementOf(rule({ process_path: APP, country_codes: ["SE"] })), ctx).pill).toBe("Enforced +1");
    expect(enforcementText(enforcementOf(rule({ dst_port: { min: 1, max: 1 } })), ctx)).toMatchObject({ pill: "Partial", title: "Needs deep inspection." });
    expect(enforcementText(enforcementOf(rule({ dst_port: { min: 1, max: 1 } })), ctx).lines[1]).toMatch(/^Deep inspection isn't active/);
    expect(enforcementText(enforcementOf(rule({ dst_port: { min: 1, max: 1 } })), { ...ctx, deepInspection: true }).lines[1]).toBe("It enforces only via deep inspection.");
    expect(enforcementText(enforcementOf(rule({ country_codes: ["US"], process_path: APP })), ctx).pill).toBe("Not enforced +1");
    expect(enforcementText(enforcementOf(rule({ rule_type: "Allow", country_codes: ["US"] })), ctx).pill).toBe("Condition dropped +1");
    expect(enforcementText(enforcementOf(rule({ rule_type: "Allow" })), ctx).pill).toBeNull();
  });

  it("summarises the active rules", () => {
    expect(enforcementSummary([rule({ id: "a" }), rule({ id: "b", dst_port: { min: 1, max: 1 } })])).toEqual({
      text: "1 active rule(s) enforce nowhere (no match target). 1 more need deep inspection. Click to filter the list to them.",
      ids: ["a", "b"],
    });
    expect(enforcementSummary([rule({ id: "b", dst_port: { min: 1, max: 1 } })]).text).toBe("All active rules enforce, but 1 need deep inspection. Click to filter.");
    expect(enforcementSummary([rule({ process_path: APP }), rule({ active: false })]).text).toBe("Every active rule is enforced.");
  });

  it.each([
    ["10.0.0.1", true], ["10.0.0.0/8", true], ["10.0.0.0/33", false], ["256.1.1.1", false], ["::1", true], ["2001:db8::/32", true],
    ["2001:db8::/129", false], ["::ffff:1.2.3.4", true], ["1:2:3:4:5:6:7:8:9", false], ["example.com", false], ["10.0.0.1/8/8", false],
  ])("address %s valid: %s", (text, ok) => {
    expect(isAddressOrCidr(text)).toBe(ok);
  });
});

describe("shadowing", () => {
  const w = (days: number[], start: number, end: number) => ({ days, start_min: start, end_min: end });
  it.each<[string, Partial<Rule>, Partial<Rule>, boolean]>([
    ["empty covers anything", {}, { process_path: "x", dst_port: { min: 1, max: 2 } }, true],
    ["process substring", { process_path: "chrome" }, { process_path: "C:\\Chrome.exe" }, true],
    ["process not contained", { process_path: "chrome.exe" }, { process_path: "chrome" }, false],
    ["destination prefix", { dst_ip: "10.0." }, { dst_ip: "10.0.0.0/16" }, true],
    ["destination with trailing dots", { dst_ip: "example.com" }, { dst_ip: "example.com." }, true],
    ["port range contains", { dst_port: { min: 1, max: 100 } }, { dst_port: { min: 10, max: 20 } }, true],
    ["port range partial", { dst_port: { min: 1, max: 15 } }, { dst_port: { min: 10, max: 20 } }, false],
    ["port against any port", { dst_port: { min: 1, max: 15 } }, {}, false],
    ["protocol differs", { protocol: "Tcp" }, { protocol: "Udp" }, false],
    ["direction equal", { direction: "Inbound" }, { direction: "Inbound" }, true],
    ["countries within", { country_codes: ["RU", "KP"] }, { country_codes: ["KP"] }, true],
    ["countries beyond", { country_codes: ["RU"] }, { country_codes: ["KP", "RU"] }, false],
    ["window within", { time_window: w([1, 2, 3, 4, 5], 540, 1020) }, { time_window: w([2], 600, 700) }, true],
    ["window against none", { time_window: w([], 540, 1020) }, {}, false],
    ["no window covers a window", {}, { time_window: w([2], 600, 700) }, true],
    ["day outside", { time_window: w([1], 540, 1020) }, { time_window: w([2], 600, 700) }, false],
    ["all days against some", { time_window: w([], 0, 1439) }, { time_window: w([6], 600, 700) }, true],
    ["wrapping never covers", { time_window: w([], 1320, 360) }, { time_window: w([], 1380, 300) }, false],
    ["nothing covers a wrapping window", { time_window: w([], 0, 1439) }, { time_window: w([], 1320, 360) }, false],
    ["deep field must match", { tls_sni: "a.com" }, { tls_sni: "b.com" }, false],
  ])("%s", (_, a, b, expected) => {
    expect(covers(rule(a), rule(b))).toBe(expected);
  });

  it("reports the earlier rule that shadows and the later one that is shadowed", () => {
    const a = rule({ id: "a", name: "A", priority: 10, process_path: "chrome" });
    const b = rule({ id: "b", name: "B", priority: 20, process_path: "chrome.exe", dst_port: { min: 443, max: 443 } });
    const off = rule({ id: "c", name: "C", priority: 5, active: false });
    expect(shadowText(shadowing(b, [off, a, b]))).toEqual([
      "This rule is shadowed by “A” — that rule already matches every event this one targets, so this rule will never fire.",
    ]);
    expect(shadowText(shadowing(a, [a, b]))).toEqual([
      "This rule shadows “B” — that rule will never fire because this one matches a superset of its events at a higher priority.",
    ]);
  });
});

describe("the editor", () => {
  const form = (over: Partial<RuleForm>): RuleForm => ({ ...emptyForm(), name: "n", process: APP, ...over });
  it.each<[string, Partial<RuleForm>, string | null]>([
    ["a valid form", {}, null],
    ["no name", { name: " ", process: "" }, "Name is required."],
    ["no constraint", { process: "" }, "At least one match constraint is required (process / dst / port / protocol / direction / deep-inspection)."],
    ["a country alone is a constraint", { process: "", countries: ["KP"], acknowledge: true }, null],
    ["bad pattern before a bad L7", { payload: "(", l7: "Nope" }, "Payload pattern: invalid regular expression."],
    ["RE2 has no look-ahead", { payload: "a(?=b)" }, "Payload pattern: invalid regular expression."],
    ["unknown L7", { l7: "Nope" }, "“Nope” is not a classifiable L7 protocol — pick one from the suggestion list."],
    ["L7 in any case", { l7: "https" }, null],
    ["ICMP type", { icmpType: "256" }, "ICMP type must be a whole number 0–255."],
    ["ICMP code", { icmpCode: "1.5" }, "ICMP code must be a whole number 0–255."],
    ["DSCP", { dscp: "64" }, "IP DSCP must be a whole number 0–63."],
    ["TTL floor", { ttlBelow: "0" }, "TTL floor must be a whole number 1–255 (matches packets with TTL below it)."],
    ["rate limit 0", { rateLimit: "0" }, "Rate limit must be a whole number ≥ 1 packets/second (for 0, use a Block rule)."],
    ["byte cap", { shapeRate: "-1" }, "Byte-rate cap must be a whole number ≥ 1 byte/second (for 0, use a Block rule)."],
    ["numbers before ports", { icmpType: "x", portMin: "x" }, "ICMP type must be a whole number 0–255."],
    ["port", { portMin: "65536" }, "Port must be 0–65535."],
    ["port max", { portMin: "1", portMax: "70000" }, "Port-max must be 0–65535."],
    ["time start", { timeOn: true, start: "24:00" }, "Time-window start must be HH:MM (24-hour)."],
    ["time end", { timeOn: true, end: "9:60" }, "Time-window end must be HH:MM (24-hour)."],
    ["same minute", { timeOn: true, start: "10:00", end: "10:00" }, "Time-window start and end can't be the same minute."],
    ["time ignored when off", { timeOn: false, start: "bad" }, null],
    [
      "unenforceable country block",
      { process: "", dstIp: "", countries: ["US"] },
      "This country block can't be enforced driver-free (too many IP ranges) and has no other target. Tick the acknowledgement below, add an enforceable target, or remove the country.",
    ],
    ["acknowledged", { process: "", countries: ["US"], acknowledge: true }, null],
    ["enforceable country block", { countries: ["KP"] }, null],
  ])("%s", (_, over, message) => {
    expect(validateForm(form(over))).toBe(message);
  });

  it.each<[string, string, { min: number; max: number } | null]>([
    ["", "", null],
    ["80", "", { min: 80, max: 80 }],
    ["80", "90", { min: 80, max: 90 }],
    ["500", "100", { min: 500, max: 500 }],
    ["", "22", { min: 22, max: 22 }],
  ])("port range %s–%s", (lo, hi, range) => {
    expect(portRangeOf(lo, hi)).toEqual(range);
  });

  it("keeps an edited rule's id, domain and priority, and reads back what it wrote", () => {
    const r = ruleFromForm(form({ portMin: "443", tcpFlags: "SYN", countries: ["KP"], timeOn: true, days: [5, 1], start: "22:00", end: "06:00" }), {
      id: "keep", domain: "", priority: 7,
    });
    expect(r).toMatchObject({ id: "keep", domain: "", priority: 7, tcp_flags: 2, tcp_flags_mask: 2, time_window: { days: [1, 5], start_min: 1320, end_min: 360 } });
    const back = formOf(r);
    expect(back).toMatchObject({ portMin: "443", portMax: "", tcpFlags: "SYN", countries: ["KP"], timeOn: true, start: "22:00", end: "06:00" });
    // A stored pair that no preset names stays as it was.
    expect(ruleFromForm(formOf({ ...r, tcp_flags: 3, tcp_flags_mask: 7 }))).toMatchObject({ tcp_flags: 3, tcp_flags_mask: 7 });
  });

  it.each([
    [[1, 2, 3, 4, 5], 540, 1020, "Mon–Fri 09:00–17:00"],
    [[], 1320, 360, "every day 22:00–06:00 (wraps past midnight)"],
    [[0, 6], 0, 60, "Sun, Sat 00:00–01:00"],
    [[3], 600, 600, "Wed 10:00–10:00 (wraps past midnight)"],
    [[2, 3], 60, 120, "Tue–Wed 01:00–02:00"],
  ])("time window %j %i–%i", (days, start, end, text) => {
    expect(timeWindowText({ days, start_min: start, end_min: end })).toBe(text);
  });
});

describe(".qrules files", () => {
  const ok = { id: "a", name: "A", rule_type: "Block", priority: 1, active: true };
  it.each<[string, string, string]>([
    ["not JSON", "{", "File is not valid JSON."],
    ["a list", "[]", "File must be a JSON object."],
    ["version 2", JSON.stringify({ v: 2, rules: [] }), "Unsupported .qrules version 2. Expected v1."],
    ["no version", JSON.stringify({ rules: [] }), "Unsupported .qrules version null. Expected v1."],
    ["no rules", JSON.stringify({ v: 1 }), 'Missing "rules" array in .qrules file.'],
    ["a bad verdict", JSON.stringify({ v: 1, rules: [ok, { ...ok, rule_type: "Drop" }] }), "Rule at index 1 is missing required fields (id, name, rule_type, priority, active)."],
    ["a text priority", JSON.stringify({ v: 1, rules: [{ ...ok, priority: "1" }] }), "Rule at index 0 is missing required fields (id, name, rule_type, priority, active)."],
    ["too large", " ".repeat(4 * 1024 * 1024 + 1), "File is too large (4194305 bytes; the limit is 4194304)."],
  ])("refuses %s", (_, text, error) => {
    expect(parseRuleFile(text)).toEqual({ ok: false, error });
  });

  it("reads a missing export time as 0 and a missing device as empty", () => {
    expect(parseRuleFile(JSON.stringify({ v: 1, rules: [ok] }))).toEqual({
      ok: true,
      value: { v: 1, exported_at: 0, source_device: "", rules: [{ ...ok, domain: "global" }] },
    });
  });

  it("merges with the imported rule winning on its id", () => {
    const cur = [rule({ id: "a", name: "old" }), rule({ id: "b" })];
    expect(mergeRules(cur, [rule({ id: "a", name: "new" }), rule({ id: "c" })]).map((r) => [r.id, r.name])).toEqual([
      ["b", "r"], ["a", "new"], ["c", "r"],
    ]);
  });
});

describe("suggestions", () => {
  const now = Date.parse("2026-12-15T10:00:00Z");
  const row = (ip: string, port: number | null, verdict = "Block", ageMs = 1000) => ({
    timestamp: new Date(now - ageMs).toISOString(), verdict, dst_ip: ip, dst_port: port,
  });
  const many = (n: number, ...args: Parameters<typeof row>) => Array.from({ length: n }, () => row(...args));
  it("counts blocked and dropped rows of the last five minutes per address and port", () => {
    const rows = [
      ...many(4, "1.1.1.1", 53), row("1.1.1.1", 53, "drop"), // 5 → offered
      ...many(4, "2.2.2.2", 80), row("2.2.2.2", 80, "Accept"), // 4 blocked → not offered
      ...many(4, "3.3.3.3", 22), row("3.3.3.3", 22, "Block", 6 * 60_000), // one too old
      ...many(6, "4.4.4.4", null), // no port
      ...many(7, "5.5.5.5", 443), ...many(6, "6.6.6.6", 25), ...many(9, "7.7.7.7", 8080), ...many(5, "8.8.8.8", 9),
    ];
    expect(suggestions(rows, [], new Set(), now).map((s) => [s.key, s.count])).toEqual([["7.7.7.7|8080", 9], ["5.5.5.5|443", 7], ["6.6.6.6|25", 6]]);
    const covered = [rule({ dst_ip: "7.7.7.7/32" }), rule({ dst_ip: "5.5.5.5", dst_port: { min: 400, max: 500 } })];
    expect(suggestions(rows, covered, new Set(["6.6.6.6|25"]), now).map((s) => s.key)).toEqual(["1.1.1.1|53", "8.8.8.8|9"]);
    // An inactive rule covers nothing.
    expect(suggestions(rows, [rule({ dst_ip: "7.7.7.7", active: false })], new Set(), now)[0]!.key).toBe("7.7.7.7|8080");
  });
});

describe("the list", () => {
  it("needs every search term somewhere in the rule", () => {
    const r = rule({ name: "Block SMB", process_path: "C:\\x.exe", dst_port: { min: 445, max: 445 }, protocol: "Tcp" });
    expect(matchesSearch(r, "smb 445")).toBe(true);
    expect(matchesSearch(r, "  tcp   x.exe ")).toBe(true);
    expect(matchesSearch(r, "smb 446")).toBe(false);
    expect(matchesSearch(r, "")).toBe(true);
  });
  it.each([[999, "999"], [1000, "1000"], [1001, "1k"], [15_400, "15.4k"]])("hits %i read %s", (n, text) => {
    expect(hitsText(n)).toBe(text);
  });
  it.each<[string, string | null]>([
    ["*", "matches every application"],
    ["*\\*", "matches every application"],
    ["*chrome*", "matches any app whose path contains “chrome” — including unrelated apps"],
    ["*.exe", "matches every file of that type, not a specific app"],
    ["C:\\Tools\\*.exe", "matches every file of that type, not a specific app"],
    ["*\\chrome.exe", null],
    ["C:\\Apps\\app?.exe", null],
  ])("glob %s", (glob, warning) => {
    expect(broadGlobWarning(glob)).toBe(warning);
  });
  it("previews flows by glob, prefix, port and equal protocol", () => {
    const f = { process_path: "C:\\Program Files\\Chrome\\chrome.exe", process_name: "chrome.exe", dst_ip: "10.1.2.3", dst_port: 443, protocol: "Tcp" };
    expect(previewMatches(rule({ process_path: "*\\chrome.exe" }), f)).toBe(true);
    expect(previewMatches(rule({ process_path: "CHROME" }), f)).toBe(true);
    expect(previewMatches(rule({ process_path: "chrome?exe" }), f)).toBe(true);
    expect(previewMatches(rule({ process_path: "*\\firefox.exe" }), f)).toBe(false);
    expect(previewMatches(rule({ dst_ip: "10.1." }), f)).toBe(true);
    expect(previewMatches(rule({ dst_ip: "10.2." }), f)).toBe(false);
    expect(previewMatches(rule({ dst_port: { min: 400, max: 500 }, protocol: "tcp" }), f)).toBe(true);
    expect(previewMatches(rule({ protocol: "Udp" }), f)).toBe(false);
  });
});
