// Which domains a bulk "Block domain" on selected DNS rows adds to the user
// block list: each distinct valid host name once (lower-cased, the root dot
// dropped), less those already on the list. Pure.

const VALID_HOST = /^(?=.{1,253}$)(?!-)[a-z0-9-]{1,63}(?<!-)(\.(?!-)[a-z0-9-]{1,63}(?<!-))*$/i;

/** The host name as the block list keeps it, or null when the text is no host name. */
export function hostName(text: string): string | null {
  const d = text.trim().replace(/\.$/, "").toLowerCase();
  return VALID_HOST.test(d) ? d : null;
}

export type DomainPlan = { domains: string[]; skipped: number } | { nothing: string };

export function planDomainBlocks(rows: ReadonlyArray<{ domain?: unknown }>, listed: Iterable<string>): DomainPlan {
  const have = new Set([...listed].map((d) => hostName(d) ?? d.toLowerCase()));
  const out = new Set<string>();
  let skipped = 0;
  for (const r of rows) {
    const d = typeof r.domain === "string" ? hostName(r.domain) : null;
    if (d === null) skipped++;
    else if (!have.has(d)) out.add(d);
  }
  if (out.size > 0) return { domains: [...out], skipped };
  if (skipped === rows.length) return { nothing: `${rows.length} row(s) have no domain to block.` };
  return { nothing: "The domain(s) are already on your blocklist." };
}
