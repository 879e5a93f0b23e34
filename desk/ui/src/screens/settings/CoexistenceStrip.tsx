// The one-line coexistence strip under the Dashboard and Connections
// headers: hidden while Quarnel runs alone with no override; otherwise a
// dot, the mode and who it runs beside. Its own small chunk.

import { COEX_LABELS, coexStripText, shownCoex } from "../../lib/coexistence";
import { WireText } from "../../widgets/WireText";
import { useCoexOverride, useCoexStatus } from "./coexistence";

export default function CoexistenceStrip() {
  const coex = useCoexStatus();
  const override = useCoexOverride();
  const text = coexStripText(coex, override);
  if (text === null) return null;
  const shown = shownCoex(coex, override);
  return (
    <div className="coex-strip" role="status" data-testid="coex-strip" data-mode={shown.mode}>
      <span className={`coex-dot coex-${shown.mode}`} aria-hidden />
      <strong>{COEX_LABELS[shown.mode]}</strong> <WireText text={text} max={300} />
      {shown.overridden && <span className="badge-inline">override</span>}
    </div>
  );
}
