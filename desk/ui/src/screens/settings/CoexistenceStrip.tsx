// The one-line coexistence strip under the Dashboard and Connections
// headers: hidden while Quarnel runs alone with no override; otherwise a
// dot, the mode and who it runs beside. Its own small chunk.

import "./coexStrip.css";
import { COEX_LABELS, coexStripText, shownCoex } from "../../lib/settingsModel";
import { WireText } from "../../widgets/WireText";
import { useCoexistence } from "./coexistence";
import { useSettingsScreen } from "./state";

export default function CoexistenceStrip() {
  useCoexistence();
  const coex = useSettingsScreen((s) => s.coex);
  const override = useSettingsScreen((s) => s.coexOverride);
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
