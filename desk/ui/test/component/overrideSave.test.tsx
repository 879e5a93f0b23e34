// @vitest-environment jsdom
// An override is the page's only once the program has saved it.
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { readRule, resetOverride, type DetectionRule, type Override } from "../../src/lib/threats";
import { useRuleList } from "../../src/screens/threats/state";
import { useToasts } from "../../src/store/toasts";
import { useUiStore } from "../../src/store/uiStore";

const rule = readRule({ id: "beacon", name: "Beaconing", severity: "high", default_threshold: 5, default_window_secs: 60 }) as DetectionRule;
const saved: Override = { rule_id: "beacon", disabled: false, threshold: 10, window_secs: null, severity: null, updated_at: 1 };

function shell(answer: (payload: unknown) => Promise<unknown>) {
  const sent: unknown[] = [];
  window.__QUARNEL_SHELL__ = {
    invoke: (command: string, payload?: Record<string, unknown>) => {
      if (command !== "save_detection_override") return Promise.reject(new Error(`unexpected ${command}`));
      sent.push(payload);
      return answer(payload);
    },
    listen: () => Promise.resolve(() => {}),
  };
  return sent;
}

beforeEach(() => {
  useToasts.setState({ toasts: [] });
  localStorage.setItem("quarnel-detection-overrides", JSON.stringify({ beacon: saved }));
  useUiStore.getState().patch({ detectionOverrides: { beacon: saved } });
});
afterEach(() => {
  cleanup();
  delete window.__QUARNEL_SHELL__;
  localStorage.clear();
});

describe("saving a detection rule override", () => {
  const change: Override = { ...saved, disabled: true, threshold: 20, updated_at: 2 };
  it.each([
    ["the program refuses it", () => Promise.reject(new Error("invalid detection override: rule_id must be 1-64")), false],
    ["the program saves it", () => Promise.resolve(null), true],
  ] as const)("when %s", async (_, answer, ok) => {
    const sent = shell(answer);
    const { result } = renderHook(() => useRuleList([rule], { beacon: saved }));
    act(() => result.current.act.edit("beacon"));
    let answered: boolean | undefined;
    await act(async () => {
      answered = await result.current.saveOverride(change);
    });
    expect(answered).toBe(ok);
    expect(sent).toEqual([{ args: { override_: change } }]);
    const want = ok ? change : saved;
    expect(useUiStore.getState().detectionOverrides).toEqual({ beacon: want });
    expect(JSON.parse(localStorage.getItem("quarnel-detection-overrides")!)).toEqual({ beacon: want });
    // A refused save keeps the editor open and says why; a saved one closes it.
    expect(result.current.view.editing).toBe(ok ? null : "beacon");
    expect(result.current.view.refused).toEqual(ok ? null : { ruleId: "beacon", text: "invalid detection override: rule_id must be 1-64" });
    expect(useToasts.getState().toasts.some((t) => t.title === "Detection rule override could not be saved")).toBe(!ok);
  });

  it("a later save of the same rule clears the refusal, and a reset removes the override", async () => {
    let refuse = true;
    shell(() => (refuse ? Promise.reject(new Error("no")) : Promise.resolve(null)));
    const { result } = renderHook(() => useRuleList([rule], { beacon: saved }));
    await act(async () => void (await result.current.saveOverride(resetOverride("beacon", 3))));
    expect(result.current.view.refused?.ruleId).toBe("beacon");
    expect(useUiStore.getState().detectionOverrides).toEqual({ beacon: saved });
    refuse = false;
    await act(async () => void (await result.current.saveOverride(resetOverride("beacon", 4))));
    expect(result.current.view.refused).toBeNull();
    expect(useUiStore.getState().detectionOverrides).toEqual({});
  });
});
