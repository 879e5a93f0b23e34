import { describe, expect, it } from "vitest";
import {
  boundProfile,
  BUILTIN_PROFILES,
  networkKey,
  parseProfileFile,
  pickSchedule,
  profileFileName,
  profileFileText,
  windowContains,
  type Schedule,
} from "../../src/lib/profiles";
import {
  readSiemConfig,
  readSiemStats,
  readWebhookConfig,
  SIEM_DESTINATIONS,
  siemCsv,
  siemHealth,
} from "../../src/lib/integrations";

const sched = (id: string, over: Partial<Schedule>): Schedule => ({
  id, profileId: `p-${id}`, enabled: true, days: [0, 1, 2, 3, 4, 5, 6], start: "09:00", end: "17:00", ...over,
});
const at = (hhmm: string, day = 2) => {
  const [h, m] = hhmm.split(":").map(Number);
  return { day, minute: h! * 60 + m! };
};

describe("the schedule picker", () => {
  it.each<[string, string, string, boolean]>([
    ["09:00", "17:00", "09:00", true],
    ["09:00", "17:00", "16:59", true],
    ["09:00", "17:00", "17:00", false],
    ["22:00", "06:00", "23:30", true],
    ["22:00", "06:00", "05:59", true],
    ["22:00", "06:00", "06:00", false],
    ["22:00", "06:00", "12:00", false],
    ["10:00", "10:00", "10:00", false],
    ["23:00", "99:99", "23:30", true],
  ])("%s–%s at %s: %s", (start, end, now, inside) => {
    expect(windowContains(start, end, at(now).minute)).toBe(inside);
  });

  it("prefers the overlapping window that starts latest, the later one on a tie", () => {
    const list = [sched("a", { start: "08:00", end: "12:00" }), sched("b", { start: "09:30", end: "11:00" }), sched("c", { start: "09:30", end: "10:30" })];
    expect(pickSchedule(list, at("10:00"), null)?.id).toBe("c");
    expect(pickSchedule(list, at("10:45"), null)?.id).toBe("b");
    expect(pickSchedule(list, at("11:30"), null)?.id).toBe("a");
    expect(pickSchedule(list, at("12:00"), null)).toBeNull();
  });

  it("honours days and the enable switch", () => {
    const list = [sched("wk", { days: [1, 2, 3, 4, 5] }), sched("off", { enabled: false, start: "10:00" })];
    expect(pickSchedule(list, at("10:30", 6), null)).toBeNull();
    expect(pickSchedule(list, at("10:30", 1), null)?.id).toBe("wk");
  });

  it("puts a named Wi-Fi before an unknown Wi-Fi before time", () => {
    const list = [
      sched("time", { start: "00:00", end: "23:59" }),
      sched("unknown", { ssidUnknown: true }),
      sched("office", { ssid: "Office" }),
    ];
    expect(pickSchedule(list, at("10:00"), "Office")?.id).toBe("office");
    expect(pickSchedule(list, at("10:00"), "Cafe")?.id).toBe("unknown");
    // Wired (no Wi-Fi name): neither Wi-Fi schedule matches.
    expect(pickSchedule(list, at("10:00"), null)?.id).toBe("time");
    // Wi-Fi schedules never count as time schedules.
    expect(pickSchedule([sched("office", { ssid: "Office" })], at("10:00"), "Home")).toBeNull();
  });
});

describe(".quarnelprofile files", () => {
  const good = { v: 1, exported_at: 5, profile: { id: "x", name: "Travel", mode: "strict", description: "d", rules: [], created_at: 7 } };
  const withProfile = (p: Record<string, unknown>) => JSON.stringify({ v: 1, profile: { ...good.profile, ...p } });
  it.each<[string, string, string]>([
    ["not JSON", "nope", "File is not valid JSON."],
    ["not an object", "3", "File must be a JSON object."],
    ["another version", JSON.stringify({ ...good, v: 3 }), "Unsupported .quarnelprofile version 3. Expected v1."],
    ["no profile", JSON.stringify({ v: 1, profile: [] }), 'Missing "profile" object in .quarnelprofile file.'],
    ["blank name", withProfile({ name: "  " }), 'Profile "name" must be a non-empty string.'],
    ["bad mode before rules", withProfile({ mode: "paranoid", rules: 1 }), 'Profile "mode" must be "permissive", "balanced", or "strict".'],
    ["rules not a list", withProfile({ rules: {} }), 'Profile "rules" must be an array.'],
  ])("refuses %s", (_, text, error) => {
    expect(parseProfileFile(text, 99)).toEqual({ ok: false, error });
  });

  it("imports as a new custom profile, with missing fields defaulted", () => {
    expect(parseProfileFile(JSON.stringify(good), 99)).toEqual({
      ok: true, value: { id: "custom-99", name: "Travel", mode: "strict", description: "d", builtin: false, rules: [], created_at: 7 },
    });
    const bare = parseProfileFile(JSON.stringify({ v: 1, profile: { name: "B", mode: "balanced", rules: [] } }), 1);
    expect(bare).toMatchObject({ ok: true, value: { id: "custom-1", description: "", created_at: 0 } });
  });

  it("writes what it reads back", () => {
    const strict = BUILTIN_PROFILES[2]!;
    const back = parseProfileFile(profileFileText(strict, 3), 4);
    expect(back.ok && back.value.rules.map((r) => r.id)).toEqual(["bs-dns", "bs-https", "bs-ssh", "bs-blk-in", "bs-blk-http", "bs-blk-all"]);
  });

  it.each([
    ["Work laptop", "Work_laptop.quarnelprofile"],
    ["../../etc/passwd", "______etc_passwd.quarnelprofile"],
    ["a-b_c", "a-b_c.quarnelprofile"],
    ["Café: 50%", "Caf___50_.quarnelprofile"],
  ])("names the file of %s", (name, file) => {
    expect(profileFileName(name)).toBe(file);
  });
});

describe("network bindings", () => {
  it("binds by name first, then by category", () => {
    const b = { "name:Office": "builtin-strict", "category:public": "builtin-balanced" };
    expect(boundProfile(b, { available: true, name: "Office", category: "private" })).toBe("builtin-strict");
    expect(boundProfile(b, { available: true, name: "Cafe", category: "public" })).toBe("builtin-balanced");
    expect(boundProfile(b, { available: true, name: "Home", category: "private" })).toBeNull();
    expect(networkKey({ available: true, name: "", category: "domain" })).toBe("category:domain");
  });
});

describe("forwarding and webhook replies", () => {
  const cef = SIEM_DESTINATIONS[0]!;
  it("reads a configuration without an endpoint as the default", () => {
    expect(readSiemConfig(cef, { enabled: true, endpoint: "" })).toEqual({ enabled: false, endpoint: cef.defaultEndpoint, auth_token: "", channel: "", batch_size: 100 });
    expect(readSiemConfig(cef, { enabled: true, endpoint: "tcp://h:514", batch_size: 0 }).batch_size).toBe(100);
  });
  it.each<[Record<string, unknown> | null, string]>([
    [{ last_ok: 5 }, "Healthy — last flush succeeded"],
    [{ consecutive_failures: 3, last_err: "connection refused", last_ok: 5 }, "3 consecutive failed flush(es) — connection refused"],
    [null, "No flush yet"],
  ])("health of %j", (stats, text) => {
    expect(siemHealth(readSiemStats(stats)).text).toBe(text);
  });
  it("reads both spellings of the retry and queue counters", () => {
    expect(readSiemStats({ retried: 2, queued: 7 })).toMatchObject({ retries: 2, queue_depth: 7 });
  });
  it("neutralises formulas in the CSV", () => {
    const csv = siemCsv([{ d: cef, config: readSiemConfig(cef, { endpoint: "=cmd|x", enabled: true }), stats: readSiemStats({ forwarded: 4, last_ok: 0 }) }]);
    expect(csv).toBe("name,format,endpoint,enabled,forwarded,dropped,last_ok,last_err\nCEF Syslog,Common Event Format over TCP/UDP/TLS,'=cmd|x,true,4,0,1970-01-01T00:00:00.000Z,\n");
  });
  it.each<[unknown, Record<string, unknown>]>([
    [{ enabled: true }, { enabled: false, url: "", event_filter: "all", batch_size: 50 }],
    [{ enabled: true, batch_size: 0, event_filter: "" }, { enabled: true, event_filter: "all", batch_size: 50 }],
    [{ url: "https://h", event_filter: "blocks", batch_size: 10 }, { url: "https://h", event_filter: "blocks", batch_size: 10 }],
  ])("webhook reply %j", (reply, expected) => {
    expect(readWebhookConfig(reply)).toMatchObject(expected);
  });
});
