// The Themes and Display tabs: the theme grid, density, glow with its zones,
// and the replay of the welcome tour and the onboarding screen.

import { useEffect, useState } from "react";
import { defaultTheme, DENSITIES, GLOW_ZONES, glowDefault, onPrefChange, PREF, readChoice, readText, writeText } from "../../lib/prefs";
import { replayOnboarding, replayTour } from "../../lib/guidance";
import { setDensity, setTheme } from "../../lib/look";
import { DENSITY_OPTIONS, THEMES } from "../../lib/themes";
import { Card, Switch } from "./parts";

/** A stored preference as state, following changes from elsewhere in the page. */
function usePref<T>(read: () => T): T {
  const [v, setV] = useState(read);
  useEffect(() => onPrefChange(() => setV(read())), [read]);
  return v;
}

const readTheme = () => defaultTheme();

export function ThemesTab() {
  const active = usePref(readTheme);
  return (
    <>
      <p className="muted">Click a theme to apply instantly. Saved to localStorage and restored on reload.</p>
      <div className="theme-grid" role="list" aria-label="Themes">
        {THEMES.map((t) => (
          <button
            key={t.id}
            type="button"
            role="listitem"
            className={t.id === active ? "style-card active" : "style-card"}
            data-theme-preview={t.id}
            aria-current={t.id === active}
            onClick={() => setTheme(t.id)}
          >
            <strong>{t.label}</strong>
            {t.description && <span className="muted">{t.description}</span>}
            {t.id === active && <span className="badge-inline">Active</span>}
          </button>
        ))}
      </div>
    </>
  );
}

const readDensity = () => readChoice(PREF.density, DENSITIES, "comfortable");
const readGlow = () => readChoice(PREF.glow, ["on", "off"] as const, glowDefault() ? "on" : "off") === "on";

const ZONE_TEXT: Record<(typeof GLOW_ZONES)[number], [string, string?]> = {
  sidebar: ["Sidebar", "Right-edge underglow on the navigation rail"],
  dashboard: ["Dashboard"],
  panels: ["Panel cards"],
  "top-rail": ["Top rail"],
  "status-bar": ["Status bar"],
  alerts: ["Alert ribbon"],
  "bottom-rail": ["Live tail rail"],
};

function zoneOn(zone: string): boolean {
  const v = readText(`${PREF.glow}-zone-${zone}`);
  return v === "on" || v === "off" ? v === "on" : readGlow();
}

/** The signals the onboarding overlays listen to. */

export function DisplayTab() {
  const density = usePref(readDensity);
  const glow = usePref(readGlow);
  const [, redraw] = useState(0);
  useEffect(() => onPrefChange(() => redraw((n) => n + 1)), []);
  return (
    <div className="admin-cards">
      <Card title="Density" testid="density-card">
        <div role="radiogroup" aria-label="Density">
          {DENSITY_OPTIONS.map((d) => (
            <label key={d.id} className="check">
              <input type="radio" name="density" checked={density === d.id} onChange={() => setDensity(d.id)} />
              {d.label}
              {d.description && <span className="muted"> — {d.description}</span>}
            </label>
          ))}
        </div>
        <p className="muted">Density affects table row heights, control sizes, and spacing across every panel.</p>
      </Card>
      <Card title="Glow effects" testid="glow-card">
        <p className="muted">Chart line glows · card shadows · drop-shadow filters</p>
        <Switch label="Glow effects" checked={glow} onChange={(v) => writeText(PREF.glow, v ? "on" : "off")} />
        <h3>Underglow zones</h3>
        {GLOW_ZONES.map((z) => (
          <div key={z}>
            <Switch label={ZONE_TEXT[z][0]} checked={zoneOn(z)} disabled={!glow} onChange={(v) => writeText(`${PREF.glow}-zone-${z}`, v ? "on" : "off")} />
            {ZONE_TEXT[z][1] && <span className="muted">{ZONE_TEXT[z][1]}</span>}
          </div>
        ))}
      </Card>
      <Card title="Onboarding" testid="onboarding-card">
        <button
          type="button"
          onClick={replayTour}
        >
          Replay welcome tour
        </button>
        <button
          type="button"
          onClick={replayOnboarding}
        >
          Replay onboarding screen
        </button>
      </Card>
    </div>
  );
}
