import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function ConnectionsScreen() {
  return (
    <ScreenFrame panel="connections">
      <NotBuiltYet panel="connections" />
    </ScreenFrame>
  );
}
