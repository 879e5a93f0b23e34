// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DevOverlay } from "../../src/layout/DevOverlay";
import { StatusBar, staleText, STALE_AFTER_MS } from "../../src/layout/StatusBar";
import { Toasts } from "../../src/layout/Toasts";
import { CommandPalette } from "../../src/layout/Overlays";
import { sanitizeHtml } from "../../src/widgets/SafeHtml";
import { requireExports, type Library } from "../../src/widgets/libraries";
import { WireText } from "../../src/widgets/WireText";
import { useNav } from "../../src/store/nav";
import { useToasts } from "../../src/store/toasts";
import { useUiStore } from "../../src/store/uiStore";

afterEach(cleanup);

describe("the stale warning", () => {
  it.each<[boolean, number | null, number, string | null]>([
    [true, 0, STALE_AFTER_MS + 15_000, "STALE 45s"],
    [true, 0, STALE_AFTER_MS, null],
    [true, null, 1e9, null],
    [false, 0, 1e9, null],
  ])("live %s, last packet %s, now %s → %s", (live, last, now, text) => {
    expect(staleText(live, last, now)).toBe(text);
  });

  it("shows the pause state with its time", () => {
    useUiStore.getState().setPaused(true, new Date(2026, 0, 1, 9, 5, 7).getTime());
    render(<StatusBar profileName="Balanced" />);
    expect(screen.getByRole("button", { name: /Paused/ }).getAttribute("title")).toBe("Resume live data (paused at 09:05:07)");
    fireEvent.click(screen.getByRole("button", { name: /Paused/ }));
    expect(useUiStore.getState().paused).toBe(false);
    expect(screen.getByRole("button", { name: /Live/ }).getAttribute("title")).toBe("Pause live data");
  });
});

describe("WireText", () => {
  it("draws marks for format characters and keeps the whole text on hover", () => {
    const { container } = render(<WireText text={"report\u202Ercs.docx"} />);
    const bdi = container.querySelector("bdi")!;
    expect(bdi.textContent).toBe("report<RLO>rcs.docx");
    expect(bdi.getAttribute("title")).toBe("report<RLO>rcs.docx");
    expect(container.querySelector(".wire-mark")?.getAttribute("data-cp")).toBe("U+202E");
    expect(bdi.textContent).not.toContain("\u202E");
  });

  it("cuts a long text and says how much is hidden", () => {
    const { container } = render(<WireText text={"x".repeat(600)} max={100} />);
    expect(container.querySelector("bdi")!.textContent).toBe("x".repeat(100) + "…");
    expect(container.querySelector(".wire-more")?.getAttribute("aria-label")).toBe("500 more characters");
    expect(container.querySelector("bdi")!.getAttribute("title")).toHaveLength(600);
  });
});

describe("toasts", () => {
  it("shows wire text in toasts as text with marks", () => {
    useToasts.getState().notify({ intent: "warn", title: "Startup warning", description: "<b>x</b>\u202E", durationMs: 0 });
    const { container } = render(<Toasts />);
    expect(container.querySelector("b")).toBeNull();
    expect(container.textContent).toContain("<b>x</b><RLO>");
  });
});

describe("the library check", () => {
  beforeEach(() => {
    if (!useNav.getState().devhud) useNav.getState().toggleDevhud();
  });

  it("fails a row whose package lacks an export, naming it", async () => {
    const libs: Library[] = [
      { kind: "good", pkg: "good", check: async () => "fine" },
      {
        kind: "sorter",
        pkg: "sorter",
        check: async () => {
          requireExports("@dnd-kit/sortable", { SortableContext: {} }, { arrayMove: "function", SortableContext: "object" });
          return "unreachable";
        },
      },
    ];
    const { container } = render(<DevOverlay libraries={libs} />);
    await act(async () => {
      fireEvent.click(screen.getByTestId("devhud-check"));
    });
    const row = (kind: string) => container.querySelector(`tr[data-kind="${kind}"]`)!;
    expect(row("good").getAttribute("data-state")).toBe("ok");
    expect(row("sorter").getAttribute("data-state")).toBe("failed");
    expect(row("sorter").lastElementChild!.textContent).toBe("failed: @dnd-kit/sortable: missing export arrayMove");
  });

  it.each<[Record<string, unknown>, Record<string, "function" | "object" | "any">, string | null]>([
    [{ f: () => 1 }, { f: "function" }, null],
    [{ f: {} }, { f: "function" }, "p: missing export f"],
    [{ C: { $$typeof: 1 } }, { C: "object" }, null],
    [{ C: () => null }, { C: "object" }, null],
    [{ a: null }, { a: "any", b: "any" }, "p: missing export a, b"],
  ])("%j needs %j", (mod, wanted, error) => {
    const run = () => requireExports("p", mod, wanted);
    if (error) expect(run).toThrow(error);
    else expect(run).not.toThrow();
  });
});

describe("the sanitiser", () => {
  it.each<[string, string]>([
    ['<a href="https://example.com/x">x</a>', '<a title="https://example.com/x" class="inert-link">x</a>'],
    ['<a href="javascript:alert(1)">x</a>', "<a>x</a>"],
    ['<a href="/local" target="_top">x</a>', "<a>x</a>"],
    ['<form action="https://e.example"><button formaction="https://e.example">go</button></form>', "<button>go</button>"],
    ['<img src=x onerror="alert(1)">', '<img src="x">'],
  ])("%s → %s", (html, out) => {
    expect(sanitizeHtml(html)).toBe(out);
  });
});

describe("the command palette", () => {
  it("moves through results with the arrows and runs the chosen one", () => {
    useNav.getState().setOverlay("palette");
    render(<CommandPalette />);
    const input = screen.getByLabelText("Command palette search");
    fireEvent.change(input, { target: { value: "go to " } });
    const chosen = () => document.querySelector('[role="option"][aria-selected="true"]')?.textContent;
    expect(chosen()).toBe("Go to Dashboard");
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(chosen()).toBe("Go to Connections");
    fireEvent.keyDown(input, { key: "End" });
    expect(chosen()).toBe("Go to About");
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(chosen()).toBe("Go to Dashboard");
    fireEvent.keyDown(input, { key: "ArrowUp" });
    fireEvent.keyDown(input, { key: "ArrowUp" });
    fireEvent.keyDown(input, { key: "ArrowUp" });
    const last = chosen();
    fireEvent.keyDown(input, { key: "Enter" });
    expect(useNav.getState().overlay).toBeNull();
    expect(last).toBe("Go to Settings");
    expect(useNav.getState().history.entries.at(-1)).toBe("settings");
  });
});
