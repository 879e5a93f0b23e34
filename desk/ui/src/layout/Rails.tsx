import { ChevronDown, ChevronUp } from "lucide-react";
import { useNav } from "../store/nav";

/** The right rail's frame; its widgets come with the screens that feed them. */
export function RightRail() {
  const nav = useNav();
  if (!nav.rightRailOpen) return null;
  return (
    <aside className="right-rail" style={{ width: nav.rightRailWidth }} aria-label="Right rail" data-testid="right-rail">
      <div className="rail-title">Overview</div>
      <p className="muted">The rail's widgets are not built yet.</p>
    </aside>
  );
}

export function BottomRail() {
  const nav = useNav();
  return (
    <section className={`bottom-rail${nav.bottomRailCollapsed ? " collapsed" : ""}`} aria-label="Bottom rail" data-testid="bottom-rail">
      <button type="button" className="ghost rail-toggle" onClick={nav.toggleBottomRail} aria-expanded={!nav.bottomRailCollapsed}>
        {nav.bottomRailCollapsed ? <ChevronUp size={12} /> : <ChevronDown size={12} />} Activity
      </button>
      {!nav.bottomRailCollapsed && <p className="muted">The activity strip is not built yet.</p>}
    </section>
  );
}
