// The Rules screen: the ordered list of user rules (first match wins) with
// drag reordering, enforcement pills, search, templates and packs, rule files,
// snapshots, suggestions, per-app profiles, and the rule editor. Every change
// goes through the rules write path (shell/rules.ts).

import { closestCenter, DndContext, KeyboardSensor, PointerSensor, useSensor, useSensors, type DragEndEvent } from "@dnd-kit/core";
import { arrayMove, SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from "@dnd-kit/sortable";
import { GripVertical, Pencil, Trash2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { drillDown } from "../app/links";
import { ScreenFrame } from "../layout/ScreenFrame";
import type { RuleSeed } from "../lib/deepLink";
import { readPickedFile } from "../lib/download";
import { readText, writeText } from "../lib/prefs";
import { deleteSnapshot, readSnapshots, saveSnapshot, type Snapshot } from "../lib/ruleSnapshots";
import {
  connectionsFilterOf,
  emptyForm,
  enforcementOf,
  enforcementSummary,
  enforcementText,
  formOf,
  hitsText,
  matchesSearch,
  matchSummary,
  newRuleId,
  PACKS,
  parseRuleFile,
  RULE_FILE_LIMIT,
  ruleFileName,
  ruleFileText,
  suggestions,
  TEMPLATES,
  type Pack,
  type Rule,
  type RuleForm,
} from "../lib/rules";
import { inShell } from "../shell/bridge";
import { useCommand } from "../shell/query";
import { openRuleFileInShell, saveRuleFile } from "../shell/ruleFiles";
import { addRule, addRules, deleteRule, NO_TARGET, reorderRules, replaceRules, setRuleActive } from "../shell/rules";
import { useNavState } from "../store/nav";
import { notify } from "../store/toasts";
import { useUi, useUiStore, type RuleRow } from "../store/uiStore";
import { WireText } from "../widgets/WireText";
import { AppProfiles } from "./AppProfiles";
import { RuleEditor } from "./RuleEditor";
import "./admin.css";

const UNDO_MS = 30_000;
const DISMISSED_KEY = "quarnel-suggested-rules-dismissed";
const SUGGEST_EVERY_MS = 30_000;

/** A stored row as a rule, with the defaults of a missing key. */
export function asRule(r: RuleRow): Rule {
  return {
    ...r,
    id: r.id,
    name: typeof r.name === "string" ? r.name : r.id,
    rule_type: String(r.rule_type ?? "").toLowerCase() === "block" ? "Block" : "Allow",
    domain: typeof r.domain === "string" ? r.domain : "",
    active: r.active !== false,
    priority: typeof r.priority === "number" ? r.priority : Number.MAX_SAFE_INTEGER,
  } as Rule;
}

/** The operator's words for a write the path refused. */
export function writeError(error: string): string {
  return error === NO_TARGET
    ? "Not enforced — no target. This Block rule has no app path, destination, or protocol to match on, so it was not saved."
    : error;
}

function failed(title: string, error: string): void {
  notify({ intent: "error", title, description: writeError(error) });
}

function readDismissed(): Set<string> {
  try {
    const v: unknown = JSON.parse(readText(DISMISSED_KEY) ?? "[]");
    return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

/** The host name of the page, or "local". */
const deviceName = () => (typeof location !== "undefined" && location.hostname) || "local";

function seedForm(seed: RuleSeed): RuleForm {
  const f = emptyForm();
  return {
    ...f,
    name: seed.name ?? "",
    verdict: seed.action === "allow" ? "Allow" : "Block",
    dstIp: seed.dst_ip ?? "",
    portMin: seed.dst_port !== undefined ? String(seed.dst_port) : "",
    process: seed.process_path ?? "",
    deep: seed.tls_sni ? { ...f.deep, tls_sni: seed.tls_sni } : f.deep,
  };
}

interface Staged {
  rules: Rule[];
  /** What the preview names: the file, or "Snapshot: <label>". */
  from: string;
  device: string;
}

interface EditorState {
  rule: Rule | null;
  initial: RuleForm;
  seed: RuleSeed | null;
}

function useEngineCapabilities() {
  const shell = inShell();
  const wfp = useCommand("get_wfp_enforcer_status", undefined, { every: 10_000, enabled: shell });
  const settings = useCommand("get_engine_settings", undefined, { refreshOn: ["settings-changed"], enabled: shell });
  return {
    enforcerActive: shell && wfp.data?.active === true,
    deepInspection: shell ? settings.data?.deep_inspection_enabled !== false : true,
  };
}

function Pill({ rule, ctx }: { rule: Rule; ctx: { enforcerActive: boolean; deepInspection: boolean } }) {
  const [open, setOpen] = useState(false);
  const t = enforcementText(enforcementOf(rule), ctx);
  if (!t.pill) return null;
  return (
    <span className="enforcement">
      <button type="button" className="chip" data-testid="enforcement-pill" aria-expanded={open} onClick={() => setOpen(!open)}>
        {t.pill}
      </button>
      {open && (
        <span className="enforcement-detail" data-testid="enforcement-detail">
          {t.title && <strong>{t.title}</strong>}
          {t.lines.map((l) => (
            <span key={l}> {l}</span>
          ))}
        </span>
      )}
    </span>
  );
}

function RuleItem(props: {
  rule: Rule;
  order: number;
  hits: number;
  selected: boolean;
  ctx: { enforcerActive: boolean; deepInspection: boolean };
  onSelect(on: boolean): void;
  onToggle(on: boolean): void;
  onEdit(): void;
  onDelete(): void;
}) {
  const { rule } = props;
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition } = useSortable({ id: rule.id });
  const summary = matchSummary(rule);
  return (
    <li
      ref={setNodeRef}
      style={{ transform: transform ? `translate3d(${transform.x}px, ${transform.y}px, 0)` : undefined, transition }}
      className={rule.active ? "rule-row" : "rule-row inactive"}
      data-rule-id={rule.id}
      data-testid="rule-row"
    >
      <input type="checkbox" aria-label={`Select ${rule.name}`} checked={props.selected} onChange={(e) => props.onSelect(e.target.checked)} />
      <button type="button" className="ghost drag-handle" ref={setActivatorNodeRef} aria-label="Reorder rule" title="Reorder rule" {...attributes} {...listeners}>
        <GripVertical size={14} aria-hidden />
      </button>
      <label className="switch">
        <input type="checkbox" role="switch" aria-label={`Enable ${rule.name}`} checked={rule.active} onChange={(e) => props.onToggle(e.target.checked)} />
      </label>
      <div className="rule-main">
        <div className="muted">{`Evaluation order #${props.order} · engine priority ${rule.priority}`}</div>
        <div className="rule-name">
          <span className={rule.rule_type === "Block" ? "verdict-block" : "verdict-allow"}>{rule.rule_type}</span>{" "}
          <WireText text={rule.name} />
        </div>
        {summary.length > 0 && (
          <button
            type="button"
            className="ghost match-summary mono"
            title="Show matching connections"
            onClick={() => drillDown({ tab: "connections", storageKey: "conn:filters", filters: connectionsFilterOf(rule), label: rule.name })}
          >
            <WireText text={summary.join(" · ")} />
          </button>
        )}
      </div>
      <span className="muted" data-testid="rule-hits">{`${hitsText(props.hits)} hits since boot`}</span>
      <Pill rule={rule} ctx={props.ctx} />
      <button type="button" className="ghost" aria-label={`Edit ${rule.name}`} onClick={props.onEdit}>
        <Pencil size={14} aria-hidden />
      </button>
      <button type="button" className="ghost" aria-label={`Delete ${rule.name}`} onClick={props.onDelete}>
        <Trash2 size={14} aria-hidden />
      </button>
    </li>
  );
}

function ImportPreview({ staged, current, onReplace, onMerge, onCancel }: { staged: Staged; current: number; onReplace(): void; onMerge(): void; onCancel(): void }) {
  return (
    <section className="panel" data-testid="import-preview" aria-label="Import preview">
      <h3>
        <WireText text={`Import preview — ${staged.rules.length} rule(s) from ${staged.from}`} />
      </h3>
      {staged.device && (
        <p className="muted">
          Source device: <WireText text={staged.device} />
        </p>
      )}
      <ul className="mono">
        {staged.rules.slice(0, 50).map((r) => (
          <li key={r.id}>
            <WireText text={`${r.rule_type} ${r.name}${r.active ? "" : " (inactive)"}`} />
          </li>
        ))}
      </ul>
      <button type="button" className="danger" onClick={onReplace}>
        Replace
      </button>{" "}
      <span className="muted">{`removes all ${current} current rules, then adds imported rules`}</span>
      <br />
      <button type="button" onClick={onMerge}>
        Merge
      </button>{" "}
      <span className="muted">keeps current rules and adds imported ones (imported wins on ID conflict)</span>
      <br />
      <button type="button" className="ghost" onClick={onCancel}>
        Cancel
      </button>
    </section>
  );
}

function Snapshots({ rules, onRestore }: { rules: Rule[]; onRestore(s: Snapshot): void }) {
  const [snaps, setSnaps] = useState<Snapshot[]>(readSnapshots);
  return (
    <section className="panel" data-testid="snapshots" aria-label="Rule snapshots">
      <h3>Rule snapshots</h3>
      <p className="muted">
        Point-in-time copies of your rule set (this device). Auto-saved before every import, pack apply, and replace; restore stages the copy for review — nothing
        applies without your confirm.
      </p>
      <button
        type="button"
        onClick={() => {
          saveSnapshot(`Manual — ${rules.length} rule(s)`, rules);
          setSnaps(readSnapshots());
        }}
      >
        Save snapshot now
      </button>
      <ul>
        {snaps.map((s) => (
          <li key={s.id} data-testid="snapshot">
            <WireText text={s.label} /> <span className="muted">{new Date(s.ts).toLocaleString()}</span>{" "}
            <button type="button" onClick={() => onRestore(s)}>
              Restore…
            </button>{" "}
            <button
              type="button"
              className="ghost"
              onClick={() => {
                deleteSnapshot(s.id);
                setSnaps(readSnapshots());
              }}
            >
              Delete
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Suggestions({ rules }: { rules: Rule[] }) {
  const rows = useUi((s) => s.liveConnections);
  const [dismissed, setDismissed] = useState<Set<string>>(readDismissed);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const t = setInterval(() => setTick((n) => n + 1), SUGGEST_EVERY_MS);
    return () => clearInterval(t);
  }, []);
  // Recomputed every 30 s (and when the rules or the dismissed set change), not on every row.
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const list = useMemo(() => suggestions(rowsRef.current, rules, dismissed, Date.now()),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [rules, dismissed, tick]);
  const dismiss = (keys: string[]) => {
    const next = new Set([...dismissed, ...keys]);
    writeText(DISMISSED_KEY, JSON.stringify([...next]));
    setDismissed(next);
  };
  if (list.length === 0) return null;
  return (
    <section className="panel" data-testid="suggestions" aria-label="Suggested rules">
      <p>The following destinations have been blocked 5+ times in the last 5 minutes. Pin one as a named rule so it stays scannable in your ruleset.</p>
      <ul>
        {list.map((s) => (
          <li key={s.key}>
            <WireText text={`${s.ip}:${s.port}`} /> <span className="muted">{`×${s.count}`}</span>{" "}
            <button
              type="button"
              onClick={async () => {
                const r = await addRule({
                  id: newRuleId(Date.now()),
                  name: `Block ${s.ip}:${s.port}`,
                  rule_type: "Block",
                  domain: "global",
                  active: true,
                  priority: 1000,
                  dst_ip: s.ip,
                  dst_port: { min: s.port, max: s.port },
                });
                if (r.ok) notify({ intent: "success", title: `Pinned Block ${s.ip}:${s.port}` });
                else failed("Couldn't pin rule", r.error);
              }}
            >
              Pin as rule
            </button>{" "}
            <button type="button" className="ghost" onClick={() => dismiss([s.key])}>
              Dismiss
            </button>
          </li>
        ))}
      </ul>
      <button type="button" className="ghost" onClick={() => dismiss(list.map((s) => s.key))}>
        Dismiss all
      </button>
    </section>
  );
}

export default function RulesScreen() {
  const rows = useUi((s) => s.rules);
  const hits = useUi((s) => s.ruleHits);
  const rules = useMemo(() => rows.map(asRule), [rows]);
  const ctx = useEngineCapabilities();
  const seed = useNavState((s) => s.ruleSeed);
  const seedSerial = useNavState((s) => s.ruleSeedSerial);
  const clearSeed = useNavState((s) => s.clearRuleSeed);
  const [search, setSearch] = useState("");
  const [only, setOnly] = useState<Set<string> | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [staged, setStaged] = useState<Staged | null>(null);
  const [showSnaps, setShowSnaps] = useState(false);
  const [menu, setMenu] = useState<"templates" | "packs" | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  // A link (or another screen) asked for the editor with values.
  useEffect(() => {
    if (seed) setEditor({ rule: null, initial: seedForm(seed), seed });
  }, [seed, seedSerial]);

  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }), useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }));
  const summary = enforcementSummary(rules);
  const shown = rules.filter((r) => (!only || only.has(r.id)) && matchesSearch(r, search));
  const current = () => useUiStore.getState().rules.map(asRule);

  const closeEditor = () => {
    setEditor(null);
    if (seed) clearSeed();
  };

  const saveFromEditor = async (rule: Rule): Promise<string | null> => {
    const r = await addRule(editor?.rule ? rule : { ...rule, id: newRuleId(Date.now()) });
    if (!r.ok) return writeError(r.error);
    notify({ intent: "success", title: editor?.rule ? "Rule saved" : "Rule created", description: rule.name });
    closeEditor();
    return null;
  };

  const onDragEnd = async (e: DragEndEvent) => {
    if (!e.over || e.active.id === e.over.id) return;
    const ids = rules.map((r) => r.id);
    const from = ids.indexOf(String(e.active.id));
    const to = ids.indexOf(String(e.over.id));
    if (from < 0 || to < 0) return;
    const r = await reorderRules(arrayMove(ids, from, to));
    if (!r.ok) failed("Couldn't reorder rules", r.error);
  };

  const removeWithUndo = async (ids: string[]) => {
    const gone = rules.filter((r) => ids.includes(r.id));
    const deleted: Rule[] = [];
    for (const r of gone) {
      const d = await deleteRule(r.id);
      if (d.ok) deleted.push(r);
      else failed(`Couldn't delete ${r.name}`, d.error);
    }
    setSelected(new Set());
    if (deleted.length === 0) return;
    notify({
      intent: "success",
      title: `Deleted ${deleted.length} rule(s)`,
      durationMs: UNDO_MS,
      action: {
        label: "Undo",
        onClick: () =>
          void addRules(deleted).then((errs) => errs.length && notify({ intent: "error", title: "Undo failed", description: errs.join("; ") })),
      },
    });
  };

  const setActiveMany = async (ids: string[], active: boolean) => {
    for (const id of ids) {
      const r = await setRuleActive(id, active);
      if (!r.ok) failed("Couldn't change rule", r.error);
    }
  };

  const exportRules = async (list: Rule[]) => {
    const now = Date.now();
    const s = await saveRuleFile(ruleFileName(now), ruleFileText(list, now, deviceName()));
    if (s.kind === "saved") notify({ intent: "success", title: `Exported ${list.length} rule(s)`, description: s.path ?? undefined });
    else if (s.kind === "error") failed("Export failed", s.error);
  };

  const stageContents = (name: string, contents: string) => {
    const p = parseRuleFile(contents);
    if (!p.ok) {
      notify({ intent: "error", title: "Import failed", description: p.error });
      return;
    }
    setStaged({ rules: p.value.rules, from: name, device: p.value.source_device });
  };

  const importRules = async () => {
    if (!inShell()) {
      fileInput.current?.click();
      return;
    }
    const o = await openRuleFileInShell();
    if (o.kind === "file") stageContents(o.name, o.contents);
    else if (o.kind === "error") failed("Could not read file.", o.error);
  };

  const applyStaged = async (mode: "replace" | "merge") => {
    if (!staged) return;
    const before = current();
    saveSnapshot(`Before ${staged.from}`, before);
    const next = mode === "replace" ? staged.rules : null;
    const errors = next ? await replaceRules(before, next) : await addRules(staged.rules);
    setStaged(null);
    if (errors.length) notify({ intent: "error", title: "Some rules were not saved", description: errors.map(writeError).join("; ") });
    const undo = {
      label: "Undo",
      onClick: () =>
        void replaceRules(current(), before).then((errs) => errs.length && notify({ intent: "error", title: "Undo failed", description: errs.join("; ") })),
    };
    notify({
      intent: "success",
      title: mode === "replace" ? `Replaced ${before.length} rule(s) with ${staged.rules.length} from import` : `Merged ${staged.rules.length} rule(s) from import`,
      durationMs: UNDO_MS,
      action: undo,
    });
  };

  const applyPack = async (pack: Pack) => {
    setMenu(null);
    saveSnapshot(`Before pack ${pack.name}`, current());
    const errors = await addRules(pack.rules);
    if (errors.length) notify({ intent: "error", title: "Some pack rules were not saved", description: errors.map(writeError).join("; ") });
    notify({
      intent: "success",
      title: `Staged ${pack.name}`,
      description: "All pack rules import disabled — review each one and enable what you want." + (pack.note ? ` ${pack.note}` : ""),
    });
  };

  const addTemplate = async (i: number) => {
    setMenu(null);
    const t = TEMPLATES[i]!;
    const r = await addRule(t.make(Date.now()));
    if (r.ok) notify({ intent: "success", title: `Added ${t.name}` });
    else failed(`Couldn't add ${t.name}`, r.error);
  };

  const sel = [...selected].filter((id) => rules.some((r) => r.id === id));

  return (
    <ScreenFrame panel="rules">
      <p className="muted">Verdict policy · evaluated top-to-bottom · first match wins</p>
      <p className="muted">
        The firewall is default-allow: connections that no rule blocks pass. Connection prompts auto-allow after 20 s.
      </p>
      <button
        type="button"
        className="ghost"
        data-testid="enforcement-summary"
        onClick={() => setOnly(summary.ids.length && !only ? new Set(summary.ids) : null)}
      >
        {summary.text}
      </button>
      <div className="filter-bar" role="search">
        <input type="search" aria-label="Search rules" placeholder="Search rules…" value={search} onChange={(e) => setSearch(e.target.value)} />
        <span className="menu-anchor">
          <button type="button" aria-expanded={menu === "templates"} onClick={() => setMenu(menu === "templates" ? null : "templates")}>
            Templates
          </button>
          {menu === "templates" && (
            <ul className="entity-menu" role="menu" aria-label="Templates">
              {TEMPLATES.map((t, i) => (
                <li key={t.name} role="menuitem" tabIndex={0} onClick={() => void addTemplate(i)} onKeyDown={(e) => e.key === "Enter" && void addTemplate(i)}>
                  {t.name}
                </li>
              ))}
            </ul>
          )}
        </span>
        <span className="menu-anchor">
          <button type="button" aria-expanded={menu === "packs"} onClick={() => setMenu(menu === "packs" ? null : "packs")}>
            Packs
          </button>
          {menu === "packs" && (
            <ul className="entity-menu" role="menu" aria-label="Packs">
              {PACKS.map((p) => (
                <li key={p.id} role="menuitem" tabIndex={0} onClick={() => void applyPack(p)} onKeyDown={(e) => e.key === "Enter" && void applyPack(p)}>
                  {p.name}
                </li>
              ))}
            </ul>
          )}
        </span>
        <button type="button" onClick={() => void exportRules(rules)}>
          Export
        </button>
        <button type="button" onClick={() => void importRules()}>
          Import
        </button>
        <input
          ref={fileInput}
          type="file"
          accept=".qrules,.json"
          hidden
          data-testid="rule-file-input"
          onChange={async (e) => {
            const file = e.target.files?.[0];
            e.target.value = "";
            if (!file) return;
            const r = await readPickedFile(file, RULE_FILE_LIMIT);
            if (r.ok) stageContents(file.name, r.text);
            else notify({ intent: "error", title: "Import failed", description: r.error === "read" ? "Could not read file." : r.error });
          }}
        />
        <button type="button" aria-pressed={showSnaps} onClick={() => setShowSnaps(!showSnaps)}>
          Snapshots
        </button>
        <button type="button" onClick={() => setEditor({ rule: null, initial: emptyForm(), seed: null })}>
          New rule
        </button>
      </div>
      {staged && (
        <ImportPreview
          staged={staged}
          current={rules.length}
          onReplace={() => void applyStaged("replace")}
          onMerge={() => void applyStaged("merge")}
          onCancel={() => setStaged(null)}
        />
      )}
      {showSnaps && <Snapshots rules={rules} onRestore={(s) => setStaged({ rules: s.rules, from: `Snapshot: ${s.label}`, device: "" })} />}
      <Suggestions rules={rules} />
      {sel.length > 0 && (
        <div className="bulk-bar" data-testid="rule-selection">
          <span>{`${sel.length} selected`}</span>
          <button type="button" onClick={() => void setActiveMany(sel, true)}>
            Enable
          </button>
          <button type="button" onClick={() => void setActiveMany(sel, false)}>
            Disable
          </button>
          <button type="button" onClick={() => void exportRules(rules.filter((r) => sel.includes(r.id)))}>
            Export selected
          </button>
          <button type="button" className="danger" onClick={() => void removeWithUndo(sel)}>
            Delete
          </button>
          <button type="button" className="ghost" onClick={() => setSelected(new Set())}>
            Clear
          </button>
        </div>
      )}
      {rules.length === 0 ? (
        <div className="empty" data-testid="rules-empty">
          <p>No rules yet</p>
          <button type="button" onClick={() => setEditor({ rule: null, initial: emptyForm(), seed: null })}>
            Create your first rule
          </button>
        </div>
      ) : (
        <>
          <p className="muted" data-testid="rule-count">{`${rules.length} rule(s) · drag the handle to reorder priority`}</p>
          <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={(e) => void onDragEnd(e)}>
            <SortableContext items={shown.map((r) => r.id)} strategy={verticalListSortingStrategy}>
              <ol className="rule-list" data-testid="rule-list" data-tour="rules-table">
                {shown.map((r) => (
                  <RuleItem
                    key={r.id}
                    rule={r}
                    order={rules.indexOf(r) + 1}
                    hits={hits[r.id] ?? 0}
                    selected={selected.has(r.id)}
                    ctx={ctx}
                    onSelect={(on) =>
                      setSelected((current) => {
                        const next = new Set(current);
                        if (on) next.add(r.id);
                        else next.delete(r.id);
                        return next;
                      })
                    }
                    onToggle={(on) => void setRuleActive(r.id, on).then((w) => !w.ok && failed("Couldn't change rule", w.error))}
                    onEdit={() => setEditor({ rule: r, initial: formOf(r), seed: null })}
                    onDelete={() => void removeWithUndo([r.id])}
                  />
                ))}
              </ol>
            </SortableContext>
          </DndContext>
        </>
      )}
      <AppProfiles />
      {editor && (
        <RuleEditor
          key={editor.rule?.id ?? `new-${seedSerial}`}
          rule={editor.rule}
          initial={editor.initial}
          others={rules}
          seed={editor.seed}
          onSave={saveFromEditor}
          onClose={closeEditor}
        />
      )}
    </ScreenFrame>
  );
}
