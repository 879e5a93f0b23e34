import { afterEach, describe, expect, it, vi } from "vitest";
import { HANG_GUARD_MS } from "../component/hangGuard";

// The toasts' code, counted: it must be fetched only when a toast is due.
const fetched = vi.hoisted(() => ({ count: 0 }));
vi.mock("../../src/store/engineToasts", async (original) => {
  fetched.count++;
  return await original();
});

const { mountEngineToasts } = await import("../../src/store/engineToastWatch");
const { useToasts } = await import("../../src/store/toasts");

type Handler = (p: unknown) => void;
const handlers = new Map<string, Set<Handler>>();
(globalThis as { window?: unknown }).window = {
  setTimeout,
  clearTimeout,
  __QUARNEL_SHELL__: {
    invoke: () => Promise.resolve(null),
    listen: async (event: string, h: Handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(h);
      return () => handlers.get(event)!.delete(h);
    },
  },
};
const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
const titles = () => useToasts.getState().toasts.map((t) => t.title);
/**
 * Gives a toast that should not come the time a dynamic import takes on an idle machine. It only stands before
 * checks that nothing happened: a loaded machine can make them miss a fault, never fail for want of time.
 */
const settle = () => new Promise((r) => setTimeout(r, 50));
const hangGuard = { timeout: HANG_GUARD_MS };

afterEach(() => handlers.clear());

describe("the engine toasts' watch", () => {
  it("fetches the toasts' code only when a toast is due, and raises the toasts it did before", async () => {
    const release = mountEngineToasts();
    await vi.waitFor(() => expect([handlers.get("engine-mode")?.size, handlers.get("engine-restarted")?.size]).toEqual([1, 1]), hangGuard);
    // The first report of the data source and a repeat of it raise nothing.
    emit("engine-mode", "engine");
    emit("engine-mode", "engine");
    emit("engine-mode", 7);
    await settle();
    expect([fetched.count, titles()]).toEqual([0, []]);
    // A change does: the code comes, and the toast with it.
    emit("engine-mode", "stopped");
    await vi.waitFor(() => expect(titles()).toEqual(["Engine stopped"]), hangGuard);
    emit("engine-restarted", null);
    await vi.waitFor(() => expect(titles()).toContain("Engine restarted"), hangGuard);
    expect(fetched.count).toBe(1);
    release();
    emit("engine-mode", "pipe");
    await settle();
    expect(titles()).not.toContain("Engine connected (named pipe)");
  });
});
