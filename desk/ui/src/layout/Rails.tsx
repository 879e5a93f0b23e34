// The two rails beside every screen: the right rail's live signals and the
// bottom rail's tail of the newest events (layout/RailSignals.tsx). The frame
// is drawn at once; the content is fetched once the first screen has drawn,
// so the first paint costs the frame and that screen only.

import { Suspense } from "react";
import { lazyPart } from "./ErrorBoundary";
import { ChevronDown, ChevronUp } from "lucide-react";
import { navActions, useNavState } from "../store/nav";
import { useUi } from "../store/uiStore";
import { afterFirstScreen } from "./firstScreen";
import type { RailPartName } from "./RailSignals";
import { useNarrow } from "./useNarrow";

// The content waits for the first screen, then is fetched once for all three parts.
const RailPart = lazyPart("Rail", () => new Promise<void>((drawn) => afterFirstScreen(drawn)).then(() => import("./RailSignals")));

function Later({ part }: { part: RailPartName }) {
  return (
    <Suspense fallback={null}>
      <RailPart part={part} />
    </Suspense>
  );
}

/** The right rail. Under 1,000 px it gives way to the screen. */
export function RightRail() {
  const open = useNavState((s) => s.rightRailOpen);
  const width = useNavState((s) => s.rightRailWidth);
  const narrow = useNarrow();
  if (!open || narrow) return null;
  return (
    <aside className="right-rail" style={{ width }} aria-label="Right rail" data-testid="right-rail">
      <Later part="signals" />
    </aside>
  );
}

/** The bottom rail: the newest events as they arrive, paused and resumed with Ctrl+. like every live view. */
export function BottomRail() {
  const stored = useNavState((s) => s.bottomRailCollapsed);
  const paused = useUi((s) => s.paused);
  const narrow = useNarrow();
  const collapsed = stored || narrow;
  return (
    <section className={`bottom-rail${collapsed ? " collapsed" : ""}`} aria-label="Bottom rail" data-testid="bottom-rail" data-paused={paused ? "1" : "0"}>
      <div className="tail-head">
        <button type="button" className="ghost rail-toggle" onClick={() => navActions().toggleBottomRail()} aria-expanded={!collapsed} disabled={narrow} title="Show or hide the activity (Ctrl+\)">
          {collapsed ? <ChevronUp size={12} /> : <ChevronDown size={12} />} Activity
        </button>
        {!collapsed && <Later part="controls" />}
      </div>
      {!collapsed && (
        <div className="tail-body">
          <Later part="tail" />
        </div>
      )}
    </section>
  );
}
