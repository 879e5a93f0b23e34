// The Connections screen's one state holder: the filters, the column
// arrangement, the sort, grouping and its options, the selection, the open
// menu and detail sheet. Each choice the operator makes that outlives the
// screen is written to the session as it is made and read back, defensively,
// when the screen opens again.

import { useEffect, useState, type MouseEvent } from "react";
import { toggledIn } from "../../lib/bounded";
import {
  clampWidth,
  COLUMN_KEYS,
  dropColumn,
  nextSort,
  readOrder,
  readPinned,
  readSort,
  readVisibility,
  readWidths,
  type ColumnId,
  type Layout,
  type SortState,
  type Visibility,
  type Widths,
} from "../../lib/columns";
import { readFilters, type ConnFilters } from "../../lib/connections";
import { readSession, writeSession } from "../../lib/prefs";
import { useUi } from "../../store/uiStore";
import { useProcSync } from "../ProcSync";
import { useStoredPresets } from "../SavePresetButton";
import type { Entity } from "../connectionParts";

const KEYS = {
  filters: "conn:filters",
  groupBy: "conn:group-by",
  hintDismissed: "conn:rollup-hint-dismissed",
  groupSort: "conn:group-sort",
  blockedOnly: "conn:group-blocked-only",
  expanded: "conn:rollup-expanded",
} as const;

export type GroupSort = "conns" | "blocked" | "recent";

export interface EntityMenuAt {
  at: { x: number; y: number };
  entity: Entity;
}

export interface ConnView {
  filters: ConnFilters;
  /** Rolled up by process instead of the flat table. */
  grouped: boolean;
  selecting: boolean;
  selected: ReadonlySet<string>;
  hintOff: boolean;
  menu: EntityMenuAt | null;
  /** The uid of the flow whose detail sheet is open. */
  detail: string | null;
  vis: Visibility;
  pinned: ColumnId[];
  sort: SortState;
  order: ColumnId[];
  widths: Widths;
  groupSort: GroupSort;
  blockedOnly: boolean;
  /** The processes whose flows are listed under their header in the grouped view. */
  expanded: ReadonlySet<string>;
}

const json = (raw: string | null, fallback: unknown): unknown => {
  try {
    return JSON.parse(raw ?? "null") ?? fallback;
  } catch {
    return fallback;
  }
};

function initialView(): ConnView {
  const sort = readSession(KEYS.groupSort);
  const expanded = json(readSession(KEYS.expanded), []);
  return {
    filters: readFilters(json(readSession(KEYS.filters), {})),
    grouped: readSession(KEYS.groupBy) === "process",
    selecting: false,
    selected: new Set(),
    hintOff: readSession(KEYS.hintDismissed) === "1",
    menu: null,
    detail: null,
    vis: readVisibility(readSession(COLUMN_KEYS.visibility)),
    pinned: readPinned(readSession(COLUMN_KEYS.pinned)),
    sort: readSort(readSession(COLUMN_KEYS.sort)),
    order: readOrder(readSession(COLUMN_KEYS.order)),
    widths: readWidths(readSession(COLUMN_KEYS.widths)),
    groupSort: sort === "blocked" || sort === "recent" ? sort : "conns",
    blockedOnly: readSession(KEYS.blockedOnly) === "1",
    expanded: new Set(Array.isArray(expanded) ? expanded.filter((x): x is string => typeof x === "string") : []),
  };
}

/** Filters with the empty ones left out, as stored and as shown in the chips. */
function withoutEmpty(f: ConnFilters): ConnFilters {
  const next: ConnFilters = { ...f };
  for (const k of Object.keys(next) as Array<keyof ConnFilters>) if (next[k] === undefined || next[k] === "") delete next[k];
  return next;
}

export function useConnectionsState() {
  const [view, setView] = useState<ConnView>(initialView);
  const set = (p: Partial<ConnView>) => setView((v) => ({ ...v, ...p }));
  const [presets, setPresets] = useStoredPresets("connections");
  const [synced, toggleSync] = useProcSync("connections", () => view.filters.proc ?? null);
  const globalProc = useUi((s) => s.globalProcFilter);
  const setGlobalProc = useUi((s) => s.setGlobalProcFilter);

  const setFilters = (f: ConnFilters) => {
    set({ filters: f });
    writeSession(KEYS.filters, JSON.stringify(f));
  };
  const patch = (p: Partial<ConnFilters>) => {
    const next = withoutEmpty({ ...view.filters, ...p });
    setFilters(next);
    if (synced && "proc" in p) setGlobalProc(next.proc ?? null);
  };
  // A synced panel follows the page-wide process filter, and sets it.
  useEffect(() => {
    if (synced && (globalProc ?? undefined) !== view.filters.proc) patch({ proc: globalProc ?? undefined });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [synced, globalProc]);

  const arrange = (next: Layout) => {
    set({ pinned: next.pinned, order: next.order });
    writeSession(COLUMN_KEYS.pinned, JSON.stringify(next.pinned));
    writeSession(COLUMN_KEYS.order, JSON.stringify(next.order));
  };
  const storeExpanded = (expanded: ReadonlySet<string>) => {
    set({ expanded });
    writeSession(KEYS.expanded, JSON.stringify([...expanded]));
  };

  const act = {
    setFilters,
    patch,
    toggleGroup() {
      writeSession(KEYS.groupBy, view.grouped ? "off" : "process");
      set({ grouped: !view.grouped, selecting: false });
    },
    /** Starting or ending a selection starts it empty. */
    select(on: boolean) {
      set({ selecting: on, selected: new Set() });
    },
    toggleSelected(uid: string) {
      setView((v) => ({ ...v, selected: toggledIn(v.selected, uid) }));
    },
    dismissHint() {
      writeSession(KEYS.hintDismissed, "1");
      set({ hintOff: true });
    },
    openMenu(e: MouseEvent, entity: Entity) {
      e.preventDefault();
      e.stopPropagation();
      set({ menu: { at: { x: e.clientX, y: e.clientY }, entity } });
    },
    closeMenu() {
      set({ menu: null });
    },
    openDetail(uid: string | null) {
      set({ detail: uid });
    },
    showColumn(id: ColumnId, on: boolean) {
      const vis = { ...view.vis, [id]: on };
      set({ vis });
      writeSession(COLUMN_KEYS.visibility, JSON.stringify(vis));
    },
    togglePin(id: ColumnId) {
      const pinned = view.pinned.includes(id) ? view.pinned.filter((x) => x !== id) : [...view.pinned, id];
      set({ pinned });
      writeSession(COLUMN_KEYS.pinned, JSON.stringify(pinned));
    },
    dropOn(id: ColumnId, target: ColumnId) {
      arrange(dropColumn({ pinned: view.pinned, order: view.order, widths: view.widths }, id, target));
    },
    /** A width while the handle is dragged is drawn only; the last one is kept. Null returns to the default. */
    resize(id: ColumnId, px: number | null, keep: boolean) {
      setView((v) => {
        const widths = { ...v.widths };
        if (px === null) delete widths[id];
        else widths[id] = clampWidth(px);
        if (keep) writeSession(COLUMN_KEYS.widths, JSON.stringify(widths));
        return { ...v, widths };
      });
    },
    sortBy(id: ColumnId) {
      const sort = nextSort(view.sort, id);
      set({ sort });
      writeSession(COLUMN_KEYS.sort, JSON.stringify(sort));
    },
    setGroupSort(groupSort: GroupSort) {
      set({ groupSort });
      writeSession(KEYS.groupSort, groupSort);
    },
    setBlockedOnly(blockedOnly: boolean) {
      set({ blockedOnly });
      writeSession(KEYS.blockedOnly, blockedOnly ? "1" : "0");
    },
    toggleExpanded(process: string) {
      storeExpanded(toggledIn(view.expanded, process));
    },
    setExpanded: storeExpanded,
  };
  return { view, act, presets, setPresets, synced, toggleSync };
}

export type ConnState = ReturnType<typeof useConnectionsState>;
export type ConnActions = ConnState["act"];
