import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { keyAction, type KeyPress } from "../../src/lib/keys";
import { cleanFilters } from "../../src/lib/viewLink";
import { editedFieldText, hiddenMarks, optionText, toFieldText } from "../../src/lib/wireField";
import { wireTextHtml } from "../../src/lib/html";
import { clipText, isPlainWireText, wireParts, wireTextLine } from "../../src/lib/wireText";
import { checkReply, MalformedReplyError } from "../../src/shell/commands";
import { makeQueryClient, refresh, watch } from "../../src/shell/query";
import { archive, unreadCount, type NotificationEntry } from "../../src/store/toasts";
import { mergeFeeds, BUILTIN_FEEDS } from "../../src/store/uiStore";
import { minTextAt } from "../../src/app/zoom";
import { readInt } from "../../src/lib/prefs";
import { rowsSince } from "../../src/store/live";

describe("command replies", () => {
  it.each<[string, unknown, string | null]>([
    ["get_status", { engine_running: true, data_source: "engine", last_heartbeat_ms: 5 }, null],
    ["get_status", { engine_running: "yes" }, "reply.engine_running must be true or false"],
    ["get_status", null, "reply must be an object"],
    ["get_status", { data_source: null }, null],
    ["get_engine_stats", { packets_total: "12" }, "reply.packets_total must be a number"],
    ["get_engine_stats", { packets_total: Number.NaN }, "reply.packets_total must be a number"],
    ["get_rules", [{ id: "r1", priority: 2 }, { name: "no id" }], "reply[1].id must be a text"],
    ["get_rule_hits", { r1: 3, r2: "4" }, "reply.r2 must be a number"],
    ["get_startup_warnings", ["a", 7], "reply[1] must be a text"],
    ["get_geo_table", [["1.1.1.1", { country: "AU", lat: -33.8 }]], null],
    ["get_geo_table", { "1.1.1.1": {} }, "reply must be a list"],
    ["get_geo_table", [["1.1.1.1"]], "reply[0] must be an [address, record] pair"],
    ["get_geo_info", null, null],
    ["get_ioc_feeds", [{ id: "x", entry_count: 3, last_refresh: null }], null],
    ["get_intel_stats", { entry_count: -1, last_updated: "soon" }, "reply.last_updated must be a number"],
  ])("%s %j", (name, reply, error) => {
    const run = () => checkReply(name as Parameters<typeof checkReply>[0], reply);
    if (error === null) {
      expect(run).not.toThrow();
    } else {
      expect(run).toThrow(MalformedReplyError);
      expect(run).toThrow(`Malformed reply to ${name}: ${error}`);
    }
  });

  it("fills absent geo fields with null and keeps unknown keys of records", () => {
    expect(checkReply("get_geo_table", [["1.1.1.1", { city: "Sydney" }]])).toEqual([
      ["1.1.1.1", { country: null, country_code: null, city: "Sydney", asn: null, asn_org: null, lat: null, lon: null, source: null }],
    ]);
    expect(checkReply("get_status", { engine_running: true, extra: 1 })).toEqual({ engine_running: true, extra: 1 });
  });
});

describe("polling", () => {
  const clients: QueryClient[] = [];
  afterEach(() => clients.splice(0).forEach((c) => c.clear()));

  /** A read whose calls are released by the test, counting how many run at once. */
  function gatedRead() {
    const state = { calls: 0, running: 0, most: 0, release: [] as Array<() => void> };
    const read = () =>
      new Promise<number>((resolve) => {
        state.calls++;
        state.running++;
        state.most = Math.max(state.most, state.running);
        const n = state.calls;
        state.release.push(() => {
          state.running--;
          resolve(n);
        });
      });
    return { state, read };
  }
  const tick = () => new Promise((r) => setTimeout(r, 0));

  it("never has two calls of a read in flight, and reads once more after an event during a call", async () => {
    const client = makeQueryClient();
    clients.push(client);
    const { state, read } = gatedRead();
    const seen: number[] = [];
    const stop = watch(client, { key: ["gated"], read }, (n) => seen.push(n));
    await tick();
    expect(state.calls).toBe(1);
    // Three change notices while the first call runs: they join it, then one more read follows.
    const r1 = refresh(client, ["gated"]);
    const r2 = refresh(client, ["gated"]);
    const r3 = refresh(client, ["gated"]);
    await tick();
    expect(state.calls).toBe(1);
    state.release.shift()!();
    await tick();
    await tick();
    expect(state.calls).toBe(2);
    expect(state.running).toBe(1);
    state.release.shift()!();
    await Promise.all([r1, r2, r3]);
    await tick();
    expect(state.most).toBe(1);
    expect(state.calls).toBe(2);
    expect(seen).toEqual([1, 2]);
    stop();
  });

  it("reports each failed read and keeps the last good reply", async () => {
    const client = makeQueryClient();
    clients.push(client);
    let fail = false;
    let n = 0;
    const data: number[] = [];
    const errors: string[] = [];
    const stop = watch(
      client,
      { key: ["flaky"], read: async () => (fail ? Promise.reject(new Error(`down ${++n}`)) : ++n) },
      (d) => data.push(d),
      (e) => errors.push(e.message),
    );
    await tick();
    fail = true;
    await refresh(client, ["flaky"]);
    await refresh(client, ["flaky"]);
    expect(data).toEqual([1]);
    expect(errors).toEqual(["down 2", "down 3"]);
    expect(client.getQueryData(["flaky"])).toBe(1);
    stop();
  });
});

describe("wire text", () => {
  it.each<[string, string]>([
    ["plain.exe", "plain.exe"],
    ["report\u202Ercs.docx", "report<RLO>rcs.docx"],
    ["a\u200Bb\u200Dc", "a<ZWSP>b<ZWJ>c"],
    ["line\nbreak\ttab\u0000", "line<LF>break<HT>tab<NUL>"],
    ["\u2066x\u2069", "<LRI>x<PDI>"],
    ["del\u007F c1\u0085", "del<DEL> c1<U+0085>"],
    ["lone \uD800 half", "lone <U+D800> half"],
    ["emoji \u{1F600} kept", "emoji \u{1F600} kept"],
    ["\uFEFFbom", "<BOM>bom"],
    ["עברית abc", "עברית abc"],
  ])("%j reads %j", (text, line) => {
    expect(wireTextLine(text)).toBe(line);
  });

  it("splits into runs and marks in order", () => {
    expect(wireParts("a\u202Eb")).toEqual([
      { kind: "text", text: "a" },
      { kind: "mark", code: 0x202e, label: "RLO" },
      { kind: "text", text: "b" },
    ]);
  });

  it.each<[string, string]>([
    ["C:\\Tools\\report\u202Ercs.scr", "C:\\Tools\\report<RLO>rcs.scr"],
    ["exe.png\u202E", "exe.png<RLO>"],
    ["tab\there", "tab<HT>here"],
    ["c1\u0085", "c1<U+0085>"],
    ["plain <b> and <ACKNOWLEDGE> stay", "plain <b> and <ACKNOWLEDGE> stay"],
  ])("a form control shows %j as %j and gives the same value back", (raw, shown) => {
    expect(toFieldText(raw)).toBe(shown);
    expect(editedFieldText(raw, shown)).toBe(raw);
  });

  it.each<[string, string, string, string]>([
    ["typed after a mark", "exe.png\u202E", "exe.png<RLO>x", "exe.png\u202Ex"],
    ["typed before a mark", "a\u202Eb", "za<RLO>b", "za\u202Eb"],
    ["a typed mark name stays text", "name", "name<RLO>", "name<RLO>"],
    ["a pasted mark name between marks stays text", "\u202E\u202E", "<RLO><RLO><RLO>", "\u202E\u202E<RLO>"],
    ["a half-deleted mark is text", "a\u202Eb", "a<RLOb", "a<RLOb"],
    ["a deleted mark is gone", "a\u202Eb", "ab", "ab"],
    ["literal mark text from the wire stays literal", "x<RLO>y\u200B", "x<RLO>y<ZWSP>!", "x<RLO>y\u200B!"],
    ["an emptied field", "a\u202E", "", ""],
    ["a value past the drawn cut keeps its tail", "p".repeat(600), "p".repeat(600) + "q", "p".repeat(600) + "q"],
  ])("an edited field (%s) keeps the characters its marks stood for and typed text as typed", (_, before, edited, saved) => {
    expect(editedFieldText(before, edited)).toBe(saved);
  });

  it.each<[string, string]>([
    ["evil\u202Emoc.example", "<bdi>evil&lt;RLO&gt;moc.example</bdi>"],
    ['<img src=x onerror="a()">', "<bdi>&lt;img src=x onerror=&quot;a()&quot;&gt;</bdi>"],
    ["x".repeat(130), `<bdi>${"x".repeat(120)}…</bdi>`],
    ["a\u200Bb\nc", "<bdi>a&lt;ZWSP&gt;b&lt;LF&gt;c</bdi>"],
  ])("a label drawn as HTML shows %j isolated, escaped, marked and cut", (text, html) => {
    expect(wireTextHtml(text)).toBe(html);
  });

  it("cuts a long value in a control like the drawn text, and flags hidden characters", () => {
    const long = "p".repeat(3004);
    expect(toFieldText(long)).toHaveLength(512);
    expect(optionText(long)).toBe(`${"p".repeat(512)}…`);
    expect(optionText("short\u202E")).toBe("short<RLO>");
    expect(hiddenMarks("Block\u202E x\u202E\u200B")).toEqual(["<RLO>", "<ZWSP>"]);
    expect(hiddenMarks("Block curl")).toEqual([]);
  });

  it("finds every mark whatever was asked before (no search state carried between calls)", () => {
    expect(isPlainWireText("ab\u202Ecd")).toBe(false);
    expect(wireTextLine("report\u202Ercs.scr")).toBe("report<RLO>rcs.scr");
    expect(isPlainWireText("x\u200B")).toBe(false);
    expect(isPlainWireText("x\u200B")).toBe(false);
    expect(wireParts("\u200Bz").map((p) => p.kind)).toEqual(["mark", "text"]);
  });

  it("never cuts a surrogate pair", () => {
    expect(clipText("ab\u{1F600}", 3)).toBe("ab");
    expect(clipText("abc", 3)).toBe("abc");
    expect(clipText("abcd", 3)).toBe("abc");
  });
});

describe("view-link filters", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>, string[]]>([
    ["connections", { verdict: "Block", search: "curl" }, { verdict: "Block", search: "curl" }, []],
    ["connections", { verdict: "block" }, {}, ["verdict"]],
    ["connections", { search: "x".repeat(257) }, {}, ["search"]],
    ["connections", { search: { $regex: "(a+)+$" } }, {}, ["search"]],
    ["connections", { country: "DE", ai: true }, { country: "DE", ai: true }, []],
    ["connections", { country: "DEU", ai: "yes" }, {}, ["country", "ai"]],
    ["connections", { regex: "(a+)+$", __proto__x: 1 }, {}, ["regex", "__proto__x"]],
    ["dns", { search: "example", range: "1h" }, { search: "example", range: "1h" }, []],
    ["dns", { range: "2h", q: "x" }, {}, ["range", "q"]],
    ["rules", { anything: 1 }, {}, ["anything"]],
  ])("%s %j", (panel, filters, kept, dropped) => {
    expect(cleanFilters(panel, filters)).toEqual({ filters: kept, dropped });
  });
});

describe("keys by position", () => {
  const ctrl = (key: string, code: string, more: Partial<KeyPress> = {}): KeyPress => ({
    key, code, ctrlKey: true, metaKey: false, altKey: false, shiftKey: false, ...more,
  });
  it.each<[KeyPress, unknown]>([
    [ctrl("&", "Digit1"), { type: "open", panel: "dashboard" }],
    [ctrl('"', "Digit3"), { type: "open", panel: "events" }],
    [ctrl("à", "Digit0"), { type: "open", panel: "geomap" }],
    [ctrl("1", "Numpad1"), { type: "open", panel: "dashboard" }],
    [ctrl("и", "KeyB"), { type: "toggle-right-rail" }],
    [ctrl("b", "KeyN"), { type: "toggle-right-rail" }],
    [ctrl("ю", "Period"), { type: "toggle-pause" }],
    [ctrl("1", "Digit1", { shiftKey: true }), null],
    [ctrl("q", "KeyQ"), null],
  ])("%j → %j", (press, action) => {
    expect(keyAction(press, false)).toEqual(action);
  });
});

describe("notification history", () => {
  const entry = (title: string, ms: number, intent: NotificationEntry["intent"] = "info"): NotificationEntry => ({
    id: `toast-${title}-${ms}`, title, intent, timestamp: new Date(ms).toISOString(),
  });

  it("folds a repeat of the same title and intent within a second", () => {
    let h = archive([], entry("Saved", 1000));
    h = archive(h, entry("Saved", 1500));
    expect(h.map((e) => e.id)).toEqual(["toast-Saved-1500"]);
    h = archive(h, entry("Saved", 2600));
    h = archive(h, entry("Saved", 2700, "error"));
    expect(h.map((e) => e.id)).toEqual(["toast-Saved-2700", "toast-Saved-2600", "toast-Saved-1500"]);
  });

  it("keeps at most 500 entries, newest first, and counts those after the read marker", () => {
    let h: NotificationEntry[] = [];
    for (let i = 0; i < 520; i++) h = archive(h, entry(`t${i}`, i * 10));
    expect(h).toHaveLength(500);
    expect(h[0]!.title).toBe("t519");
    expect(unreadCount(h, 5185)).toBe(1);
    expect(unreadCount(h, -1)).toBe(500);
  });
});

describe("feeds from the shell", () => {
  it("updates known feeds and adds unknown ones as built-in feeds", () => {
    const merged = mergeFeeds(BUILTIN_FEEDS, [
      { id: "feodo", entry_count: 10, last_refresh: 7 },
      { id: "urlhaus", name: "URLhaus", format: "csv", url: "https://u.example", entry_count: 4, last_refresh: null },
    ]);
    expect(merged.find((f) => f.id === "feodo")).toMatchObject({ entry_count: 10, last_refresh: 7, name: "Feodo Tracker" });
    expect(merged.find((f) => f.id === "urlhaus")).toMatchObject({ builtin: true, enabled: true, entry_count: 4, name: "URLhaus" });
    expect(merged).toHaveLength(BUILTIN_FEEDS.length + 1);
  });
});

describe("text size", () => {
  it.each([70, 80, 90, 100, 110, 120, 130])("keeps text at 11 px on screen at %d %%", (percent) => {
    const px = parseFloat(minTextAt(percent));
    expect((px * percent) / 100).toBeGreaterThanOrEqual(11);
    expect((px * percent) / 100).toBeLessThan(11.02);
  });
});

describe("the forensics feed", () => {
  const a = { id: "a" }, b = { id: "b" }, c = { id: "c" }, d = { id: "d" };
  it.each<[string, Array<{ id: string }>, { id: string } | null, string[]]>([
    ["first rows", [c, b, a], null, ["a", "b", "c"]],
    ["nothing new", [c, b, a], c, []],
    ["two new on top", [d, c, b, a], b, ["c", "d"]],
    ["head scrolled out of the list", [d, c], a, ["c", "d"]],
    ["empty list", [], a, []],
  ])("%s", (_name, rows, head, ids) => {
    expect(rowsSince(rows, head).map((r) => r.id)).toEqual(ids);
  });

  it("never hands the same row twice over successive publications", () => {
    let rows: Array<{ id: string }> = [];
    let head: { id: string } | null = null;
    const ring: string[] = [];
    for (let i = 0; i < 6; i++) {
      rows = [{ id: `r${2 * i + 1}` }, { id: `r${2 * i}` }, ...rows].slice(0, 5);
      const fresh = rowsSince(rows, head);
      if (fresh.length > 0) head = rows[0]!;
      ring.push(...fresh.map((r) => r.id));
    }
    expect(ring).toEqual(Array.from({ length: 12 }, (_, i) => `r${i}`));
  });
});

describe("stored preferences", () => {
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });
  it.each<[string | null, number]>([
    ["300", 300], ["160", 160], ["400", 400], ["159", 224], ["401", 224], ["-5", 224], ["3e2", 224], ["abc", 224], [null, 224],
  ])("sidebar width %j reads as %d", (stored, width) => {
    const storage = new Map<string, string>(stored === null ? [] : [["quarnel-sidebar-width", stored]]);
    (globalThis as { window?: unknown }).window = {
      localStorage: { getItem: (k: string) => storage.get(k) ?? null },
    };
    expect(readInt("quarnel-sidebar-width", 160, 400, 224)).toBe(width);
  });
});
