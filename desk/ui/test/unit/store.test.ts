import { beforeEach, describe, expect, it } from "vitest";
import { NO_DESCRIPTION, withDescriptions } from "../../src/store/live";
import type { Flow } from "../../src/store/pipeline";
import { BUILTIN_FEEDS, mergeNewestFirst, SEED_RULE_IDS, useUiStore } from "../../src/store/uiStore";

const initial = useUiStore.getState();
beforeEach(() => useUiStore.setState(initial, true));
const s = () => useUiStore.getState();

describe("UiStore", () => {
  it("starts with the seed rules, the built-in feeds and a stopped engine", () => {
    expect(s().rules.map((r) => r.id)).toEqual([...SEED_RULE_IDS]);
    expect(s().iocFeeds.map((f) => [f.id, f.name, f.format, f.enabled])).toEqual([
      ["feodo", "Feodo Tracker", "feodo_csv", true],
      ["threatfox", "ThreatFox", "threatfox_json", true],
      ["cisa_known_bad", "CISA Known-Bad", "ip_list", false],
    ]);
    expect(BUILTIN_FEEDS.every((f) => f.builtin)).toBe(true);
    expect(s().engineStatus.engine_running).toBe(false);
    expect(s().timeWindow).toBe("all");
    expect(s().split).toEqual({ enabled: false, left: "connections", right: "dns", ratio: 0.5 });
  });

  it("keeps the inspected flow's last state once the live list lets it go, until another flow is chosen", () => {
    const f = (uid: string, bytes = 0) => ({ uid, bytes }) as unknown as Flow;
    const a1 = f("a", 1);
    s().patch({ flows: [f("b"), a1] });
    s().patch({ inspectedFlowId: "a" });
    expect(s().inspectedFlow).toBe(a1);
    const a2 = f("a", 2);
    s().patch({ flows: [a2, f("b")] });
    expect(s().inspectedFlow).toBe(a2);
    // Newer flows push it out of the list: the copy stays.
    s().patch({ flows: [f("c"), f("d")] });
    expect(s().inspectedFlow).toBe(a2);
    s().patch({ inspectedFlowId: "c" });
    expect(s().inspectedFlow!.uid).toBe("c");
    // A flow chosen from a row the list no longer holds: the copy handed over is kept.
    const gone = f("z", 9);
    s().patch({ inspectedFlow: gone });
    s().patch({ inspectedFlowId: "z" });
    expect(s().inspectedFlow).toBe(gone);
    s().patch({ flows: [f("e")] });
    expect(s().inspectedFlow).toBe(gone);
    // Neither listed nor handed over: nothing to show; cleared: nothing kept.
    s().patch({ inspectedFlowId: "nowhere" });
    expect(s().inspectedFlow).toBeNull();
    s().patch({ inspectedFlowId: "e" });
    s().patch({ inspectedFlowId: null });
    expect(s().inspectedFlow).toBeNull();
  });

  it("keeps detections unique by id, newest first, at most 500", () => {
    for (let i = 0; i < 510; i++) s().addDetection({ id: `det-${i}` });
    s().addDetection({ id: "det-509" });
    s().addDetection({ noId: true });
    expect(s().detections).toHaveLength(500);
    expect(s().detections[0]!.id).toBe("det-509");
    expect(s().detections[499]!.id).toBe("det-10");
    expect(mergeNewestFirst([{ id: "a" }], { id: "a" })).toBeNull();
  });

  it("counts an intel match into its feed by name", () => {
    s().addIntelMatch({ id: "intel-1", feed: "ThreatFox" });
    s().addIntelMatch({ id: "intel-1", feed: "ThreatFox" });
    s().addIntelMatch({ id: "intel-2", feed: "Unknown feed" });
    expect(s().iocFeeds.find((f) => f.id === "threatfox")!.hit_count).toBe(1);
    expect(s().intelMatches.map((m) => m.id)).toEqual(["intel-2", "intel-1"]);
  });

  it("keeps capture mode and degradation when a new statistics record lacks them", () => {
    s().setEngineStats({ packets_total: 1, capture_mode: "full", deep_inspection_degraded: true });
    s().setEngineStats({ packets_total: 2 });
    expect(s().engineStats).toMatchObject({ packets_total: 2, capture_mode: "full", deep_inspection_degraded: true });
    s().setEngine({ engine_running: true }, { capture_mode: "socket", deep_inspection_degraded: false });
    expect(s().engineStats).toMatchObject({ capture_mode: "socket", deep_inspection_degraded: false });
    expect(s().engineWasUp).toBe(true);
    s().setEngine({ engine_running: false }, {});
    expect(s().engineWasUp).toBe(true);
  });

  it("sorts rules by ascending priority", () => {
    s().setRules([{ id: "c", priority: 30 }, { id: "a", priority: 10 }, { id: "n" }, { id: "b", priority: 20 }]);
    expect(s().rules.map((r) => r.id)).toEqual(["a", "b", "c", "n"]);
  });

  it("bounds the forensics ring and the bookmarks", () => {
    const rows = Array.from({ length: 10_005 }, (_, i) => ({ ts: i }) as never);
    s().appendForensics(rows);
    expect(s().forensicsRing).toHaveLength(10_000);
    expect((s().forensicsRing[0] as { ts: number }).ts).toBe(5);
    for (let i = 0; i < 500; i++) s().toggleBookmark(`t${i}`);
    expect(s().forensicsBookmarks).toHaveLength(450);
    expect(s().forensicsBookmarks[0]).toBe("t50");
    s().toggleBookmark("t60");
    expect(s().forensicsBookmarks).not.toContain("t60");
  });

  it("removes an annotation given empty text, clamps the split ratio, treats a blank process filter as none", () => {
    s().annotate("t1", "look here");
    expect(s().forensicsAnnotations).toEqual({ t1: "look here" });
    s().annotate("t1", "");
    expect(s().forensicsAnnotations).toEqual({});
    s().setSplit({ ratio: 0.95 });
    expect(s().split.ratio).toBe(0.8);
    s().setSplit({ ratio: 0.01 });
    expect(s().split.ratio).toBe(0.2);
    s().setGlobalProcFilter("   ");
    expect(s().globalProcFilter).toBeNull();
  });

  it("fills detection-rule descriptions from the page's catalogue or says there is none", () => {
    const rows = withDescriptions([{ id: "r1" }, { id: "r2", description: "shell text" }], [{ id: "r1", description: "ours" }]);
    expect(rows).toEqual([
      { id: "r1", description: "ours" },
      { id: "r2", description: NO_DESCRIPTION },
    ]);
  });
});
