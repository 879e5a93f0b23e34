import { describe, expect, it } from "vitest";
import { parseDeepLink, startLinksOnce } from "../../src/lib/deepLink";
import { parsePortText } from "../../src/lib/guards";
import { MAX_LINK_CHARS, shellViewLink } from "../../src/lib/viewLink";

describe("deep links", () => {
  it("opens the rule editor without a port when the port is out of range", () => {
    expect(parseDeepLink("quarnel://rule/new?dst_port=70000")).toEqual({
      ok: true,
      value: { kind: "rule-new", seed: {} },
    });
  });

  it("seeds the rule editor from every known parameter", () => {
    const link =
      "quarnel://rule/new?dst_ip=203.0.113.7&dst_port=443&process=C%3A%5CApps%5Cx.exe&name=Block%20x&type=block";
    expect(parseDeepLink(link)).toEqual({
      ok: true,
      value: {
        kind: "rule-new",
        seed: { dst_ip: "203.0.113.7", dst_port: 443, process_path: "C:\\Apps\\x.exe", name: "Block x", action: "block" },
      },
    });
  });

  it.each([
    ["0", 0],
    ["65535", 65535],
    ["65536", undefined],
    ["-1", undefined],
    ["+80", undefined],
    ["8 0", undefined],
    ["0x50", undefined],
    ["", undefined],
    ["123456", undefined],
  ])("takes the port text %j as %j", (text, port) => {
    expect(parsePortText(text)).toBe(port);
  });

  it("keeps only allow or block as the rule type", () => {
    expect(parseDeepLink("quarnel://rule/new?type=allow")).toEqual({
      ok: true,
      value: { kind: "rule-new", seed: { action: "allow" } },
    });
    expect(parseDeepLink("quarnel://rule/new?type=drop")).toEqual({ ok: true, value: { kind: "rule-new", seed: {} } });
  });

  it("opens panels, flows and view links", () => {
    expect(parseDeepLink("quarnel://panel/geomap")).toEqual({ ok: true, value: { kind: "panel", panel: "geomap" } });
    expect(parseDeepLink("quarnel://flow/f-12")).toEqual({ ok: true, value: { kind: "flow", uid: "f-12" } });
    expect(parseDeepLink(shellViewLink("dns", { q: "a" }))).toEqual({
      ok: true,
      value: { kind: "view", view: { version: 1, panel: "dns", filters: { q: "a" } } },
    });
  });

  it.each([
    ["quarnel://panel/firewall", "unknown panel: firewall"],
    ["quarnel://panel/", "unknown panel: "],
    ["quarnel://flow/", "missing flow uid"],
    ["quarnel://flow", "missing flow uid"],
    ["quarnel://rule/edit?dst_port=1", "unknown rule action: edit"],
    ["quarnel://launch/x", "unknown verb: launch"],
    ["https://panel/dashboard", "not a quarnel link"],
  ])("refuses %s", (link, error) => {
    expect(parseDeepLink(link)).toEqual({ ok: false, error });
  });

  it("refuses a link longer than the bound unread", () => {
    const name = "x".repeat(MAX_LINK_CHARS);
    expect(parseDeepLink(`quarnel://rule/new?name=${name}`)).toEqual({ ok: false, error: "link too long" });
    expect(parseDeepLink(`quarnel://rule/new?name=${name.slice(0, 1000)}`)).toMatchObject({ ok: true });
  });
});

describe("start links", () => {
  it("opens the links the program was started with once per window session, a new one still", () => {
    const store = new Map<string, string>();
    const read = (k: string) => store.get(k) ?? null;
    const write = (k: string, v: string) => void store.set(k, v);
    const start = ["quarnel://rule/new?dst_port=23", "quarnel://panel/dns"];
    expect(startLinksOnce(start, read, write)).toEqual(start);
    // A reload answers the same start links: nothing opens again.
    expect(startLinksOnce(start, read, write)).toEqual([]);
    expect(startLinksOnce([...start, "quarnel://panel/rules"], read, write)).toEqual(["quarnel://panel/rules"]);
    // A malformed record reads as none opened.
    store.set("quarnel:start-links-opened", "{oops");
    expect(startLinksOnce(start, read, write)).toEqual(start);
  });
});
