// Profiles: whole rule sets applied at once — the three built-ins and the
// operator's own, profile files, and the schedules that switch them by time
// or Wi-Fi. Applying goes through shell/profiles; the loops that switch by
// schedule or network run from the frame (store/profileLoops).

import { useEffect, useRef, useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { downloadText, readPickedFile } from "../lib/download";
import { onPrefChange, writeText } from "../lib/prefs";
import {
  ACTIVE_KEY,
  BUILTIN_PROFILES,
  clockMinutes,
  CUSTOM_KEY,
  DEFAULT_PROFILE,
  newSchedule,
  parseProfileFile,
  PROFILE_FILE_LIMIT,
  profileFileName,
  profileFileText,
  readActiveProfileId,
  readCustomProfiles,
  readSchedules,
  SCHEDULES_KEY,
  SIGNALS,
  writeCustomProfiles,
  type Profile,
  type Schedule,
} from "../lib/profiles";
import type { Rule } from "../lib/rules";
import { broadcast, inShell } from "../shell/bridge";
import { call } from "../shell/commands";
import { applyProfile, appliedText, setActiveProfile, syncActiveProfile } from "../shell/profiles";
import { notify } from "../store/toasts";
import { useUiStore } from "../store/uiStore";
import { WireText } from "../widgets/WireText";
import { useConfirm } from "./connectionParts";
import "./admin.css";

const UNDO_MS = 30_000;
const DAY_SHORT = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const dateText = (ms: number) => new Date(ms).toISOString().slice(0, 10);

function useActiveProfileId(): string {
  const [id, setId] = useState(readActiveProfileId);
  useEffect(() => onPrefChange((key) => key === ACTIVE_KEY && setId(readActiveProfileId())), []);
  return id;
}

function useCustomProfiles(): [Profile[], (next: Profile[]) => void] {
  const [list, setList] = useState(readCustomProfiles);
  useEffect(() => onPrefChange((key) => key === CUSTOM_KEY && setList(readCustomProfiles())), []);
  const write = (next: Profile[]) => {
    writeCustomProfiles(next);
    setList(next);
  };
  return [list, write];
}

function portText(r: Rule): string {
  if (!r.dst_port) return "any port";
  return r.dst_port.min === r.dst_port.max ? `port ${r.dst_port.min}` : `ports ${r.dst_port.min}-${r.dst_port.max}`;
}

function ProfileCard(props: {
  p: Profile;
  active: boolean;
  onApply(): void;
  onClone(): void;
  onRename(name: string): void;
  onDelete(): void;
}) {
  const { p } = props;
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(p.name);
  return (
    <article className="admin-card" data-testid="profile-card" data-id={p.id} aria-label={p.name}>
      <header>
        <div>
          {renaming ? (
            <input
              aria-label="Profile name"
              value={name}
              autoFocus
              onChange={(e) => setName(e.target.value)}
              onBlur={() => {
                setRenaming(false);
                if (name.trim() && name !== p.name) props.onRename(name.trim());
              }}
              onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
            />
          ) : (
            <strong
              onClick={() => !p.builtin && setRenaming(true)}
              title={p.builtin ? undefined : "Click to rename"}
              data-testid="profile-name"
            >
              <WireText text={p.name} />
            </strong>
          )}{" "}
          <span className="muted">{p.mode}</span>
          {p.builtin && <span className="badge-inline">builtin</span>}
          {props.active && (
            <span className="badge-inline" data-testid="active-badge">
              active
            </span>
          )}
        </div>
      </header>
      {p.description && (
        <p className="muted">
          <WireText text={p.description} wrap max={300} />
        </p>
      )}
      <div className="chips">
        <button type="button" onClick={props.onApply}>
          Apply
        </button>
        <button type="button" onClick={props.onClone}>
          Clone
        </button>
        <button type="button" onClick={() => downloadText(profileFileName(p.name), profileFileText(p, Date.now()))}>
          Download as .quarnelprofile
        </button>
        {!p.builtin && (
          <button type="button" className="danger" onClick={props.onDelete}>
            Delete
          </button>
        )}
      </div>
      <details>
        <summary>What’s in this profile?</summary>
        <ul className="mono">
          {p.rules.map((r) => (
            <li key={r.id}>
              <WireText text={`${r.rule_type} ${portText(r)} — ${r.name}`} />
            </li>
          ))}
        </ul>
      </details>
    </article>
  );
}

function writeSchedules(list: Schedule[]): void {
  writeText(SCHEDULES_KEY, JSON.stringify(list));
  broadcast(SIGNALS.schedules, list.length);
}

type Trigger = "time" | "wifi" | "unknown";
const triggerOf = (s: Schedule): Trigger => (s.ssidUnknown ? "unknown" : s.ssid !== undefined ? "wifi" : "time");

function Schedules({ profiles }: { profiles: Profile[] }) {
  const [list, setList] = useState(readSchedules);
  useEffect(() => onPrefChange((key) => key === SCHEDULES_KEY && setList(readSchedules())), []);
  const save = (next: Schedule[]) => {
    setList(next);
    writeSchedules(next);
  };
  const patch = (id: string, p: Partial<Schedule>) => save(list.map((s) => (s.id === id ? { ...s, ...p } : s)));
  const setTrigger = (s: Schedule, t: Trigger) => {
    const { ssid: _s, ssidUnknown: _u, ...base } = s;
    save(list.map((x) => (x.id === s.id ? (t === "wifi" ? { ...base, ssid: "" } : t === "unknown" ? { ...base, ssidUnknown: true } : base) : x)));
  };
  return (
    <section className="panel" data-testid="schedules" aria-label="Schedules">
      <h3>Schedules</h3>
      <p className="muted">
        Auto-switch profiles by time of day or by Wi-Fi network — e.g. Strict on work hours / your office SSID, Permissive at home — or auto-tighten on any Wi-Fi
        you haven't named. Named Wi-Fi wins over unknown-Wi-Fi wins over time.
      </p>
      <button type="button" onClick={() => save([...list, newSchedule(DEFAULT_PROFILE, Date.now())])}>
        Add schedule
      </button>
      {list.length === 0 && <p className="muted">No schedules yet — add one to switch profiles automatically by time.</p>}
      <ul>
        {list.map((s) => (
          <li key={s.id} data-testid="schedule" className="filter-bar">
            <label className="check">
              <input type="checkbox" checked={s.enabled} onChange={(e) => patch(s.id, { enabled: e.target.checked })} /> Enable schedule
            </label>
            <select aria-label="Trigger" value={triggerOf(s)} onChange={(e) => setTrigger(s, e.target.value as Trigger)}>
              <option value="time">Time</option>
              <option value="wifi">Wi-Fi</option>
              <option value="unknown">Unknown Wi-Fi</option>
            </select>
            {triggerOf(s) === "wifi" && (
              <>
                <input aria-label="Wi-Fi name (SSID)" placeholder="Wi-Fi name (SSID)" value={s.ssid ?? ""} onChange={(e) => patch(s.id, { ssid: e.target.value })} />
                <button
                  type="button"
                  title="Fill from the Wi-Fi you're on now"
                  disabled={!inShell()}
                  onClick={async () => {
                    try {
                      const name = await call("current_network_name");
                      if (name) patch(s.id, { ssid: name });
                      else notify({ intent: "info", title: "Not on a Wi-Fi network" });
                    } catch (err) {
                      notify({ intent: "error", title: "Couldn't read the Wi-Fi name", description: String(err) });
                    }
                  }}
                >
                  Use current
                </button>
              </>
            )}
            {triggerOf(s) === "unknown" && (
              <span className="muted">
                Matches whenever you're on a Wi-Fi network whose name no other enabled Wi-Fi rule lists. Name your trusted networks with Wi-Fi rules; this catches
                everything else. Wired connections never match.
              </span>
            )}
            {triggerOf(s) === "time" && (
              <>
                <span className="chips">
                  {DAY_SHORT.map((d, i) => (
                    <button
                      key={d}
                      type="button"
                      className={s.days.includes(i) ? "chip active" : "chip"}
                      aria-pressed={s.days.includes(i)}
                      onClick={() => patch(s.id, { days: s.days.includes(i) ? s.days.filter((x) => x !== i) : [...s.days, i].sort() })}
                    >
                      {d}
                    </button>
                  ))}
                </span>
                <input type="time" aria-label="Start" value={s.start.padStart(5, "0")} onChange={(e) => e.target.value && patch(s.id, { start: e.target.value })} />
                <input type="time" aria-label="End" value={s.end.padStart(5, "0")} onChange={(e) => e.target.value && patch(s.id, { end: e.target.value })} />
                {clockMinutes(s.end) < clockMinutes(s.start) && <span className="muted">(wraps past midnight)</span>}
              </>
            )}
            <select aria-label="Profile to apply" value={s.profileId} onChange={(e) => patch(s.id, { profileId: e.target.value })}>
              {profiles.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
            <button type="button" className="ghost" onClick={() => save(list.filter((x) => x.id !== s.id))}>
              Delete schedule
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

export default function ProfilesScreen() {
  const active = useActiveProfileId();
  const [custom, setCustom] = useCustomProfiles();
  const [ask, dialog] = useConfirm();
  const [snapName, setSnapName] = useState("");
  const fileInput = useRef<HTMLInputElement>(null);
  const profiles = [...BUILTIN_PROFILES, ...custom];

  useEffect(() => {
    void syncActiveProfile().then((err) => err && notify({ intent: "warn", title: "Active-profile sync skipped", description: err }));
  }, []);

  const apply = async (p: Profile) => {
    const go = await ask({ title: `Apply ${p.name}?`, body: "This replaces the current rules with the profile's rules.", yes: "Apply and replace", no: "Cancel" });
    if (!go) return;
    const r = await applyProfile(p);
    if (!r.ok) {
      notify({ intent: "error", title: `Couldn't apply ${p.name}`, description: r.error });
      return;
    }
    notify({ intent: "success", ...appliedText(p.name, r) });
  };

  const clone = (p: Profile) => {
    const copy: Profile = { ...p, id: `custom-${Date.now()}`, name: `${p.name} (copy)`, builtin: false, created_at: Date.now(), rules: [...p.rules] };
    setCustom([...custom, copy]);
    notify({ intent: "success", title: `Cloned “${p.name}”` });
  };

  const remove = (p: Profile) => {
    const before = custom;
    const wasActive = active === p.id;
    setCustom(custom.filter((x) => x.id !== p.id));
    if (wasActive) void setActiveProfile(DEFAULT_PROFILE);
    notify({
      intent: "success",
      title: `Deleted profile “${p.name}”`,
      description: "Undo within 30 seconds to restore.",
      durationMs: UNDO_MS,
      action: {
        label: "Undo",
        onClick: () => {
          const now = readCustomProfiles();
          if (!now.some((x) => x.id === p.id)) {
            const at = before.findIndex((x) => x.id === p.id);
            const next = [...now];
            next.splice(Math.min(at, next.length), 0, p);
            setCustom(next);
          }
          if (wasActive) void setActiveProfile(p.id);
        },
      },
    });
  };

  const saveCurrent = () => {
    const now = Date.now();
    const rules = useUiStore.getState().rules as unknown as Rule[];
    const name = snapName.trim() || `Snapshot ${dateText(now)}`;
    const p: Profile = { id: `custom-${now}`, name, mode: "balanced", description: `Rules snapshot saved on ${dateText(now)}`, builtin: false, rules: [...rules], created_at: now };
    setCustom([...custom, p]);
    setSnapName("");
    notify({ intent: "success", title: "Saved", description: `“${name}” with ${rules.length} rules` });
  };

  const newCustom = () => {
    const balanced = BUILTIN_PROFILES.find((p) => p.id === DEFAULT_PROFILE)!;
    const now = Date.now();
    setCustom([...custom, { ...balanced, id: `custom-${now}`, name: "New custom profile", builtin: false, created_at: now, rules: [...balanced.rules] }]);
  };

  return (
    <ScreenFrame panel="profiles">
      <p className="muted">Snap-apply a complete firewall posture. The active profile's rules merge into your user rules at boot.</p>
      <p data-testid="profile-counts">{`${profiles.length} total · ${BUILTIN_PROFILES.length} built-in · ${custom.length} custom`}</p>
      <div className="filter-bar">
        <input aria-label="Snapshot name" placeholder={`Snapshot ${dateText(Date.now())}`} value={snapName} onChange={(e) => setSnapName(e.target.value)} />
        <button type="button" onClick={saveCurrent}>
          Save current state as profile
        </button>
        <button type="button" onClick={newCustom}>
          New custom profile
        </button>
        <button type="button" onClick={() => fileInput.current?.click()}>
          Import .quarnelprofile
        </button>
        <input
          ref={fileInput}
          type="file"
          accept=".quarnelprofile,.json"
          hidden
          data-testid="profile-file-input"
          onChange={async (e) => {
            const file = e.target.files?.[0];
            e.target.value = "";
            if (!file) return;
            const read = await readPickedFile(file, PROFILE_FILE_LIMIT);
            if (!read.ok) {
              notify({ intent: "error", title: "Profile import failed", description: read.error === "read" ? "Could not read profile file." : read.error });
              return;
            }
            const p = parseProfileFile(read.text, Date.now());
            if (!p.ok) {
              notify({ intent: "error", title: "Profile import failed", description: p.error });
              return;
            }
            setCustom([...readCustomProfiles(), p.value]);
            notify({ intent: "success", title: `Imported “${p.value.name}”` });
          }}
        />
      </div>
      <div className="admin-cards" data-tour="profiles-grid">
        {profiles.map((p) => (
          <ProfileCard
            key={p.id}
            p={p}
            active={active === p.id}
            onApply={() => void apply(p)}
            onClone={() => clone(p)}
            onRename={(name) => setCustom(custom.map((x) => (x.id === p.id ? { ...x, name } : x)))}
            onDelete={() => remove(p)}
          />
        ))}
      </div>
      <Schedules profiles={profiles} />
      <p className="muted">
        <kbd>Ctrl</kbd>+<kbd>Space</kbd> opens the command palette, which switches profiles too.
      </p>
      {dialog}
    </ScreenFrame>
  );
}
