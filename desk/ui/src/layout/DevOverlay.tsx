import { useState } from "react";
import { errorText } from "../lib/errors";
import { inShell } from "../shell/bridge";
import { navActions, useActivePanel, useNavState } from "../store/nav";
import { useUiPick } from "../store/uiStore";
import { LIBRARIES, type Library } from "../widgets/libraries";
import { WireText } from "../widgets/WireText";

type CheckState = { state: "idle" } | { state: "running" } | { state: "ok"; detail: string } | { state: "failed"; detail: string };

/** Runs each check in turn, reporting every state change. */
export async function runChecks(libs: readonly Library[], report: (kind: string, c: CheckState) => void): Promise<void> {
  for (const lib of libs) {
    report(lib.kind, { state: "running" });
    try {
      report(lib.kind, { state: "ok", detail: await lib.check() });
    } catch (err) {
      report(lib.kind, { state: "failed", detail: errorText(err) || "failed" });
    }
  }
}

function Numbers() {
  const panel = useActivePanel();
  const inspect = useNavState((s) => s.devhudInspect);
  const n = useUiPick((s) => ({
    flows: s.flows.length,
    seen: s.flowsSeen,
    rows: s.liveConnections.length,
    dns: s.liveDns.length,
  }));
  return (
    <dl>
      <dt>mode</dt>
      <dd>{inShell() ? "shell" : "browser"}</dd>
      <dt>panel</dt>
      <dd>{panel}</dd>
      <dt>flows</dt>
      <dd>
        {n.flows} of {n.seen} seen
      </dd>
      <dt>live rows</dt>
      <dd>
        {n.rows} / dns {n.dns}
      </dd>
      <dt>inspect</dt>
      <dd>{inspect ? "on" : "off"}</dd>
    </dl>
  );
}

/** Developer overlay (Alt+P): the frame's own numbers and a load check of every drawing package. */
export function DevOverlay({ libraries = LIBRARIES }: { libraries?: readonly Library[] }) {
  const open = useNavState((s) => s.devhud);
  const [checks, setChecks] = useState<Record<string, CheckState>>({});
  if (!open) return null;

  return (
    <aside className="devhud" aria-label="Developer overlay" data-testid="devhud">
      <header>
        <strong>Developer overlay</strong>
        <button type="button" className="ghost" onClick={() => navActions().toggleDevhud()}>
          Close
        </button>
      </header>
      <Numbers />
      <button
        type="button"
        onClick={() => void runChecks(libraries, (kind, c) => setChecks((all) => ({ ...all, [kind]: c })))}
        data-testid="devhud-check"
      >
        Check libraries
      </button>
      <table className="lib-checks">
        <tbody>
          {libraries.map((lib) => {
            const c = checks[lib.kind] ?? { state: "idle" };
            return (
              <tr key={lib.kind} data-state={c.state} data-kind={lib.kind}>
                <td>{lib.kind}</td>
                <td className="mono">{lib.pkg}</td>
                <td className="mono">
                  {c.state}
                  {"detail" in c && (
                    <>
                      : <WireText text={c.detail} wrap max={400} />
                    </>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </aside>
  );
}
