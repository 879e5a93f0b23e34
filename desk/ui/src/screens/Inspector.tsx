import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function InspectorScreen() {
  return (
    <ScreenFrame panel="inspector">
      <NotBuiltYet panel="inspector" />
    </ScreenFrame>
  );
}
