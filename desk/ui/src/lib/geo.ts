// One address-to-geo cache for every screen. A cached address answers at once;
// otherwise the answer is "not yet" and, in the shell, one lookup is sent unless
// one is in flight or the address earlier answered null. Each answer notifies
// every listener. Records and null answers are each kept up to a bound, the
// oldest forgotten first, so a long session on a busy network stays bounded.

import { trimOldest } from "./bounded";

export interface GeoRecord {
  country: string | null;
  country_code: string | null;
  city: string | null;
  asn: number | null;
  asn_org: string | null;
  lat: number | null;
  lon: number | null;
  /** "mmdb" (the GeoLite2 databases) or "fallback" (the shell's built-in table of well-known addresses). */
  source?: string | null;
}

/** The country is an estimate: no GeoIP database answered, only the built-in table. */
export const isEstimated = (r: Pick<GeoRecord, "source"> | null | undefined): boolean => r?.source === "fallback";

/** An IPv4-mapped IPv6 address (…ffff:a.b.c.d) becomes its IPv4 text. */
export function normaliseIp(ip: string): string {
  const m = /^(?:(?:0{1,4}:){0,5}|::)ffff:(\d{1,3}(?:\.\d{1,3}){3})$/i.exec(ip.trim());
  return m ? m[1]! : ip.trim();
}

/** How many records, and how many null answers, the cache keeps. */
export const GEO_CACHE_LIMIT = 50_000;

export class GeoCache {
  private known = new Map<string, GeoRecord>();
  private nulls = new Set<string>();
  private inflight = new Set<string>();
  private listeners = new Set<() => void>();

  constructor(
    private readonly lookup: ((ip: string) => Promise<GeoRecord | null>) | null,
    seed: Readonly<Record<string, GeoRecord>> = {},
    private readonly limit = GEO_CACHE_LIMIT,
  ) {
    for (const [ip, rec] of Object.entries(seed)) this.keep(normaliseIp(ip), rec);
  }

  private keep(ip: string, rec: GeoRecord): void {
    this.known.set(ip, rec);
    trimOldest(this.known, this.limit);
  }

  /** Fills the cache from a whole table (the shell's preload). */
  preload(table: Record<string, GeoRecord | null | undefined>): void {
    for (const [ip, rec] of Object.entries(table)) if (rec) this.keep(normaliseIp(ip), rec);
    this.notify();
  }

  /** The record, or undefined for "not yet" (a lookup may have been started). */
  get(address: string): GeoRecord | undefined {
    const ip = normaliseIp(address);
    const hit = this.known.get(ip);
    if (hit || !this.lookup || this.nulls.has(ip) || this.inflight.has(ip)) return hit;
    this.inflight.add(ip);
    this.lookup(ip).then(
      (rec) => {
        this.inflight.delete(ip);
        if (rec) this.keep(ip, rec);
        else {
          this.nulls.add(ip);
          trimOldest(this.nulls, this.limit);
        }
        this.notify();
      },
      () => {
        // A failed call may be asked again later.
        this.inflight.delete(ip);
      },
    );
    return undefined;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private notify(): void {
    for (const fn of this.listeners) fn();
  }
}
