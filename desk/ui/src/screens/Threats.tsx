// The Threats screen: detections grouped by tactic or another key with the
// operator's triage kept on this device, the tactic matrix, a constellation,
// the detection-rule overrides with per-detector responses, and the
// intrusion-prevention (auto-response) card. The parts live in threats/; their
// state is held once, in threats/state.ts.

import { ScreenFrame } from "../layout/ScreenFrame";
import { Constellation, DetectionGroups, Matrix, NoDetections } from "./threats/Views";
import { SeverityCounts, ThreatsHeader } from "./threats/Header";
import { IntrusionCard } from "./threats/IntrusionCard";
import { RulesView } from "./threats/RulesView";
import { useAutoResponse, useThreatsState } from "./threats/state";
import "./admin.css";

export default function ThreatsScreen() {
  const t = useThreatsState();
  const ar = useAutoResponse();
  const { view, dets, shown } = t;
  return (
    <ScreenFrame panel="threats">
      <p className="muted">
        {t.mitre
          ? "Active detections grouped by MITRE ATT&CK tactic · click any card to inspect its source flow"
          : "Active detections grouped by severity · click any card to inspect its source flow"}
      </p>
      <ThreatsHeader t={t} />
      <SeverityCounts list={t.base} />
      {view.view === "Rules" ? (
        <RulesView ar={ar} rules={t.rules} overrides={t.overrides} />
      ) : view.view === "Matrix" ? (
        <Matrix rules={t.rules} shown={shown} />
      ) : dets.length === 0 ? (
        <NoDetections source={t.source} />
      ) : shown.length === 0 ? (
        <p className="muted">No detections match your filters</p>
      ) : view.view === "Constellation" ? (
        <Constellation list={shown} />
      ) : (
        <DetectionGroups shown={shown} groupBy={view.groupBy} state={t.triage} write={t.write} overrides={t.overrides} />
      )}
      {view.view !== "Rules" && <IntrusionCard ar={ar} />}
    </ScreenFrame>
  );
}
