// UiStore: the page-wide live store. Screens subscribe to slices; the live
// pipeline, the engine poll and the event subscriptions write them.

import { useDeferredValue } from "react";
import { create } from "zustand";
import { useShallow } from "zustand/react/shallow";
import type { EngineStatsRecord, EngineStatusRecord } from "../lib/banner";
import { isPlainObject, isStringList } from "../lib/guards";
import {
  clampRatio,
  PREF,
  readJson,
  readSplit,
  readChoice,
  TIME_WINDOWS,
  writeText,
  type SplitPrefs,
  type TimeWindow,
} from "../lib/prefs";
import type { Bucket, FirstSeen, Flow, LogRow, TopDest, TopProc, Transition } from "./pipeline";

export interface RuleRow {
  id: string;
  name?: string;
  priority?: number;
  [k: string]: unknown;
}

export interface IdRecord {
  id: string;
  [k: string]: unknown;
}

export interface IocFeed {
  id: string;
  name: string;
  format: string;
  url: string;
  enabled: boolean;
  entry_count: number;
  hit_count: number;
  last_refresh: number | null;
  last_error: string | null;
  builtin: boolean;
}

export const BUILTIN_FEEDS: readonly IocFeed[] = [
  {
    id: "feodo", name: "Feodo Tracker", format: "feodo_csv", url: "https://feodotracker.abuse.ch/downloads/ipblocklist.csv",
    enabled: true, entry_count: 0, hit_count: 0, last_refresh: null, last_error: null, builtin: true,
  },
  {
    id: "threatfox", name: "ThreatFox", format: "threatfox_json", url: "https://threatfox.abuse.ch/export/json/recent/",
    enabled: true, entry_count: 0, hit_count: 0, last_refresh: null, last_error: null, builtin: true,
  },
  {
    // No download address is fixed for this list yet; the Intel screen asks for one before enabling it.
    id: "cisa_known_bad", name: "CISA Known-Bad", format: "ip_list", url: "",
    enabled: false, entry_count: 0, hit_count: 0, last_refresh: null, last_error: null, builtin: true,
  },
];

/** The shell's three seed rules, shown until the first `get_rules` answer. */
export const SEED_RULE_IDS = ["rule-block-suspicious", "rule-allow-chrome", "rule-block-rfc1918-outbound"] as const;

export type HoverKind = "ip" | "port" | "domain" | "process";

export const STOPPED_STATUS: EngineStatusRecord = {
  engine_running: false,
  rules_count: 0,
  data_source: "offline",
  pipe_connected: false,
  pipe_frames: 0,
  pipe_dropped: 0,
  last_heartbeat_ms: 0,
};

export const ZERO_STATS: EngineStatsRecord = {
  packets_total: 0,
  flows_active: 0,
  blocklist_entries: 0,
  blocked_total: 0,
  allowed_total: 0,
  dns_proxy_ok: false,
};

export const LIST_LIMIT = 500;
export const FORENSICS_LIMIT = 10_000;
export const BOOKMARK_LIMIT = 500;

export interface UiState {
  flows: Flow[];
  flowsSeen: number;
  flowStats: { total: number; blocked: number; allowed: number };
  buckets: Bucket[];
  fineBuckets: Bucket[];
  topProcs: TopProc[];
  topDests: TopDest[];
  eventRate: number;
  throughputBps: number;
  lastPacketAt: number | null;
  /** Live events the shell dropped because the page could not take them in time (its stream's count). */
  streamDropped: number;
  liveConnections: LogRow[];
  liveDns: LogRow[];
  flowTransitions: Transition[];
  seenDestinations: string[];
  recentFirstSeenByProcess: FirstSeen[];
  engineStatus: EngineStatusRecord;
  engineStats: EngineStatsRecord;
  engineWasUp: boolean;
  engineIpcError: string | null;
  paused: boolean;
  pausedAt: number | null;
  inspectedFlowId: string | null;
  /**
   * The last state of the flow the Inspector shows: the live list keeps only
   * the newest flows, and under heavy traffic the one the operator opened
   * leaves it within seconds while they still read it. Kept until another
   * flow (or none) is chosen.
   */
  inspectedFlow: Flow | null;
  hoveredEntity: { kind: HoverKind; value: string } | null;
  forensicsRing: LogRow[];
  forensicsBookmarks: string[];
  forensicsAnnotations: Record<string, string>;
  timeWindow: TimeWindow;
  split: SplitPrefs;
  lockdownEnabled: boolean;
  lockdownEngineActive: boolean;
  rules: RuleRow[];
  ruleHits: Record<string, number>;
  detections: IdRecord[];
  detectionRules: IdRecord[];
  detectionOverrides: Record<string, unknown>;
  anomalies: IdRecord[];
  intelMatches: IdRecord[];
  iocFeeds: IocFeed[];
  intelStats: { entry_count: number; last_updated: number | null };
  globalProcFilter: string | null;
  vpnStatus: unknown;
}

export interface UiActions {
  patch(p: Partial<UiState>): void;
  setPaused(paused: boolean, now?: number): void;
  setEngine(status: EngineStatusRecord, stats: EngineStatsRecord): void;
  setEngineStats(stats: EngineStatsRecord): void;
  setRules(rules: RuleRow[]): void;
  addDetection(d: unknown): void;
  addAnomaly(a: unknown): void;
  addIntelMatch(m: unknown): void;
  appendForensics(rows: LogRow[]): void;
  toggleBookmark(ts: string): void;
  annotate(ts: string, text: string): void;
  setTimeWindow(w: TimeWindow): void;
  setSplit(s: Partial<SplitPrefs>): void;
  setGlobalProcFilter(name: string | null): void;
  setIntelStats(stats: { entry_count?: number; last_updated?: number | null }): void;
  mergeFeedStatuses(feeds: readonly FeedStatus[]): void;
  clearLive(): void;
}

/** A feed as the shell reports it; the page's own fields stay where the shell says nothing. */
export interface FeedStatus {
  id: string;
  name?: string;
  format?: string;
  url?: string;
  entry_count?: number;
  hit_count?: number;
  last_refresh?: number | null;
  last_error?: string | null;
}

/** The shell's statuses over the page's feed list; feeds the page does not know join it as built-in feeds. */
export function mergeFeeds(list: readonly IocFeed[], statuses: readonly FeedStatus[]): IocFeed[] {
  const byId = new Map(statuses.map((f) => [f.id, f]));
  const merged = list.map((f) => {
    const e = byId.get(f.id);
    if (!e) return f;
    byId.delete(f.id);
    return {
      ...f,
      entry_count: e.entry_count ?? f.entry_count,
      hit_count: e.hit_count ?? f.hit_count,
      last_refresh: e.last_refresh !== undefined ? e.last_refresh : f.last_refresh,
      last_error: e.last_error !== undefined ? e.last_error : f.last_error,
    };
  });
  for (const e of byId.values()) {
    merged.push({
      id: e.id,
      name: e.name ?? e.id,
      format: e.format ?? "",
      url: e.url ?? "",
      enabled: true,
      entry_count: e.entry_count ?? 0,
      hit_count: e.hit_count ?? 0,
      last_refresh: e.last_refresh ?? null,
      last_error: e.last_error ?? null,
      builtin: true,
    });
  }
  return merged;
}

const isStringMap = (v: unknown): v is Record<string, string> =>
  isPlainObject(v) && Object.values(v).every((x) => typeof x === "string");
const isFeedList = (v: unknown): v is IocFeed[] =>
  Array.isArray(v) && v.every((f) => isPlainObject(f) && typeof f.id === "string" && typeof f.name === "string");

function hasId(v: unknown): v is IdRecord {
  return isPlainObject(v) && typeof v.id === "string" && v.id.length > 0;
}

function liveDefaults(): Pick<
  UiState,
  | "flows" | "flowsSeen" | "flowStats" | "buckets" | "fineBuckets" | "topProcs" | "topDests" | "eventRate"
  | "throughputBps" | "lastPacketAt" | "streamDropped" | "liveConnections" | "liveDns" | "flowTransitions" | "seenDestinations"
  | "recentFirstSeenByProcess"
> {
  return {
    flows: [],
    flowsSeen: 0,
    flowStats: { total: 0, blocked: 0, allowed: 0 },
    buckets: [],
    fineBuckets: [],
    topProcs: [],
    topDests: [],
    eventRate: 0,
    throughputBps: 0,
    lastPacketAt: null,
    streamDropped: 0,
    liveConnections: [],
    liveDns: [],
    flowTransitions: [],
    seenDestinations: [],
    recentFirstSeenByProcess: [],
  };
}

function initialState(): UiState {
  return {
    ...liveDefaults(),
    engineStatus: { ...STOPPED_STATUS },
    engineStats: { ...ZERO_STATS },
    engineWasUp: false,
    engineIpcError: null,
    paused: false,
    pausedAt: null,
    inspectedFlowId: null,
    inspectedFlow: null,
    hoveredEntity: null,
    forensicsRing: [],
    forensicsBookmarks: readJson(PREF.forensicsBookmarks, [], isStringList),
    forensicsAnnotations: readJson(PREF.forensicsAnnotations, {}, isStringMap),
    timeWindow: readChoice(PREF.timeWindow, TIME_WINDOWS, "all"),
    split: readSplit(),
    lockdownEnabled: false,
    lockdownEngineActive: false,
    rules: SEED_RULE_IDS.map((id, i) => ({ id, priority: i + 1 })),
    ruleHits: {},
    detections: [],
    detectionRules: [],
    detectionOverrides: readJson(PREF.detectionOverrides, {}, isPlainObject),
    anomalies: [],
    intelMatches: [],
    iocFeeds: [...BUILTIN_FEEDS.map((f) => ({ ...f })), ...readJson(PREF.iocCustomFeeds, [], isFeedList)],
    intelStats: { entry_count: 0, last_updated: null },
    globalProcFilter: null,
    vpnStatus: null,
  };
}

/** Appends new records by id (de-duplicated), keeping the newest `limit`, newest first. */
export function mergeNewestFirst(list: readonly IdRecord[], rec: unknown, limit = LIST_LIMIT): IdRecord[] | null {
  if (!hasId(rec) || list.some((x) => x.id === rec.id)) return null;
  return [rec, ...list].slice(0, limit);
}

export const useUiStore = create<UiState & UiActions>()((set, get) => ({
  ...initialState(),
  patch: (p) => set(p),
  setPaused: (paused, now = Date.now()) => set({ paused, pausedAt: paused ? now : null }),
  setEngine: (status, stats) =>
    set((s) => ({
      engineStatus: status,
      engineStats: keepCapture(s.engineStats, stats),
      engineWasUp: s.engineWasUp || status.engine_running === true,
      engineIpcError: null,
    })),
  setEngineStats: (stats) => set((s) => ({ engineStats: keepCapture(s.engineStats, stats), engineIpcError: null })),
  setRules: (rules) =>
    set({ rules: [...rules].sort((a, b) => (a.priority ?? Number.MAX_SAFE_INTEGER) - (b.priority ?? Number.MAX_SAFE_INTEGER)) }),
  addDetection: (d) => {
    const next = mergeNewestFirst(get().detections, d);
    if (next) set({ detections: next });
  },
  addAnomaly: (a) => {
    const next = mergeNewestFirst(get().anomalies, a);
    if (next) set({ anomalies: next });
  },
  addIntelMatch: (m) => {
    const next = mergeNewestFirst(get().intelMatches, m);
    if (!next) return;
    const feedName = isPlainObject(m) && typeof m.feed === "string" ? m.feed : null;
    set((s) => ({
      intelMatches: next,
      iocFeeds: feedName
        ? s.iocFeeds.map((f) => (f.name === feedName ? { ...f, hit_count: f.hit_count + 1 } : f))
        : s.iocFeeds,
    }));
  },
  appendForensics: (rows) =>
    set((s) => {
      const ring = [...s.forensicsRing, ...rows];
      return { forensicsRing: ring.length > FORENSICS_LIMIT ? ring.slice(ring.length - FORENSICS_LIMIT) : ring };
    }),
  toggleBookmark: (ts) =>
    set((s) => {
      let marks = s.forensicsBookmarks.includes(ts)
        ? s.forensicsBookmarks.filter((x) => x !== ts)
        : [...s.forensicsBookmarks, ts];
      if (marks.length >= BOOKMARK_LIMIT) marks = marks.slice(50);
      writeText(PREF.forensicsBookmarks, JSON.stringify(marks));
      return { forensicsBookmarks: marks };
    }),
  annotate: (ts, text) =>
    set((s) => {
      const notes = { ...s.forensicsAnnotations };
      if (text === "") delete notes[ts];
      else notes[ts] = text;
      writeText(PREF.forensicsAnnotations, JSON.stringify(notes));
      return { forensicsAnnotations: notes };
    }),
  setTimeWindow: (w) => {
    writeText(PREF.timeWindow, w);
    set({ timeWindow: w });
  },
  setSplit: (p) =>
    set((s) => {
      const split = { ...s.split, ...p };
      split.ratio = clampRatio(split.ratio);
      writeText(PREF.split, JSON.stringify(split));
      return { split };
    }),
  setGlobalProcFilter: (name) => set({ globalProcFilter: name && name.trim() ? name : null }),
  setIntelStats: (stats) =>
    set({ intelStats: { entry_count: stats.entry_count ?? 0, last_updated: stats.last_updated ?? null } }),
  mergeFeedStatuses: (feeds) => set((s) => ({ iocFeeds: mergeFeeds(s.iocFeeds, feeds) })),
  clearLive: () => set(liveDefaults()),
}));

// The inspected flow's copy follows the live list while the flow is in it and stays once it has left.
useUiStore.subscribe((s, prev) => {
  if (s.inspectedFlowId === prev.inspectedFlowId && s.flows === prev.flows) return;
  const id = s.inspectedFlowId;
  const live = id === null ? undefined : s.flows.find((f) => f.uid === id);
  const kept = live ?? (s.inspectedFlow?.uid === id ? s.inspectedFlow : null);
  if (kept !== s.inspectedFlow) useUiStore.setState({ inspectedFlow: kept });
});

function keepCapture(prev: EngineStatsRecord, next: EngineStatsRecord): EngineStatsRecord {
  return {
    ...next,
    capture_mode: next.capture_mode ?? prev.capture_mode,
    deep_inspection_degraded: next.deep_inspection_degraded ?? prev.deep_inspection_degraded,
  };
}

export type UiStore = UiState & UiActions;

/**
 * The way components read the store: always through a selector, so that a
 * component re-renders only when its slice changes. `useUiPick` takes a
 * selector that builds an object or list of several slices and compares it
 * shallowly.
 */
export function useUi<T>(selector: (s: UiStore) => T): T {
  return useUiStore(selector);
}

export function useUiPick<T extends object>(selector: (s: UiStore) => T): T {
  return useUiStore(useShallow(selector));
}

/**
 * The live slices the pipeline publishes (flows, rows, the figures drawn from
 * them), read for drawing. A store change renders at once, before anything
 * else; these hand the new value over at transition priority instead, so a
 * large table or card grid is redrawn in pieces that a key press or a frame
 * can come between, and a redraw overtaken by the next publication is dropped.
 * Never for what a control shows or the operator just changed.
 */
export function useLiveUi<T>(selector: (s: UiStore) => T): T {
  return useDeferredValue(useUiStore(selector));
}

export function useLiveUiPick<T extends object>(selector: (s: UiStore) => T): T {
  return useDeferredValue(useUiStore(useShallow(selector)));
}
