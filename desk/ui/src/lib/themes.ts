// The theme and density catalogue as the page names them. The ids are the
// stored values (`THEME_IDS`, `DENSITIES`); this adds what the operator reads.

import { DENSITIES, THEME_IDS, type Density } from "./prefs";

export type ThemeId = (typeof THEME_IDS)[number];

const LABELS: Record<ThemeId, [string, string?]> = {
  "quarnel-dark": ["Quarnel Dark", "Molten orange on deep blue void"],
  "quarnel-light": ["Quarnel Light", "Warm cream with dimmed molten"],
  oled: ["OLED Black"],
  "high-contrast": ["High Contrast"],
  "grafana-dark": ["Grafana Dark"],
  "midnight-aurora": ["Midnight Aurora"],
  synthwave: ["Synthwave"],
  nord: ["Nord"],
  "solarized-dark": ["Solarized Dark"],
  "tokyo-night": ["Tokyo Night"],
  "catppuccin-mocha": ["Catppuccin Mocha"],
  "rose-pine": ["Rosé Pine"],
  "cyber-mint": ["Cyber Mint"],
  plasma: ["Plasma"],
  forest: ["Forest"],
  "solar-flare": ["Solar Flare"],
  monokai: ["Monokai"],
  dracula: ["Dracula"],
  "gruvbox-dark": ["Gruvbox Dark"],
  "github-dark": ["GitHub Dark"],
  onedark: ["One Dark"],
  cobalt2: ["Cobalt2"],
  sunset: ["Sunset"],
  "okabe-ito-dark": ["Okabe-Ito Dark", "Colour-blind safe palette on dark background — distinguishable for protanopia & deuteranopia"],
  "okabe-ito-light": ["Okabe-Ito Light"],
};

export const THEMES: ReadonlyArray<{ id: ThemeId; label: string; description: string | null }> = THEME_IDS.map((id) => ({
  id,
  label: LABELS[id][0],
  description: LABELS[id][1] ?? null,
}));

const DENSITY_TEXT: Record<Density, [string, string?]> = {
  compact: ["Compact"],
  comfortable: ["Comfortable", "Default — readable without sprawling"],
  spacious: ["Spacious", "Bigger touch targets — accessibility, demos"],
};

export const DENSITY_CHOICES: ReadonlyArray<{ id: Density; label: string; description: string | null }> = DENSITIES.map((id) => ({
  id,
  label: DENSITY_TEXT[id][0],
  description: DENSITY_TEXT[id][1] ?? null,
}));
