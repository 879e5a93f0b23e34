import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function HelpScreen() {
  return (
    <ScreenFrame panel="help">
      <NotBuiltYet panel="help" />
    </ScreenFrame>
  );
}
