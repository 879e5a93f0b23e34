// Text that comes from the wire or from a link (process names, domains, paths,
// banners, error texts) can carry characters that change how the text around
// them is drawn: direction overrides that turn "report<RLO>rcs.docx" into
// "reportxcod.scr", zero-width characters that hide a difference, control
// characters that break a line. This splits such a text into plain runs and
// the characters that must be shown as what they are.

export type WirePart = { kind: "text"; text: string } | { kind: "mark"; code: number; label: string };

/** Short names of the format characters an operator may meet. */
export const NAMES: Readonly<Record<number, string>> = {
  0x00ad: "SHY",
  0x061c: "ALM",
  0x180e: "MVS",
  0x200b: "ZWSP",
  0x200c: "ZWNJ",
  0x200d: "ZWJ",
  0x200e: "LRM",
  0x200f: "RLM",
  0x2028: "LSEP",
  0x2029: "PSEP",
  0x202a: "LRE",
  0x202b: "RLE",
  0x202c: "PDF",
  0x202d: "LRO",
  0x202e: "RLO",
  0x2060: "WJ",
  0x2066: "LRI",
  0x2067: "RLI",
  0x2068: "FSI",
  0x2069: "PDI",
  0xfeff: "BOM",
};

export const C0_NAMES = [
  "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT", "FF", "CR", "SO", "SI",
  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US",
];

// Control (Cc), format (Cf), lone surrogates (Cs) and the line and paragraph separators.
const SPECIAL_CLASS = "[\\p{Cc}\\p{Cf}\\p{Cs}\\u2028\\u2029]";
// A global expression keeps where its last search ended (and matchAll starts
// its copy there), so each search gets a fresh one and a test a stateless one.
const special = () => new RegExp(SPECIAL_CLASS, "gu");
const HAS_SPECIAL = new RegExp(SPECIAL_CLASS, "u");

export function hex(code: number): string {
  return `U+${code.toString(16).toUpperCase().padStart(4, "0")}`;
}

export function markLabel(code: number): string {
  if (code < 0x20) return C0_NAMES[code]!;
  if (code === 0x7f) return "DEL";
  return NAMES[code] ?? hex(code);
}

/** The text as plain runs and marks, in order. */
export function wireParts(text: string): WirePart[] {
  const parts: WirePart[] = [];
  let at = 0;
  for (const m of text.matchAll(special())) {
    const i = m.index;
    if (i > at) parts.push({ kind: "text", text: text.slice(at, i) });
    const code = m[0].codePointAt(0)!;
    parts.push({ kind: "mark", code, label: markLabel(code) });
    at = i + m[0].length;
  }
  if (at < text.length) parts.push({ kind: "text", text: text.slice(at) });
  return parts;
}

/** True when the text has nothing that needs marking. */
export function isPlainWireText(text: string): boolean {
  return !HAS_SPECIAL.test(text);
}

/** One line of text with every mark written as "<NAME>": for titles and tooltips. */
export function wireTextLine(text: string): string {
  return wireParts(text)
    .map((p) => (p.kind === "text" ? p.text : `<${p.label}>`))
    .join("");
}

/** At most `max` code units, never cutting a surrogate pair in half. */
export function clipText(text: string, max: number): string {
  if (text.length <= max) return text;
  const cut = text.charCodeAt(max - 1);
  return text.slice(0, cut >= 0xd800 && cut <= 0xdbff ? max - 1 : max);
}

/** How many characters of a wire text are drawn at most (in text and in form controls alike). */
export const WIRE_TEXT_MAX = 512;
