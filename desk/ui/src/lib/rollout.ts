// Which installs take part in an update check. An update is offered to a
// stable slice of machines first: each machine falls in one of 100 buckets by
// a hash of its random machine id, and the check runs only when the bucket is
// below the rollout percent. The hash is FNV-1a over the id's UTF-16 code
// units, read as a signed 32-bit number, so every build of the page puts a
// machine in the same bucket.

import { readInt, readText, writeText } from "./prefs";

export const UPDATE_CHANNEL_KEY = "quarnel-update-channel";
export const ROLLOUT_PERCENT_KEY = "quarnel-rollout-percent";
export const MACHINE_ID_KEY = "quarnel-machine-id";
/** The id a machine uses when storage cannot keep one (every such machine shares a bucket). */
export const ZERO_MACHINE_ID = "00000000-0000-0000-0000-000000000000";

const FNV_OFFSET = 2166136261;
const FNV_PRIME = 16777619;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

/** FNV-1a, 32 bits, over UTF-16 code units; the unsigned value. */
export function fnv1a32(text: string): number {
  let h = FNV_OFFSET;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, FNV_PRIME) >>> 0;
  }
  return h >>> 0;
}

/** The machine's bucket, 0 to 99: the hash as a signed 32-bit value, absolute, modulo 100. */
export function rolloutBucket(machineId: string): number {
  return Math.abs(fnv1a32(machineId) | 0) % 100;
}

/** Whether a machine in `bucket` checks at `percent`: always at 100 or more, never at 0 or less. */
export function rolloutAllows(percent: number, bucket: number): boolean {
  if (percent >= 100) return true;
  if (percent <= 0) return false;
  return bucket < percent;
}

/** The stored rollout percent, 0 to 100; anything else reads as 100. */
export const rolloutPercent = (): number => readInt(ROLLOUT_PERCENT_KEY, 0, 100, 100);

/** "beta" when stored so, else stable. */
export const updateChannel = (): "beta" | "stable" => (readText(UPDATE_CHANNEL_KEY) === "beta" ? "beta" : "stable");

/** The machine's random id, made and stored on first use; the all-zero id when storage will not keep it. */
export function rolloutMachineId(make: () => string = () => crypto.randomUUID()): string {
  const stored = readText(MACHINE_ID_KEY);
  if (stored !== null && UUID_V4.test(stored)) return stored;
  const id = make();
  writeText(MACHINE_ID_KEY, id);
  return readText(MACHINE_ID_KEY) === id ? id : ZERO_MACHINE_ID;
}
