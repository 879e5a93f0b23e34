// Text placed into HTML markup (the exported reports, the globe's labels).

import { clipText, wireTextLine } from "./wireText";

const ESCAPES: Readonly<Record<string, string>> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]!);
}

/**
 * A wire text for a label that a drawing package places as HTML: escaped,
 * isolated from the text around it, its control and format characters
 * written as marks (an override in a domain would otherwise reverse the
 * label) and cut at `max` characters, as `WireText` draws it.
 */
export function wireTextHtml(text: string, max = 120): string {
  const shown = clipText(text, max);
  return `<bdi>${escapeHtml(wireTextLine(shown))}${shown.length < text.length ? "…" : ""}</bdi>`;
}
