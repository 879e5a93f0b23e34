import { describe, expect, it } from "vitest";
import { engineBanner } from "../../src/lib/banner";
import { posture, type PostureFacts } from "../../src/lib/posture";

const NOW = 1_000_000;
const FRESH = NOW - 1000;
const STALE = NOW - 60_000;

describe("one posture for the rail, the banner and the card", () => {
  const base: PostureFacts = { running: true, source: "pipe", pipeConnected: true, captureMode: "windivert-enforce", wfpActive: null, lastHeartbeatMs: FRESH, now: NOW };
  it.each<[string, Partial<PostureFacts>, string, string]>([
    // source × capture mode × heartbeat
    ["pipe, enforcing, fresh", {}, "Protected", "PROTECTED"],
    ["pipe, divert, fresh", { captureMode: "divert" }, "Observing", "MONITORING"],
    ["pipe, capture mode not reported, fresh", { captureMode: undefined }, "Observing", "MONITORING"],
    ["pipe, enforcing, stale", { lastHeartbeatMs: STALE }, "Not enforcing", "NOT ENFORCING"],
    ["pipe, enforcing, no heartbeat yet", { lastHeartbeatMs: 0 }, "Not enforcing", "NOT ENFORCING"],
    ["pipe, divert, stale", { captureMode: "divert", lastHeartbeatMs: STALE }, "Not enforcing", "NOT ENFORCING"],
    ["pipe, not connected", { pipeConnected: false }, "Not enforcing", "AT RISK"],
    ["pipe, degraded", { deepInspectionDegraded: true }, "Observing", "MONITORING"],
    ["engine, enforcer active, fresh", { source: "engine", wfpActive: true, captureMode: undefined }, "Protected", "PROTECTED"],
    ["engine, enforcer not read yet", { source: "engine", wfpActive: null }, "Not enforcing", "NOT ENFORCING"],
    ["engine, no filters", { source: "engine", wfpActive: false }, "Not enforcing", "NOT ENFORCING"],
    ["engine, enforcer active, stale", { source: "engine", wfpActive: true, lastHeartbeatMs: STALE }, "Not enforcing", "NOT ENFORCING"],
    ["engine, enforcer active, degraded", { source: "engine", wfpActive: true, deepInspectionDegraded: true }, "Observing", "MONITORING"],
    ["conntrack", { source: "conntrack" }, "Observing", "MONITORING"],
    ["observe", { source: "observe" }, "Observing", "MONITORING"],
    ["secure-dns", { source: "secure-dns" }, "Observing", "MONITORING"],
    ["stopped", { running: false }, "Not enforcing", "AT RISK"],
  ])("%s", (_name, over, rail, word) => {
    const p = posture({ ...base, ...over });
    expect([p.rail, p.word]).toEqual([rail, word]);
  });

  it("never says protected beside an alert banner, whatever the facts", () => {
    for (const source of ["engine", "pipe", "conntrack", "observe", "secure-dns", "other"]) {
      for (const captureMode of [undefined, "windivert-enforce", "divert"]) {
        for (const last of [0, FRESH, STALE]) {
          for (const degraded of [false, true]) {
            for (const connected of [false, true]) {
              for (const running of [false, true]) {
                const facts: PostureFacts = {
                  running, source, captureMode, deepInspectionDegraded: degraded, wfpActive: true,
                  pipeConnected: connected, lastHeartbeatMs: last, now: NOW,
                };
                const p = posture(facts);
                const banner = engineBanner(
                  { engine_running: running, data_source: source, pipe_connected: connected, last_heartbeat_ms: last },
                  { capture_mode: captureMode, deep_inspection_degraded: degraded }, NOW, false,
                );
                if (banner.tone === "alert" || banner.heart === "stale") expect(p.rail).not.toBe("Protected");
                expect(p.rail === "Protected").toBe(p.word === "PROTECTED");
                expect(p.rail === "Observing").toBe(p.word === "MONITORING");
              }
            }
          }
        }
      }
    }
  });

  it("tells the card's detail in its fixed texts where enforcement is settled", () => {
    expect(posture({ ...base, captureMode: "divert" }).detail).toBe("Quarnel service attached · service reports packet enforcement off");
    expect(posture(base).detail).toBe("Blocking active · enforced by the Quarnel service");
    expect(posture({ ...base, running: false }).detail).toBe("Engine offline · no live enforcement or monitoring");
    expect(posture({ ...base, source: "conntrack" }).detail).toBe("Watching connections · live conntrack · not blocking");
    expect(posture({ ...base, lastHeartbeatMs: STALE }).detail).toMatch(/heartbeat stale \(60s\)/);
  });
});
