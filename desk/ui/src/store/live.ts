// What the page mounts once for its life in the shell: the live packet
// pipeline with its timers, the engine status poll, the rules and hits loader,
// the detection, anomaly and intel subscriptions, the geo preload and the
// forensics feed. Outside the shell nothing is mounted and the store keeps its
// stopped-engine defaults.

import { errorText } from "../lib/errors";
import { GeoCache } from "../lib/geo";
import { log } from "../lib/log";
import { afterFirstScreen } from "../layout/firstScreen";
import { inShell, subscribe } from "../shell/bridge";
import { call, checkReply } from "../shell/commands";
import { STREAM_DROPPED_EVENT } from "../shell/events";
import { commandKey, queryClient, watch } from "../shell/query";
import { makeJudges } from "./judges";
import { PacketPipeline, type LogRow, type PacketEvent } from "./pipeline";
import { notify } from "./toasts";
import { useUiStore, type IdRecord } from "./uiStore";

const store = () => useUiStore.getState();

let pipeline: PacketPipeline | null = null;

/** The page's geo cache: asks the shell in the shell, the demo table in a browser. */
export const geoCache = new GeoCache(inShell() ? (ip) => call("get_geo_info", { ip }) : null);
// The demo table is a chunk of its own, so the shell's first load does not carry it.
if (!inShell()) void import("../lib/geoDemo").then((m) => geoCache.preload(m.DEMO_GEO));

/** Resets the accumulator and every live slice (the "clear feed" action). */
export function clearFeed(): void {
  pipeline?.reset();
  store().clearLive();
}

export const ENGINE_POLL_MS = 5000;
export const HITS_POLL_MS = 2000;

const readEngine = () => Promise.all([call("get_status"), call("get_engine_stats")]);
const readRules = () => Promise.all([call("get_rules"), call("get_rule_hits")]);

/** The indicator statistics and feed list, read when the source is the engine. */
async function readIntel(what: { stats: boolean }): Promise<void> {
  const [stats, feeds] = await Promise.allSettled([
    what.stats ? queryClient.fetchQuery({ queryKey: commandKey("get_intel_stats"), queryFn: () => call("get_intel_stats") }) : null,
    queryClient.fetchQuery({ queryKey: commandKey("get_ioc_feeds"), queryFn: () => call("get_ioc_feeds") }),
  ]);
  if (stats.status === "fulfilled" && stats.value) store().setIntelStats(stats.value);
  else if (stats.status === "rejected") log.warn("intel", `statistics could not be read: ${errorText(stats.reason)}`);
  if (feeds.status === "fulfilled") store().mergeFeedStatuses(feeds.value);
  else log.warn("intel", `feeds could not be read: ${errorText(feeds.reason)}`);
}

/**
 * The forensics feed: the rows of `liveConnections` (newest first) that are
 * new since `head`, the newest row taken last time, oldest first. When `head`
 * has left the list (more rows arrived than it keeps) every row is new.
 */
export function rowsSince<T>(rows: readonly T[], head: T | null): T[] {
  if (rows.length === 0 || rows[0] === head) return [];
  const at = head === null ? -1 : rows.indexOf(head);
  return (at >= 0 ? rows.slice(0, at) : rows.slice()).reverse();
}

/** Mounts everything live; returns the function that unmounts it. */
export function mountLive(): () => void {
  if (!inShell()) return () => {};
  const releases: Array<() => void> = [];
  const every = (ms: number, fn: () => void) => {
    const id = window.setInterval(fn, ms);
    releases.push(() => window.clearInterval(id));
  };

  let p: PacketPipeline | null = null;
  const judges = makeJudges(
    store,
    // Not before the first screen is drawn: names stream in with the first
    // events, and the screen the operator waits for comes first.
    () => new Promise<void>((drawn) => afterFirstScreen(drawn)).then(() => import("../lib/domainRisk")).then((m) => (name: string) => m.domainJudge.risk(name)),
    () => p?.rejudge(),
  );
  p = new PacketPipeline(() => store().engineStatus.data_source ?? "", judges);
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

  // The count comes with every write the host makes while it drops: it is
  // shown with the next publication, not redrawn for each write.
  let streamDropped: number | null = null;
  releases.push(
    subscribe<{ dropped?: unknown }>(STREAM_DROPPED_EVENT, (d) => {
      if (typeof d?.dropped === "number" && Number.isFinite(d.dropped)) streamDropped = d.dropped;
    }),
  );

  every(500, () => {
    const s = store();
    if (lastPacket !== s.lastPacketAt) s.patch({ lastPacketAt: lastPacket });
    if (streamDropped !== null && streamDropped !== s.streamDropped) s.patch({ streamDropped });
    if (s.paused) return;
    const out = p.publishFast(Date.now(), s);
    if (Object.keys(out).length > 0) s.patch(out);
    const rows = store().liveConnections;
    const fresh = rowsSince(rows, forensicsHead);
    if (fresh.length > 0) {
      forensicsHead = rows[0]!;
      store().appendForensics(fresh);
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

  // With the engine as the source, the intel statistics and feeds are read once.
  let intelRead = false;
  releases.push(
    watch(
      queryClient,
      { key: ["engine-status"], read: readEngine, every: ENGINE_POLL_MS },
      ([status, stats]) => {
        store().setEngine(status, stats);
        if (!intelRead && status.data_source === "engine") {
          intelRead = true;
          void readIntel({ stats: true });
        }
      },
      (err) => store().patch({ engineIpcError: errorText(err) || "engine status unavailable" }),
    ),
  );
  releases.push(
    subscribe<unknown>("engine-stats", (payload) => {
      try {
        store().setEngineStats(checkReply("get_engine_stats", payload));
      } catch (err) {
        log.warn("engine", `"engine-stats" ignored: ${errorText(err)}`);
      }
    }),
  );

  releases.push(
    watch(
      queryClient,
      { key: ["rules-and-hits"], read: readRules, refreshOn: ["rules-changed"] },
      ([rules, hits]) => {
        store().setRules(rules);
        store().patch({ ruleHits: hits });
      },
      (err) => log.warn("rules", `rules could not be read: ${errorText(err)}`),
    ),
  );
  // The previous counts stay when a read fails.
  releases.push(
    watch(queryClient, { key: commandKey("get_rule_hits"), read: () => call("get_rule_hits"), every: HITS_POLL_MS }, (hits) =>
      store().patch({ ruleHits: hits }),
    ),
  );

  releases.push(subscribe<unknown>("detection", (d) => store().addDetection(d)));
  releases.push(subscribe<unknown>("anomaly", (a) => store().addAnomaly(a)));
  releases.push(subscribe<unknown>("intel-match", (m) => store().addIntelMatch(m)));
  releases.push(
    subscribe<unknown>("intel-feed-refreshed", (payload) => {
      try {
        store().setIntelStats(checkReply("get_intel_stats", payload));
      } catch (err) {
        log.warn("intel", `"intel-feed-refreshed" ignored: ${errorText(err)}`);
        return;
      }
      if (store().engineStatus.data_source === "engine") void readIntel({ stats: false });
    }),
  );

  void (async () => {
    try {
      const rules = await call("get_detection_rules");
      if (rules.length > 0) store().patch({ detectionRules: withDescriptions(rules, store().detectionRules) });
    } catch (err) {
      log.warn("detections", `the detection catalogue could not be read: ${errorText(err)}`);
    }
    try {
      geoCache.preload(Object.fromEntries(await call("get_geo_table")));
    } catch (err) {
      // Addresses are looked up one by one instead.
      log.warn("geo", `the geo table could not be read: ${errorText(err)}`);
    }
  })();

  return () => {
    for (const r of releases.splice(0)) r();
  };
}

/** The start-up warnings of the shell, each as a toast. */
export async function showStartupWarnings(): Promise<void> {
  if (!inShell()) return;
  try {
    for (const w of await call("get_startup_warnings")) {
      notify({ intent: "warn", title: "Startup warning", description: w, durationMs: 8000 });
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
