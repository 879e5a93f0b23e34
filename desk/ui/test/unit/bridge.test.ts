import { afterEach, describe, expect, it, vi } from "vitest";
import {
  ANSWER_BOUND_MS,
  BrowserModeError,
  NoAnswerError,
  OPERATOR_ANSWER_BOUND_MS,
  answerBound,
  commandPayload,
  inShell,
  invoke,
  listen,
  onReachChange,
  programReachable,
  subscribe,
} from "../../src/shell/bridge";
import { classifyError } from "../../src/lib/errors";
import { fromShell } from "../../src/shell/data";
import { SHELL_EVENTS } from "../../src/shell/events";

type Handler = (p: unknown) => void;

function installBridge(opts: { listenDelay?: Promise<void>; fail?: string } = {}) {
  const calls: unknown[][] = [];
  const handlers = new Map<string, Set<Handler>>();
  let released = 0;
  (globalThis as { window?: unknown }).window = {
    __QUARNEL_SHELL__: {
      invoke: (cmd: string, ...rest: unknown[]) => {
        calls.push([cmd, ...rest]);
        return opts.fail ? Promise.reject(opts.fail) : Promise.resolve({ cmd });
      },
      listen: async (event: string, h: Handler) => {
        await opts.listenDelay;
        if (!handlers.has(event)) handlers.set(event, new Set());
        handlers.get(event)!.add(h);
        return () => {
          released++;
          handlers.get(event)!.delete(h);
        };
      },
    },
  };
  return {
    calls,
    emit: (e: string, p: unknown) => handlers.get(e)?.forEach((h) => h(p)),
    count: (e: string) => handlers.get(e)?.size ?? 0,
    released: () => released,
  };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("shell bridge", () => {
  it.each([
    ["get_geo_info", { ip: "1.1.1.1" }, { ip: "1.1.1.1" }],
    ["resolve_reverse_dns", { ip: "::1" }, { ip: "::1" }],
    ["get_process_lineage", { pid: 4 }, { pid: 4 }],
    ["get_signature_info", { path: "C:\\x.exe" }, { path: "C:\\x.exe" }],
    ["set_app_zoom", { factor: 0.8 }, { factor: 0.8 }],
    ["set_prompt_mode", { interactive: true }, { interactive: true }],
    ["save_rule", { id: "r1" }, { args: { id: "r1" } }],
    ["arm_canaries", { ports: [] }, { args: { ports: [] } }],
    ["get_status", undefined, undefined],
  ])("sends %s with the payload %j → %j", (cmd, args, payload) => {
    expect(commandPayload(cmd, args)).toEqual(payload);
  });

  it("refuses a plain-key command given something other than an object", () => {
    expect(() => commandPayload("set_app_zoom", 0.8)).toThrow(TypeError);
  });

  it("fails at once outside the shell and subscribes to nothing", async () => {
    expect(inShell()).toBe(false);
    await expect(invoke("get_status")).rejects.toThrow(BrowserModeError);
    await expect(invoke("get_status")).rejects.toThrow("Browser mode: no desktop shell to run get_status");
    const release = await listen("rules-changed", () => {});
    expect(release).toBeTypeOf("function");
    release();
  });

  it("passes the payload through and turns a rejected text into an Error", async () => {
    const b = installBridge();
    await expect(invoke("get_rules")).resolves.toEqual({ cmd: "get_rules" });
    await invoke("save_rule", { id: "r" });
    expect(b.calls).toEqual([["get_rules"], ["save_rule", { args: { id: "r" } }]]);
    installBridge({ fail: "engine is not running" });
    await expect(invoke("get_status")).rejects.toThrow(new Error("engine is not running"));
    (globalThis as { window?: { __QUARNEL_SHELL__: { invoke: unknown } } }).window!.__QUARNEL_SHELL__.invoke = () =>
      Promise.reject({ message: "profile not found" });
    await expect(invoke("apply_profile", { id: "x" })).rejects.toThrow(new Error("profile not found"));
  });

  it("settles a call whose answer never comes with an error the page shows, and only after the bound", async () => {
    vi.useFakeTimers();
    try {
      installBridge();
      const shell = (globalThis as { window?: { __QUARNEL_SHELL__: { invoke: unknown } } }).window!.__QUARNEL_SHELL__;
      shell.invoke = () => new Promise(() => {});
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const cases: Array<[string, number]> = [
        ["get_rust_diagnostics", ANSWER_BOUND_MS],
        ["export_rules_to_file", OPERATOR_ANSWER_BOUND_MS],
      ];
      for (const [command, bound] of cases) {
        expect(answerBound(command)).toBe(bound);
        let settled: unknown = "pending";
        invoke(command).then(
          (v) => (settled = { value: v }),
          (e) => (settled = e),
        );
        await vi.advanceTimersByTimeAsync(bound - 1);
        expect(settled).toBe("pending");
        await vi.advanceTimersByTimeAsync(1);
        expect(settled).toBeInstanceOf(NoAnswerError);
        const text = (settled as Error).message;
        expect(text).toBe(`${command}: no answer from the Quarnel program after ${bound / 1000} s (timed out)`);
        expect(classifyError(settled).code).toBe("ENGINE_IPC_TIMEOUT");
      }
      // An answer in time wins, and leaves no timer behind.
      shell.invoke = (cmd: string) => new Promise((r) => setTimeout(() => r({ cmd }), 1000));
      const answered = invoke("get_status");
      await vi.advanceTimersByTimeAsync(1000);
      await expect(answered).resolves.toEqual({ cmd: "get_status" });
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.restoreAllMocks();
      vi.useRealTimers();
    }
  });

  it("releases a subscription that settles after its owner unmounted", async () => {
    let open!: () => void;
    const b = installBridge({ listenDelay: new Promise<void>((r) => (open = r)) });
    const seen: unknown[] = [];
    const release = subscribe("detection", (p) => seen.push(p));
    release();
    open();
    await new Promise((r) => setTimeout(r, 0));
    expect(b.count("detection")).toBe(0);
    expect(b.released()).toBe(1);
    b.emit("detection", { id: "x" });
    expect(seen).toEqual([]);
  });

  it("delivers payloads until released", async () => {
    const b = installBridge();
    const seen: unknown[] = [];
    const release = subscribe("anomaly", (p) => seen.push(p));
    await new Promise((r) => setTimeout(r, 0));
    b.emit("anomaly", 1);
    release();
    b.emit("anomaly", 2);
    expect(seen).toEqual([1]);
    expect(b.count("anomaly")).toBe(0);
  });

  it("answers data helpers with their mode and never throws", async () => {
    await expect(fromShell("get_rules", undefined, () => ["local"])).resolves.toEqual({
      ok: true, mode: "browser", value: ["local"],
    });
    installBridge({ fail: "timed out" });
    await expect(fromShell("get_rules", undefined, () => [])).resolves.toEqual({
      ok: false, mode: "shell", error: "timed out",
    });
  });

  it("knows the 23 events of the shell", () => {
    expect(SHELL_EVENTS).toHaveLength(23);
    expect(new Set(SHELL_EVENTS).size).toBe(23);
  });

  it("says the program is not reachable after two calls in a row meet no program, and reachable at its next answer", async () => {
    // What each call meets, in turn: the connection refused (fetch's
    // TypeError), the program's own refusal (text), or its answer.
    const outcomes: Array<"gone" | "refused" | "ok"> = [];
    (globalThis as { window?: unknown }).window = {
      __QUARNEL_SHELL__: {
        invoke: () => {
          const o = outcomes.shift();
          if (o === "gone") return Promise.reject(new TypeError("Failed to fetch"));
          if (o === "refused") return Promise.reject("unknown command");
          return Promise.resolve(1);
        },
        listen: async () => () => {},
      },
    };
    let changes = 0;
    const release = onReachChange(() => changes++);
    const steps: Array<["gone" | "refused" | "ok", boolean]> = [
      ["gone", true], // one connection let go: no verdict yet
      ["ok", true],
      ["gone", true],
      ["refused", true], // an answered failure is an answer
      ["gone", true],
      ["gone", false],
      ["gone", false],
      ["refused", true],
      ["gone", true],
      ["gone", false],
      ["ok", true],
    ];
    for (const [outcome, reachable] of steps) {
      outcomes.push(outcome);
      await invoke("get_status").catch(() => {});
      expect([outcome, programReachable()]).toEqual([outcome, reachable]);
    }
    expect(changes).toBe(4);
    release();
  });

  it("leaves reachability alone for an answer that is late, not refused", async () => {
    vi.useFakeTimers();
    try {
      (globalThis as { window?: unknown }).window = {
        __QUARNEL_SHELL__: { invoke: () => new Promise(() => {}), listen: async () => () => {} },
      };
      for (let i = 0; i < 2; i++) {
        const late = invoke("get_status").catch((e) => e);
        await vi.advanceTimersByTimeAsync(ANSWER_BOUND_MS + 1);
        expect(await late).toBeInstanceOf(NoAnswerError);
      }
      expect(programReachable()).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});
