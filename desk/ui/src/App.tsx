import { useEffect, useRef } from "react";
import { handleDeepLinkText, openViewFromLocation } from "./app/links";
import { applyZoom } from "./app/zoom";
import { featureFlags } from "./lib/features";
import { profileLabel } from "./lib/format";
import { isTypingTarget, keyAction, type KeyAction } from "./lib/keys";
import { log } from "./lib/log";
import { isPanelId } from "./lib/panels";
import { defaultTheme, DENSITIES, GLOW_ZONES, glowDefault, onPrefChange, PREF, readChoice, readSession, writeSession } from "./lib/prefs";
import { inShell, invoke, onSignal, subscribe } from "./shell/bridge";
import { DEEP_LINK_EVENT, DEEP_LINK_GET_CURRENT, PAGE_SIGNALS } from "./shell/events";
import { mountLive, showStartupWarnings } from "./store/live";
import { activePanel, useNav, ZOOM_STEP } from "./store/nav";
import { useUiStore } from "./store/uiStore";
import { AlertRibbon } from "./layout/AlertRibbon";
import { DevOverlay } from "./layout/DevOverlay";
import { EngineBanner } from "./layout/EngineBanner";
import { CommandPalette, ShortcutSheet, Toasts } from "./layout/Overlays";
import { BottomRail, RightRail } from "./layout/Rails";
import { ScreenHost } from "./layout/ScreenHost";
import { Sidebar } from "./layout/Sidebar";
import { SplitView } from "./layout/SplitView";
import { StatusBar } from "./layout/StatusBar";
import { TopRail } from "./layout/TopRail";

/** Theme, density and glow on the root element, as stored or as the system asks. */
function applyRootPreferences(): void {
  const root = document.documentElement;
  root.dataset.theme = defaultTheme();
  const flags = featureFlags();
  if (flags.experimentalUi) {
    root.dataset.experimental = "on";
    root.dataset.density = "console";
  } else {
    root.dataset.density = readChoice(PREF.density, DENSITIES, "comfortable");
  }
  const glow = readChoice(PREF.glow, ["on", "off"] as const, glowDefault() ? "on" : "off");
  root.dataset.glow = glow;
  for (const zone of GLOW_ZONES) {
    root.setAttribute(`data-glow-${zone}`, readChoice(`${PREF.glow}-zone-${zone}`, ["on", "off"] as const, glow));
  }
}

const ROOT_PREFS = new Set<string | null>([PREF.theme, PREF.density, PREF.glow, null]);

function runKey(a: KeyAction): void {
  const nav = useNav.getState();
  const ui = useUiStore.getState();
  switch (a.type) {
    case "open":
      if (a.panel === "intel" && !featureFlags().ioc) return;
      nav.open(a.panel);
      return;
    case "toggle-right-rail":
      return nav.toggleRightRail();
    case "toggle-bottom-rail":
      return nav.toggleBottomRail();
    case "toggle-pause":
      return ui.setPaused(!ui.paused);
    case "back":
      return nav.back();
    case "forward":
      return nav.forward();
    case "palette":
      return nav.setOverlay(nav.overlay === "palette" ? null : "palette");
    case "shortcuts":
      return nav.setOverlay(nav.overlay === "shortcuts" ? null : "shortcuts");
    case "sidebar-search":
      return nav.setSidebarSearch(!nav.sidebarSearchOpen);
    case "zoom-in":
      return nav.setZoom(nav.zoom + ZOOM_STEP);
    case "zoom-out":
      return nav.setZoom(nav.zoom - ZOOM_STEP);
    case "devhud":
      return nav.toggleDevhud();
    case "devhud-inspect":
      return nav.toggleDevhudInspect();
  }
}

function useStartup(): void {
  useEffect(() => {
    applyRootPreferences();
    // Another window (or a settings screen) changed the look: follow it.
    const releasePrefs = onPrefChange((key) => {
      if (ROOT_PREFS.has(key) || (key ?? "").startsWith(`${PREF.glow}-zone-`)) applyRootPreferences();
    });
    openViewFromLocation();
    const onHash = () => openViewFromLocation();
    window.addEventListener("hashchange", onHash);
    const releases: Array<() => void> = [() => window.removeEventListener("hashchange", onHash), releasePrefs];
    // The shell's start-up warnings first, then the live subscriptions.
    void showStartupWarnings();
    releases.push(mountLive());
    if (inShell()) {
      invoke<string[] | null>(DEEP_LINK_GET_CURRENT).then(
        (links) => (Array.isArray(links) ? links : []).forEach(handleDeepLinkText),
        (err) => log.warn("deep-link", `start-up links could not be read: ${String(err)}`),
      );
      releases.push(
        subscribe<string[] | string>(DEEP_LINK_EVENT, (links) => (Array.isArray(links) ? links : [links]).forEach(handleDeepLinkText)),
      );
    }
    releases.push(
      onSignal<{ tab?: unknown; storageKey?: unknown; filters?: unknown; label?: unknown }>(PAGE_SIGNALS.drilldown, (d) => {
        if (!d || !isPanelId(d.tab)) return;
        useNav.getState().drilldown({
          tab: d.tab,
          storageKey: typeof d.storageKey === "string" ? d.storageKey : undefined,
          filters: typeof d.filters === "object" && d.filters !== null ? (d.filters as Record<string, unknown>) : undefined,
          label: typeof d.label === "string" ? d.label : d.tab,
        });
      }),
    );
    return () => releases.forEach((r) => r());
  }, []);
}

function useKeys(): void {
  useEffect(() => {
    const down = (e: KeyboardEvent) => {
      const a = keyAction(e, isTypingTarget(e.target));
      if (!a) return;
      e.preventDefault();
      runKey(a);
    };
    const mouse = (e: MouseEvent) => {
      if (e.button === 3) runKey({ type: "back" });
      else if (e.button === 4) runKey({ type: "forward" });
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", down);
    window.addEventListener("mouseup", mouse);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("mouseup", mouse);
    };
  }, []);
}

export function App() {
  useStartup();
  useKeys();
  const nav = useNav();
  const panel = activePanel(nav);
  const split = useUiStore((s) => s.split.enabled);
  const main = useRef<HTMLElement>(null);

  useEffect(() => {
    void applyZoom(nav.zoom);
  }, [nav.zoom]);

  // The main area's scroll offset is kept per panel for the window's life.
  useEffect(() => {
    const el = main.current;
    if (!el) return;
    const saved = Number(readSession(`scroll:${panel}`) ?? "0");
    el.scrollTop = Number.isFinite(saved) ? saved : 0;
    const save = () => writeSession(`scroll:${panel}`, String(el.scrollTop));
    el.addEventListener("scroll", save, { passive: true });
    return () => el.removeEventListener("scroll", save);
  }, [panel]);

  return (
    <div className="app-grid" data-panel={panel}>
      <TopRail />
      <Sidebar />
      <main className="main-area" ref={main}>
        <EngineBanner />
        <AlertRibbon />
        <div className="screen-area">{split ? <SplitView /> : <ScreenHost panel={panel} />}</div>
        <BottomRail />
      </main>
      <RightRail />
      <StatusBar profileName={profileLabel(null)} />
      <CommandPalette />
      <ShortcutSheet />
      <DevOverlay />
      <Toasts />
    </div>
  );
}
