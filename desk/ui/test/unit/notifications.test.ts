// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { detectionToast, modeToast } from "../../src/store/engineToasts";
import {
  ageText,
  resetGate,
  scheduler,
  ToastGate,
  unreadCount,
  useToasts,
  type ToastInput,
} from "../../src/store/toasts";

/** Timers of the store on a clock the test moves. */
class FakeClock {
  now = 1_000_000;
  private timers: Array<{ at: number; fn: () => void }> = [];
  later = (fn: () => void, ms: number) => void this.timers.push({ at: this.now + ms, fn });
  advance(ms: number): void {
    this.now += ms;
    const due = this.timers.filter((t) => t.at <= this.now);
    this.timers = this.timers.filter((t) => t.at > this.now);
    for (const t of due) t.fn();
  }
}

let clock: FakeClock;
const notifyAt = (t: ToastInput) => useToasts.getState().notify(t, clock.now);
const shownTitles = () => useToasts.getState().toasts.map((t) => t.title);

beforeEach(() => {
  clock = new FakeClock();
  scheduler.later = clock.later;
  resetGate();
  useToasts.setState({ toasts: [], history: [], readAt: 0, announcement: null });
});

describe("toast coalescing and the rate limit", () => {
  it("shows one toast titled ×2 for the same key 3 s apart, announced once", () => {
    notifyAt({ title: "Port scan", coalesceKey: "k" });
    expect(useToasts.getState().announcement?.text).toBe("Port scan");
    clock.advance(3000);
    notifyAt({ title: "Port scan", coalesceKey: "k" });
    expect(shownTitles()).toEqual(["Port scan ×2"]);
    // The region cleared after 1.5 s and the repeat did not fill it again.
    expect(useToasts.getState().announcement).toBeNull();
    expect(useToasts.getState().history).toHaveLength(2);
  });

  it.each<[string, number, string[]]>([
    ["4 s apart is a new toast", 4000, ["Port scan", "Port scan"]],
    ["3.9 s apart coalesces", 3900, ["Port scan ×2"]],
  ])("%s", (_name, gap, titles) => {
    notifyAt({ title: "Port scan", coalesceKey: "k", durationMs: 0 });
    clock.advance(gap);
    notifyAt({ title: "Port scan", coalesceKey: "k", durationMs: 0 });
    expect(shownTitles()).toEqual(titles);
  });

  it("shows the first five new keys in a 4 s window and only archives the sixth", () => {
    for (let i = 0; i < 6; i++) {
      notifyAt({ title: `alert ${i}`, coalesceKey: `k${i}`, durationMs: 0 });
      clock.advance(500);
    }
    expect(shownTitles()).toEqual(["alert 0", "alert 1", "alert 2", "alert 3", "alert 4"]);
    expect(useToasts.getState().history.map((h) => h.title)[0]).toBe("alert 5");
    clock.advance(1500);
    notifyAt({ title: "later", coalesceKey: "k9", durationMs: 0 });
    expect(shownTitles()).toContain("later");
  });

  it("never limits toasts without a key", () => {
    for (let i = 0; i < 6; i++) notifyAt({ title: `t${i}`, durationMs: 0 });
    expect(shownTitles()).toHaveLength(6);
  });

  it("closes a toast after its duration (errors 8 s, others 4 s) and clears the announcement after 1.5 s", () => {
    notifyAt({ title: "bad", intent: "error" });
    notifyAt({ title: "fine" });
    expect(useToasts.getState().announcement?.assertive).toBe(false);
    clock.advance(1500);
    expect(useToasts.getState().announcement).toBeNull();
    clock.advance(2500);
    expect(shownTitles()).toEqual(["bad"]);
    clock.advance(4000);
    expect(shownTitles()).toEqual([]);
  });

  it("keeps a toast with duration 0 until it is closed", () => {
    const id = notifyAt({ title: "stay", durationMs: 0 });
    clock.advance(60_000);
    expect(shownTitles()).toEqual(["stay"]);
    useToasts.getState().dismiss(id);
    expect(shownTitles()).toEqual([]);
  });
});

describe("unread count", () => {
  it("counts entries after the marker; marking all read and clearing move it", () => {
    notifyAt({ title: "a" });
    clock.advance(2000);
    notifyAt({ title: "b" });
    const s = () => useToasts.getState();
    expect(unreadCount(s().history, s().readAt)).toBe(2);
    s().markAllRead(clock.now);
    expect(unreadCount(s().history, s().readAt)).toBe(0);
    clock.advance(1000);
    notifyAt({ title: "c" });
    expect(unreadCount(s().history, s().readAt)).toBe(1);
    s().clearHistory(clock.now);
    expect(s().history).toEqual([]);
    expect(sessionStorage.getItem("quarnel-notifications")).toBe("[]");
  });
});

describe("gate alone", () => {
  it("does not replace a toast that was already closed", () => {
    const g = new ToastGate();
    expect(g.place({ title: "x", coalesceKey: "k" }, 1, 0, () => true)).toEqual({ kind: "show" });
    expect(g.place({ title: "x", coalesceKey: "k" }, 2, 100, () => false)).toEqual({ kind: "show" });
  });
});

describe("age text", () => {
  it.each<[number, string]>([
    [0, "just now"],
    [12_000, "12s ago"],
    [185_000, "3m ago"],
  ])("%i ms → %s", (ms, text) => expect(ageText(1_000_000, 1_000_000 + ms)).toBe(text));
});

describe("engine-event toasts", () => {
  it.each<[string | null, string, string | null, string | null]>([
    [null, "engine", null, null],
    ["engine", "engine", null, null],
    ["engine", "stopped", "Engine stopped", "warn"],
    ["conntrack", "stopped", "Engine stopped", "info"],
    ["conntrack", "pipe", "Engine connected (named pipe)", "info"],
    ["engine", "observe", "Observe-mode active", "info"],
    ["engine", "secure-dns", "Data source: secure-dns", "info"],
  ])("%s → %s", (prev, next, title, intent) => {
    const t = modeToast(prev, next);
    expect(t?.title ?? null).toBe(title);
    expect(t?.intent ?? null).toBe(intent);
  });

  it.each<[Record<string, unknown>, string | null, string | undefined]>([
    [{ id: "d1", severity: "critical", rule_id: "r1", rule_name: "Beacon", mitre_technique: "T1071", process_name: "x.exe" }, "CRITICAL — Beacon", "T1071 · x.exe"],
    [{ id: "d2", severity: "high", rule_id: "r2", rule_name: "Scan", src_ip: "10.0.0.2" }, "HIGH — Scan", "10.0.0.2"],
    [{ id: "d3", severity: "medium", rule_id: "r3", rule_name: "Meh" }, null, undefined],
    [{ id: "d4", severity: "high", rule_id: "muted", rule_name: "Quiet" }, null, undefined],
  ])("detection %j", (d, title, description) => {
    const t = detectionToast(d as { id: string }, new Set(["muted"]), () => {});
    expect(t?.title ?? null).toBe(title);
    if (t) {
      expect(t.description).toBe(description);
      expect(t.coalesceKey).toBe(`detection-${d.rule_id}`);
      expect(t.durationMs).toBe(d.severity === "critical" ? 0 : 8000);
    }
  });
});
