import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function AnomaliesScreen() {
  return (
    <ScreenFrame panel="anomalies">
      <NotBuiltYet panel="anomalies" />
    </ScreenFrame>
  );
}
