// The engine status banner above every screen: the first matching case wins.

export interface EngineStatusRecord {
  engine_running?: boolean;
  rules_count?: number;
  data_source?: string | null;
  pipe_connected?: boolean;
  pipe_frames?: number;
  pipe_dropped?: number;
  last_heartbeat_ms?: number;
}

export interface EngineStatsRecord {
  packets_total?: number;
  flows_active?: number;
  blocklist_entries?: number;
  blocked_total?: number;
  allowed_total?: number;
  dns_proxy_ok?: boolean;
  capture_mode?: string;
  deep_inspection_degraded?: boolean;
}

/** Which case of the banner applies; the posture label follows it. */
export type BannerKind =
  | "degraded"
  | "engine-active"
  | "engine-starting"
  | "engine-unresponsive"
  | "pipe-down"
  | "pipe"
  | "conntrack"
  | "observe"
  | "stopped"
  | "other"
  | "unreachable";

export interface Banner {
  kind: BannerKind;
  tone: "alert" | "active" | "info";
  title: string;
  detail: string;
  /** The heartbeat: its age in whole seconds, or "stale". */
  heart?: string;
  /** Pipe counters, shown beside the title. */
  counters?: { frames: number; dropped?: number };
}

export const HEARTBEAT_STALE_MS = 5000;

/** In place of every case while the page's calls meet no program: nothing it shows is live. */
export const UNREACHABLE: Banner = {
  kind: "unreachable",
  tone: "alert",
  title: "The Quarnel program is not reachable.",
  detail: "It stopped or restarted: nothing here is live. Start Quarnel, then open the page at the address it gives.",
};

function heart(lastMs: number | undefined, now: number): string | undefined {
  if (!lastMs) return undefined;
  const age = now - lastMs;
  return age > HEARTBEAT_STALE_MS ? "stale" : `${Math.max(0, Math.floor(age / 1000))}s`;
}

export function engineBanner(
  status: EngineStatusRecord,
  stats: EngineStatsRecord,
  now: number,
  restartAsAdminOffered: boolean,
): Banner {
  if (stats.deep_inspection_degraded) {
    return {
      kind: "degraded",
      tone: "alert",
      title: "Deep inspection unavailable — monitoring only.",
      detail:
        `Deep inspection isn't active (capture mode: ${stats.capture_mode ?? "unknown"}), so payload rules ` +
        "(DNS names, SNI, certificates) and on-wire blocking are not active. Restart Quarnel as administrator to turn it on.",
    };
  }
  const running = status.engine_running === true;
  const source = status.data_source ?? "";
  if (running && source === "engine") {
    const last = status.last_heartbeat_ms ?? 0;
    const age = now - last;
    const alive = last > 0 && age <= HEARTBEAT_STALE_MS;
    const title = last === 0 ? "Engine starting" : age > HEARTBEAT_STALE_MS ? "Engine unresponsive" : "Engine active";
    return {
      kind: last === 0 ? "engine-starting" : alive ? "engine-active" : "engine-unresponsive",
      tone: alive ? "active" : "info",
      title,
      detail: alive
        ? "Engine active — monitoring for traffic (blocking requires Administrator)."
        : "Engine active, no events yet — monitoring for traffic (blocking requires Administrator).",
      heart: heart(last, now),
    };
  }
  if (source === "pipe" && !status.pipe_connected) {
    return {
      kind: "pipe-down",
      tone: "alert",
      title: "Engine service not connected.",
      detail:
        "Quarnel is set to stream from the engine service, but its pipe is not reachable — nothing is being captured or " +
        "enforced. Start the QuarnelEngineService Windows service (or reinstall Quarnel), then this banner clears automatically.",
    };
  }
  if (running && source === "pipe") {
    const dropped = status.pipe_dropped ?? 0;
    return {
      kind: "pipe",
      tone: "active",
      title: "Connected to engine pipe",
      detail: "Events streamed from \\\\.\\pipe\\quarnel-engine.",
      counters: dropped > 0 ? { frames: status.pipe_frames ?? 0, dropped } : { frames: status.pipe_frames ?? 0 },
      heart: heart(status.last_heartbeat_ms, now),
    };
  }
  if (running && source === "conntrack") {
    return {
      kind: "conntrack",
      tone: "info",
      title: "Live connections",
      detail:
        "Real per-process traffic from the OS socket table (observe-only)" +
        (restartAsAdminOffered
          ? " — blocking & threat detection stay off until you run as administrator."
          : " — blocking needs the engine."),
    };
  }
  if (running && source === "observe") {
    return {
      kind: "observe",
      tone: "info",
      title: "Observe mode",
      detail: "Real ETW DNS + live connections via the engine (observe-only — blocking needs engine enforcement).",
    };
  }
  if (!running) {
    return {
      kind: "stopped",
      tone: "alert",
      title: "Engine reports not running.",
      detail:
        "No live data source is active — nothing is being captured or enforced. Start the Quarnel engine " +
        "(Settings → Engine → Restart), or restart the app.",
    };
  }
  // Running under a source the cases above do not name (secure-dns, kernel, …).
  return { kind: "other", tone: "info", title: "Engine running", detail: `Data source: ${source || "unknown"}.` };
}

export interface CaptureStatus {
  dll_found_at?: string;
  dll_loadable?: boolean;
  driver_service?: string;
  process_is_admin?: boolean;
  notes?: string;
}

/** "Restart as administrator" is offered to an unelevated process that could capture. */
export function offerRestartAsAdmin(capture: CaptureStatus | null, source: string | null | undefined): boolean {
  if (!capture || capture.process_is_admin !== false) return false;
  const usable = capture.dll_loadable === true || capture.driver_service === "running";
  return usable && ["conntrack", "observe", "secure-dns", "offline"].includes(source ?? "");
}
