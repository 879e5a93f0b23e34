// Form controls for values from the wire or a link (see lib/wireField).

import type { InputHTMLAttributes } from "react";
import { fromFieldText, optionText, toFieldText } from "../lib/wireField";
import { isPlainWireText, WIRE_TEXT_MAX, wireTextLine } from "../lib/wireText";

/**
 * A text field whose value may come from the wire or a link: it shows the
 * value's control and format characters as marks and cuts it like
 * `WireText`, and hands back the value with the marks read as characters
 * again (see `toFieldText`).
 */
export function WireInput({
  value,
  onValue,
  max = WIRE_TEXT_MAX,
  ...rest
}: { value: string; onValue(v: string): void; max?: number } & Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange">) {
  const shown = toFieldText(value, max);
  return (
    <input
      {...rest}
      value={shown}
      title={rest.title ?? (shown !== value ? wireTextLine(value) : undefined)}
      data-marked={shown !== value ? "" : undefined}
      onChange={(e) => onValue(fromFieldText(e.target.value))}
    />
  );
}

/** An `<option>` whose label comes from the wire: marks as text, cut with an ellipsis; the value stays whole. */
export function WireOption({ value, label, max = WIRE_TEXT_MAX }: { value: string; label?: string; max?: number }) {
  const text = label ?? value;
  return (
    <option value={value} title={text.length > max || !isPlainWireText(text) ? wireTextLine(text) : undefined}>
      {optionText(text, max)}
    </option>
  );
}
