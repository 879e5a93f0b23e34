import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function SettingsScreen() {
  return (
    <ScreenFrame panel="settings">
      <NotBuiltYet panel="settings" />
    </ScreenFrame>
  );
}
