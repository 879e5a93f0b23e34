import { clipText, hex, WIRE_TEXT_MAX, wireParts, wireTextLine } from "../lib/wireText";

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
