// What the page mounts once for its life in the shell: the live packet
// pipeline with its timers, the engine status poll, the rules and hits loader,
// the detection, anomaly and intel subscriptions, the geo preload and the
// forensics feed. Outside the shell nothing is mounted and the store keeps its
// stopped-engine defaults.

import { errorText } from "../lib/errors";
import { GeoCache, DEMO_GEO, type GeoRecord } from "../lib/geo";
import { log } from "../lib/log";
import { inShell, invoke, subscribe } from "../shell/bridge";
import { CMD } from "../shell/commands";
import type { EngineStatsRecord, EngineStatusRecord } from "../lib/banner";
import { PacketPipeline, type LogRow, type PacketEvent } from "./pipeline";
import { toast } from "./toasts";
import { useUiStore, type IdRecord, type RuleRow } from "./uiStore";

const store = () => useUiStore.getState();

let pipeline: PacketPipeline | null = null;

/** The page's geo cache: asks the shell in the shell, the demo table in a browser. */
export const geoCache = new GeoCache(
  inShell() ? (ip) => invoke<GeoRecord | null>(CMD.getGeoInfo, { ip }) : null,
  inShell() ? {} : DEMO_GEO,
);

/** Resets the accumulator and every live slice (the "clear feed" action). */
export function clearFeed(): void {
  pipeline?.reset();
  store().clearLive();
}

export async function pollEngine(): Promise<void> {
  try {
    const [status, stats] = await Promise.all([
      invoke<EngineStatusRecord>(CMD.getStatus),
      invoke<EngineStatsRecord>(CMD.getEngineStats),
    ]);
    store().setEngine(status ?? {}, stats ?? {});
  } catch (err) {
    store().patch({ engineIpcError: errorText(err) || "engine status unavailable" });
  }
}

async function loadRules(): Promise<void> {
  try {
    const [rules, hits] = await Promise.all([
      invoke<RuleRow[]>(CMD.getRules),
      invoke<Record<string, number>>(CMD.getRuleHits),
    ]);
    if (Array.isArray(rules)) store().setRules(rules);
    if (hits && typeof hits === "object") store().patch({ ruleHits: hits });
  } catch (err) {
    log.warn("rules", `rules could not be read: ${errorText(err)}`);
  }
}

async function loadHits(): Promise<void> {
  try {
    const hits = await invoke<Record<string, number>>(CMD.getRuleHits);
    if (hits && typeof hits === "object") store().patch({ ruleHits: hits });
  } catch {
    /* the previous counts stay */
  }
}

/** Mounts everything live; returns the function that unmounts it. */
export function mountLive(): () => void {
  if (!inShell()) return () => {};
  const releases: Array<() => void> = [];
  const every = (ms: number, fn: () => void) => {
    const id = window.setInterval(fn, ms);
    releases.push(() => window.clearInterval(id));
  };

  const p = new PacketPipeline(() => store().engineStatus.data_source ?? "");
  pipeline = p;
  releases.push(() => {
    if (pipeline === p) pipeline = null;
  });

  let lastPacket: number | null = null;
  let forensicsHead: LogRow | null = null;
  releases.push(
    subscribe<PacketEvent>("packet-event", (ev) => {
      p.ingest(ev, Date.now());
      lastPacket = Date.now();
    }),
  );

  every(500, () => {
    const s = store();
    if (lastPacket !== s.lastPacketAt) s.patch({ lastPacketAt: lastPacket });
    if (s.paused) return;
    const out = p.publishFast(Date.now(), s);
    if (Object.keys(out).length > 0) s.patch(out);
    // The forensics ring takes the rows that are new since the last head row, oldest first.
    const rows = store().liveConnections;
    if (rows.length > 0 && rows[0] !== forensicsHead) {
      const at = forensicsHead ? rows.indexOf(forensicsHead) : -1;
      const fresh = at >= 0 ? rows.slice(0, at) : rows;
      forensicsHead = rows[0]!;
      store().appendForensics(fresh.slice().reverse());
    }
  });
  every(2000, () => {
    const now = Date.now();
    if (store().paused) {
      p.compact(now);
      return;
    }
    store().patch(p.publishSlow(now));
  });
  every(5000, () => {
    if (store().paused) return;
    const m = p.publishMembership(Date.now());
    if (m) store().patch(m);
  });

  void pollEngine();
  every(5000, () => void pollEngine());
  releases.push(subscribe<EngineStatsRecord>("engine-stats", (stats) => store().setEngineStats(stats ?? {})));

  void loadRules();
  releases.push(subscribe("rules-changed", () => void loadRules()));
  every(2000, () => void loadHits());

  releases.push(subscribe<unknown>("detection", (d) => store().addDetection(d)));
  releases.push(subscribe<unknown>("anomaly", (a) => store().addAnomaly(a)));
  releases.push(subscribe<unknown>("intel-match", (m) => store().addIntelMatch(m)));
  releases.push(
    subscribe<{ entry_count?: number; last_updated?: number | null }>("intel-feed-refreshed", (stats) => {
      store().patch({
        intelStats: { entry_count: stats?.entry_count ?? 0, last_updated: stats?.last_updated ?? null },
      });
      if (store().engineStatus.data_source === "engine") void loadFeeds();
    }),
  );

  void (async () => {
    try {
      const rules = await invoke<IdRecord[]>(CMD.getDetectionRules);
      if (Array.isArray(rules) && rules.length > 0) store().patch({ detectionRules: withDescriptions(rules, store().detectionRules) });
    } catch {
      /* the built-in catalogue stays */
    }
    try {
      const table = await invoke<Record<string, GeoRecord | null>>(CMD.getGeoTable);
      if (table && typeof table === "object") geoCache.preload(table);
    } catch {
      /* addresses are looked up one by one instead */
    }
  })();

  return () => {
    for (const r of releases.splice(0)) r();
  };
}

async function loadFeeds(): Promise<void> {
  try {
    const feeds = await invoke<Array<Record<string, unknown>>>(CMD.getIocFeeds);
    if (!Array.isArray(feeds)) return;
    const byId = new Map(feeds.filter((f) => f && typeof f.id === "string").map((f) => [f.id as string, f]));
    store().patch({
      iocFeeds: store().iocFeeds.map((f) => {
        const e = byId.get(f.id);
        if (!e) return f;
        return {
          ...f,
          entry_count: typeof e.entry_count === "number" ? e.entry_count : f.entry_count,
          hit_count: typeof e.hit_count === "number" ? e.hit_count : f.hit_count,
          last_refresh: typeof e.last_refresh === "number" ? e.last_refresh : f.last_refresh,
          last_error: typeof e.last_error === "string" ? e.last_error : f.last_error,
        };
      }),
    });
  } catch (err) {
    log.warn("intel", `feeds could not be read: ${errorText(err)}`);
  }
}

/** The start-up warnings of the shell, each as a toast. */
export async function showStartupWarnings(): Promise<void> {
  if (!inShell()) return;
  try {
    const warnings = await invoke<string[]>(CMD.getStartupWarnings);
    for (const w of Array.isArray(warnings) ? warnings : []) {
      if (typeof w === "string") toast({ tone: "warning", title: "Startup warning", body: w, ttlMs: 8000 });
    }
  } catch (err) {
    log.warn("startup", `start-up warnings could not be read: ${errorText(err)}`);
  }
}

export const NO_DESCRIPTION = "(no description available for this rule yet)";

/** Each row's description from the page's own catalogue, or the stand-in text. */
export function withDescriptions(rows: readonly IdRecord[], catalogue: readonly IdRecord[]): IdRecord[] {
  const known = new Map(catalogue.map((r) => [r.id, r.description]));
  return rows
    .filter((r) => r && typeof r.id === "string")
    .map((r) => {
      const own = known.get(r.id);
      return { ...r, description: typeof own === "string" && own.length > 0 ? own : NO_DESCRIPTION };
    });
}
