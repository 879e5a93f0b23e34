// @vitest-environment jsdom
// Interval polling runs only where a window exists.
import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeQueryClient, refresh, watch } from "../../src/shell/query";
import { HANG_GUARD_MS } from "../component/hangGuard";

describe("polling a command this build lacks", () => {
  const clients: QueryClient[] = [];
  afterEach(() => clients.splice(0).forEach((c) => c.clear()));

  it("asks a command this build does not carry once: no polling, no refresh, while other failures keep polling", async () => {
    const client = makeQueryClient();
    clients.push(client);
    const calls = { missing: 0, flaky: 0 };
    const errors: string[] = [];
    const stopMissing = watch(
      client,
      { key: ["missing"], every: 5, read: async () => (calls.missing++, Promise.reject(new Error("command siem_get_config is not available yet in this build"))) },
      () => {},
      (e) => errors.push(e.message),
    );
    const stopFlaky = watch(client, { key: ["down"], every: 5, read: async () => (calls.flaky++, Promise.reject(new Error("pipe closed"))) }, () => {});
    // Both poll at the same pace: while the failing one is asked four times, the missing one had as many
    // chances to be asked again, however slowly a loaded machine lets the timers run.
    await vi.waitFor(() => expect(calls.flaky).toBeGreaterThan(3), { timeout: HANG_GUARD_MS, interval: 5 });
    await refresh(client, ["missing"]);
    expect(calls.missing).toBe(1);
    expect(errors).toHaveLength(1);
    stopMissing();
    stopFlaky();
  });
});
