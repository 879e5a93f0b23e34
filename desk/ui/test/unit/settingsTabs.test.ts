import { describe, expect, it } from "vitest";
import { openingTab, settingsTabs } from "../../src/lib/settingsTabs";

describe("the Settings tab that opens", () => {
  it.each<[string, string | null, string]>([
    ["", null, "themes"],
    ["", "engine", "engine"],
    ["?settings=logging", "engine", "logging"],
    ["?settings=nope", "engine", "engine"],
    ["?settings=nope", "also-nope", "themes"],
    ["", "debug", "themes"],
    ["?settings=debug", null, "themes"],
    ["?debug=1&settings=debug", null, "debug"],
    ["?debug=1", "debug", "debug"],
    ["?settings=Engine", null, "themes"],
  ])("query %j, stored %j → %s", (search, stored, tab) => {
    expect(openingTab(search, stored)).toBe(tab);
  });
  it("offers Debug only with debug=1", () => {
    expect(settingsTabs("").map(([, l]) => l)).toEqual(["Themes", "Display", "Preferences", "Notifications", "Logging", "Storage", "Engine", "About"]);
    expect(settingsTabs("?debug=1").at(-1)).toEqual(["debug", "Debug"]);
    expect(settingsTabs("?debug=0").some(([id]) => id === "debug")).toBe(false);
  });
});
