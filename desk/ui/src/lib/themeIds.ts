// The ids of the page's themes and densities: all the first load needs to
// check a stored choice. Labels and descriptions are in themes.ts.

export const THEME_IDS = [
  "quarnel-dark", "quarnel-light", "oled", "high-contrast", "grafana-dark", "midnight-aurora", "synthwave", "nord",
  "solarized-dark", "tokyo-night", "catppuccin-mocha", "rose-pine", "cyber-mint", "plasma", "forest", "solar-flare",
  "monokai", "dracula", "gruvbox-dark", "github-dark", "onedark", "cobalt2", "sunset", "okabe-ito-dark",
  "okabe-ito-light",
] as const;

export type ThemeId = (typeof THEME_IDS)[number];

/** The themes the pre-paint script in index.html takes from storage (the first twelve). */
export const PREPAINT_THEME_IDS: readonly ThemeId[] = THEME_IDS.slice(0, 12);

export const DEFAULT_THEME: ThemeId = "quarnel-dark";

export function isThemeId(v: unknown): v is ThemeId {
  return typeof v === "string" && (THEME_IDS as readonly string[]).includes(v);
}

export const DENSITIES = ["compact", "comfortable", "spacious"] as const;

export type DensityId = (typeof DENSITIES)[number];

export const DEFAULT_DENSITY: DensityId = "comfortable";

export function isDensityId(v: unknown): v is DensityId {
  return typeof v === "string" && (DENSITIES as readonly string[]).includes(v);
}
