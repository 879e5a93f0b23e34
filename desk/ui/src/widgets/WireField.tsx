// Form controls for values from the wire or a link (see lib/wireField).

import type { InputHTMLAttributes } from "react";
import { editedFieldText, optionText } from "../lib/wireField";
import { isPlainWireText, WIRE_TEXT_MAX, wireTextLine } from "../lib/wireText";

/**
 * A text field whose value may come from the wire or a link: it shows the
 * value's control and format characters as marks and hands back the value
 * with the marks it made read as their characters again (see
 * `editedFieldText`). It holds the whole value: the cut of drawn text is for
 * text that is only read, and an edit of a cut value would lose the rest; an
 * input's own `maxLength` bounds what can be typed.
 */
export function WireInput({
  value,
  onValue,
  ...rest
}: { value: string; onValue(v: string): void } & Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange">) {
  const plain = isPlainWireText(value);
  return (
    <input
      {...rest}
      value={plain ? value : wireTextLine(value)}
      data-marked={plain ? undefined : ""}
      onChange={(e) => onValue(editedFieldText(value, e.target.value))}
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
