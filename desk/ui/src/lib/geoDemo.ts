// Sample places for the page outside the shell, fetched only there: the
// desktop program never loads this table.

import type { GeoRecord } from "./geo";

/**
 * Answers outside the shell: a few well-known public and documentation
 * addresses, so the geo views have something to draw in a browser demo. They
 * are sample data and the screens label them so.
 */
export const DEMO_GEO: Readonly<Record<string, GeoRecord>> = {
  "1.1.1.1": { country: "Australia", country_code: "AU", city: "Sydney", asn: 13335, asn_org: "Cloudflare, Inc.", lat: -33.87, lon: 151.21 },
  "8.8.8.8": { country: "United States", country_code: "US", city: "Mountain View", asn: 15169, asn_org: "Google LLC", lat: 37.39, lon: -122.08 },
  "9.9.9.9": { country: "Switzerland", country_code: "CH", city: "Zurich", asn: 19281, asn_org: "Quad9", lat: 47.37, lon: 8.54 },
  "192.0.2.1": { country: "Documentation", country_code: null, city: null, asn: null, asn_org: "TEST-NET-1", lat: null, lon: null },
  "198.51.100.1": { country: "Documentation", country_code: null, city: null, asn: null, asn_org: "TEST-NET-2", lat: null, lon: null },
  "203.0.113.1": { country: "Documentation", country_code: null, city: null, asn: null, asn_org: "TEST-NET-3", lat: null, lon: null },
};
