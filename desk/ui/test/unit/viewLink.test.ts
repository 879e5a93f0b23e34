import { describe, expect, it } from "vitest";
import { encodeBase64Url } from "../../src/lib/base64url";
import {
  browserViewLink,
  decodeViewPayload,
  MAX_LINK_CHARS,
  parseViewLink,
  shellViewLink,
} from "../../src/lib/viewLink";

const b64 = (json: string) => encodeBase64Url(json);

describe("view links", () => {
  it("round-trips in both written forms", () => {
    const filters = { verdict: "Block", search: "naïve ✓ +/=" };
    const shell = shellViewLink("connections", filters);
    const browser = browserViewLink("connections", filters);
    expect(shell.startsWith("quarnel://view/")).toBe(true);
    expect(browser.startsWith("#view=")).toBe(true);
    for (const link of [shell, browser, "https://example.test/index.html" + browser]) {
      expect(parseViewLink(link)).toEqual({ ok: true, value: { version: 1, panel: "connections", filters } });
    }
  });

  it("writes unpadded base64url of the JSON record", () => {
    const payload = shellViewLink("dns", { q: "??>>" }).slice("quarnel://view/".length);
    expect(payload).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(JSON.parse(Buffer.from(payload, "base64url").toString("utf8"))).toEqual({
      version: 1,
      panel: "dns",
      filters: { q: "??>>" },
    });
  });

  it("defaults missing filters to an empty object", () => {
    expect(decodeViewPayload(b64('{"version":1,"panel":"dns"}'))).toEqual({
      ok: true,
      value: { version: 1, panel: "dns", filters: {} },
    });
  });

  it.each([
    ["a version-2 link", b64('{"version":2,"panel":"dns","filters":{}}'), "Unsupported view-link version: 2"],
    ["a text version", b64('{"version":"1","panel":"dns"}'), "Unsupported view-link version: 1"],
    ["no version", b64('{"panel":"dns"}'), "Unsupported view-link version: undefined"],
    ["characters outside base64url", "abc+def/", "Not a valid base64url payload."],
    ["an impossible length", "abcde", "Not a valid base64url payload."],
    ["an empty payload", "", "Not a valid base64url payload."],
    ["text that is not JSON", b64("{version:1}"), "Payload is not valid JSON."],
    ["bytes that are not UTF-8", Buffer.from([0xff, 0xfe, 0x7b]).toString("base64url"), "Payload is not valid JSON."],
    ["a JSON array", b64("[1,2]"), "Payload root must be an object."],
    ["JSON null", b64("null"), "Payload root must be an object."],
    ["no panel", b64('{"version":1,"filters":{}}'), "Payload missing `panel`."],
    ["a numeric panel", b64('{"version":1,"panel":7}'), "Payload missing `panel`."],
    ["filters as a list", b64('{"version":1,"panel":"dns","filters":[]}'), "Payload `filters` must be an object."],
    ["filters as text", b64('{"version":1,"panel":"dns","filters":"x"}'), "Payload `filters` must be an object."],
  ])("refuses %s", (_what, payload, error) => {
    expect(parseViewLink("quarnel://view/" + payload)).toEqual({ ok: false, error });
    expect(parseViewLink("#view=" + payload)).toEqual({ ok: false, error });
  });

  it("refuses a link longer than the bound unread", () => {
    expect(parseViewLink(shellViewLink("dns", { q: "a".repeat(MAX_LINK_CHARS) }))).toEqual({ ok: false, error: "Link too long." });
    expect(decodeViewPayload("A".repeat(MAX_LINK_CHARS + 4))).toEqual({ ok: false, error: "Link too long." });
    expect(parseViewLink(shellViewLink("dns", { q: "a".repeat(MAX_LINK_CHARS / 2) })).ok).toBe(true);
  });
});
