import { drillDown, goTo } from "../app/links";
import { useUi } from "../store/uiStore";
import { countSevere } from "./TopRail";

export function AlertRibbon() {
  const blocked = useUi((s) => s.flowStats.blocked);
  const severe = useUi((s) => countSevere(s.detections));
  if (blocked === 0 && severe === 0) return null;
  return (
    <div className="alert-ribbon" data-testid="alert-ribbon">
      {blocked > 0 && (
        <button
          type="button"
          onClick={() => drillDown({ tab: "connections", storageKey: "conn:filters", filters: { verdict: "Block" }, label: "Blocked" })}
        >
          {blocked} blocked flows this session — click to filter
        </button>
      )}
      {severe > 0 && (
        <button type="button" onClick={() => goTo("threats")}>
          {severe} {severe === 1 ? "alert" : "alerts"}
        </button>
      )}
    </div>
  );
}
