// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { PromptModeCard } from "../../src/layout/PromptMode";
import { usePrompts } from "../../src/store/prompts";

afterEach(cleanup);

describe("the prompt mode card", () => {
  it("switches the mode, warns when no enforcer got it, lists and clears decisions", () => {
    usePrompts.setState({
      interactive: true,
      queue: [],
      modeReply: { interactive: true, applied_in_process: false, propagated_to_daemon: false },
      history: Array.from({ length: 10 }, (_, i) => ({
        prompt_id: String(i), process_name: "curl.exe", dst_ip: "1.1.1.1", dst_port: 443, protocol: "Tcp", domain: i === 0 ? "one.one" : null,
        action: i % 2 ? "block" : "allow_always", ts: 100 - i,
      })),
    });
    render(<PromptModeCard />);
    expect(screen.getByRole("alert").textContent).toMatch(/^Saved, but not reaching the enforcer/);
    const items = screen.getByTestId("recent-decisions").querySelectorAll("li");
    expect(items).toHaveLength(8);
    expect(items[0]!.textContent).toBe("Allow always curl.exe → one.one:443");
    expect(items[1]!.textContent).toBe("Blocked curl.exe → 1.1.1.1:443");
    fireEvent.click(screen.getByRole("button", { name: "Silent" }));
    expect(usePrompts.getState().interactive).toBe(false);
    expect(localStorage.getItem("quarnel-prompt-mode")).toBe("silent");
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(usePrompts.getState().history).toEqual([]);
  });
});
