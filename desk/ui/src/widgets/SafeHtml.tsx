import DOMPurify from "dompurify";

// A link inside rendered HTML would navigate the whole window away from the
// page (in the desktop window there is no way back). Anchors are kept as text
// with their address shown on hover, and never followed.
DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.nodeName !== "A") return;
  const href = node.getAttribute("href");
  node.removeAttribute("href");
  node.removeAttribute("target");
  node.removeAttribute("ping");
  if (href && /^https?:\/\//i.test(href)) {
    node.setAttribute("title", href);
    node.setAttribute("class", "inert-link");
  }
});

/**
 * The one way the page renders HTML: through the sanitiser, with scripts,
 * event handlers, foreign content and live links removed. Text from the wire
 * (names, banners, agents, previews) is never HTML: render it with WireText.
 */
export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    // Everything else that can send the window somewhere.
    FORBID_TAGS: ["form", "area", "map", "base"],
    FORBID_ATTR: ["action", "formaction", "target", "ping"],
  });
}

export function SafeHtml({ html, className }: { html: string; className?: string }) {
  return <div className={className} dangerouslySetInnerHTML={{ __html: sanitizeHtml(html) }} />;
}
