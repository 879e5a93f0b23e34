// The page's domain-name heuristics: how machine-generated a name looks and
// which traits make it risky. They judge the shape of a name only, never its
// reputation. The live pipeline asks for every flow update, so answers are
// memoised per name in a bounded cache.

export type DomainRisk = "high" | "unusual" | null;

export interface DomainVerdict {
  risk: DomainRisk;
  /** 0–1: how generated the longest label looks. */
  dga: number;
  reasons: string[];
}

/** Top-level domains that are free or cheap to register and widely abused. */
const RISKY_TLDS: ReadonlySet<string> = new Set([
  "tk", "ml", "ga", "cf", "gq", "xyz", "top", "zip", "mov", "click", "country", "kim", "work", "loan", "racing", "rest",
  "cam", "icu", "buzz", "su",
]);

const VOWELS = /[aeiouy]/;

/** Shannon entropy of a text in bits per character. */
function entropy(s: string): number {
  const counts = new Map<string, number>();
  for (const c of s) counts.set(c, (counts.get(c) ?? 0) + 1);
  let h = 0;
  for (const n of counts.values()) {
    const p = n / s.length;
    h -= p * Math.log2(p);
  }
  return h;
}

function longestConsonantRun(s: string): number {
  let best = 0;
  let run = 0;
  for (const c of s) {
    run = /[a-z]/.test(c) && !VOWELS.test(c) ? run + 1 : 0;
    best = Math.max(best, run);
  }
  return best;
}

/** 0–1: length, entropy, digit mix, missing vowels and consonant runs of the name's longest label. */
export function generatedScore(label: string): number {
  if (label.length < 8) return 0;
  const letters = label.replace(/[^a-z]/g, "");
  const digits = label.replace(/[^0-9]/g, "").length;
  let s = 0;
  const h = entropy(label);
  if (h > 3.5) s += 0.35;
  else if (h > 3.1) s += 0.2;
  if (label.length >= 16) s += 0.2;
  else if (label.length >= 12) s += 0.1;
  const digitShare = digits / label.length;
  if (digitShare > 0.3) s += 0.2;
  else if (digitShare > 0.1 && letters.length > 0) s += 0.1;
  const vowelShare = letters.length === 0 ? 0 : [...letters].filter((c) => VOWELS.test(c)).length / letters.length;
  if (vowelShare < 0.2) s += 0.25;
  else if (vowelShare < 0.3) s += 0.1;
  if (longestConsonantRun(label) >= 5) s += 0.15;
  return Math.min(1, s);
}

/** The heuristic judgement of one name (no cache). */
export function judgeDomain(raw: string): DomainVerdict {
  const name = raw.trim().toLowerCase().replace(/\.$/, "");
  const reasons: string[] = [];
  if (name === "" || /^[0-9.]+$/.test(name) || name.includes(":")) return { risk: null, dga: 0, reasons };
  const labels = name.split(".");
  const tld = labels.length > 1 ? labels[labels.length - 1]! : "";
  const registrable = labels.length > 1 ? labels.slice(0, -1) : labels;
  // A punycode label is random-looking by its encoding; it is judged as a look-alike instead.
  const longest = registrable.filter((l) => !l.startsWith("xn--")).reduce((a, b) => (b.length > a.length ? b : a), "");
  const dga = generatedScore(longest.replace(/-/g, ""));
  let points = 0;
  if (dga >= 0.6) {
    reasons.push("looks machine-generated (DGA)");
    points += 2;
  } else if (dga >= 0.4) {
    reasons.push("random-looking label");
    points += 1;
  }
  if (RISKY_TLDS.has(tld)) {
    reasons.push(`abused top-level domain .${tld}`);
    points += 1;
  }
  if (labels.some((l) => l.startsWith("xn--"))) {
    reasons.push("punycode (possible look-alike)");
    points += 1;
  }
  if (labels.length >= 6) {
    reasons.push("deeply nested subdomains");
    points += 1;
  }
  if (name.length > 60) {
    reasons.push("very long name (possible tunnelling)");
    points += 1;
  }
  const risk: DomainRisk = points >= 2 ? "high" : points === 1 ? "unusual" : null;
  return { risk, dga, reasons };
}

export const DOMAIN_CACHE_LIMIT = 4096;

/** Memoised judgements; the oldest name is forgotten past the bound. */
export class DomainJudge {
  private readonly memo = new Map<string, DomainVerdict>();
  constructor(private readonly limit = DOMAIN_CACHE_LIMIT) {}

  verdict(name: string): DomainVerdict {
    const hit = this.memo.get(name);
    if (hit) return hit;
    const v = judgeDomain(name);
    if (this.memo.size >= this.limit) this.memo.delete(this.memo.keys().next().value as string);
    this.memo.set(name, v);
    return v;
  }

  risk(name: string): DomainRisk {
    return this.verdict(name).risk;
  }

  get size(): number {
    return this.memo.size;
  }
}

export const domainJudge = new DomainJudge();
