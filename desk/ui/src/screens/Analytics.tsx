import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function AnalyticsScreen() {
  return (
    <ScreenFrame panel="analytics">
      <NotBuiltYet panel="analytics" />
    </ScreenFrame>
  );
}
