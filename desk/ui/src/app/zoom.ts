// Application zoom: 70 to 130 percent in steps of 10. In the shell the window
// zooms itself; outside it, or when the shell refuses, the page scales its own
// root (not at exactly 100).

import { inShell } from "../shell/bridge";
import { call } from "../shell/commands";
import { clampZoom, ZOOM_MAX, ZOOM_MIN, ZOOM_STEP } from "../store/nav";

function scaleRoot(percent: number): void {
  const root = document.documentElement;
  if (percent === 100) root.style.removeProperty("zoom");
  else root.style.setProperty("zoom", String(percent / 100));
}

/** Text is never drawn under this many screen pixels. */
export const MIN_TEXT_PX = 11;

/** The page-pixel size that is MIN_TEXT_PX on screen at `percent`. */
export function minTextAt(percent: number): string {
  return `${Math.ceil((MIN_TEXT_PX * 10000) / percent) / 100}px`;
}

export async function applyZoom(percent: number): Promise<void> {
  // The window's zoom (shell) and the page's own scaling shrink text alike.
  document.documentElement.style.setProperty("--min-text", minTextAt(percent));
  if (inShell()) {
    try {
      await call("set_app_zoom", { factor: percent / 100 });
      document.documentElement.style.removeProperty("zoom");
      return;
    } catch {
      /* fall through to the page's own scaling */
    }
  }
  scaleRoot(percent);
}

/**
 * The largest zoom (a multiple of 10 within the bounds) at which content of
 * `contentWidth` pixels, measured at `currentZoom`, fits into `available` pixels.
 */
export function fitZoom(contentWidth: number, available: number, currentZoom: number): number {
  if (contentWidth <= 0) return clampZoom(currentZoom);
  const natural = contentWidth / (currentZoom / 100);
  for (let z = ZOOM_MAX; z >= ZOOM_MIN; z -= ZOOM_STEP) {
    if ((natural * z) / 100 <= available) return z;
  }
  return ZOOM_MIN;
}
