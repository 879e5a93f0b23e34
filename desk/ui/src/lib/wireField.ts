// Wire texts in form controls: a control cannot hold the separate marks and
// tooltip of the drawn text, so the marks become text that reads back as the
// characters. Only the screens with such controls load this.

import { C0_NAMES, clipText, hex, isPlainWireText, NAMES, WIRE_TEXT_MAX, wireParts, wireTextLine } from "./wireText";

const LABEL_CODES: ReadonlyMap<string, number> = new Map([
  ...C0_NAMES.map((n, i): [string, number] => [n, i]),
  ["DEL", 0x7f],
  ...Object.entries(NAMES).map(([code, n]): [string, number] => [n, Number(code)]),
]);

/**
 * A wire text as a form control can hold it: control and format characters
 * written as their marks ("<RLO>"), cut to `max` characters (a form value
 * cannot carry the separate marks and tooltip of the drawn text, so the
 * marks become text). `fromFieldText` reads the marks back, so a value the
 * operator leaves alone is saved as it came.
 */
export function toFieldText(text: string, max = WIRE_TEXT_MAX): string {
  return wireTextLine(clipText(text, max));
}

/** Reverses `toFieldText`: each known mark becomes its character again. */
export function fromFieldText(shown: string): string {
  return shown.replace(/<(U\+[0-9A-F]{4,6}|[A-Z0-9]{2,4})>/g, (whole, label: string) => {
    if (label.startsWith("U+")) {
      const code = parseInt(label.slice(2), 16);
      return code <= 0x10ffff && hex(code) === label && !isPlainWireText(String.fromCodePoint(code)) ? String.fromCodePoint(code) : whole;
    }
    const code = LABEL_CODES.get(label);
    return code === undefined ? whole : String.fromCodePoint(code);
  });
}

/** An option's label: marks as text and the cut shown with an ellipsis. */
export function optionText(text: string, max = WIRE_TEXT_MAX): string {
  const shown = toFieldText(text, max);
  return text.length > max ? `${shown}…` : shown;
}

/** The marks of the characters in `text` that act unseen (for a warning), none when plain. */
export function hiddenMarks(text: string): string[] {
  return [...new Set(wireParts(text).flatMap((p) => (p.kind === "mark" ? [`<${p.label}>`] : [])))];
}
