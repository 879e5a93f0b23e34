// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PromptSurface } from "../../src/layout/PromptSurface";
import { receivePrompt, setPromptMode, usePrompts } from "../../src/store/prompts";
import { useToasts } from "../../src/store/toasts";
import { HANG_GUARD_MS } from "./hangGuard";

type Shell = { invoke: (command: string, payload?: unknown) => Promise<unknown>; listen: () => Promise<() => void> };
const win = window as unknown as { __QUARNEL_SHELL__?: Shell };

const PROMPT = {
  prompt_id: "31", process_name: "curl.exe", process_path: "C:\\tools\\curl.exe", src_ip: "10.0.0.5", src_port: 50123,
  dst_ip: "93.184.216.34", dst_port: 443, protocol: "Tcp", direction: "Outbound", domain: "example.com", tls_sni: null,
};

describe("an always answer on the prompt surface", () => {
  let commands: string[];
  let refuse: string | null;
  beforeEach(async () => {
    localStorage.clear();
    commands = [];
    refuse = null;
    win.__QUARNEL_SHELL__ = {
      invoke: (command) => {
        commands.push(command);
        if (command === "add_rule" && refuse !== null) return Promise.reject(refuse);
        return Promise.resolve(command === "add_rule" ? "prompt-31" : null);
      },
      listen: () => Promise.resolve(() => {}),
    };
    await setPromptMode(true);
    usePrompts.setState({ queue: [], history: [], style: "toast", grouping: true });
    useToasts.setState({ toasts: [], history: [] });
  });
  afterEach(() => {
    cleanup();
    delete win.__QUARNEL_SHELL__;
  });

  it("stays on screen with the error when the rule is refused, and leaves once a rule is taken", async () => {
    refuse = "process_path is 5000 bytes long; a rule's text fields hold at most 4096 bytes";
    render(<PromptSurface />);
    act(() => receivePrompt(PROMPT));
    fireEvent.click(await screen.findByRole("button", { name: "Block always" }, { timeout: HANG_GUARD_MS }));
    await waitFor(() => expect(useToasts.getState().toasts.map((t) => t.title)).toEqual(["Rule could not be added"]), {
      timeout: HANG_GUARD_MS,
    });
    expect(commands).toContain("add_rule");
    expect(screen.getByTestId("prompt").textContent).toContain("curl.exe");
    expect(usePrompts.getState().history).toEqual([]);
    expect(commands).not.toContain("resolve_held_flow");

    refuse = null;
    fireEvent.click(screen.getByRole("button", { name: "Block always" }));
    await waitFor(() => expect(screen.queryByTestId("prompt")).toBeNull(), { timeout: HANG_GUARD_MS });
    expect(usePrompts.getState().history.map((d) => [d.prompt_id, d.action])).toEqual([["31", "block_always"]]);
  });
});
