// @vitest-environment jsdom
// One clock per period: every reader shows the same tick, and only the readers draw again.
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useSharedNow } from "../../src/layout/sharedClock";

let draws = 0;
function Reader({ id }: { id: string }) {
  draws++;
  return <span data-testid={id}>{useSharedNow(1000)}</span>;
}
function Around({ children }: { children: React.ReactNode }) {
  draws += 100;
  return <div>{children}</div>;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  draws = 0;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the shared clock", () => {
  it("ticks every reader together on one timer, draws only the readers, and stops with its last reader", () => {
    const timers = vi.spyOn(window, "setInterval");
    const { unmount } = render(
      <Around>
        <Reader id="a" />
        <Reader id="b" />
      </Around>,
    );
    expect(timers).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId("a").textContent).toBe("1000000");
    draws = 0;
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByTestId("a").textContent).toBe("1001000");
    expect(screen.getByTestId("b").textContent).toBe("1001000");
    expect(draws).toBe(2);
    const clear = vi.spyOn(window, "clearInterval");
    unmount();
    expect(clear).toHaveBeenCalledTimes(1);
  });
});
