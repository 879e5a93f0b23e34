import { ArrowLeft, ArrowRight, Bell, Command, Maximize2, Minus, Plus, ShieldAlert } from "lucide-react";
import { chooseCrumb, goBack, goForward, goTo } from "../app/links";
import { fitZoom } from "../app/zoom";
import { dataSourceLabel } from "../lib/format";
import { canGoBack, canGoForward } from "../lib/history";
import { isPanelId, PANEL_LABELS } from "../lib/panels";
import { writeText } from "../lib/prefs";
import { SETTINGS_TAB_KEY, SETTINGS_TAB_SIGNAL } from "../lib/settingsTabs";
import { broadcast, inShell } from "../shell/bridge";
import { navActions, useNavState, ZOOM_DEFAULT, ZOOM_STEP } from "../store/nav";
import { useUnreadCount } from "../store/toasts";
import { useUi } from "../store/uiStore";
import { WireText } from "../widgets/WireText";
import { useEngineView } from "./engineState";

export function countSevere(detections: ReadonlyArray<Record<string, unknown>>): number {
  return detections.filter((d) => {
    const s = typeof d.severity === "string" ? d.severity.toLowerCase() : "";
    return s === "critical" || s === "high";
  }).length;
}

/** The posture from the same facts as the banner (see engineState). */
function PostureLabel() {
  const { shell, posture } = useEngineView();
  // Outside the shell nothing enforces, whatever a demo record says.
  const label = shell ? posture.rail : "Not enforcing";
  return (
    <span className={`posture posture-${label.toLowerCase().replace(/\s+/g, "-")}`} data-testid="posture" title={shell ? posture.detail : undefined}>
      {label}
    </span>
  );
}

/** The trail of crumbs; in split view its last crumb names the two panes. */
function Crumbs() {
  const trail = useNavState((s) => s.trail);
  const split = useUi((s) => s.split);
  const crumbs = split.enabled ? trail.slice(0, -1) : trail;
  const paneLabel = (p: string) => (isPanelId(p) ? PANEL_LABELS[p] : p);
  return (
    <ol className="crumbs" aria-label="Breadcrumbs">
      {crumbs.map((c, i) => (
        <li key={`${c.panel}-${i}`}>
          <button
            type="button"
            className="crumb"
            onClick={() => chooseCrumb(i)}
            aria-current={!split.enabled && i === trail.length - 1 ? "page" : undefined}
          >
            <WireText text={c.label} max={80} />
          </button>
        </li>
      ))}
      {split.enabled && (
        <li>
          <span className="crumb" aria-current="page" data-testid="split-crumb">
            Split: {paneLabel(split.left)} | {paneLabel(split.right)}
          </span>
        </li>
      )}
    </ol>
  );
}

function Zoom() {
  const zoom = useNavState((s) => s.zoom);
  const set = (z: number) => navActions().setZoom(z);
  const fit = () => {
    // The widest content may overflow the main area or, in a wide window, the screen area that scrolls inside it.
    const fits = [".main-area", ".screen-area"]
      .map((q) => document.querySelector<HTMLElement>(q))
      .filter((el): el is HTMLElement => el !== null)
      .map((el) => fitZoom(el.scrollWidth, el.clientWidth, zoom));
    if (fits.length > 0) set(Math.min(...fits));
  };
  return (
    <div className="zoom" title="Application zoom — Ctrl+= / Ctrl+- to step, click % to reset">
      <button type="button" className="ghost" aria-label="Zoom out" onClick={() => set(zoom - ZOOM_STEP)}>
        <Minus size={12} />
      </button>
      <button type="button" className="ghost zoom-value" onClick={() => set(ZOOM_DEFAULT)}>
        {zoom}%
      </button>
      <button type="button" className="ghost" aria-label="Zoom in" onClick={() => set(zoom + ZOOM_STEP)}>
        <Plus size={12} />
      </button>
      <button
        type="button"
        className="ghost"
        title="Fit content to window — picks the largest zoom that doesn't overflow"
        aria-label="Fit content to window"
        onClick={fit}
      >
        <Maximize2 size={12} />
      </button>
    </div>
  );
}

export function TopRail() {
  const history = useNavState((s) => s.history);
  const source = useUi((s) => s.engineStatus.data_source);
  const alerts = useUi((s) => countSevere(s.detections));
  const unread = useUnreadCount();
  const shell = inShell();

  return (
    <header className="top-rail">
      <button type="button" className="brand" title="go to Dashboard" onClick={() => goTo("dashboard")}>
        Quarnel
      </button>
      <button
        type="button"
        className="ghost"
        title="Go back · Alt+← · mouse back button (M4)"
        aria-label="Go back"
        disabled={!canGoBack(history)}
        onClick={goBack}
      >
        <ArrowLeft size={14} />
      </button>
      <button
        type="button"
        className="ghost"
        title="Go forward · Alt+→ · mouse forward button (M5)"
        aria-label="Go forward"
        disabled={!canGoForward(history)}
        onClick={goForward}
      >
        <ArrowRight size={14} />
      </button>
      <Crumbs />
      <div className="rail-spacer" />
      <button
        type="button"
        className="ghost"
        title="Command palette"
        aria-label="Command palette"
        onClick={() => navActions().setOverlay(navActions().overlay === "palette" ? null : "palette")}
      >
        <Command size={14} /> <kbd>Ctrl Space</kbd>
      </button>
      <button type="button" className="ghost" title="Critical and high detections" aria-label="Alerts" onClick={() => goTo("threats")}>
        <ShieldAlert size={14} /> {alerts}
      </button>
      <button
        type="button"
        className="ghost"
        title="Notifications"
        aria-label={`Notifications, ${unread} unread`}
        data-testid="bell"
        onClick={() => broadcast("quarnel-open-notifications")}
      >
        <Bell size={14} /> <span className="bell-count">{unread}</span>
      </button>
      <Zoom />
      <PostureLabel />
      <button
        type="button"
        className="chip"
        title="Data source"
        onClick={() => {
          // Stored first: a Settings screen not loaded yet opens on the tab it reads.
          writeText(SETTINGS_TAB_KEY, "engine");
          goTo("settings");
          broadcast(SETTINGS_TAB_SIGNAL, "engine");
        }}
      >
        {shell ? dataSourceLabel(source) : "Browser demo"}
      </button>
    </header>
  );
}
