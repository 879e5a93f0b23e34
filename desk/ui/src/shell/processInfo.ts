// What the page asks the shell about the program behind a connection: its
// signer (asked once per path for the page's life), its process family, and
// the host name behind a public address. Each answers "no information" on any
// failure, and outside the shell, so a screen never shows a guess.

import { useEffect, useState } from "react";
import { errorText } from "../lib/errors";
import { log } from "../lib/log";
import { readText } from "../lib/prefs";
import { inShell } from "./bridge";
import { call, type Lineage } from "./commands";

export type Signer = { line: string; detail: string } | null;

/** The signer line of a path, asked once per path for the page's life; a failure counts as no information. */
const signers = new Map<string, Promise<Signer>>();

export function signerOf(path: string): Promise<Signer> {
  let p = signers.get(path);
  if (!p) {
    p = (async (): Promise<Signer> => {
      if (!inShell()) return null;
      try {
        const r = await call("get_signature_info", { path });
        if (!r) return null;
        const pub = r.publisher || "unknown publisher";
        switch ((r.status ?? "").toLowerCase()) {
          case "signed":
            return { line: `Signed — ${pub}`, detail: `Authenticode verified · trusted root · SHA-1 ${r.thumbprint ?? ""}` };
          case "self_signed":
          case "self-signed":
          case "selfsigned":
            return { line: `Self-signed — ${pub}`, detail: "Authenticode digest valid · untrusted root (self-signed)" };
          case "unsigned":
            return { line: "Unsigned executable", detail: "No Authenticode signature — unsigned isn't proof of harm, but most vendors sign" };
          case "invalid":
            return { line: "Signature invalid", detail: "Signature present but the digest doesn't match the file's bytes" };
          default:
            return null;
        }
      } catch {
        return null;
      }
    })();
    signers.set(path, p);
  }
  return p;
}


/** The process family of a pid, or the reason there is none ("unavailable" outside the shell or when the command fails). */
export async function lineageOf(pid: number): Promise<{ lineage: Lineage } | { unavailable: string }> {
  if (!inShell()) return { unavailable: "Process lineage is only available in the desktop app." };
  try {
    return { lineage: await call("get_process_lineage", { pid }) };
  } catch (err) {
    log.warn("lineage", `get_process_lineage failed: ${errorText(err)}`);
    return { unavailable: `Process lineage unavailable: ${errorText(err)}` };
  }
}

export const REVERSE_DNS_PREF = "quarnel-reverse-dns-enabled";
export const reverseDnsEnabled = (): boolean => readText(REVERSE_DNS_PREF) === "1";

/** The host name behind an address when the operator turned reverse lookups on; null otherwise or on failure. */
export async function reverseDnsOf(ip: string): Promise<string | null> {
  if (!ip || !inShell() || !reverseDnsEnabled()) return null;
  try {
    return await call("resolve_reverse_dns", { ip });
  } catch (err) {
    log.warn("reverse-dns", `resolve_reverse_dns failed: ${errorText(err)}`);
    return null;
  }
}

/** The lineage of `pid` for a view: null while it is read (or without a pid); a reply for another pid is never shown. */
export function useLineage(pid: number | null): Awaited<ReturnType<typeof lineageOf>> | null {
  const [lineage, setLineage] = useState<Awaited<ReturnType<typeof lineageOf>> | null>(null);
  useEffect(() => {
    let live = true;
    setLineage(null);
    if (pid !== null) void lineageOf(pid).then((l) => live && setLineage(l));
    return () => {
      live = false;
    };
  }, [pid]);
  return lineage;
}
