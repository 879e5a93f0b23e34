import { describe, expect, it } from "vitest";
import { LINEAGE_LEVEL_MAX, lineageTree, type LineageNode } from "../../src/lib/lineage";

/** The tree as nested text: "name(pid)" with its children in brackets. */
const shape = (n: LineageNode | null): string =>
  n === null ? "none" : `${n.role === "more" ? n.name : `${n.name}(${n.pid})`}${n.children.length ? `[${n.children.map(shape).join(" ")}]` : ""}`;

const p = (pid: number, name?: string) => ({ pid, ppid: 1, ...(name ? { name } : {}) });

describe("the process family as a tree", () => {
  it.each<[string, Parameters<typeof lineageTree>[0], string]>([
    ["nothing known", { target: null, parent: null, children: [], siblings: [] }, "none"],
    ["the process alone", { target: p(31, "fetch.exe"), parent: null, children: [], siblings: [] }, "fetch.exe(31)"],
    ["a nameless process", { target: p(31), parent: null, children: [], siblings: [] }, "?(31)"],
    [
      "parent, siblings around the process in pid order, children under it",
      { target: p(31, "fetch.exe"), parent: p(5, "cmd.exe"), children: [p(40, "b.exe"), p(35, "a.exe")], siblings: [p(50, "late.exe"), p(20, "early.exe")] },
      "cmd.exe(5)[early.exe(20) fetch.exe(31)[a.exe(35) b.exe(40)] late.exe(50)]",
    ],
    [
      "the process and its parent repeated in the lists, and a sibling twice",
      { target: p(31, "fetch.exe"), parent: p(5, "cmd.exe"), children: [p(31, "fetch.exe"), p(5, "cmd.exe")], siblings: [p(31, "fetch.exe"), p(20, "x.exe"), p(20, "x.exe")] },
      "cmd.exe(5)[x.exe(20) fetch.exe(31)]",
    ],
    ["a parent that is the process itself", { target: p(4, "System"), parent: p(4, "System"), children: [], siblings: [] }, "System(4)"],
    ["a parent without the process (it exited)", { target: null, parent: p(5, "cmd.exe"), children: [], siblings: [p(6, "y.exe")] }, "cmd.exe(5)[y.exe(6)]"],
  ])("%s", (_, lineage, expected) => {
    expect(shape(lineageTree(lineage))).toBe(expected);
  });

  it("draws at most the bound per level and counts the rest", () => {
    const many = Array.from({ length: 4096 }, (_, i) => p(1000 + i, `c${i}.exe`));
    const tree = lineageTree({ target: p(31, "svc.exe"), parent: p(5, "services.exe"), children: many, siblings: many.map((x) => ({ ...x, pid: x.pid + 10000 })) })!;
    const target = tree.children.find((c) => c.role === "target")!;
    expect(target.children).toHaveLength(LINEAGE_LEVEL_MAX + 1);
    expect(target.children.at(-1)!.name).toBe(`… +${4096 - LINEAGE_LEVEL_MAX} more`);
    expect(tree.children.filter((c) => c.role === "sibling")).toHaveLength(LINEAGE_LEVEL_MAX);
    expect(tree.children.at(-1)!.name).toBe(`… +${4096 - LINEAGE_LEVEL_MAX} more`);
    // Keys are unique, so the drawn list never confuses two processes.
    const keys: string[] = [];
    const walk = (n: LineageNode) => (keys.push(n.key), n.children.forEach(walk));
    walk(tree);
    expect(new Set(keys).size).toBe(keys.length);
  });
});
