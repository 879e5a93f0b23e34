// The catalogue of looks the page offers: 25 themes and three densities, each
// with the label and one-line description the palette and the Settings tab
// show, so both read one list. The ids alone (themeIds.ts) are all the first
// load needs; this module comes with the screens that show the choices. The
// palettes themselves live in themes.css, one block per id.

import type { DensityId, ThemeId } from "./themeIds";

export { DEFAULT_DENSITY, DEFAULT_THEME, DENSITIES, isDensityId, isThemeId, PREPAINT_THEME_IDS, THEME_IDS } from "./themeIds";
export type { DensityId, ThemeId } from "./themeIds";

export interface ThemeInfo {
  id: ThemeId;
  label: string;
  description: string;
  /** A light palette (the page switches the browser's own controls to light too). */
  light?: boolean;
}

export const THEMES = [
  { id: "quarnel-dark", label: "Quarnel Dark", description: "Molten orange on deep blue void" },
  { id: "quarnel-light", label: "Quarnel Light", description: "Warm cream with dimmed molten", light: true },
  { id: "oled", label: "OLED Black", description: "True black for OLED panels and dark rooms" },
  { id: "high-contrast", label: "High Contrast", description: "White on black with a yellow accent — maximum legibility" },
  { id: "grafana-dark", label: "Grafana Dark", description: "Charcoal panels with dashboard orange" },
  { id: "midnight-aurora", label: "Midnight Aurora", description: "Night sky with aurora green and violet" },
  { id: "synthwave", label: "Synthwave", description: "Neon magenta and cyan on deep purple" },
  { id: "nord", label: "Nord", description: "Arctic blue-grey with frost accents" },
  { id: "solarized-dark", label: "Solarized Dark", description: "Low-glare teal base with calibrated accents" },
  { id: "tokyo-night", label: "Tokyo Night", description: "City-night indigo with soft blue highlights" },
  { id: "catppuccin-mocha", label: "Catppuccin Mocha", description: "Soothing pastels on warm dark mocha" },
  { id: "rose-pine", label: "Rosé Pine", description: "Muted pine with rose and gold" },
  { id: "cyber-mint", label: "Cyber Mint", description: "Mint green on graphite" },
  { id: "plasma", label: "Plasma", description: "Electric violet and hot pink" },
  { id: "forest", label: "Forest", description: "Deep greens with moss and bark" },
  { id: "solar-flare", label: "Solar Flare", description: "Burnt reds and flare yellow" },
  { id: "monokai", label: "Monokai", description: "The classic editor palette: olive dark with vivid accents" },
  { id: "dracula", label: "Dracula", description: "Purple night with pastel accents" },
  { id: "gruvbox-dark", label: "Gruvbox Dark", description: "Retro warm browns with earthy accents" },
  { id: "github-dark", label: "GitHub Dark", description: "Familiar slate with link blue" },
  { id: "onedark", label: "One Dark", description: "Balanced grey-blue editor theme" },
  { id: "cobalt2", label: "Cobalt2", description: "Cobalt blue with bright yellow" },
  { id: "sunset", label: "Sunset", description: "Dusky plum with coral glow" },
  {
    id: "okabe-ito-dark",
    label: "Okabe-Ito Dark",
    description: "Colour-blind safe palette on dark background — distinguishable for protanopia & deuteranopia",
  },
  {
    id: "okabe-ito-light",
    label: "Okabe-Ito Light",
    description: "Colour-blind safe palette on light background — distinguishable for protanopia & deuteranopia",
    light: true,
  },
] as const satisfies ReadonlyArray<ThemeInfo & { id: ThemeId }>;

export function themeLabel(id: string): string {
  return THEMES.find((t) => t.id === id)?.label ?? id;
}

export const DENSITY_OPTIONS = [
  { id: "compact", label: "Compact", description: "Dense rows — more on screen at once" },
  { id: "comfortable", label: "Comfortable", description: "Default — readable without sprawling" },
  { id: "spacious", label: "Spacious", description: "Bigger touch targets — accessibility, demos" },
] as const satisfies ReadonlyArray<{ id: DensityId; label: string; description: string }>;

export function densityLabel(id: string): string {
  return DENSITY_OPTIONS.find((d) => d.id === id)?.label ?? id;
}

