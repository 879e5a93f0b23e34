import { useNav } from "../store/nav";
import { useUiStore } from "../store/uiStore";
import { countSevere } from "./TopRail";

export function AlertRibbon() {
  const blocked = useUiStore((s) => s.flowStats.blocked);
  const severe = useUiStore((s) => countSevere(s.detections));
  const nav = useNav();
  if (blocked === 0 && severe === 0) return null;
  return (
    <div className="alert-ribbon" data-testid="alert-ribbon">
      {blocked > 0 && (
        <button
          type="button"
          onClick={() =>
            nav.drilldown({ tab: "connections", storageKey: "conn:filters", filters: { verdict: "Block" }, label: "Blocked" })
          }
        >
          {blocked} blocked flows this session — click to filter
        </button>
      )}
      {severe > 0 && (
        <button type="button" onClick={() => nav.open("threats")}>
          {severe} {severe === 1 ? "alert" : "alerts"}
        </button>
      )}
    </div>
  );
}
