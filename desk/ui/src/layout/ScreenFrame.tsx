import { Share2 } from "lucide-react";
import type { ReactNode } from "react";
import { withLinkOpener } from "../app/links";
import { PANEL_LABELS, type PanelId } from "../lib/panels";
import { CoexGate } from "../screens/settings/CoexGate";

/** A screen's header (title and Share) and its body. */
export function ScreenFrame({ panel, children }: { panel: PanelId; children: ReactNode }) {
  return (
    <section className="screen" data-panel={panel} aria-labelledby={`screen-title-${panel}`}>
      <header className="screen-header">
        <h1 id={`screen-title-${panel}`}>{PANEL_LABELS[panel]}</h1>
        <button
          type="button"
          className="ghost"
          title="Copy a shareable link for this panel + current filters"
          onClick={() => withLinkOpener((m) => void m.copyViewLink(panel))}
        >
          <Share2 size={14} aria-hidden /> Share
        </button>
      </header>
      {/* Under the Dashboard and Connections headers: the coexistence strip, when there is anything to say. */}
      {(panel === "dashboard" || panel === "connections") && <CoexGate />}
      <div className="screen-body">{children}</div>
    </section>
  );
}
