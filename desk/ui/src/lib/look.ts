// Switching the page's look: the theme and the density on the root element,
// stored so the next start paints with them, and the theme change said to
// screen readers. The frame re-reads both from storage on every change, so
// another window or screen that switches follows at once.

import { ANNOUNCE_CLEAR_MS, useToasts } from "../store/toasts";
import { defaultTheme, PREF, readChoice, writeText } from "./prefs";
import { DEFAULT_DENSITY, DENSITIES, isDensityId, isThemeId, themeLabel, type DensityId, type ThemeId } from "./themes";

let said = 0;

/** Says a short text to screen readers (the toasts' polite live region) without showing a toast. */
function announce(text: string): void {
  const seq = -++said;
  useToasts.setState({ announcement: { text, assertive: false, seq } });
  window.setTimeout(() => {
    if (useToasts.getState().announcement?.seq === seq) useToasts.setState({ announcement: null });
  }, ANNOUNCE_CLEAR_MS);
}

/** The theme in use: the stored one when valid, else the system's choice. */
export const currentTheme = (): ThemeId => defaultTheme();

export const currentDensity = (): DensityId => readChoice(PREF.density, DENSITIES, DEFAULT_DENSITY);

/** Applies and stores a listed theme; anything else changes nothing and answers false. */
export function setTheme(id: string): boolean {
  if (!isThemeId(id)) return false;
  document.documentElement.dataset.theme = id;
  writeText(PREF.theme, id);
  announce(`Theme set to ${themeLabel(id)}`);
  return true;
}

/** Applies and stores a listed density; anything else changes nothing and answers false. */
export function setDensity(id: string): boolean {
  if (!isDensityId(id)) return false;
  if (document.documentElement.dataset.experimental !== "on") document.documentElement.dataset.density = id;
  writeText(PREF.density, id);
  return true;
}

/** Back to the defaults: theme and density forgotten (the system's choice applies again). */
export function resetLook(): void {
  writeText(PREF.theme, null);
  writeText(PREF.density, null);
}
