// Wire texts in form controls: a control cannot hold the separate marks and
// tooltip of the drawn text, so the marks become text that an edit reads back
// as the characters they stand for. Only the screens with such controls load this.

import { clipText, WIRE_TEXT_MAX, wireParts, wireTextLine } from "./wireText";

/**
 * A wire text as a form control can hold it: control and format characters
 * written as their marks ("<RLO>"), cut to `max` characters (a form value
 * cannot carry the separate marks and tooltip of the drawn text, so the
 * marks become text): for labels a control only shows.
 */
export function toFieldText(text: string, max = WIRE_TEXT_MAX): string {
  return wireTextLine(clipText(text, max));
}

/**
 * The value an edited field stands for. `before` is the value the field
 * showed (as `wireTextLine` writes it) and `edited` what the field holds
 * now: what is left of the shown text on either side of the edit keeps the
 * characters it stood for, marks included, and whatever was typed or pasted
 * stays literal. A mark is text only where it was made from a character, so
 * an operator who types "<RLO>" saves those five characters, never the
 * override itself.
 */
export function editedFieldText(before: string, edited: string): string {
  // The shown text as units: a plain character, or a mark and the character behind it.
  const units = wireParts(before).flatMap((p) =>
    p.kind === "text" ? [...p.text].map((c) => ({ shown: c, raw: c })) : [{ shown: `<${p.label}>`, raw: String.fromCodePoint(p.code) }],
  );
  const shown = units.map((u) => u.shown).join("");
  if (shown === edited) return before;
  const ends = [0];
  for (const u of units) ends.push(ends[ends.length - 1]! + u.shown.length);
  let head = 0;
  const most = Math.min(shown.length, edited.length);
  while (head < most && shown[head] === edited[head]) head++;
  let tail = 0;
  while (tail < most - head && shown[shown.length - 1 - tail] === edited[edited.length - 1 - tail]) tail++;
  // Only whole units keep their characters; a part of a mark that was edited is literal text.
  let headUnits = 0;
  while (ends[headUnits + 1]! <= head) headUnits++;
  let tailStart = units.length;
  while (ends[tailStart - 1]! >= shown.length - tail) tailStart--;
  const rawOf = (from: number, to: number) => units.slice(from, to).map((u) => u.raw).join("");
  return rawOf(0, headUnits) + edited.slice(ends[headUnits]!, edited.length - (shown.length - ends[tailStart]!)) + rawOf(tailStart, units.length);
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
