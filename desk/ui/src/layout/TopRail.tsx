import { ArrowLeft, ArrowRight, Bell, Command, Maximize2, Minus, Plus, ShieldAlert } from "lucide-react";
import { fitZoom } from "../app/zoom";
import { postureLabel } from "../lib/banner";
import { dataSourceLabel } from "../lib/format";
import { canGoBack, canGoForward } from "../lib/history";
import { broadcast, inShell } from "../shell/bridge";
import { useNav, ZOOM_DEFAULT, ZOOM_STEP } from "../store/nav";
import { useUiStore } from "../store/uiStore";

export function countSevere(detections: ReadonlyArray<Record<string, unknown>>): number {
  return detections.filter((d) => {
    const s = typeof d.severity === "string" ? d.severity.toLowerCase() : "";
    return s === "critical" || s === "high";
  }).length;
}

export function TopRail() {
  const nav = useNav();
  const status = useUiStore((s) => s.engineStatus);
  const detections = useUiStore((s) => s.detections);
  const alerts = countSevere(detections);
  const shell = inShell();

  const fit = () => {
    const main = document.querySelector<HTMLElement>(".main-area");
    if (!main) return;
    nav.setZoom(fitZoom(main.scrollWidth, main.clientWidth, nav.zoom));
  };

  return (
    <header className="top-rail">
      <button type="button" className="brand" title="go to Dashboard" onClick={() => nav.open("dashboard")}>
        Quarnel
      </button>
      <button type="button" className="ghost" title="Go back · Alt+← · mouse back button (M4)" aria-label="Go back"
        disabled={!canGoBack(nav.history)} onClick={nav.back}>
        <ArrowLeft size={14} />
      </button>
      <button type="button" className="ghost" title="Go forward · Alt+→ · mouse forward button (M5)" aria-label="Go forward"
        disabled={!canGoForward(nav.history)} onClick={nav.forward}>
        <ArrowRight size={14} />
      </button>
      <ol className="crumbs" aria-label="Breadcrumbs">
        {nav.trail.map((c, i) => (
          <li key={`${c.panel}-${i}`}>
            <button type="button" className="crumb" onClick={() => nav.chooseCrumb(i)} aria-current={i === nav.trail.length - 1 ? "page" : undefined}>
              {c.label}
            </button>
          </li>
        ))}
      </ol>
      <div className="rail-spacer" />
      <button type="button" className="ghost" title="Command palette" aria-label="Command palette" onClick={() => nav.setOverlay(nav.overlay === "palette" ? null : "palette")}>
        <Command size={14} /> <kbd>Ctrl Space</kbd>
      </button>
      <button type="button" className="ghost" title="Critical and high detections" aria-label="Alerts" onClick={() => nav.open("threats")}>
        <ShieldAlert size={14} /> {alerts}
      </button>
      <button type="button" className="ghost" title="Notifications" aria-label="Notifications" onClick={() => nav.open("notifications")}>
        <Bell size={14} /> 0
      </button>
      <div className="zoom" title="Application zoom — Ctrl+= / Ctrl+- to step, click % to reset">
        <button type="button" className="ghost" aria-label="Zoom out" onClick={() => nav.setZoom(nav.zoom - ZOOM_STEP)}>
          <Minus size={12} />
        </button>
        <button type="button" className="ghost zoom-value" onClick={() => nav.setZoom(ZOOM_DEFAULT)}>
          {nav.zoom}%
        </button>
        <button type="button" className="ghost" aria-label="Zoom in" onClick={() => nav.setZoom(nav.zoom + ZOOM_STEP)}>
          <Plus size={12} />
        </button>
        <button type="button" className="ghost" title="Fit content to window — picks the largest zoom that doesn't overflow" aria-label="Fit content to window" onClick={fit}>
          <Maximize2 size={12} />
        </button>
      </div>
      <span className={`posture posture-${postureLabel(status).toLowerCase().replace(/\s+/g, "-")}`}>{postureLabel(status)}</span>
      <button type="button" className="chip" title="Data source" onClick={() => {
          nav.open("settings");
          broadcast("quarnel:settings-tab", "engine");
        }}>
        {shell ? dataSourceLabel(status.data_source) : "Browser demo"}
      </button>
    </header>
  );
}
