import { ChevronDown, ChevronRight, Pin, PinOff } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { featureFlags } from "../lib/features";
import { recentPanels } from "../lib/history";
import { PANEL_LABELS, searchPanels, SIDEBAR_FOOT, visibleGroups, type PanelId } from "../lib/panels";
import { activePanel, useNav } from "../store/nav";
import { useUiStore } from "../store/uiStore";
import { PANEL_ICONS } from "./icons";

export const APP_VERSION = "1.0.3";
const COLLAPSED_WIDTH = 84;

function useBadges(): Partial<Record<PanelId, number>> {
  const flows = useUiStore((s) => s.flows.length);
  const detections = useUiStore((s) => s.detections.length);
  const dns = useUiStore((s) => s.liveDns.length);
  return { connections: flows, threats: detections, dns };
}

function Entry({ panel, expanded, active, badge, onOpen }: {
  panel: PanelId; expanded: boolean; active: boolean; badge?: number; onOpen: (p: PanelId) => void;
}) {
  const Icon = PANEL_ICONS[panel];
  return (
    <button
      type="button"
      className={`side-entry${active ? " active" : ""}`}
      aria-current={active ? "page" : undefined}
      data-panel={panel}
      title={PANEL_LABELS[panel]}
      onClick={() => onOpen(panel)}
    >
      <Icon size={16} aria-hidden />
      {expanded && <span className="side-label">{PANEL_LABELS[panel]}</span>}
      {badge !== undefined && badge > 0 && <span className="badge">{badge}</span>}
    </button>
  );
}

export function Sidebar() {
  const nav = useNav();
  const current = activePanel(nav);
  const badges = useBadges();
  const ioc = featureFlags().ioc;
  const [hovered, setHovered] = useState(false);
  const [query, setQuery] = useState("");
  const timer = useRef<number | undefined>(undefined);
  const searchRef = useRef<HTMLInputElement>(null);
  const expanded = nav.sidebarPinned || hovered || nav.sidebarSearchOpen;

  useEffect(() => () => window.clearTimeout(timer.current), []);
  useEffect(() => {
    if (nav.sidebarSearchOpen) searchRef.current?.focus();
  }, [nav.sidebarSearchOpen]);

  const hoverTo = (on: boolean) => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setHovered(on), on ? 150 : 250);
  };
  const openPanel = (p: PanelId) => {
    nav.open(p);
    nav.setSidebarSearch(false);
    setQuery("");
  };
  const matches = nav.sidebarSearchOpen ? searchPanels(query, ioc) : null;

  return (
    <nav
      className={`sidebar${expanded ? " expanded" : ""}`}
      style={{ width: nav.sidebarPinned ? nav.sidebarWidth : expanded ? nav.sidebarWidth : COLLAPSED_WIDTH }}
      aria-label="Screens"
      onMouseEnter={() => !nav.sidebarPinned && hoverTo(true)}
      onMouseLeave={() => !nav.sidebarPinned && hoverTo(false)}
    >
      <div className="side-top">
        <button
          type="button"
          className="ghost"
          title={nav.sidebarPinned ? "Unpin sidebar" : "Pin sidebar"}
          aria-label={nav.sidebarPinned ? "Unpin sidebar" : "Pin sidebar"}
          onClick={() => nav.setSidebarPinned(!nav.sidebarPinned)}
        >
          {nav.sidebarPinned ? <PinOff size={14} /> : <Pin size={14} />}
        </button>
      </div>
      {nav.sidebarSearchOpen && (
        <input
          ref={searchRef}
          className="side-search"
          type="search"
          placeholder="Search panels"
          aria-label="Search panels"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") nav.setSidebarSearch(false);
            if (e.key === "Enter" && matches && matches[0]) openPanel(matches[0]);
          }}
        />
      )}
      {matches ? (
        <div className="side-group">
          {matches.length === 0 ? (
            <p className="muted side-empty">No panels found</p>
          ) : (
            matches.map((p) => <Entry key={p} panel={p} expanded active={p === current} badge={badges[p]} onOpen={openPanel} />)
          )}
        </div>
      ) : (
        <>
          {visibleGroups(ioc).map((g) => {
            const collapsed = nav.collapsedGroups.includes(g.id);
            return (
              <div className="side-group" key={g.id} data-group={g.id}>
                {expanded ? (
                  <button type="button" className="side-group-head" onClick={() => nav.toggleGroup(g.id)} aria-expanded={!collapsed}>
                    {collapsed ? <ChevronRight size={12} /> : <ChevronDown size={12} />} {g.label}
                  </button>
                ) : (
                  <div className="side-group-rule" aria-hidden />
                )}
                {!collapsed &&
                  g.panels.map((p) => (
                    <Entry key={p} panel={p} expanded={expanded} active={p === current} badge={badges[p]} onOpen={openPanel} />
                  ))}
              </div>
            );
          })}
          <hr className="side-sep" />
          <div className="side-group">
            {SIDEBAR_FOOT.map((p) => (
              <Entry key={p} panel={p} expanded={expanded} active={p === current} onOpen={openPanel} />
            ))}
          </div>
          {expanded && recentPanels(nav.history).length > 0 && (
            <div className="side-recent">
              <div className="side-group-head static">Recent</div>
              {recentPanels(nav.history).map((p) => (
                <button key={p} type="button" className="side-recent-entry" onClick={() => openPanel(p as PanelId)}>
                  {PANEL_LABELS[p as PanelId]}
                </button>
              ))}
            </div>
          )}
        </>
      )}
      <div className="side-foot">v{APP_VERSION}</div>
    </nav>
  );
}
