// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { networkLoop, scheduleLoop } from "../../src/store/profileLoops";
import { useToasts } from "../../src/store/toasts";

type Answer = unknown | ((payload: unknown) => unknown);
let calls: Array<[string, unknown]>;
let answers: Record<string, Answer>;

beforeEach(() => {
  calls = [];
  answers = { apply_profile: 3, set_active_profile_id: null, current_network_name: null };
  localStorage.clear();
  useToasts.setState({ toasts: [] });
  window.__QUARNEL_SHELL__ = {
    invoke: (command: string, payload?: Record<string, unknown>) => {
      calls.push([command, payload]);
      if (!(command in answers)) return Promise.reject(`unknown command: ${command}`);
      const a = answers[command];
      return Promise.resolve(typeof a === "function" ? (a as (p: unknown) => unknown)(payload) : a);
    },
    listen: () => Promise.resolve(() => {}),
  };
});
afterEach(() => {
  delete window.__QUARNEL_SHELL__;
});

const applied = () => calls.filter(([c]) => c === "apply_profile").map(([, p]) => (p as { args: { id: string } }).args.id);
const titles = () => useToasts.getState().toasts.map((t) => `${t.title} — ${t.description}`);
const schedule = (over: Record<string, unknown>) => ({ id: "s", profileId: "builtin-strict", enabled: true, days: [0, 1, 2, 3, 4, 5, 6], start: "09:00", end: "17:00", ...over });

describe("the schedule loop", () => {
  it("applies the chosen schedule's profile once, and not when it is already active", async () => {
    localStorage.setItem("quarnel-profile-schedules", JSON.stringify([schedule({})]));
    let clock = new Date(2026, 11, 15, 10, 0);
    const tick = scheduleLoop(() => clock);
    await tick();
    expect(applied()).toEqual(["builtin-strict"]);
    expect(localStorage.getItem("quarnel-active-profile")).toBe("builtin-strict");
    expect(titles()).toEqual(["Applied Strict profile — Switched automatically by your profile schedule."]);
    // The operator switches back by hand: the same schedule is not applied again.
    localStorage.setItem("quarnel-active-profile", "builtin-balanced");
    await tick();
    expect(applied()).toEqual(["builtin-strict"]);
    // Outside every window nothing happens.
    clock = new Date(2026, 11, 15, 18, 0);
    await tick();
    expect(applied()).toEqual(["builtin-strict"]);
  });

  it("asks for the Wi-Fi name only when a schedule needs it, and a failed apply is retried next time", async () => {
    localStorage.setItem("quarnel-profile-schedules", JSON.stringify([schedule({ id: "w", ssid: "Office", profileId: "builtin-permissive" })]));
    answers.current_network_name = "Office";
    answers.apply_profile = () => Promise.reject("engine not running");
    const tick = scheduleLoop(() => new Date(2026, 11, 15, 3, 0));
    await tick();
    expect(calls.filter(([c]) => c === "current_network_name")).toHaveLength(1);
    expect(localStorage.getItem("quarnel-active-profile")).toBeNull();
    answers.apply_profile = 4;
    await tick();
    expect(applied()).toEqual(["builtin-permissive", "builtin-permissive"]);
    expect(localStorage.getItem("quarnel-active-profile")).toBe("builtin-permissive");
  });
});

describe("the network auto-switch loop", () => {
  it("applies the bound profile when the network changes, only while auto-switch is on", async () => {
    localStorage.setItem("quarnel-network-bindings", JSON.stringify({ "name:Office": "builtin-strict", "category:public": "builtin-permissive" }));
    let identity = { available: true, name: "Office", category: "private" };
    answers.get_network_identity = () => identity;
    const tick = networkLoop();
    await tick();
    expect(calls.filter(([c]) => c === "get_network_identity")).toHaveLength(0);
    localStorage.setItem("quarnel-network-autoswitch", "1");
    await tick();
    expect(applied()).toEqual(["builtin-strict"]);
    expect(titles()).toEqual(["Applied Strict profile — Switched automatically for Office network."]);
    // The same network again: nothing.
    await tick();
    expect(applied()).toEqual(["builtin-strict"]);
    identity = { available: true, name: "", category: "public" };
    await tick();
    expect(applied()).toEqual(["builtin-strict", "builtin-permissive"]);
    // A network with no binding changes nothing.
    identity = { available: true, name: "Home", category: "private" };
    await tick();
    expect(applied()).toEqual(["builtin-strict", "builtin-permissive"]);
  });
});
