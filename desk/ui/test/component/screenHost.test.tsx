// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PanelId } from "../../src/lib/panels";
import { HANG_GUARD_MS } from "./hangGuard";

// Every screen is a stand-in that counts how often it is drawn.
const drawn = new Map<string, number>();
vi.mock("../../src/screens/registry", () => ({
  SCREEN_LOADERS: new Proxy(
    {},
    {
      get: (_t, panel: string) => () =>
        Promise.resolve({
          default: function StandIn() {
            drawn.set(panel, (drawn.get(panel) ?? 0) + 1);
            return <p>screen {panel}</p>;
          },
        }),
    },
  ),
}));

const { ScreenHost } = await import("../../src/layout/ScreenHost");

afterEach(() => {
  cleanup();
  drawn.clear();
});

/** A frame that redraws itself (as the page's frame does on every key press) around the host. */
let redraw: (panel: PanelId) => void = () => {};
function Frame({ first }: { first: PanelId }) {
  const [state, setState] = useState({ panel: first, n: 0 });
  redraw = (panel) => setState((s) => ({ panel, n: s.n + 1 }));
  return (
    <div data-redraws={state.n}>
      <ScreenHost panel={state.panel} />
    </div>
  );
}

describe("the screen host", () => {
  it("leaves its screen alone when the frame around it redraws, and draws the next panel's", async () => {
    render(<Frame first="dashboard" />);
    await screen.findByText("screen dashboard", {}, { timeout: HANG_GUARD_MS });
    const before = drawn.get("dashboard");
    expect(before).toBeGreaterThan(0);
    act(() => redraw("dashboard"));
    act(() => redraw("dashboard"));
    expect(drawn.get("dashboard")).toBe(before);
    act(() => redraw("events"));
    await screen.findByText("screen events", {}, { timeout: HANG_GUARD_MS });
    expect(screen.queryByText("screen dashboard")).toBeNull();
  });
});
