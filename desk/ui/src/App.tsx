import { Suspense, useCallback, useDeferredValue, useEffect, useRef, useState } from "react";
import { drillDown, goBack, goForward, goTo, withLinkOpener } from "./app/links";
import { applyZoom } from "./app/zoom";
import { featureFlags } from "./lib/features";
import { isTypingTarget, keyAction, type KeyAction } from "./lib/keys";
import { log } from "./lib/log";
import { isPanelId } from "./lib/panels";
import { installConsoleErrorBuffer } from "./lib/consoleErrors";
import { guidanceDue } from "./lib/guidanceMarks";
import { defaultTheme, DENSITIES, GLOW_ZONES, glowDefault, onPrefChange, PREF, readChoice, readSession, readText, writeSession } from "./lib/prefs";
import { inShell, onSignal, subscribe } from "./shell/bridge";
import { call } from "./shell/commands";
import { DEEP_LINK_EVENT, DEEP_LINK_GET_CURRENT, PAGE_SIGNALS } from "./shell/events";
import { mountLive, showStartupWarnings } from "./store/live";
import { mountProfileLoops, useActiveProfileLabel } from "./store/profileLoopGate";
import { useActivePanel, useNav, useNavState, ZOOM_STEP } from "./store/nav";
import { useUi, useUiStore } from "./store/uiStore";
import { AlertRibbon } from "./layout/AlertRibbon";
import { EngineBanner } from "./layout/EngineBanner";
import { lazyPart } from "./layout/ErrorBoundary";
import { Toasts } from "./layout/Toasts";
import { OPEN_NOTIFICATIONS } from "./layout/notificationSignals";
import { mountPromptGate, usePromptHost } from "./layout/promptGate";
import { mountEngineToasts } from "./store/engineToastWatch";
import { BottomRail, RightRail } from "./layout/Rails";
import { ScreenHost } from "./layout/ScreenHost";
import { Sidebar } from "./layout/Sidebar";
import { StatusBar } from "./layout/StatusBar";
import { TopRail } from "./layout/TopRail";

// The overlays are fetched on first use: the first script stays small. Each
// has its own boundary: one that does not arrive never blanks the page.
const CommandPalette = lazyPart("Command palette", () => import("./layout/Overlays").then((m) => ({ default: m.CommandPalette })));
const ShortcutSheet = lazyPart("Shortcuts", () => import("./layout/Overlays").then((m) => ({ default: m.ShortcutSheet })));
const LockdownDialog = lazyPart("Lockdown", () => import("./layout/Overlays").then((m) => ({ default: m.LockdownDialog })));
const GuidanceHost = lazyPart("Guidance", () => import("./layout/GuidanceHost").then((m) => ({ default: m.GuidanceHost })));
/** Guidance that is not due waits this long, so its checks never compete with the live view's first load. */
const GUIDANCE_DELAY_MS = 4000;

/** Mounts the guidance host at once when a dialog is due, else once the page has settled (it reads every mark when it mounts). */
function useGuidanceTrigger(): boolean {
  const [on, setOn] = useState(false);
  useEffect(() => {
    const timer = window.setTimeout(() => setOn(true), guidanceDue(readText) ? 0 : GUIDANCE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, []);
  return on;
}
const NotificationCentre = lazyPart("Notifications", () => import("./layout/NotificationCentre").then((m) => ({ default: m.NotificationCentre })));
// Split view only when it is turned on.
const SplitView = lazyPart("Split view", () => import("./layout/SplitView").then((m) => ({ default: m.SplitView })));
const DevOverlay = lazyPart("Developer overlay", () => import("./layout/DevOverlay").then((m) => ({ default: m.DevOverlay })));

function Overlays() {
  const overlay = useNavState((s) => s.overlay);
  const devhud = useNavState((s) => s.devhud);
  const PromptHost = usePromptHost();
  const [centre, setCentre] = useState(false);
  const closeCentre = useCallback(() => setCentre(false), []);
  useEffect(() => onSignal(OPEN_NOTIFICATIONS, () => setCentre(true)), []);
  const guidance = useGuidanceTrigger();
  return (
    <>
      <Suspense fallback={null}>
        {PromptHost && <PromptHost />}
        {centre && <NotificationCentre onClose={closeCentre} />}
        {overlay === "palette" && <CommandPalette />}
        {overlay === "shortcuts" && <ShortcutSheet />}
        {overlay === "lockdown" && <LockdownDialog />}
        {devhud && <DevOverlay />}
      </Suspense>
      {/* Its own boundary: fetching the guidance code never blanks an open overlay. */}
      {guidance && (
        <Suspense fallback={null}>
          <GuidanceHost />
        </Suspense>
      )}
    </>
  );
}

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
      goTo(a.panel);
      return;
    case "toggle-right-rail":
      return nav.toggleRightRail();
    case "toggle-bottom-rail":
      return nav.toggleBottomRail();
    case "toggle-pause":
      return ui.setPaused(!ui.paused);
    case "back":
      return goBack();
    case "forward":
      return goForward();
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
    installConsoleErrorBuffer();
    applyRootPreferences();
    // Another window (or a settings screen) changed the look: follow it.
    const releasePrefs = onPrefChange((key) => {
      if (ROOT_PREFS.has(key) || (key ?? "").startsWith(`${PREF.glow}-zone-`)) applyRootPreferences();
    });
    // Only a "#view=" fragment needs the link parsers; other fragments are the page's own.
    const onHash = () => {
      if (window.location.hash.startsWith("#view=")) withLinkOpener((m) => m.openViewFromLocation());
    };
    onHash();
    window.addEventListener("hashchange", onHash);
    const releases: Array<() => void> = [() => window.removeEventListener("hashchange", onHash), releasePrefs];
    // The shell's start-up warnings first, then the live subscriptions.
    void showStartupWarnings();
    releases.push(mountLive());
    releases.push(mountPromptGate());
    releases.push(mountProfileLoops());
    if (inShell()) releases.push(mountEngineToasts());
    if (inShell()) {
      call(DEEP_LINK_GET_CURRENT).then(
        (links) => {
          if (links && links.length > 0) withLinkOpener((m) => m.startLinksOnce(links).forEach(m.handleDeepLinkText));
        },
        (err) => log.warn("deep-link", `start-up links could not be read: ${String(err)}`),
      );
      releases.push(
        subscribe<string[] | string>(DEEP_LINK_EVENT, (links) =>
          withLinkOpener((m) => (Array.isArray(links) ? links : [links]).forEach(m.handleDeepLinkText)),
        ),
      );
    }
    // Whatever chose a flow (the entity menu, a flow link), the Inspector shows it.
    releases.push(
      onSignal<{ uid?: unknown }>(PAGE_SIGNALS.selectFlow, (d) => {
        if (d && typeof d.uid === "string" && d.uid !== "") useUiStore.getState().patch({ inspectedFlowId: d.uid });
      }),
    );
    releases.push(
      onSignal<{ tab?: unknown; storageKey?: unknown; filters?: unknown; label?: unknown }>(PAGE_SIGNALS.drilldown, (d) => {
        if (!d || !isPanelId(d.tab)) return;
        drillDown({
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

/** The skip link moves focus into the main area without touching the address (the fragment is for view links). */
function skipToMain(e: { preventDefault(): void }): void {
  e.preventDefault();
  const main = document.getElementById("main");
  main?.focus();
  const first = main?.querySelector<HTMLElement>(".screen button, .screen input, .screen select, .screen a[href], .screen [tabindex]");
  first?.focus();
}

export function App() {
  useStartup();
  useKeys();
  const panel = useActivePanel();
  // The frame (sidebar, rails, title) follows a key press or click at once;
  // the screen it opens is drawn at transition priority, in pieces that the
  // next frame and key press can come between, over the old one until ready.
  const shown = useDeferredValue(panel);
  const zoom = useNavState((s) => s.zoom);
  const split = useUi((s) => s.split.enabled);
  const main = useRef<HTMLElement>(null);
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void applyZoom(zoom);
  }, [zoom]);

  // The screen's scroll offset is kept per panel for the window's life. A wide
  // window scrolls the screen area, a narrow one the whole main area: the one
  // that moved is recorded and both are restored (the other stays at 0).
  useEffect(() => {
    const scrollers = [main.current, area.current].filter((el): el is HTMLElement => el !== null);
    const saved = Number(readSession(`scroll:${shown}`) ?? "0");
    for (const el of scrollers) el.scrollTop = Number.isFinite(saved) ? saved : 0;
    const save = (e: Event) => writeSession(`scroll:${shown}`, String((e.currentTarget as HTMLElement).scrollTop));
    for (const el of scrollers) el.addEventListener("scroll", save, { passive: true });
    return () => {
      for (const el of scrollers) el.removeEventListener("scroll", save);
    };
  }, [shown]);

  return (
    <div className="app-grid" data-panel={panel}>
      <a className="skip-link" href="#main" onClick={skipToMain}>
        Skip to main content
      </a>
      <TopRail />
      <Sidebar />
      <main className="main-area" id="main" ref={main} tabIndex={-1}>
        <EngineBanner />
        <AlertRibbon />
        <div className="screen-area" ref={area}>{split ? (
            <Suspense fallback={null}>
              <SplitView />
            </Suspense>
          ) : (
            <ScreenHost panel={shown} />
          )}</div>
        <BottomRail />
      </main>
      <RightRail />
      <StatusBar profileName={useActiveProfileLabel()} />
      <Overlays />
      <Toasts />
    </div>
  );
}
