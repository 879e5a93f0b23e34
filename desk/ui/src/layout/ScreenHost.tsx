import { Suspense } from "react";
import { PANEL_LABELS, type PanelId } from "../lib/panels";
import { SCREENS } from "../screens/registry";
import { ScreenErrorBoundary } from "./ErrorBoundary";

/** Loads a screen on first use inside its error boundary. */
export function ScreenHost({ panel }: { panel: PanelId }) {
  const Screen = SCREENS[panel];
  const name = PANEL_LABELS[panel];
  return (
    <ScreenErrorBoundary key={panel} name={name}>
      <Suspense fallback={<div className="screen-loading" role="status">Loading {name}…</div>}>
        <Screen />
      </Suspense>
    </ScreenErrorBoundary>
  );
}
