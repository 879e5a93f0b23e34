// Point-in-time copies of the rule set on this device (local storage
// "quarnel-rule-snapshots"), newest first, at most 20.

import { isPlainObject } from "./guards";
import { readText, writeText } from "./prefs";
import { randomB36, type Rule } from "./rules";

export const SNAPSHOT_KEY = "quarnel-rule-snapshots";
export const SNAPSHOT_LIMIT = 20;

export interface Snapshot {
  id: string;
  ts: number;
  label: string;
  rules: Rule[];
}

const isSnapshot = (s: unknown): s is Snapshot =>
  isPlainObject(s) && typeof s.id === "string" && typeof s.ts === "number" && typeof s.label === "string" && Array.isArray(s.rules);

export function readSnapshots(): Snapshot[] {
  try {
    const doc: unknown = JSON.parse(readText(SNAPSHOT_KEY) ?? "null");
    if (!isPlainObject(doc) || doc.v !== 1 || !Array.isArray(doc.snaps)) return [];
    return doc.snaps.filter(isSnapshot).slice(0, SNAPSHOT_LIMIT);
  } catch {
    return [];
  }
}

function write(snaps: Snapshot[]): void {
  writeText(SNAPSHOT_KEY, JSON.stringify({ v: 1, snaps: snaps.slice(0, SNAPSHOT_LIMIT) }));
}

export function saveSnapshot(label: string, rules: readonly Rule[], now = Date.now(), random?: () => number): Snapshot {
  const snap: Snapshot = { id: `snap-${now.toString(36)}-${randomB36(5, random)}`, ts: now, label, rules: [...rules] };
  write([snap, ...readSnapshots()]);
  return snap;
}

export function deleteSnapshot(id: string): void {
  write(readSnapshots().filter((s) => s.id !== id));
}
