import { ChevronDown, ChevronUp } from "lucide-react";
import { navActions, useNavState } from "../store/nav";
import { useNarrow } from "./useNarrow";

/** The right rail's frame; its widgets come with the screens that feed them. Under 1,000 px it gives way to the screen. */
export function RightRail() {
  const open = useNavState((s) => s.rightRailOpen);
  const width = useNavState((s) => s.rightRailWidth);
  const narrow = useNarrow();
  if (!open || narrow) return null;
  return (
    <aside className="right-rail" style={{ width }} aria-label="Right rail" data-testid="right-rail">
      <div className="rail-title">Overview</div>
      <p className="muted">The rail's widgets are not built yet.</p>
    </aside>
  );
}

export function BottomRail() {
  const stored = useNavState((s) => s.bottomRailCollapsed);
  const narrow = useNarrow();
  const collapsed = stored || narrow;
  return (
    <section className={`bottom-rail${collapsed ? " collapsed" : ""}`} aria-label="Bottom rail" data-testid="bottom-rail">
      <button type="button" className="ghost rail-toggle" onClick={() => navActions().toggleBottomRail()} aria-expanded={!collapsed} disabled={narrow}>
        {collapsed ? <ChevronUp size={12} /> : <ChevronDown size={12} />} Activity
      </button>
      {!collapsed && <p className="muted">The activity strip is not built yet.</p>}
    </section>
  );
}
