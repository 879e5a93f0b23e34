// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  alwaysRule,
  connectionsOf,
  enqueue,
  MEMBER_LIMIT,
  parseHistory,
  parseQueue,
  promptIdentity,
  readPrompt,
  type Prompt,
  type Scope,
} from "../../src/lib/prompts";
import { answerEntry, answerPrompt, receivePrompt, setPromptMode, usePrompts } from "../../src/store/prompts";
import { useUiStore } from "../../src/store/uiStore";
import { useToasts } from "../../src/store/toasts";

const prompt = (over: Partial<Prompt> = {}): Prompt => ({
  prompt_id: "7",
  process_name: "curl.exe",
  process_path: "C:\\tools\\curl.exe",
  src_ip: "10.0.0.5",
  src_port: 50123,
  dst_ip: "93.184.216.34",
  dst_port: 443,
  protocol: "Tcp",
  direction: "Outbound",
  domain: "example.com",
  tls_sni: null,
  ...over,
});

describe("prompt identity and the queue", () => {
  it.each<[boolean, number]>([
    [true, 1],
    [false, 2],
  ])("grouping %s: two prompts of one process to two hosts leave %i entries", (grouping, n) => {
    let q = enqueue([], prompt(), grouping);
    q = enqueue(q, prompt({ prompt_id: "8", dst_ip: "1.1.1.1" }), grouping);
    expect(q).toHaveLength(n);
  });

  it("with grouping on, a process's further connections join its entry once each, up to the bound", () => {
    let q = enqueue([], prompt(), true);
    q = enqueue(q, prompt({ prompt_id: "8", dst_ip: "1.1.1.1", src_port: 1 }), true);
    q = enqueue(q, prompt({ prompt_id: "8", dst_ip: "1.1.1.1", src_port: 1 }), true);
    q = enqueue(q, prompt({ prompt_id: "10", src_port: 50123 }), true); // the entry's own connection again
    q = enqueue(q, prompt({ prompt_id: "11", process_name: "git.exe" }), true);
    expect(q.map((e) => [e.prompt_id, connectionsOf(e).map((c) => c.prompt_id)])).toEqual([["7", ["7", "8"]], ["11", ["11"]]]);
    for (let i = 0; i < MEMBER_LIMIT + 5; i++) q = enqueue(q, prompt({ prompt_id: `m${i}`, src_port: 2000 + i }), true);
    expect(q[0]!.more).toHaveLength(MEMBER_LIMIT);
    // Without grouping a repeated identity is dropped, never collected.
    const flat = enqueue(enqueue([], prompt(), false), prompt({ prompt_id: "9", src_port: 7 }), false);
    expect(flat.map((e) => connectionsOf(e).length)).toEqual([1]);
  });

  it.each<[string, unknown, number]>([
    ["members", [{ ...prompt(), more: [prompt({ prompt_id: "8" })] }], 2],
    ["a malformed member", [{ ...prompt(), more: [{ prompt_id: "8" }] }], 0],
    ["nested members", [{ ...prompt(), more: [{ ...prompt({ prompt_id: "8" }), more: [] }] }], 0],
    ["too many members", [{ ...prompt(), more: Array.from({ length: MEMBER_LIMIT + 1 }, (_, i) => prompt({ prompt_id: `m${i}` })) }], 0],
  ])("a stored entry with %s", (_what, stored, connections) => {
    const q = parseQueue(JSON.stringify(stored));
    expect(q.reduce((n, e) => n + connectionsOf(e).length, 0)).toBe(connections);
  });

  it("identity is the process, or process|address|port", () => {
    expect(promptIdentity(prompt(), true)).toBe("curl.exe");
    expect(promptIdentity(prompt(), false)).toBe("curl.exe|93.184.216.34|443");
  });

  it("a 26th distinct prompt drops the oldest", () => {
    let q: Prompt[] = [];
    for (let i = 0; i < 26; i++) q = enqueue(q, prompt({ prompt_id: String(i), process_name: `p${i}` }), true);
    expect(q).toHaveLength(25);
    expect(q[0]!.prompt_id).toBe("1");
  });

  it.each<[string, string | null, number]>([
    ["not JSON", "{", 0],
    ["not a list", '{"a":1}', 0],
    ["a malformed record", JSON.stringify([prompt(), { prompt_id: "x" }]), 0],
    ["good records", JSON.stringify([prompt(), prompt({ prompt_id: "9" })]), 2],
    ["beyond the bound", JSON.stringify(Array.from({ length: 30 }, (_, i) => prompt({ prompt_id: String(i) }))), 25],
    ["missing", null, 0],
  ])("a stored queue that is %s reads as %i prompts", (_n, raw, len) => {
    expect(parseQueue(raw)).toHaveLength(len);
  });

  it.each<[string, string, number]>([
    ["malformed", "[1,2]", 0],
    ["an unknown action", JSON.stringify([{ action: "maybe", ts: 1, dst_port: 1 }]), 0],
    ["beyond the bound", JSON.stringify(Array.from({ length: 210 }, (_, i) => ({ action: "allow", ts: i, dst_port: 80 }))), 200],
  ])("a stored history that is %s reads as %i decisions", (_n, raw, len) => {
    expect(parseHistory(raw)).toHaveLength(len);
  });

  it("reads a wire prompt with a numeric id and refuses one without ports", () => {
    expect(readPrompt({ ...prompt(), prompt_id: 12 })?.prompt_id).toBe("12");
    expect(readPrompt({ ...prompt(), dst_port: 70000 })).toBeNull();
  });
});

describe("the rule an always answer makes", () => {
  const base = { id: "prompt-7", domain: "global", active: true, priority: 10, src_ip: null, src_port: null };
  it.each<[string, Partial<Prompt>, "allow_always" | "block_always", Scope, Record<string, unknown>]>([
    ["connection, IPv4", {}, "allow_always", "connection", {
      rule_type: "Allow", process_path: "C:\\tools\\curl.exe", dst_ip: "93.184.216.34/32", dst_port: { min: 443, max: 443 },
      protocol: "Tcp", direction: "Outbound", name: "Allow curl.exe → example.com:443",
    }],
    ["connection, odd direction", { direction: "Forward", domain: null }, "block_always", "connection", {
      rule_type: "Block", direction: null, name: "Block curl.exe → 93.184.216.34:443",
    }],
    ["app-host", {}, "block_always", "app-host", {
      rule_type: "Block", process_path: "C:\\tools\\curl.exe", dst_ip: "93.184.216.34/32", dst_port: null, direction: null,
      name: "Block curl.exe → example.com",
    }],
    ["app", {}, "allow_always", "app", { process_path: "C:\\tools\\curl.exe", dst_ip: null, dst_port: null, protocol: null, name: "Allow curl.exe" }],
    ["host, IPv6", { dst_ip: "2606:4700::1111", domain: null, process_path: "" }, "allow_always", "host", {
      rule_type: "Allow", dst_ip: "2606:4700::1111/128", process_path: null, name: "Allow 2606:4700::1111",
    }],
  ])("%s", (_n, over, answer, scope, expected) => {
    const r = alwaysRule(prompt(over), answer, scope);
    expect("rule" in r).toBe(true);
    if ("rule" in r) expect(r.rule).toMatchObject({ ...base, ...expected });
  });

  it.each<["allow_always" | "block_always", boolean]>([
    ["block_always", true],
    ["allow_always", false],
  ])("%s for the app scope without a path warns: %s", (answer, warns) => {
    const r = alwaysRule(prompt({ process_path: "" }), answer, "app");
    expect("warning" in r).toBe(warns);
    if ("warning" in r) expect(r.warning.title).toBe("Couldn't block this app");
  });
});

describe("answers outside the shell", () => {
  beforeEach(async () => {
    localStorage.clear();
    await setPromptMode(true);
    usePrompts.setState({ queue: [], history: [], grouping: true });
    useUiStore.getState().setRules([]);
    useToasts.setState({ toasts: [], history: [] });
  });

  it("ignores prompts in silent mode and empties the queue on switching to silent", async () => {
    receivePrompt(prompt());
    expect(usePrompts.getState().queue).toHaveLength(1);
    await setPromptMode(false);
    expect(usePrompts.getState().queue).toHaveLength(0);
    receivePrompt(prompt({ prompt_id: "2", process_name: "b" }));
    expect(usePrompts.getState().queue).toHaveLength(0);
    expect(localStorage.getItem("quarnel-prompt-mode")).toBe("silent");
  });

  it("dismiss writes no history; the others do; always adds the rule to the local list", async () => {
    receivePrompt(prompt());
    await answerPrompt("dismiss");
    expect(usePrompts.getState().history).toEqual([]);
    receivePrompt(prompt({ prompt_id: "9" }));
    await answerPrompt("block_always", "host", 5);
    expect(usePrompts.getState().history.map((d) => [d.action, d.ts])).toEqual([["block_always", 5]]);
    expect(useUiStore.getState().rules.map((r) => r.id)).toEqual(["prompt-9"]);
    expect(JSON.parse(localStorage.getItem("quarnel-prompt-history")!)).toHaveLength(1);
  });

  it("a bulk answer on an inbox entry answers each of its connections and leaves the others queued", async () => {
    receivePrompt(prompt());
    receivePrompt(prompt({ prompt_id: "8", dst_ip: "1.1.1.1", src_port: 2 }));
    receivePrompt(prompt({ prompt_id: "9", process_name: "git.exe" }));
    await answerEntry("7", "block", "connection", 3);
    expect(usePrompts.getState().queue.map((q) => q.prompt_id)).toEqual(["9"]);
    expect(usePrompts.getState().history.map((d) => [d.prompt_id, d.action])).toEqual([["8", "block"], ["7", "block"]]);
    await answerEntry("nope", "allow");
    expect(usePrompts.getState().queue).toHaveLength(1);
  });

  it("a block-always app answer without a path adds no rule, shows the warning and leaves the prompt to answer", async () => {
    receivePrompt(prompt({ process_path: "" }));
    receivePrompt(prompt({ prompt_id: "9", process_name: "git.exe" }));
    await answerPrompt("block_always", "app");
    expect(useUiStore.getState().rules).toEqual([]);
    expect(usePrompts.getState().queue.map((q) => q.prompt_id)).toEqual(["7", "9"]);
    expect(usePrompts.getState().history).toEqual([]);
    expect(useToasts.getState().toasts.map((t) => [t.title, t.intent, t.durationMs])).toEqual([["Couldn't block this app", "warn", 6000]]);
  });
});

describe("answers in the shell", () => {
  type Held = Record<string, unknown>;
  let failing: (held: Held) => string | null;
  let refuseRule: string | null;
  const sent: Held[] = [];
  beforeEach(async () => {
    localStorage.clear();
    sent.length = 0;
    failing = () => null;
    refuseRule = null;
    (window as unknown as { __QUARNEL_SHELL__: unknown }).__QUARNEL_SHELL__ = {
      invoke: (command: string, payload?: { args?: Held }) => {
        if (command === "add_rule") return refuseRule === null ? Promise.resolve("ok") : Promise.reject(refuseRule);
        if (command !== "resolve_held_flow") return Promise.resolve(null);
        sent.push(payload!.args!);
        const err = failing(payload!.args!);
        return err === null ? Promise.resolve(null) : Promise.reject(err);
      },
      listen: () => Promise.resolve(() => {}),
    };
    await setPromptMode(true);
    usePrompts.setState({ queue: [], history: [], grouping: true });
    useToasts.setState({ toasts: [], history: [] });
  });
  afterEach(() => {
    delete (window as unknown as { __QUARNEL_SHELL__?: unknown }).__QUARNEL_SHELL__;
  });

  it.each<["allow" | "block", string]>([
    ["block", "Could not block the connection"],
    ["allow", "Could not allow the connection"],
  ])("a %s the shell refuses keeps the prompt open, records nothing and shows an error", async (answer, title) => {
    failing = () => "no held flow matches";
    receivePrompt(prompt());
    receivePrompt(prompt({ prompt_id: "9", process_name: "git.exe" }));
    await answerPrompt(answer);
    expect(sent).toHaveLength(1);
    expect(sent[0]!.action).toBe(answer === "block" ? "block" : undefined);
    expect(usePrompts.getState().queue.map((q) => q.prompt_id)).toEqual(["7", "9"]);
    expect(usePrompts.getState().history).toEqual([]);
    expect(localStorage.getItem("quarnel-prompt-history")).toBe("[]");
    const toast = useToasts.getState().toasts[0]!;
    expect([toast.title, toast.intent]).toEqual([title, "error"]);
    expect(toast.description).toContain("no held flow matches");
    // Once the shell takes it, the same prompt is answered and recorded.
    failing = () => null;
    await answerPrompt(answer, "connection", 4);
    expect(usePrompts.getState().queue.map((q) => q.prompt_id)).toEqual(["9"]);
    expect(usePrompts.getState().history.map((d) => [d.prompt_id, d.action, d.ts])).toEqual([["7", answer, 4]]);
  });

  it("a grouped entry keeps only the connections the shell refused, in place", async () => {
    receivePrompt(prompt());
    receivePrompt(prompt({ prompt_id: "8", dst_ip: "1.1.1.1", src_port: 2 }));
    receivePrompt(prompt({ prompt_id: "9", process_name: "git.exe" }));
    failing = (held) => (held.dst_ip === "1.1.1.1" ? "gone" : null);
    await answerEntry("7", "block", "connection", 3);
    const q = usePrompts.getState().queue;
    expect(q.map((p) => p.prompt_id)).toEqual(["8", "9"]);
    expect(q[0]!.more).toBeUndefined();
    expect(usePrompts.getState().history.map((d) => d.prompt_id)).toEqual(["7"]);
  });

  it.each<["allow_always" | "block_always", Scope]>([
    ["block_always", "connection"],
    ["allow_always", "app"],
  ])("a %s (%s) whose rule the shell refuses keeps the prompt in place, records nothing and says why", async (answer, scope) => {
    refuseRule = "process_path is 5000 bytes long; a rule's text fields hold at most 4096 bytes";
    receivePrompt(prompt({ prompt_id: "6", process_name: "a.exe" }));
    receivePrompt(prompt());
    receivePrompt(prompt({ prompt_id: "9", process_name: "git.exe" }));
    await answerEntry("7", answer, scope, 3);
    expect(usePrompts.getState().queue.map((q) => q.prompt_id)).toEqual(["6", "7", "9"]);
    expect(usePrompts.getState().history).toEqual([]);
    expect(JSON.parse(localStorage.getItem("quarnel-prompt-history") ?? "[]")).toEqual([]);
    expect(sent).toEqual([]);
    const toast = useToasts.getState().toasts[0]!;
    expect([toast.title, toast.intent]).toEqual(["Rule could not be added", "error"]);
    expect(toast.description).toContain("at most 4096 bytes");
    expect(toast.description).toContain("the prompt stays open");
    // Once the rule is taken, the answer is recorded and the entry leaves.
    refuseRule = null;
    await answerEntry("7", answer, scope, 4);
    expect(usePrompts.getState().queue.map((q) => q.prompt_id)).toEqual(["6", "9"]);
    expect(usePrompts.getState().history.map((d) => [d.prompt_id, d.action, d.ts])).toEqual([["7", answer, 4]]);
  });
});
