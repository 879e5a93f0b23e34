// The Anomalies screen's model: anomaly records read defensively, severity
// by score, the score histogram, per-process rows, contributing-signal
// weights, warm-up progress and the CSV.

import { csvField } from "./connections";
import { isPlainObject } from "./guards";

export interface Anomaly {
  id: string;
  process_path: string;
  score: number;
  reasons: string[];
  dst_ip: string;
  dst_port: number | null;
  l7_protocol: string;
  fired_at: number;
}

const REASONS_LIMIT = 32;

export function readAnomaly(v: unknown): Anomaly | null {
  if (!isPlainObject(v) || typeof v.id !== "string") return null;
  const score = typeof v.score === "number" && Number.isFinite(v.score) ? Math.min(100, Math.max(0, v.score)) : 0;
  return {
    id: v.id,
    process_path: typeof v.process_path === "string" ? v.process_path : "",
    score,
    reasons: Array.isArray(v.reasons) ? v.reasons.filter((r): r is string => typeof r === "string").slice(0, REASONS_LIMIT) : [],
    dst_ip: typeof v.dst_ip === "string" ? v.dst_ip : "",
    dst_port: typeof v.dst_port === "number" ? v.dst_port : null,
    l7_protocol: typeof v.l7_protocol === "string" ? v.l7_protocol : "",
    fired_at: typeof v.fired_at === "number" && Number.isFinite(v.fired_at) ? v.fired_at : 0,
  };
}

export type AnomalySeverity = "critical" | "high" | "medium" | "low";

export function anomalySeverity(score: number): AnomalySeverity {
  if (score >= 90) return "critical";
  if (score >= 80) return "high";
  if (score >= 70) return "medium";
  return "low";
}

export const HISTOGRAM_BUCKETS = ["60-69", "70-79", "80-89", "90-99", "100"] as const;

/** Counts per bucket; scores under 60 are not anomalies and are left out. */
export function histogram(list: readonly Anomaly[]): number[] {
  const out = [0, 0, 0, 0, 0];
  for (const a of list) {
    if (a.score < 60) continue;
    out[a.score >= 100 ? 4 : Math.min(3, Math.floor((a.score - 60) / 10))]!++;
  }
  return out;
}

/** A reason's bar weight, out of 35. */
export function signalWeight(reason: string): number {
  const r = reason.toLowerCase();
  const starts: Array<[string, number]> = [
    ["new destination port", 35],
    ["new l7 protocol", 30],
    ["new destination ip", 25],
    ["connection rate spike", 20],
    ["rare destination port", 15],
  ];
  for (const [p, w] of starts) if (r.startsWith(p)) return w;
  if (r.includes("port")) return r.includes("rare") ? 15 : 35;
  if (r.includes("l7 protocol") || r.includes("sni")) return 30;
  if (["destination ip", "non-routable", "reserved"].some((w) => r.includes(w))) return 25;
  if (["country", "egress", "rate", "burst", "cardinality", "inbound", "direction"].some((w) => r.includes(w))) return 20;
  if (["idle", "hours", "duration", "long-lived"].some((w) => r.includes(w))) return 15;
  return 18;
}

export interface ProcessRow {
  process: string;
  latest: Anomaly;
  max: number;
  mean: number;
  scores: number[];
  count: number;
  reasons: string[];
}

/**
 * One row per process path (highest score first); scores oldest first, the
 * last 12 for the sparkline. `list` is newest first, as the store keeps it:
 * of two findings fired in the same millisecond the later arrival is the latest.
 */
export function processRows(list: readonly Anomaly[]): ProcessRow[] {
  const by = new Map<string, Anomaly[]>();
  for (const a of list) {
    let l = by.get(a.process_path);
    if (!l) by.set(a.process_path, (l = []));
    l.push(a);
  }
  return [...by.entries()]
    .map(([process, items]) => {
      const sorted = [...items].reverse().sort((a, b) => a.fired_at - b.fired_at);
      const scores = sorted.map((a) => a.score);
      const reasons = [...new Set(sorted.slice().reverse().flatMap((a) => a.reasons))];
      return {
        process,
        latest: sorted[sorted.length - 1]!,
        max: Math.max(...scores),
        mean: scores.reduce((s, x) => s + x, 0) / scores.length,
        scores: scores.slice(-12),
        count: items.length,
        reasons,
      };
    })
    .sort((a, b) => b.max - a.max || a.process.localeCompare(b.process));
}

export function anomaliesCsv(rows: readonly ProcessRow[]): string {
  const lines = ["process,max_score,mean_score,top_reasons,sample_count"];
  for (const r of rows) {
    lines.push([r.process, r.max, r.mean.toFixed(1), r.reasons.slice(0, 5).join("; "), r.count].map(csvField).join(","));
  }
  return lines.join("\n") + "\n";
}

export const WARMUP_TARGET = 20;

/** Per process, flows in the live list against the warm-up target; the busiest first. */
export function warmup(flows: ReadonlyArray<{ process: string }>): Array<{ process: string; observed: number; ready: boolean }> {
  const by = new Map<string, number>();
  for (const f of flows) by.set(f.process, (by.get(f.process) ?? 0) + 1);
  return [...by.entries()]
    .map(([process, observed]) => ({ process, observed, ready: observed >= WARMUP_TARGET }))
    .sort((a, b) => b.observed - a.observed || a.process.localeCompare(b.process));
}
