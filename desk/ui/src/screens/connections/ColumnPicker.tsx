// The column picker: show, hide, pin and move the table's columns.

import { useState } from "react";
import { COLUMNS, type ColumnDef, type ColumnId, type Visibility } from "../../lib/columns";

/** Show, hide, pin and move columns (moving is also done by dragging a header onto another). */
export function ColumnPicker({ vis, pinned, drawn, onVis, onPin, onMove }: {
  vis: Visibility;
  pinned: readonly ColumnId[];
  drawn: readonly ColumnDef[];
  onVis(id: ColumnId, shown: boolean): void;
  onPin(id: ColumnId): void;
  onMove(id: ColumnId, target: ColumnId): void;
}) {
  const [open, setOpen] = useState(false);
  // A move steps over the neighbour as drawn, so hidden columns never swallow a click.
  const neighbour = (id: ColumnId, by: -1 | 1): ColumnId | null => {
    const i = drawn.findIndex((c) => c.id === id);
    const n = i < 0 ? undefined : drawn[i + by];
    return n && pinned.includes(n.id) === pinned.includes(id) ? n.id : null;
  };
  return (
    <span className="column-picker">
      <button type="button" className="ghost" aria-expanded={open} onClick={() => setOpen(!open)}>
        Columns
      </button>
      {open && (
        <ul className="column-list" data-testid="column-list">
          {[...drawn.map((c) => COLUMNS.find((x) => x.id === c.id)!), ...COLUMNS.filter((c) => !vis[c.id])].map((c) => {
            const left = neighbour(c.id, -1);
            const right = neighbour(c.id, 1);
            return (
              <li key={c.id}>
                <label>
                  <input type="checkbox" checked={vis[c.id]} onChange={(e) => onVis(c.id, e.target.checked)} /> {c.label}
                </label>{" "}
                <span>
                  <button type="button" className="ghost" aria-label={`Move ${c.label} left`} disabled={!left} onClick={() => left && onMove(c.id, left)}>
                    ←
                  </button>
                  <button type="button" className="ghost" aria-label={`Move ${c.label} right`} disabled={!right} onClick={() => right && onMove(c.id, right)}>
                    →
                  </button>
                  <button type="button" className="ghost" aria-pressed={pinned.includes(c.id)} aria-label={`${pinned.includes(c.id) ? "Unpin" : "Pin"} ${c.label}`} onClick={() => onPin(c.id)}>
                    {pinned.includes(c.id) ? "Unpin" : "Pin"}
                  </button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </span>
  );
}
