import type { InputHTMLAttributes } from "react";
import { clipText, fromFieldText, hex, isPlainWireText, optionText, toFieldText, WIRE_TEXT_MAX, wireParts, wireTextLine } from "../lib/wireText";

/** How many characters are drawn at most; the whole text stays in the tooltip. */
export { WIRE_TEXT_MAX };

/**
 * The one way text from the wire or from a link reaches the page. It is
 * isolated from the text around it (so its direction cannot spill over),
 * control and format characters are drawn as visible marks instead of acting,
 * and a long text is cut (clip: one line with an ellipsis; wrap: broken
 * anywhere) with the full text on hover.
 */
export function WireText({
  text,
  wrap = false,
  max = WIRE_TEXT_MAX,
  className,
}: {
  text: string;
  wrap?: boolean;
  max?: number;
  className?: string;
}) {
  const shown = clipText(text, max);
  const cut = shown.length < text.length;
  const classes = ["wire", wrap ? "wire-wrap" : "wire-clip", className].filter(Boolean).join(" ");
  return (
    <bdi className={classes} title={wireTextLine(text)} data-truncated={cut ? "" : undefined}>
      {wireParts(shown).map((p, i) =>
        p.kind === "text" ? (
          p.text
        ) : (
          <span key={i} className="wire-mark" data-cp={hex(p.code)} title={`${hex(p.code)} ${p.label}`}>
            {`<${p.label}>`}
          </span>
        ),
      )}
      {cut && <span className="wire-more" aria-label={`${text.length - shown.length} more characters`}>…</span>}
    </bdi>
  );
}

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
