// The DNS leak test: run it, its answer, and the history kept on this device.

import { LEAK_FAILED_TEXT, leakEntryText } from "../../lib/dnsView";
import { WireText } from "../../widgets/WireText";
import { Card } from "./Card";
import { useLeakTest } from "./state";

export function LeakCard() {
  const { result, history, running, run } = useLeakTest();
  return (
    <Card title="DNS leak test" testid="leak-card">
      <button type="button" onClick={() => void run()} disabled={running}>
        {running ? "Testing…" : result || history.length > 0 ? "Re-run test" : "Run leak test"}
      </button>
      {result && (
        <p data-testid="leak-result" data-verdict={result.failed ? "failed" : result.verdict}>
          <strong>{result.failed ? LEAK_FAILED_TEXT : <WireText text={result.verdict} />}</strong>{" "}
          — <WireText text={result.summary} wrap max={400} />
        </p>
      )}
      {history.length > 0 && (
        <ol className="muted" data-testid="leak-history">
          {history
            .slice()
            .reverse()
            .map((h) => (
              <li key={h.at}>
                {new Date(h.at).toLocaleString()} · {leakEntryText(h.verdict)}
              </li>
            ))}
        </ol>
      )}
    </Card>
  );
}
