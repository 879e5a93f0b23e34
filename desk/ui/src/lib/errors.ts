// One classifier turns every error a screen shows into a title, a body and a
// remediation, so the same failure reads the same way everywhere.

export type ErrorCode =
  | "PROFILE_NOT_FOUND"
  | "RETENTION_DISK_FULL"
  | "RETENTION_PURGE_FAILED"
  | "ENGINE_NOT_RUNNING"
  | "ENGINE_IPC_TIMEOUT"
  | "GEOIP_DB_INVALID"
  | "FORENSICS_IMPORT_VERSION"
  | "FORENSICS_IMPORT_MALFORMED"
  | "UNKNOWN";

export interface ClassifiedError {
  code: ErrorCode;
  title: string;
  body: string;
  remediation: string;
}

type Known = Exclude<ErrorCode, "UNKNOWN">;

const KNOWN: Record<Known, Omit<ClassifiedError, "code">> = {
  PROFILE_NOT_FOUND: {
    title: "Profile no longer exists",
    body: "The profile you tried to apply has been removed from the store.",
    remediation: "Refresh the Profiles panel and try again.",
  },
  RETENTION_DISK_FULL: {
    title: "Retention writer can't write to disk",
    body: "Disk full or permission denied — new events are being dropped.",
    remediation: "Free up disk space, or purge old logs from Settings → Storage.",
  },
  RETENTION_PURGE_FAILED: {
    title: "Purge could not complete",
    body: "The retention writer rejected the purge request. The log set is unchanged.",
    remediation: "Check the engine log for permission errors, or try a smaller threshold.",
  },
  ENGINE_NOT_RUNNING: {
    title: "Engine isn't running",
    body: "Live events stopped flowing because the engine process is down.",
    remediation: "Restart the engine from Settings → Engine.",
  },
  ENGINE_IPC_TIMEOUT: {
    title: "Engine didn't respond in time",
    body: "An IPC command exceeded its timeout. The action may or may not have applied.",
    remediation: "Retry the command. If it keeps timing out, restart the engine.",
  },
  GEOIP_DB_INVALID: {
    title: "GeoIP database can't be loaded",
    body: "The path you provided doesn't point to a valid MaxMind .mmdb file.",
    remediation:
      "Confirm the file exists and is a GeoLite2-City build. Clear the override to fall back to the bundled DB.",
  },
  FORENSICS_IMPORT_VERSION: {
    title: "Unsupported export version",
    body: "The file was produced by a newer or older Quarnel that uses a different schema.",
    remediation: "Update Quarnel, or re-export from a compatible version.",
  },
  FORENSICS_IMPORT_MALFORMED: {
    title: "Import file is malformed",
    body: "The JSON doesn't match the forensics export schema.",
    remediation: "Re-export from the source machine. If you hand-edited the file, restore from the original.",
  },
};

/** Patterns in the order they are tried; the first match wins. */
const PATTERNS: ReadonlyArray<[Known, (t: string) => boolean]> = [
  ["PROFILE_NOT_FOUND", (t) => /profile.*not.*found/s.test(t) || t.includes("unknown profile")],
  ["RETENTION_DISK_FULL", (t) => /disk.*full/s.test(t) || t.includes("no space left")],
  ["RETENTION_PURGE_FAILED", (t) => t.includes("purge")],
  ["ENGINE_NOT_RUNNING", (t) => /engine.*not.*running/s.test(t)],
  ["ENGINE_IPC_TIMEOUT", (t) => t.includes("timeout") || t.includes("timed out")],
  ["GEOIP_DB_INVALID", (t) => t.includes("mmdb") || t.includes("geoip") || t.includes("maxmind")],
  [
    "FORENSICS_IMPORT_VERSION",
    (t) => (t.includes("version") || t.includes("schema")) && (t.includes("import") || t.includes("export")),
  ],
  ["FORENSICS_IMPORT_MALFORMED", (t) => /import.*(malformed|parse)/s.test(t)],
];

function isCode(v: string): v is Known {
  return Object.prototype.hasOwnProperty.call(KNOWN, v);
}

/** The text an error carries: an Error's message, a string, or a reply's error/message field. */
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (typeof err === "object" && err !== null) {
    const o = err as Record<string, unknown>;
    for (const k of ["message", "error"]) if (typeof o[k] === "string") return o[k] as string;
  }
  if (err === null || err === undefined) return "";
  return String(err);
}

export function classifyError(err: unknown): ClassifiedError {
  if (typeof err === "string" && isCode(err)) return { code: err, ...KNOWN[err] };
  const text = err === "UNKNOWN" ? "" : errorText(err);
  const lower = text.toLowerCase();
  for (const [code, matches] of PATTERNS) if (matches(lower)) return { code, ...KNOWN[code] };
  return {
    code: "UNKNOWN",
    title: "Something went wrong",
    body: text.length > 0 ? text : "An unexpected error occurred.",
    remediation: "Export diagnostics from Settings → About if the problem keeps happening.",
  };
}

/**
 * The shell's answer for a command this build does not carry yet ("command
 * <name> is not available yet in this build"): not a failure of what the
 * command reads, so it is said once in place and never asked again.
 */
export function isNotAvailable(err: unknown): boolean {
  return / is not available yet in this build$/.test(errorText(err).trim());
}
