import { useState } from "react";
import { errorText } from "../lib/errors";
import { inShell } from "../shell/bridge";
import { activePanel, useNav } from "../store/nav";
import { useUiStore } from "../store/uiStore";
import { LIBRARIES } from "../widgets/libraries";

type CheckState = { state: "idle" } | { state: "running" } | { state: "ok"; detail: string } | { state: "failed"; detail: string };

/** Developer overlay (Alt+P): the frame's own numbers and a load check of every drawing package. */
export function DevOverlay() {
  const nav = useNav();
  const s = useUiStore();
  const [checks, setChecks] = useState<Record<string, CheckState>>({});
  if (!nav.devhud) return null;

  const runAll = async () => {
    for (const lib of LIBRARIES) {
      setChecks((c) => ({ ...c, [lib.kind]: { state: "running" } }));
      try {
        const detail = await lib.check();
        setChecks((c) => ({ ...c, [lib.kind]: { state: "ok", detail } }));
      } catch (err) {
        setChecks((c) => ({ ...c, [lib.kind]: { state: "failed", detail: errorText(err) } }));
      }
    }
  };

  return (
    <aside className="devhud" aria-label="Developer overlay" data-testid="devhud">
      <header>
        <strong>Developer overlay</strong>
        <button type="button" className="ghost" onClick={nav.toggleDevhud}>
          Close
        </button>
      </header>
      <dl>
        <dt>mode</dt>
        <dd>{inShell() ? "shell" : "browser"}</dd>
        <dt>panel</dt>
        <dd>{activePanel(nav)}</dd>
        <dt>flows</dt>
        <dd>
          {s.flows.length} of {s.flowsSeen} seen
        </dd>
        <dt>live rows</dt>
        <dd>
          {s.liveConnections.length} / dns {s.liveDns.length}
        </dd>
        <dt>inspect</dt>
        <dd>{nav.devhudInspect ? "on" : "off"}</dd>
      </dl>
      <button type="button" onClick={() => void runAll()} data-testid="devhud-check">
        Check libraries
      </button>
      <table className="lib-checks">
        <tbody>
          {LIBRARIES.map((lib) => {
            const c = checks[lib.kind] ?? { state: "idle" };
            return (
              <tr key={lib.kind} data-state={c.state} data-kind={lib.kind}>
                <td>{lib.kind}</td>
                <td className="mono">{lib.pkg}</td>
                <td className="mono">{c.state}{"detail" in c ? `: ${c.detail}` : ""}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </aside>
  );
}
