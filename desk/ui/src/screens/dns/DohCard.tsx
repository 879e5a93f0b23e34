// Custom DoH endpoints: the list with a reachability test and removal of
// each, and the form that adds one.

import { ReadNote } from "../../widgets/ReadNote";
import { WireInput } from "../../widgets/WireField";
import { WireText } from "../../widgets/WireText";
import { Card } from "./Card";
import { useDohEndpoints } from "./state";

export function DohCard() {
  const doh = useDohEndpoints();
  const { list, tests } = doh;
  if (!doh.settings) {
    return (
      <Card title="Custom DoH endpoints" testid="doh-card">
        <ReadNote what="Engine settings" state={doh.readError ? { kind: "failed", error: doh.readError } : { kind: "waiting" }} />
      </Card>
    );
  }
  return (
    <Card title="Custom DoH endpoints" testid="doh-card">
      <p className="muted">Servers listed are raced in parallel and the first valid answer wins.</p>
      <ul>
        {list.map((u) => (
          <li key={u} data-testid="doh-entry">
            <WireText text={u} /> <button type="button" onClick={() => void doh.test(u)}>Test reachability</button>{" "}
            <button type="button" className="ghost" aria-label={`Remove ${u}`} onClick={() => void doh.remove(u)}>
              Remove
            </button>{" "}
            {tests[u] && (
              <span role="status">
                <WireText text={tests[u]} max={200} />
              </span>
            )}
          </li>
        ))}
      </ul>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void doh.add();
        }}
      >
        <WireInput aria-label="DoH URL" placeholder="https://dns.example.com/dns-query" value={doh.input} onValue={doh.setInput} maxLength={2048} />
        <button type="submit">Add</button>
      </form>
      {doh.error && (
        <p role="alert" className="banner-error" data-testid="doh-error">
          {doh.error}
        </p>
      )}
    </Card>
  );
}
