// Where the Geo Map draws "you": guessed from the browser's time zone (a
// small table of zones to a representative city), unless the operator set an
// override. A zone not in the table falls back to its region's first entry;
// an unknown region leaves the origin unknown rather than inventing one.

export interface LatLon {
  lat: number;
  lon: number;
}

export const ORIGIN_OVERRIDE_KEY = "quarnel-origin-override";

const ZONES: Readonly<Record<string, LatLon>> = {
  "America/New_York": { lat: 40.71, lon: -74.01 },
  "America/Chicago": { lat: 41.88, lon: -87.63 },
  "America/Denver": { lat: 39.74, lon: -104.99 },
  "America/Los_Angeles": { lat: 34.05, lon: -118.24 },
  "America/Toronto": { lat: 43.65, lon: -79.38 },
  "America/Vancouver": { lat: 49.28, lon: -123.12 },
  "America/Mexico_City": { lat: 19.43, lon: -99.13 },
  "America/Sao_Paulo": { lat: -23.55, lon: -46.63 },
  "America/Argentina/Buenos_Aires": { lat: -34.6, lon: -58.38 },
  "Europe/London": { lat: 51.51, lon: -0.13 },
  "Europe/Dublin": { lat: 53.35, lon: -6.26 },
  "Europe/Paris": { lat: 48.86, lon: 2.35 },
  "Europe/Berlin": { lat: 52.52, lon: 13.4 },
  "Europe/Madrid": { lat: 40.42, lon: -3.7 },
  "Europe/Rome": { lat: 41.9, lon: 12.5 },
  "Europe/Amsterdam": { lat: 52.37, lon: 4.9 },
  "Europe/Stockholm": { lat: 59.33, lon: 18.07 },
  "Europe/Warsaw": { lat: 52.23, lon: 21.01 },
  "Europe/Moscow": { lat: 55.76, lon: 37.62 },
  "Europe/Istanbul": { lat: 41.01, lon: 28.98 },
  "Africa/Cairo": { lat: 30.04, lon: 31.24 },
  "Africa/Johannesburg": { lat: -26.2, lon: 28.05 },
  "Africa/Lagos": { lat: 6.52, lon: 3.38 },
  "Africa/Nairobi": { lat: -1.29, lon: 36.82 },
  "Asia/Dubai": { lat: 25.2, lon: 55.27 },
  "Asia/Kolkata": { lat: 22.57, lon: 88.36 },
  "Asia/Singapore": { lat: 1.35, lon: 103.82 },
  "Asia/Shanghai": { lat: 31.23, lon: 121.47 },
  "Asia/Hong_Kong": { lat: 22.32, lon: 114.17 },
  "Asia/Tokyo": { lat: 35.68, lon: 139.69 },
  "Asia/Seoul": { lat: 37.57, lon: 126.98 },
  "Asia/Jakarta": { lat: -6.21, lon: 106.85 },
  "Australia/Sydney": { lat: -33.87, lon: 151.21 },
  "Australia/Perth": { lat: -31.95, lon: 115.86 },
  "Pacific/Auckland": { lat: -36.85, lon: 174.76 },
  "UTC": { lat: 51.48, lon: 0 },
};

const REGION_FALLBACK: Readonly<Record<string, string>> = {
  America: "America/New_York",
  Europe: "Europe/Berlin",
  Africa: "Africa/Johannesburg",
  Asia: "Asia/Singapore",
  Australia: "Australia/Sydney",
  Pacific: "Pacific/Auckland",
  Etc: "UTC",
};

/** The origin for a time-zone name: the zone itself, else its region's representative, else null. */
export function originForZone(zone: string): LatLon | null {
  const hit = ZONES[zone];
  if (hit) return hit;
  const region = zone.split("/")[0] ?? "";
  const fallback = REGION_FALLBACK[region];
  return fallback ? ZONES[fallback]! : null;
}

/** A stored override "lat,lon", or null when absent or out of range. */
export function parseOverride(raw: string | null): LatLon | null {
  if (raw === null) return null;
  const m = /^\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*$/.exec(raw);
  if (!m) return null;
  const lat = Number(m[1]);
  const lon = Number(m[2]);
  return Math.abs(lat) <= 90 && Math.abs(lon) <= 180 ? { lat, lon } : null;
}

/** Equirectangular projection onto a width × height map. */
export function project(p: LatLon, width: number, height: number): { x: number; y: number } {
  return { x: ((p.lon + 180) / 360) * width, y: ((90 - p.lat) / 180) * height };
}
