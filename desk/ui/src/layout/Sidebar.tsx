import { ChevronDown, ChevronRight, Pin, PinOff } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { goTo } from "../app/links";
import { featureFlags } from "../lib/features";
import { recentPanels } from "../lib/history";
import { isPanelId, PANEL_LABELS, searchPanels, SIDEBAR_FOOT, visibleGroups, type PanelId } from "../lib/panels";
import { navActions, useActivePanel, useNavPick, useNavState } from "../store/nav";
import { useUi, useUiPick } from "../store/uiStore";
import { PANEL_ICONS } from "./icons";
import { useNarrow } from "./useNarrow";

import { APP_VERSION } from "../lib/guidanceMarks";

export { APP_VERSION };
const COLLAPSED_WIDTH = 84;

function useBadges(): Partial<Record<PanelId, number>> {
  return useUiPick((s) => ({ connections: s.flows.length, threats: s.detections.length, dns: s.liveDns.length }));
}

/** The panels the main area shows: the active one, or both panes of split view. */
function useShownPanels(): ReadonlySet<PanelId> {
  const current = useActivePanel();
  const split = useUi((s) => s.split);
  const shown = new Set<PanelId>();
  if (split.enabled) {
    if (isPanelId(split.left)) shown.add(split.left);
    if (isPanelId(split.right)) shown.add(split.right);
  } else {
    shown.add(current);
  }
  return shown;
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
  const shown = useShownPanels();
  const badges = useBadges();
  const narrow = useNarrow();
  const nav = useNavPick((s) => ({
    pinned: s.sidebarPinned,
    width: s.sidebarWidth,
    searchOpen: s.sidebarSearchOpen,
    collapsedGroups: s.collapsedGroups,
  }));
  const history = useNavState((s) => s.history);
  const ioc = featureFlags().ioc;
  const [hovered, setHovered] = useState(false);
  const [query, setQuery] = useState("");
  const timer = useRef<number | undefined>(undefined);
  const searchRef = useRef<HTMLInputElement>(null);
  const returnTo = useRef<Element | null>(null);
  // Under 1,000 px the pinned sidebar gives its room back to the screen.
  const pinned = nav.pinned && !narrow;
  const expanded = pinned || hovered || nav.searchOpen;

  // Where focus was when the search opened, read before this render replaces the entries.
  const wasOpen = useRef(false);
  if (nav.searchOpen && !wasOpen.current) returnTo.current = document.activeElement;
  wasOpen.current = nav.searchOpen;

  useEffect(() => () => window.clearTimeout(timer.current), []);
  useEffect(() => {
    if (nav.searchOpen) searchRef.current?.focus();
  }, [nav.searchOpen]);

  const hoverTo = (on: boolean) => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setHovered(on), on ? 150 : 250);
  };
  const openPanel = (p: PanelId) => {
    // A narrow window has no room beside the open sidebar: the choice made, it folds away under the pointer.
    if (narrow) {
      window.clearTimeout(timer.current);
      setHovered(false);
    }
    goTo(p);
    navActions().setSidebarSearch(false);
    setQuery("");
  };
  /** Escape closes the search and puts focus back where it was (or on the active entry), never on the page body. */
  const closeSearch = () => {
    navActions().setSidebarSearch(false);
    setQuery("");
    const back = returnTo.current;
    // The entries are drawn anew when the search closes: find the one that had focus by its panel.
    const panel = back instanceof HTMLElement ? back.dataset.panel : undefined;
    window.requestAnimationFrame(() => {
      const again = panel ? document.querySelector<HTMLElement>(`nav.sidebar .side-entry[data-panel="${panel}"]`) : null;
      if (again) again.focus();
      else if (back instanceof HTMLElement && back !== document.body && back.isConnected) back.focus();
      else document.querySelector<HTMLElement>("nav.sidebar .side-entry.active, nav.sidebar .side-entry")?.focus();
    });
  };
  const matches = nav.searchOpen ? searchPanels(query, ioc) : null;
  const recent = expanded ? recentPanels(history).filter(isPanelId) : [];

  return (
    <nav
      data-tour="sidebar-nav"
      className={`sidebar${expanded ? " expanded" : ""}`}
      style={{ width: expanded ? nav.width : COLLAPSED_WIDTH }}
      aria-label="Screens"
      onMouseEnter={() => !pinned && hoverTo(true)}
      onMouseLeave={() => !pinned && hoverTo(false)}
    >
      <div className="side-top">
        <button
          type="button"
          className="ghost"
          title={nav.pinned ? "Unpin sidebar" : "Pin sidebar"}
          aria-label={nav.pinned ? "Unpin sidebar" : "Pin sidebar"}
          onClick={() => navActions().setSidebarPinned(!nav.pinned)}
        >
          {nav.pinned ? <PinOff size={14} /> : <Pin size={14} />}
        </button>
      </div>
      {nav.searchOpen && (
        <input
          ref={searchRef}
          className="side-search"
          type="search"
          placeholder="Search panels"
          aria-label="Search panels"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              closeSearch();
            }
            if (e.key === "Enter" && matches && matches[0]) openPanel(matches[0]);
          }}
        />
      )}
      <div className="side-scroll">
        {matches ? (
          <div className="side-group">
            {matches.length === 0 ? (
              <p className="muted side-empty">No panels found</p>
            ) : (
              matches.map((p) => <Entry key={p} panel={p} expanded active={shown.has(p)} badge={badges[p]} onOpen={openPanel} />)
            )}
          </div>
        ) : (
          <>
            {visibleGroups(ioc).map((g) => {
              const collapsed = nav.collapsedGroups.includes(g.id);
              return (
                <div className="side-group" key={g.id} data-group={g.id}>
                  {expanded ? (
                    <button type="button" className="side-group-head" onClick={() => navActions().toggleGroup(g.id)} aria-expanded={!collapsed}>
                      {collapsed ? <ChevronRight size={12} /> : <ChevronDown size={12} />} {g.label}
                    </button>
                  ) : (
                    <div className="side-group-rule" aria-hidden />
                  )}
                  {!collapsed &&
                    g.panels.map((p) => (
                      <Entry key={p} panel={p} expanded={expanded} active={shown.has(p)} badge={badges[p]} onOpen={openPanel} />
                    ))}
                </div>
              );
            })}
            <hr className="side-sep" />
            <div className="side-group">
              {SIDEBAR_FOOT.map((p) => (
                <Entry key={p} panel={p} expanded={expanded} active={shown.has(p)} onOpen={openPanel} />
              ))}
            </div>
            {recent.length > 0 && (
              <div className="side-recent">
                <div className="side-group-head static">Recent</div>
                {recent.map((p) => (
                  <button key={p} type="button" className="side-recent-entry" onClick={() => openPanel(p)}>
                    {PANEL_LABELS[p]}
                  </button>
                ))}
              </div>
            )}
          </>
        )}
      </div>
      <div className="side-foot">v{APP_VERSION}</div>
    </nav>
  );
}
