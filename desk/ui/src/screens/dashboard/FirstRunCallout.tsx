// The Dashboard's first-run callout: says whether what the operator sees is
// real traffic and whether rules are enforced, until dismissed. Its own chunk,
// fetched only while it has not been dismissed.

import { useMemo, useState } from "react";
import { useEngineView } from "../../layout/engineState";
import { dismissCallout, firstRunCallout, type SourceReality } from "../../lib/guidance";
import { useUi } from "../../store/uiStore";
import "../../layout/guidance.css";

export default function FirstRunCallout() {
  const [shown, setShown] = useState(true);
  const { posture } = useEngineView();
  const flows = useUi((s) => s.flows);
  const apps = useMemo(() => new Set(flows.map((f) => f.process || "<unknown>")).size, [flows]);
  if (!shown) return null;
  const reality: SourceReality = posture.word === "AT RISK" ? "offline" : posture.rail === "Protected" ? "enforcing" : "observing";
  const c = firstRunCallout(reality, apps);
  return (
    <div className="first-run-callout" role="note" data-testid="first-run-callout" data-reality={reality}>
      <div>
        <h3>{c.title}</h3>
        <p>{c.text}</p>
      </div>
      <button
        type="button"
        className="ghost"
        onClick={() => {
          dismissCallout();
          setShown(false);
        }}
      >
        Dismiss
      </button>
    </div>
  );
}
