// Number and time texts of the frame.

/** B/s, kB/s, MB/s, GB/s; one decimal above plain bytes. */
export function formatRate(bytesPerSec: number): string {
  const v = Number.isFinite(bytesPerSec) && bytesPerSec > 0 ? bytesPerSec : 0;
  if (v < 1000) return `${Math.round(v)} B/s`;
  if (v < 1e6) return `${(v / 1e3).toFixed(1)} kB/s`;
  if (v < 1e9) return `${(v / 1e6).toFixed(1)} MB/s`;
  return `${(v / 1e9).toFixed(1)} GB/s`;
}

/** Bytes as B, KB, MB, GB (binary multiples, one decimal above bytes). */
export function formatBytes(n: number): string {
  const v = Number.isFinite(n) && n > 0 ? n : 0;
  if (v < 1024) return `${Math.round(v)} B`;
  if (v < 2 ** 20) return `${(v / 1024).toFixed(1)} KB`;
  if (v < 2 ** 30) return `${(v / 2 ** 20).toFixed(1)} MB`;
  return `${(v / 2 ** 30).toFixed(1)} GB`;
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local wall-clock time as hh:mm:ss. */
export function clockText(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** A short age: "12s", "4m", "2h". */
export function ageText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  return `${Math.floor(s / 3600)}h`;
}

/** How the data source is named on screen. */
export function dataSourceLabel(source: string | null | undefined): string {
  switch (source) {
    case "engine":
      return "engine";
    case "observe":
      return "engine (observe)";
    case "pipe":
      return "engine pipe";
    case "conntrack":
      return "OS socket table";
    case "secure-dns":
      return "secure-DNS proxy";
    default:
      return "local store";
  }
}

/** "builtin-<name>" shown capitalised, a custom profile by its name, else "Custom". */
export function profileLabel(activeId: string | null | undefined, customName?: string | null): string {
  if (activeId && activeId.startsWith("builtin-")) {
    const name = activeId.slice("builtin-".length);
    return name.charAt(0).toUpperCase() + name.slice(1);
  }
  if (customName) return customName;
  return "Custom";
}
