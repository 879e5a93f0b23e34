// The allow and block lists of domain names, and the test of how one name
// would be decided.

import type { ReactNode } from "react";
import { verdictClass } from "../../lib/dnsView";
import { useUi } from "../../store/uiStore";
import { ReadNote } from "../../widgets/ReadNote";
import { WireInput } from "../../widgets/WireField";
import { WireText } from "../../widgets/WireText";
import { Card } from "./Card";
import { useDomainList, useResolveTest, type ListSpec } from "./state";

export function DomainListCard({ spec, extra }: { spec: ListSpec; extra?: (d: string) => ReactNode }) {
  const l = useDomainList(spec);
  return (
    <Card title={spec.title} testid={spec.testid}>
      <p className="muted">{spec.note}</p>
      {l.state.kind !== "read" ? (
        <ReadNote what={spec.title} state={l.state} />
      ) : (
        <>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void l.add();
            }}
          >
            <WireInput aria-label={`${spec.title} domain`} placeholder="example.com" value={l.input} onValue={l.setInput} maxLength={300} />
            <button type="submit">Add</button>
          </form>
          {l.error && (
            <p role="alert" className="banner-error" data-testid="list-error">
              <WireText text={l.error} wrap max={400} />
            </p>
          )}
          {l.list.length > 8 && <WireInput aria-label={`Filter ${spec.title}`} placeholder="Filter…" value={l.filter} onValue={l.setFilter} />}
          <ul data-testid="list-entries">
            {l.shown.slice(0, 500).map((d) => (
              <li key={d} data-domain={d}>
                <WireText text={d} /> {extra?.(d)}{" "}
                <button type="button" className="ghost" aria-label={`Remove ${d}`} onClick={() => void l.remove(d)}>
                  Remove
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </Card>
  );
}

/** "Blocked <n>× this session": blocked rows of the live DNS log for this exact name. */
export function BlockedCount({ domain }: { domain: string }) {
  const n = useUi((s) => s.liveDns.filter((r) => r.domain.toLowerCase() === domain && verdictClass(r.verdict) === "blocked").length);
  return n > 0 ? <span className="muted">Blocked {n}× this session</span> : null;
}

export function TestResolve() {
  const t = useResolveTest();
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void t.test();
      }}
    >
      <WireInput aria-label="Domain to test" placeholder="example.com" value={t.input} onValue={t.setInput} maxLength={300} />
      <button type="submit">Test resolve</button>{" "}
      {t.answer && (
        <span role="status" data-testid="resolve-answer">
          <WireText text={t.answer} wrap max={300} />
        </span>
      )}
    </form>
  );
}
