// The head of Connections: the flow count, the grouping, selection, CSV,
// column and preset controls; the grouping suggestion and the bulk-block bar
// below it.

import { flowsCsv, planAppBlocks, planDestBlocks } from "../../lib/connections";
import type { ColumnDef } from "../../lib/columns";
import { runBulk } from "../../shell/blockActions";
import type { Flow } from "../../store/pipeline";
import type { RuleRow } from "../../store/uiStore";
import { WireOption } from "../../widgets/WireField";
import { SavePresetButton } from "../SavePresetButton";
import { ColumnPicker } from "./ColumnPicker";
import type { ConnState } from "./state";

export function ConnHeader({ conn, shown, total, seen, running, columns }: {
  conn: ConnState;
  shown: readonly Flow[];
  total: number;
  seen: number;
  running: boolean;
  columns: readonly ColumnDef[];
}) {
  const { view, act, presets } = conn;
  const exportCsv = () => {
    const url = URL.createObjectURL(new Blob([flowsCsv(shown)], { type: "text/csv" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = `quarnel-connections-${Date.now()}.csv`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  };
  return (
    <div className="conn-header">
      <span data-testid="flow-count">{shown.length === total ? `${total} flows` : `${shown.length} of ${total} flows`}</span>
      {seen > 200 && (
        <span
          className="chip"
          title="The live table keeps the 200 highest-signal flows (blocked / open / high-traffic / most-recent). Older low-score flows are evicted from the view; the cumulative count of everything seen this session is shown here."
        >
          showing 200 of {seen} seen
        </span>
      )}
      <span className={running ? "dot live" : "dot"}>{running ? "live" : "no source"}</span>
      <button type="button" className="ghost" data-tour="connections-group" onClick={act.toggleGroup}>
        {view.grouped ? "Grouped" : "Group"}
      </button>
      {!view.grouped && (
        <button type="button" className="ghost" onClick={() => act.select(!view.selecting)}>
          {view.selecting ? "Done" : "Select"}
        </button>
      )}
      <button type="button" className="ghost" onClick={exportCsv}>
        CSV
      </button>
      {!view.grouped && <ColumnPicker vis={view.vis} pinned={view.pinned} drawn={columns} onVis={act.showColumn} onPin={act.togglePin} onMove={act.dropOn} />}
      <SavePresetButton panel="connections" presets={presets} onSaved={conn.setPresets} filter={() => view.filters} />
      {presets.length > 0 && (
        <select aria-label="Presets" value="" onChange={(e) => act.setFilters(presets.find((p) => p.name === e.target.value)?.filter ?? view.filters)}>
          <option value="">Presets</option>
          {presets.map((p) => (
            <WireOption key={p.name} value={p.name} />
          ))}
        </select>
      )}
    </div>
  );
}

/** The suggestion to group a busy table by process, until dismissed. */
export function GroupHint({ text, act }: { text: string; act: Pick<ConnState["act"], "toggleGroup" | "dismissHint"> }) {
  return (
    <div className="hint" data-testid="group-hint">
      {text}{" "}
      <button type="button" className="ghost" onClick={act.toggleGroup}>
        Group by process
      </button>
      <button type="button" className="ghost" aria-label="Dismiss" onClick={act.dismissHint}>
        ×
      </button>
    </div>
  );
}

/** Blocks the apps or destinations of the chosen flows (rules that already exist are not made twice). */
export function BulkBar({ chosen, rules, act }: { chosen: readonly Flow[]; rules: readonly RuleRow[]; act: Pick<ConnState["act"], "select"> }) {
  const bulk = async (kind: "apps" | "dests") => {
    const plan = kind === "apps" ? planAppBlocks(chosen, rules, Date.now()) : planDestBlocks(chosen, rules, Date.now());
    await runBulk(plan, kind);
    act.select(false);
  };
  return (
    <div className="bulk-bar" data-testid="bulk-bar">
      <span>{chosen.length} selected</span>
      <button type="button" className="danger" disabled={chosen.length === 0} onClick={() => void bulk("apps")}>
        Block app(s)
      </button>
      <button type="button" className="danger" disabled={chosen.length === 0} onClick={() => void bulk("dests")}>
        Block dest(s)
      </button>
      <button type="button" className="ghost" onClick={() => act.select(false)}>
        Cancel
      </button>
    </div>
  );
}
