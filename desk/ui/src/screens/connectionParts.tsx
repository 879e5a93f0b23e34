// Parts that Connections and Events share: the confirmation dialog, the entity
// menu and the connection detail sheet.

import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useState, type ReactNode } from "react";
import { drillDown, goTo } from "../app/links";
import { blockApp, blockDomain, disconnectApp, type Confirm } from "../shell/blockActions";
import { broadcast, inShell } from "../shell/bridge";
import { PAGE_SIGNALS } from "../shell/events";
import { call } from "../shell/commands";
import { isBlockedVerdict } from "../lib/connections";
import { detailSections, diagnostics, firstContact, portMismatch } from "../lib/flowDetail";
import { lineageTree, type LineageNode } from "../lib/lineage";
import { useLineage, reverseDnsOf, signerOf, type Signer } from "../shell/processInfo";
import type { Lineage } from "../shell/commands";
import type { Flow } from "../store/pipeline";
import { useUi, useUiStore } from "../store/uiStore";
import { WireText } from "../widgets/WireText";

type Question = Parameters<Confirm>[0];

/** A confirmation dialog driven by a promise: `ask` opens it and answers the choice. */
export function useConfirm(): [Confirm, ReactNode] {
  const [q, setQ] = useState<{ q: Question; done(v: boolean): void } | null>(null);
  const ask: Confirm = (question) => new Promise((resolve) => setQ({ q: question, done: resolve }));
  const close = (v: boolean) => {
    q?.done(v);
    setQ(null);
  };
  const node = q && (
    <Dialog.Root open onOpenChange={(o) => !o && close(false)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" data-testid="confirm" aria-describedby={undefined}>
          <Dialog.Title>
            <WireText text={q.q.title} />
          </Dialog.Title>
          {q.q.body && (
            <p>
              <WireText text={q.q.body} wrap max={800} />
            </p>
          )}
          <button type="button" className="danger" onClick={() => close(true)}>
            {q.q.yes}
          </button>
          <button type="button" className="ghost" onClick={() => close(false)}>
            {q.q.no}
          </button>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
  return [ask, node];
}

export type EntityKind = "process" | "address" | "domain" | "port" | "flow";
export interface Entity {
  kind: EntityKind;
  value: string;
  flow: Flow;
}

const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => {});
const filterOn = (tab: "connections" | "events" | "dns", filters: Record<string, unknown>, label: string) =>
  drillDown({ tab, storageKey: `${tab === "connections" ? "conn" : tab}:filters`, filters, label });

/** The right-click actions on one entity value. */
export function entityItems(e: Entity, confirm: Confirm): Array<[string, () => void]> {
  const f = e.flow;
  const items: Array<[string, () => void]> = [];
  const inspect: [string, () => void] = [
    "Open in Inspector",
    () => {
      // The row may show a flow the live list has let go of (a paused view): the Inspector keeps this copy.
      useUiStore.getState().patch({ inspectedFlow: f });
      broadcast(PAGE_SIGNALS.selectFlow, { uid: f.uid });
      goTo("inspector");
    },
  ];
  switch (e.kind) {
    case "process":
      items.push(
        inspect,
        ["Filter Connections by process", () => filterOn("connections", { proc: e.value }, e.value)],
        ["Filter Events by process", () => filterOn("events", { search: e.value }, e.value)],
        ["Block this app", () => void blockApp({ path: f.process_path, pid: f.pid, name: f.process }, confirm)],
        ["Copy process path", () => copy(f.process_path)],
      );
      break;
    case "address":
      items.push(
        inspect,
        ["Filter Connections by destination", () => filterOn("connections", { dest: e.value }, e.value)],
        ["Filter Events by destination", () => filterOn("events", { search: e.value }, e.value)],
        ["Open in Geo Map", () => goTo("geomap")],
      );
      break;
    case "domain":
      items.push(
        inspect,
        ["Filter Connections by domain", () => filterOn("connections", { search: e.value }, e.value)],
        ["Filter DNS by domain", () => filterOn("dns", { search: e.value }, e.value)],
        ["Filter Events by domain", () => filterOn("events", { search: e.value }, e.value)],
        ["Block this domain", () => void blockDomain(e.value)],
      );
      break;
    case "port":
      items.push(
        ["Filter Connections by port", () => filterOn("connections", { search: e.value }, e.value)],
        ["Filter Events by port", () => filterOn("events", { search: e.value }, e.value)],
      );
      break;
    case "flow":
      items.push(inspect);
      break;
  }
  items.push([`Copy ${e.kind}`, () => copy(e.value)]);
  return items;
}

/** The entity menu at a point; closes on choice, Esc or a click elsewhere. */
export function EntityMenu({ at, entity, confirm, onClose }: { at: { x: number; y: number }; entity: Entity; confirm: Confirm; onClose(): void }) {
  useEffect(() => {
    const esc = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", esc);
    return () => window.removeEventListener("keydown", esc);
  }, [onClose]);
  return (
    <>
      <div className="menu-backdrop" onClick={onClose} onContextMenu={(e) => (e.preventDefault(), onClose())} />
      <ul className="entity-menu" role="menu" style={{ left: at.x, top: at.y }} data-testid="entity-menu">
        {entityItems(entity, confirm).map(([label, run]) => (
          <li key={label} role="menuitem" tabIndex={-1} onClick={() => (onClose(), run())}>
            {label}
          </li>
        ))}
      </ul>
    </>
  );
}

const STATE = (f: Flow) => (isBlockedVerdict(f.verdict) ? "Blocked" : /prompt/i.test(f.verdict) ? "Pending" : f.closed ? "Closed" : "Active");

export function Row({ label, value }: { label: string; value: string | number | null | undefined }) {
  if (value === null || value === undefined || value === "") return null;
  return (
    <div className="kv">
      <dt>{label}</dt>
      <dd>
        <WireText text={String(value)} max={300} />
      </dd>
    </div>
  );
}

/** One process of the drawn family and, nested under it, its own. */
function LineageBranch({ n }: { n: LineageNode }) {
  const label = n.role === "more" ? n.name : `${n.name} (${n.pid})`;
  return (
    <li
      role="treeitem"
      aria-selected={n.role === "target"}
      aria-expanded={n.children.length > 0 ? true : undefined}
      aria-current={n.role === "target" ? "true" : undefined}
      data-role={n.role}
      data-pid={n.pid ?? undefined}
    >
      <span className={`lineage-node lineage-${n.role}`}>
        <WireText text={label} max={80} />
        {n.role === "parent" && <span className="muted"> · parent</span>}
        {n.role === "target" && <span className="muted"> · this connection</span>}
      </span>
      {n.children.length > 0 && (
        <ul role="group">
          {n.children.map((c) => (
            <LineageBranch key={c.key} n={c} />
          ))}
        </ul>
      )}
    </li>
  );
}

/** The process family drawn as a tree: parent, the process among its siblings, its children. */
export function LineageTree({ lineage }: { lineage: Lineage }) {
  const root = lineageTree(lineage);
  if (!root) return <p className="muted" data-testid="lineage-empty">The shell knows no parent or children for this process.</p>;
  return (
    <div className="lineage" data-testid="lineage">
      <h4>Lineage</h4>
      <ul role="tree" aria-label="Process lineage" className="lineage-tree">
        <LineageBranch n={root} />
      </ul>
    </div>
  );
}

/** Process: PID, path, the publisher from the signature check and the process family. */
function ProcessSection({ flow }: { flow: Flow }) {
  const [signer, setSigner] = useState<Signer>(null);
  const lineage = useLineage(flow.pid);
  useEffect(() => {
    let live = true;
    setSigner(null);
    if (flow.process_path) void signerOf(flow.process_path).then((s) => live && setSigner(s));
    return () => {
      live = false;
    };
  }, [flow.process_path]);
  if (flow.pid === null && !flow.process_path) return null;
  return (
    <section data-section="Process">
      <h3>Process</h3>
      <dl>
        <Row label="PID" value={flow.pid} />
        <Row label="Path" value={flow.process_path} />
        {signer && (
          <div className="kv" data-testid="publisher">
            <dt>Publisher</dt>
            <dd>
              <WireText text={signer.line} max={200} />
              <br />
              <span className="muted">
                <WireText text={signer.detail} max={200} />
              </span>
            </dd>
          </div>
        )}
      </dl>
      {lineage && "lineage" in lineage && <LineageTree lineage={lineage.lineage} />}
      {lineage && "unavailable" in lineage && (
        <p className="muted" data-testid="lineage-unavailable">
          <WireText text={lineage.unavailable} max={300} wrap />
        </p>
      )}
    </section>
  );
}

interface Recent {
  timestamp?: string;
  verdict?: string | null;
  domain?: string | null;
}

/** The connection detail sheet. */
export function DetailSheet({ flow, onClose, confirm }: { flow: Flow; onClose(): void; confirm: Confirm }) {
  const flows = useUi((s) => s.flows);
  const firsts = useUi((s) => s.recentFirstSeenByProcess);
  const [hostname, setHostname] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setHostname(null);
    void reverseDnsOf(flow.dst_ip).then((h) => live && setHostname(h));
    return () => {
      live = false;
    };
  }, [flow.dst_ip]);
  const [recorder, setRecorder] = useState<Recent[] | null>(null);
  useEffect(() => {
    let live = true;
    if (!inShell() || !flow.process) {
      setRecorder([]);
      return;
    }
    call("get_recent_logs", { process_name: flow.process, limit: 500 }).then(
      (rows) => live && setRecorder(rows),
      () => live && setRecorder([]),
    );
    return () => {
      live = false;
    };
  }, [flow.process]);
  const related = flows.filter((f) => f.uid !== flow.uid && f.dst_ip === flow.dst_ip).slice(0, 10);
  const days = new Map<string, { conns: number; blocks: number; domains: Set<string> }>();
  for (const r of recorder ?? []) {
    const day = (r.timestamp ?? "").slice(0, 10);
    if (!day) continue;
    const d = days.get(day) ?? { conns: 0, blocks: 0, domains: new Set<string>() };
    d.conns++;
    if (isBlockedVerdict(r.verdict ?? "")) d.blocks++;
    if (r.domain) d.domains.add(r.domain);
    days.set(day, d);
  }
  const x = flow.extra;
  const dest = flow.tls_sni || flow.domain || flow.dst_ip;
  const sections = detailSections(flow);
  const diag = diagnostics(flow);
  const mismatch = portMismatch(flow);
  const chip = firstContact(flow, firsts);
  return (
    <Dialog.Root open onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="sheet" data-testid="detail-sheet" aria-describedby={undefined}>
          <Dialog.Title>
            <WireText text={flow.process || "<unknown>"} />
          </Dialog.Title>
          <p>
            {chip && (
              <span className="chip first-contact" data-testid="first-contact">
                <WireText text={chip} max={200} />
              </span>
            )}{" "}
            <span className="chip" data-testid="flow-state">{STATE(flow)}</span>{" "}
            {flow.severity && <span className={`chip sev-${flow.severity.level}`}>{flow.severity.level}</span>}
          </p>
          {flow.severity && flow.severity.findings.length > 0 && (
            <p className="muted">Why: {flow.severity.findings.map((f) => f.text).join("; ")}</p>
          )}
          <ProcessSection flow={flow} />
          {sections.map((sec) => (
            <section key={sec.title} data-section={sec.title}>
              <h3>{sec.title}</h3>
              <dl>
                {sec.rows.map(([label, value]) => (
                  <Row key={label} label={label} value={value} />
                ))}
                {sec.title === "Network" && <Row label="Hostname" value={hostname} />}
              </dl>
              {sec.title === "Network" && mismatch && (
                <p className="warn" role="note" data-testid="port-mismatch">
                  <WireText text={mismatch} wrap max={300} />
                </p>
              )}
              {sec.title === "Traffic" && flow.protocol === "Udp" && flow.bytes === 0 && (
                <p className="muted">UDP byte counters need the kernel network trace.</p>
              )}
            </section>
          ))}
          <h3>Provenance</h3>
          <dl>
            <Row label="Decided by" value={flow.matched_rule || "Default policy"} />
          </dl>
          {diag.length > 0 && (
            <section data-section="Diagnostics">
              <h3>Diagnostics</h3>
              <dl>
                {diag.map(([label, value]) => (
                  <Row key={label} label={label} value={value} />
                ))}
              </dl>
            </section>
          )}
          {typeof x.payload_preview === "string" && x.payload_preview && (
            <>
              <h3>Payload preview</h3>
              <pre className="payload">
                <WireText text={x.payload_preview.slice(0, 64)} wrap />
              </pre>
            </>
          )}
          <h3>
            Related · recent to <WireText text={dest} />
          </h3>
          {related.length === 0 ? (
            <p className="muted">No other recent connections to this destination.</p>
          ) : (
            <ul>
              {related.map((r) => (
                <li key={r.uid}>
                  <WireText text={`${r.process} ${r.verdict}`} />
                </li>
              ))}
            </ul>
          )}
          <h3>Flight recorder</h3>
          {recorder === null ? (
            <p className="muted">Loading…</p>
          ) : days.size === 0 ? (
            <p className="muted" data-testid="recorder-empty">No retained history for this app yet — the timeline fills as its connections are logged.</p>
          ) : (
            <ul data-testid="recorder">
              {[...days].map(([day, d]) => (
                <li key={day}>
                  {day}: {d.conns} connections, {d.domains.size} domains, {d.blocks} blocks
                </li>
              ))}
            </ul>
          )}
          <div className="actions">
            <button
              type="button"
              className="danger"
              onClick={() =>
                void blockApp({ path: flow.process_path, pid: flow.pid, name: flow.process }, confirm, {
                  title: (app) => `Blocking ${app}`,
                  body: "Rule created — future connections will be blocked. Manage in Rules.",
                })
              }
            >
              Block <WireText text={flow.process} />
            </button>
            {flow.pid !== null && (
              <button type="button" className="ghost" onClick={() => void disconnectApp(flow.pid!, flow.process, confirm)}>
                Disconnect <WireText text={flow.process} />
              </button>
            )}
            <Dialog.Close className="ghost">Close</Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
