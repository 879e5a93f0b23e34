import DOMPurify from "dompurify";

/**
 * The one way the page renders HTML: through the sanitiser, with scripts,
 * event handlers and foreign content removed. Text from the wire (names,
 * banners, agents, previews) is never HTML: render it as a text child.
 */
export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}

export function SafeHtml({ html, className }: { html: string; className?: string }) {
  return <div className={className} dangerouslySetInnerHTML={{ __html: sanitizeHtml(html) }} />;
}
