import { lazy, memo, Suspense, useEffect, useState, type ComponentType, type LazyExoticComponent } from "react";
import { PANEL_LABELS, type PanelId } from "../lib/panels";
import { SCREEN_LOADERS } from "../screens/registry";
import { ScreenErrorBoundary } from "./ErrorBoundary";
import { markScreenDrawn } from "./firstScreen";

// A lazy component remembers a failed load for good, so "Try again" after a
// chunk that did not arrive makes a fresh one.
const loaded = new Map<PanelId, LazyExoticComponent<ComponentType>>();

function screenOf(panel: PanelId): LazyExoticComponent<ComponentType> {
  let screen = loaded.get(panel);
  if (!screen) {
    screen = lazy(SCREEN_LOADERS[panel]);
    loaded.set(panel, screen);
  }
  return screen;
}

/** Rendered beside a screen inside its boundary: its effect runs once the screen itself is drawn. */
function Drawn() {
  useEffect(markScreenDrawn, []);
  return null;
}

/**
 * Loads a screen on first use inside its error boundary. Drawn again only
 * when its panel changes: a key press redraws the frame around it at once,
 * and the screen it leaves must not be redrawn whole in that same task.
 */
export const ScreenHost = memo(function ScreenHost({ panel }: { panel: PanelId }) {
  const [, setAttempt] = useState(0);
  const Screen = screenOf(panel);
  const name = PANEL_LABELS[panel];
  return (
    <ScreenErrorBoundary key={panel} name={name} onRetry={() => {
        loaded.delete(panel);
        setAttempt((a) => a + 1);
      }}>
      <Suspense fallback={<div className="screen-loading" role="status">Loading {name}…</div>}>
        <Screen />
        <Drawn />
      </Suspense>
    </ScreenErrorBoundary>
  );
});
