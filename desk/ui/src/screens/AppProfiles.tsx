// Per-app profiles on the Rules screen: when a process matches the glob, its
// profile decides. Every change saves the whole list (`set_app_profiles`); a
// refused save leaves the list as the shell has it. Outside the shell the
// list lives in this page's memory.

import { useEffect, useState } from "react";
import { errorText } from "../lib/errors";
import { broadGlobWarning, emptyForm, formOf, newRuleId, randomB36, type Rule } from "../lib/rules";
import { inShell } from "../shell/bridge";
import { call } from "../shell/commands";
import { notify } from "../store/toasts";
import { WireText } from "../widgets/WireText";
import { RuleEditor } from "./RuleEditor";

export const PROFILE_RULE_LIMIT = 256;

export interface AppProfile {
  id: string;
  name: string;
  exe_glob: string;
  default_action: "Block" | "Allow";
  rules: Rule[];
  active: boolean;
}

let browserCopy: AppProfile[] = [];

function normalise(p: Record<string, unknown>): AppProfile {
  return {
    id: String(p.id),
    name: typeof p.name === "string" ? p.name : String(p.id),
    exe_glob: typeof p.exe_glob === "string" ? p.exe_glob : "",
    default_action: p.default_action === "Allow" ? "Allow" : "Block",
    rules: Array.isArray(p.rules) ? (p.rules as Rule[]) : [],
    active: p.active !== false,
  };
}

async function load(): Promise<AppProfile[]> {
  if (!inShell()) return browserCopy;
  return (await call("get_app_profiles")).map(normalise);
}

async function save(list: AppProfile[]): Promise<string | null> {
  if (!inShell()) {
    browserCopy = list;
    return null;
  }
  try {
    await call("set_app_profiles", { profiles: list });
    return null;
  } catch (err) {
    return errorText(err) || "set_app_profiles failed";
  }
}

export const newProfileId = (now: number, random?: () => number) => `prof-${now.toString(36)}-${randomB36(6, random)}`;

export function AppProfiles() {
  const [list, setList] = useState<AppProfile[]>([]);
  const [name, setName] = useState("");
  const [glob, setGlob] = useState("");
  const [action, setAction] = useState<"Block" | "Allow">("Block");
  const [open, setOpen] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ profile: string; rule: Rule | null } | null>(null);

  useEffect(() => {
    let live = true;
    load().then(
      (l) => live && setList(l),
      (err) => notify({ intent: "error", title: "Couldn't read app profiles", description: errorText(err) }),
    );
    return () => {
      live = false;
    };
  }, []);

  /** Saves the whole list; answers true when it was stored. */
  const commit = async (next: AppProfile[]): Promise<boolean> => {
    const err = await save(next);
    if (err) {
      notify({ intent: "error", title: "Couldn't save app profiles", description: err });
      return false;
    }
    setList(next);
    return true;
  };
  const change = (id: string, f: (p: AppProfile) => AppProfile) => commit(list.map((p) => (p.id === id ? f(p) : p)));
  const warning = broadGlobWarning(glob);
  const editedProfile = editing && list.find((p) => p.id === editing.profile);

  return (
    <section className="panel" data-testid="app-profiles" aria-label="App profiles">
      <h3>App profiles</h3>
      <p className="muted">Per-app policy — when a process matches the glob, its profile decides, overriding global rules. Enforced when running in engine mode.</p>
      <div className="filter-bar">
        <input aria-label="Profile name" placeholder="Name" value={name} onChange={(e) => setName(e.target.value)} />
        <input aria-label="Executable glob" placeholder="*\chrome.exe" value={glob} onChange={(e) => setGlob(e.target.value)} />
        <select aria-label="Default action" value={action} onChange={(e) => setAction(e.target.value as "Block" | "Allow")}>
          <option value="Block">Block</option>
          <option value="Allow">Allow</option>
        </select>
        <button
          type="button"
          disabled={!name.trim() || !glob.trim()}
          onClick={async () => {
            const p: AppProfile = { id: newProfileId(Date.now()), name: name.trim(), exe_glob: glob.trim(), default_action: action, rules: [], active: true };
            if (await commit([...list, p])) {
              notify({ intent: "success", title: "App profile added", description: `${p.name} — default ${p.default_action} for ${p.exe_glob}` });
              setName("");
              setGlob("");
            }
          }}
        >
          Add
        </button>
      </div>
      {warning && (
        <p className="warn" role="note" data-testid="glob-warning">
          <WireText text={`“${glob.trim()}” ${warning}`} wrap />
        </p>
      )}
      <ul>
        {list.map((p) => (
          <li key={p.id} data-testid="app-profile">
            <button type="button" className="ghost" aria-expanded={open === p.id} onClick={() => setOpen(open === p.id ? null : p.id)}>
              <WireText text={p.name} />
            </button>{" "}
            <span className="mono">
              <WireText text={p.exe_glob} />
            </span>{" "}
            <button type="button" onClick={() => void change(p.id, (x) => ({ ...x, default_action: x.default_action === "Block" ? "Allow" : "Block" }))}>
              {`Default ${p.default_action}`}
            </button>{" "}
            <label className="check">
              <input type="checkbox" checked={p.active} onChange={(e) => void change(p.id, (x) => ({ ...x, active: e.target.checked }))} /> Active
            </label>{" "}
            <button type="button" className="ghost" onClick={() => void commit(list.filter((x) => x.id !== p.id))}>
              Delete
            </button>
            {broadGlobWarning(p.exe_glob) && <p className="warn">{broadGlobWarning(p.exe_glob)}</p>}
            {open === p.id && (
              <div className="profile-rules">
                <ul>
                  {p.rules.map((r) => (
                    <li key={r.id}>
                      <WireText text={`${r.rule_type} ${r.name}`} />{" "}
                      <button type="button" className="ghost" onClick={() => setEditing({ profile: p.id, rule: r })}>
                        Edit
                      </button>{" "}
                      <button type="button" className="ghost" onClick={() => void change(p.id, (x) => ({ ...x, rules: x.rules.filter((y) => y.id !== r.id) }))}>
                        Delete
                      </button>
                    </li>
                  ))}
                </ul>
                <button type="button" disabled={p.rules.length >= PROFILE_RULE_LIMIT} onClick={() => setEditing({ profile: p.id, rule: null })}>
                  Add rule
                </button>
                <span className="muted"> Limit 256 rules per profile</span>
              </div>
            )}
          </li>
        ))}
      </ul>
      {editing && editedProfile && (
        <RuleEditor
          rule={editing.rule}
          initial={editing.rule ? formOf(editing.rule) : emptyForm()}
          others={editedProfile.rules}
          onClose={() => setEditing(null)}
          onSave={async (rule) => {
            const r = editing.rule ? rule : { ...rule, id: newRuleId(Date.now()) };
            const rules = [...editedProfile.rules.filter((x) => x.id !== r.id), r];
            if (rules.length > PROFILE_RULE_LIMIT) return "Limit 256 rules per profile";
            const ok = await change(editedProfile.id, (x) => ({ ...x, rules }));
            if (!ok) return "Couldn't save app profiles";
            setEditing(null);
            return null;
          }}
        />
      )}
    </section>
  );
}
