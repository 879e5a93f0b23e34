// @vitest-environment jsdom
// J and K on the Inspector step through the live list by the list as it is when the key arrives: a key pressed
// the moment the flow is drawn, or a second key before the screen redraws, is a step like any other.
import { act, cleanup, render } from "@testing-library/react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import InspectorScreen from "../../src/screens/Inspector";
import { PacketPipeline } from "../../src/store/pipeline";
import { useUiStore } from "../../src/store/uiStore";
import { HANG_GUARD_MS } from "./hangGuard";

const T0 = 1_700_000_000_000;

/** Four live flows, newest first, as the pipeline publishes them. */
function liveFlows() {
  const p = new PacketPipeline(() => "engine");
  for (let i = 0; i < 4; i++) {
    p.ingest(
      {
        src: `10.0.0.2:${50000 + i}`, dst: "93.184.216.34:443", dst_port: 443, protocol: "Tcp", verdict: "Accept",
        process_path: `C:\\apps\\app${i}.exe`, timestamp_ms: T0 + i, source: "engine",
      },
      T0 + i,
    );
  }
  const { flows } = p.flowList(T0 + 10);
  expect(flows).toHaveLength(4);
  return flows;
}

const press = (key: string) => window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
const inspected = () => useUiStore.getState().inspectedFlowId;

afterEach(() => {
  cleanup();
  useUiStore.getState().patch({ flows: [], inspectedFlowId: null });
});

describe("the Inspector's J and K", () => {
  it.each([
    { keys: ["j", "j"], from: 0, to: 2 },
    { keys: ["k", "k", "k"], from: 3, to: 0 },
    { keys: ["J", "j", "K"], from: 1, to: 2 },
    // At the top K has nowhere to go.
    { keys: ["k", "k"], from: 1, to: 0 },
  ])("steps once per key when $keys come before a redraw (from $from to $to)", ({ keys, from, to }) => {
    const flows = liveFlows();
    useUiStore.getState().patch({ flows, inspectedFlowId: flows[from]!.uid });
    const { container } = render(<InspectorScreen />);
    // One act: no redraw, and no listener re-made, between the keys.
    act(() => keys.forEach(press));
    expect(inspected()).toBe(flows[to]!.uid);
    expect(container.querySelector('[data-testid="inspected"]')?.getAttribute("data-uid")).toBe(flows[to]!.uid);
  });

  it("takes a key pressed as soon as the flow is drawn, before the browser paints", async () => {
    const flows = liveFlows();
    useUiStore.getState().patch({ flows, inspectedFlowId: flows[1]!.uid });
    const container = document.body.appendChild(document.createElement("div"));
    // Outside act, so the screen is drawn and its effects run as in the browser: passive ones later, on their own task.
    const wasAct = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
    const root = createRoot(container);
    let pressedOn: string | null = null;
    const seen = new MutationObserver(() => {
      const shown = container.querySelector('[data-testid="inspected"]');
      if (shown && pressedOn === null) {
        pressedOn = shown.getAttribute("data-uid");
        press("j");
      }
    });
    seen.observe(container, { childList: true, subtree: true });
    try {
      root.render(<InspectorScreen />);
      await vi.waitFor(() => expect(pressedOn).toBe(flows[1]!.uid), { timeout: HANG_GUARD_MS });
      await vi.waitFor(() => expect(inspected()).toBe(flows[2]!.uid), { timeout: HANG_GUARD_MS });
    } finally {
      seen.disconnect();
      root.unmount();
      container.remove();
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = wasAct;
    }
  });
});
