import { describe, expect, it } from "vitest";
import { classifyError } from "../../src/lib/errors";

describe("error classifier", () => {
  it.each([
    ["Profile 'strict' was not found", "PROFILE_NOT_FOUND"],
    ["UNKNOWN PROFILE: work", "PROFILE_NOT_FOUND"],
    ["write failed: disk is full", "RETENTION_DISK_FULL"],
    ["No space left on device", "RETENTION_DISK_FULL"],
    ["purge rejected", "RETENTION_PURGE_FAILED"],
    ["the engine is not running", "ENGINE_NOT_RUNNING"],
    ["request timed out after 5s", "ENGINE_IPC_TIMEOUT"],
    ["ipc timeout", "ENGINE_IPC_TIMEOUT"],
    ["bad file: x.mmdb", "GEOIP_DB_INVALID"],
    ["GeoIP reader failed", "GEOIP_DB_INVALID"],
    ["MaxMind header missing", "GEOIP_DB_INVALID"],
    ["import: unsupported version 3", "FORENSICS_IMPORT_VERSION"],
    ["export schema mismatch", "FORENSICS_IMPORT_VERSION"],
    ["import failed: malformed row", "FORENSICS_IMPORT_MALFORMED"],
    ["Import: could not parse JSON", "FORENSICS_IMPORT_MALFORMED"],
    ["something else entirely", "UNKNOWN"],
    // The first pattern wins where several match.
    ["profile not found while purging: disk full", "PROFILE_NOT_FOUND"],
    ["purge timed out", "RETENTION_PURGE_FAILED"],
    ["engine not running (timeout)", "ENGINE_NOT_RUNNING"],
    // Words out of order do not match an ordered pattern.
    ["found no profile", "UNKNOWN"],
    ["running engine: not ready", "UNKNOWN"],
  ])("classifies %j as %s", (text, code) => {
    expect(classifyError(text).code).toBe(code);
    expect(classifyError(new Error(text)).code).toBe(code);
  });

  it("gives the exact texts of a known code", () => {
    expect(classifyError("ENGINE_IPC_TIMEOUT")).toEqual({
      code: "ENGINE_IPC_TIMEOUT",
      title: "Engine didn't respond in time",
      body: "An IPC command exceeded its timeout. The action may or may not have applied.",
      remediation: "Retry the command. If it keeps timing out, restart the engine.",
    });
    expect(classifyError({ message: "disk full" }).title).toBe("Retention writer can't write to disk");
  });

  it("shows an unknown error's own text, or a stand-in when it has none", () => {
    const remediation = "Export diagnostics from Settings → About if the problem keeps happening.";
    expect(classifyError("boom")).toEqual({ code: "UNKNOWN", title: "Something went wrong", body: "boom", remediation });
    for (const e of [new Error(""), "", null, undefined, "UNKNOWN"]) {
      expect(classifyError(e).body).toBe("An unexpected error occurred.");
    }
  });
});
