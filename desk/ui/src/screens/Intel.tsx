import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function IntelScreen() {
  return (
    <ScreenFrame panel="intel">
      <NotBuiltYet panel="intel" />
    </ScreenFrame>
  );
}
