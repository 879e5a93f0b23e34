// @vitest-environment jsdom
import { cleanup, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { StorageTab } from "../../src/screens/settings/LoggingTab";
import { queryClient } from "../../src/shell/query";
import { HANG_GUARD_MS } from "./hangGuard";

type Shell = { invoke: (command: string, payload?: unknown) => Promise<unknown>; listen: () => Promise<() => void> };
const win = window as unknown as { __QUARNEL_SHELL__?: Shell };

const STATUS = {
  total_bytes: 2048, sealed_days: 3, events_today: 40, oldest_date: "2026-12-01", newest_date: "2026-12-17",
  last_write_error: "No space left on device (os error 28)", max_days: 90, max_bytes: 2_147_483_648, events_dropped: 245,
};

describe("the Storage tab's retention figures", () => {
  let reply: Record<string, unknown>;
  beforeEach(() => {
    queryClient.clear();
    reply = { ...STATUS };
    win.__QUARNEL_SHELL__ = {
      invoke: (command) => (command === "get_retention_status" ? Promise.resolve(reply) : Promise.reject(`unknown command: ${command}`)),
      listen: () => Promise.resolve(() => {}),
    };
  });
  afterEach(() => {
    cleanup();
    queryClient.clear();
    delete win.__QUARNEL_SHELL__;
  });

  const figure = (card: HTMLElement, name: string) => {
    const dt = within(card).getByText(name, { selector: "dt" });
    return dt.nextElementSibling?.textContent;
  };

  it("shows the events the archive lost beside the other figures", async () => {
    render(<StorageTab />);
    const card = await screen.findByTestId("retention-card", {}, { timeout: HANG_GUARD_MS });
    await within(card).findByText("Events dropped", { selector: "dt" }, { timeout: HANG_GUARD_MS });
    expect(figure(card, "Events dropped")).toBe("245");
    expect(figure(card, "Sealed days")).toBe("3");
    expect(figure(card, "Events today")).toBe("40");
    expect(within(card).getByRole("alert").textContent).toBe(
      "⚠ Write error: No space left on device (os error 28) — events may be dropping.",
    );
  });

  it("refuses a record without the count, as any record that lacks a key", async () => {
    delete reply.events_dropped;
    render(<StorageTab />);
    const card = await screen.findByTestId("retention-card", {}, { timeout: HANG_GUARD_MS });
    await within(card).findByText(/could not be read/, {}, { timeout: HANG_GUARD_MS });
    expect(within(card).queryByText("Events dropped")).toBeNull();
  });
});
