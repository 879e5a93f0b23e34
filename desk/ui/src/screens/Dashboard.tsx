import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function DashboardScreen() {
  return (
    <ScreenFrame panel="dashboard">
      <NotBuiltYet panel="dashboard" />
    </ScreenFrame>
  );
}
