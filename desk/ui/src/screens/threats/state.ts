// The Threats screen's one state holder: the severity chip, grouping, view
// and acked choices with the detections they let through, the rule list's
// search and filters with the override writes, the triage writes of one
// detection, and the auto-response status with the page's optimistic changes
// over it until the next read.

import { useEffect, useMemo, useState } from "react";
import { useNow } from "../../layout/useNow";
import { errorText } from "../../lib/errors";
import { featureFlags } from "../../lib/features";
import { PREF, writeText } from "../../lib/prefs";
import {
  addFeedEvent,
  chipMatches,
  effectiveRule,
  hiddenByTriage,
  isModified,
  parseOverrides,
  readAutoResponse,
  readDetection,
  readRule,
  visible,
  type AutoResponseEvent,
  type AutoResponseStatus,
  type Detection,
  type DetectionRule,
  type GroupKey,
  type Override,
  type TriageState,
  type VisibilityFilter,
} from "../../lib/threats";
import { inShell, subscribe } from "../../shell/bridge";
import { call } from "../../shell/commands";
import { commandKey, queryClient, refresh, useCommand } from "../../shell/query";
import { navActions } from "../../store/nav";
import { errorToast, notify } from "../../store/toasts";
import { useTriage, type TriageWrite } from "../../store/triage";
import { useUiPick, useUiStore } from "../../store/uiStore";
import { readState } from "../../widgets/ReadNote";

export const SEV_CHIPS = ["all", "crit", "high", "med", "low"] as const;
export const GROUPS: ReadonlyArray<[GroupKey, string]> = [
  ["tactic", "By tactic"],
  ["severity", "By severity"],
  ["source", "By source IP"],
  ["rule", "By rule"],
  ["process", "By process"],
];
export const VIEWS = ["Matrix", "List", "Constellation", "Rules"] as const;
export type View = (typeof VIEWS)[number];
export type Chip = VisibilityFilter["severity"];

const WINDOW_MS: Record<string, number> = { "5m": 300_000, "15m": 900_000, "1h": 3_600_000, "24h": 86_400_000 };

export interface ThreatsView {
  chip: Chip;
  groupBy: GroupKey;
  view: View;
  showAcked: boolean;
}

/** The detection rules and the operator's overrides of them, read defensively from the store. */
export function useDetectionRules() {
  const { rawRules, rawOverrides } = useUiPick((s) => ({ rawRules: s.detectionRules, rawOverrides: s.detectionOverrides }));
  const rules = useMemo(() => rawRules.map(readRule).filter((r): r is DetectionRule => r !== null), [rawRules]);
  const overrides = useMemo(() => parseOverrides(rawOverrides), [rawOverrides]);
  return { rules, overrides };
}

export function useThreatsState() {
  const { rawDets, source, timeWindow } = useUiPick((s) => ({
    rawDets: s.detections,
    source: s.engineStatus.data_source ?? "",
    timeWindow: s.timeWindow,
  }));
  const now = useNow(30_000);
  const dets = useMemo(() => rawDets.map(readDetection).filter((d): d is Detection => d !== null), [rawDets]);
  const { rules, overrides } = useDetectionRules();
  const [triage, write] = useTriage();
  const [view, setView] = useState<ThreatsView>(() => ({
    chip: "all",
    groupBy: featureFlags().mitre ? "tactic" : "severity",
    view: "List",
    showAcked: false,
  }));
  const set = (p: Partial<ThreatsView>) => setView((v) => ({ ...v, ...p }));
  const since = timeWindow === "all" ? 0 : now - (WINDOW_MS[timeWindow] ?? 0);
  const filter: VisibilityFilter = { showAcked: view.showAcked, severity: view.chip, since };
  const shown = dets.filter((d) => visible(d, triage, filter, now));
  // What the chips count: the detections the triage and the time window let through, of any severity.
  const base = dets.filter((d) => !hiddenByTriage(d, triage, view.showAcked, now) && d.last_fired_at >= since);
  const act = {
    setChip: (chip: Chip) => set({ chip }),
    setGroupBy: (groupBy: GroupKey) => set({ groupBy }),
    setView: (v: View) => set({ view: v }),
    toggleAcked: () => set({ showAcked: !view.showAcked }),
  };
  return {
    view,
    act,
    now,
    source,
    dets,
    rules,
    overrides,
    shown,
    base,
    count: (c: Chip) => base.filter((d) => chipMatches(d, c)).length,
    triage,
    write,
    mitre: featureFlags().mitre,
  };
}

export type ThreatsState = ReturnType<typeof useThreatsState>;

/** The triage writes of one detection's card. */
export function detectionActions(d: Detection, state: TriageState, write: TriageWrite) {
  return {
    toggle(key: "acked" | "dismissed") {
      const next = new Set(state[key]);
      if (next.has(d.id)) next.delete(d.id);
      else next.add(d.id);
      write(key, [...next]);
    },
    /** Null lifts the rule's suppression. */
    suppressFor(ms: number | null) {
      const next = { ...state.suppressed };
      if (ms === null) delete next[d.rule_id];
      else next[d.rule_id] = Date.now() + ms;
      write("suppressed", next);
    },
    /** The source flow: the newest flow of the same process from the same address, else of the process. */
    openSource() {
      const s = useUiStore.getState();
      const proc = d.process_name.toLowerCase();
      const ofProc = s.flows.filter((f) => proc !== "" && f.process.toLowerCase() === proc);
      const flow = ofProc.find((f) => f.src_ip === d.src_ip) ?? ofProc[0] ?? s.flows.find((f) => d.src_ip !== "" && f.src_ip === d.src_ip);
      s.patch({ inspectedFlowId: flow?.uid ?? null });
      navActions().open("inspector");
    },
  };
}

export type RuleStateFilter = "all" | "enabled" | "disabled" | "modified";

export interface RuleListView {
  search: string;
  severity: string;
  state: RuleStateFilter;
  /** The id of the rule whose editor is open. */
  editing: string | null;
  /** The last override the program refused, with its words; the rule keeps its old value. */
  refused: { ruleId: string; text: string } | null;
}

/** The overrides with `o` in place of its rule's old one (none when it changes nothing). */
export function withOverride(current: Readonly<Record<string, Override>>, o: Override): Record<string, Override> {
  const next: Record<string, Override> = { ...current };
  if (isModified(o)) next[o.rule_id] = o;
  else delete next[o.rule_id];
  return next;
}

/** The rule list's search, filters and open editor, and the override writes. */
export function useRuleList(rules: readonly DetectionRule[], overrides: Readonly<Record<string, Override>>) {
  const [view, setView] = useState<RuleListView>({ search: "", severity: "all", state: "all", editing: null, refused: null });
  const set = (p: Partial<RuleListView>) => setView((v) => ({ ...v, ...p }));
  /**
   * Kept in the page only once the program has saved it: a refused override
   * leaves the old value shown and stored, and says why. Outside the shell the
   * page's copy is the only state. Answers whether it was saved.
   */
  const saveOverride = async (o: Override): Promise<boolean> => {
    if (inShell()) {
      try {
        await call("save_detection_override", { override_: o });
      } catch (err) {
        setView((v) => ({ ...v, refused: { ruleId: o.rule_id, text: errorText(err) } }));
        errorToast("Detection rule override could not be saved", err);
        return false;
      }
    }
    // From the store as it is now, not this render's copy: "Reset all" saves one rule after another.
    const next = withOverride(parseOverrides(useUiStore.getState().detectionOverrides), o);
    writeText(PREF.detectionOverrides, JSON.stringify(next));
    useUiStore.getState().patch({ detectionOverrides: next });
    setView((v) => ({ ...v, editing: v.editing === o.rule_id ? null : v.editing, refused: v.refused?.ruleId === o.rule_id ? null : v.refused }));
    return true;
  };
  const q = view.search.trim().toLowerCase();
  const shown = rules.filter((r) => {
    const o = overrides[r.id];
    const eff = effectiveRule(r, o);
    if (q !== "" && ![r.name, r.id, r.mitre_tactic, r.mitre_technique].some((x) => x.toLowerCase().includes(q))) return false;
    if (view.severity !== "all" && eff.severity !== view.severity) return false;
    if (view.state === "enabled") return eff.enabled;
    if (view.state === "disabled") return !eff.enabled;
    if (view.state === "modified") return isModified(o);
    return true;
  });
  return {
    view,
    shown,
    modified: rules.filter((r) => isModified(overrides[r.id])).length,
    disabled: rules.filter((r) => overrides[r.id]?.disabled).length,
    saveOverride,
    act: {
      setSearch: (search: string) => set({ search }),
      setSeverity: (severity: string) => set({ severity }),
      setState: (state: RuleStateFilter) => set({ state }),
      edit: (editing: string | null) => set({ editing }),
    },
  };
}

const EMPTY_STATUS: AutoResponseStatus = {
  engine_active: false,
  enforcement_enabled: false,
  kill_switch: false,
  evaluated: 0,
  enforced: 0,
  withheld_observe_only: 0,
  active_rules: [],
  detector_actions: {},
};

/** The auto-response status with the page's optimistic changes over it until the next read. */
export function useAutoResponse() {
  const shell = inShell();
  const q = useCommand("get_auto_response_status", undefined, { enabled: shell, every: 5000 });
  const [local, setLocal] = useState<Partial<AutoResponseStatus> | null>(shell ? null : {});
  const [feed, setFeed] = useState<AutoResponseEvent[]>([]);
  useEffect(() => setLocal((l) => (shell ? null : l)), [q.data, shell]);
  useEffect(
    () =>
      subscribe<unknown>("auto-response", (ev) => {
        const e = readAutoResponse(ev);
        if (e) setFeed((f) => addFeedEvent(f, e));
        void refresh(queryClient, commandKey("get_auto_response_status"));
      }),
    [],
  );
  const d = q.data;
  const read: AutoResponseStatus | null = d
    ? {
        engine_active: d.engine_active ?? false,
        enforcement_enabled: d.enforcement_enabled ?? false,
        kill_switch: d.kill_switch ?? false,
        evaluated: d.evaluated ?? 0,
        enforced: d.enforced ?? 0,
        withheld_observe_only: d.withheld_observe_only ?? 0,
        active_rules: (d.active_rules ?? []).map((r) => ({ id: r.id, name: r.name ?? r.id, src_ip: r.src_ip ?? "" })),
        detector_actions: Object.fromEntries(Object.entries(d.detector_actions ?? {}).filter(([, v]) => v === "alert" || v === "block")) as Record<string, "alert" | "block">,
      }
    : shell
      ? null
      : EMPTY_STATUS;
  const status = read && local ? { ...read, ...local } : read;
  /** Changes the page at once, then sends; a failure reloads and shows `failTitle`. */
  const change = async (patch: Partial<AutoResponseStatus>, send: () => Promise<unknown>, failTitle: string, failBody: string) => {
    setLocal((l) => ({ ...(l ?? {}), ...patch }));
    if (!shell) return;
    try {
      await send();
    } catch (err) {
      setLocal(null);
      notify({ intent: "error", title: failTitle, description: failBody, detail: errorText(err) });
    }
    await refresh(queryClient, commandKey("get_auto_response_status"));
  };
  return { status, state: readState(shell, q), feed, change };
}

export type AutoResponse = ReturnType<typeof useAutoResponse>;
