// The two loops that switch profiles without asking: the schedule loop (by
// time of day or Wi-Fi name) and the network auto-switch loop (by the network
// the machine joined). Each runs at start, every 30 s and when its stored
// settings change. Loaded only once there is something for them to do (see
// profileLoopGate).

import { errorText } from "../lib/errors";
import { log } from "../lib/log";
import { onPrefChange, readText } from "../lib/prefs";
import {
  allProfiles,
  AUTOSWITCH_KEY,
  BINDINGS_KEY,
  boundProfile,
  needsNetworkName,
  networkKey,
  pickSchedule,
  readActiveProfileId,
  readBindings,
  readSchedules,
  SCHEDULES_KEY,
  type Profile,
} from "../lib/profiles";
import { inShell } from "../shell/bridge";
import { call } from "../shell/commands";
import { applyProfile } from "../shell/profiles";
import { notify } from "./toasts";

export const LOOP_MS = 30_000;

async function apply(p: Profile, description: string, durationMs: number): Promise<boolean> {
  const r = await applyProfile(p);
  if (r.ok) notify({ intent: "success", title: `Applied ${p.name} profile`, description, durationMs });
  else notify({ intent: "error", title: `Couldn't apply ${p.name} profile`, description: r.error });
  return r.ok;
}

/** The schedule loop's state: the schedule applied last. */
export function scheduleLoop(now: () => Date = () => new Date()) {
  let last: string | null = null;
  let running = false;
  return async function tick(): Promise<void> {
    if (running) return;
    running = true;
    try {
      const list = readSchedules();
      if (list.length === 0) return;
      let network: string | null = null;
      if (needsNetworkName(list) && inShell()) {
        try {
          network = await call("current_network_name");
        } catch {
          network = null;
        }
      }
      const t = now();
      const chosen = pickSchedule(list, { day: t.getDay(), minute: t.getHours() * 60 + t.getMinutes() }, network);
      if (!chosen || chosen.id === last || chosen.profileId === readActiveProfileId()) return;
      const p = allProfiles().find((x) => x.id === chosen.profileId);
      if (!p) return;
      if (await apply(p, "Switched automatically by your profile schedule.", 4000)) last = chosen.id;
    } finally {
      running = false;
    }
  };
}

/** The network loop's state: the network key seen last. */
export function networkLoop() {
  let lastKey: string | null = null;
  let running = false;
  return async function tick(): Promise<void> {
    const bindings = readBindings();
    if (running || readText(AUTOSWITCH_KEY) !== "1" || Object.keys(bindings).length === 0 || !inShell()) return;
    running = true;
    try {
      const id = await call("get_network_identity");
      if (id.available !== true) return;
      const n = { available: true, name: id.name ?? "", category: id.category ?? "unknown" };
      const key = networkKey(n);
      if (key === lastKey) return;
      lastKey = key;
      const pid = boundProfile(bindings, n);
      if (!pid || pid === readActiveProfileId()) return;
      const p = allProfiles().find((x) => x.id === pid);
      if (p) await apply(p, `Switched automatically for ${n.name || n.category} network.`, 4500);
    } catch (err) {
      log.warn("profiles", `the network identity could not be read: ${errorText(err)}`);
    } finally {
      running = false;
    }
  };
}

/** Starts both loops; answers the function that stops them. */
export function startProfileLoops(): () => void {
  const schedules = scheduleLoop();
  const network = networkLoop();
  const both = () => {
    void schedules();
    void network();
  };
  both();
  const timer = setInterval(both, LOOP_MS);
  const release = onPrefChange((key) => {
    if (key === SCHEDULES_KEY) void schedules();
    if (key === BINDINGS_KEY || key === AUTOSWITCH_KEY) void network();
  });
  return () => {
    clearInterval(timer);
    release();
  };
}
