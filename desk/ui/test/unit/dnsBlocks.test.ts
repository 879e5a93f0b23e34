import { describe, expect, it } from "vitest";
import { hostName, planDomainBlocks } from "../../src/lib/dnsBlocks";

describe("host names for the block list", () => {
  it.each<[string, string | null]>([
    ["Example.COM", "example.com"],
    ["  cdn.example.net.  ", "cdn.example.net"],
    ["xn--bcher-kva.example", "xn--bcher-kva.example"],
    ["-bad.example", null],
    ["bad-.example", null],
    ["a b.example", null],
    ["evil.example/path", null],
    ["", null],
    [`${"a".repeat(64)}.example`, null],
    [`${"a.".repeat(126)}a`, "a.".repeat(126) + "a"],
    [`${"a.".repeat(126)}ab`, null],
  ])("%j → %j", (text, expected) => {
    expect(hostName(text)).toBe(expected);
  });
});

describe("the domains a bulk block adds", () => {
  it.each<[string, Array<{ domain?: unknown }>, string[], ReturnType<typeof planDomainBlocks>]>([
    ["each domain once, lower-cased", [{ domain: "A.example" }, { domain: "a.example." }, { domain: "b.example" }], [], { domains: ["a.example", "b.example"], skipped: 0 }],
    ["less those already listed (any case)", [{ domain: "a.example" }, { domain: "b.example" }], ["A.EXAMPLE"], { domains: ["b.example"], skipped: 0 }],
    ["rows without a usable domain skipped", [{ domain: "" }, {}, { domain: 7 }, { domain: "x y" }, { domain: "c.example" }], [], { domains: ["c.example"], skipped: 4 }],
    ["nothing but raw addresses", [{ domain: "" }, { domain: null }], [], { nothing: "2 row(s) have no domain to block." }],
    ["all already listed", [{ domain: "a.example" }, { domain: "" }], ["a.example"], { nothing: "The domain(s) are already on your blocklist." }],
  ])("%s", (_, rows, listed, expected) => {
    expect(planDomainBlocks(rows, listed)).toEqual(expected);
  });
});
