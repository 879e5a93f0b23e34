import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function ThreatsScreen() {
  return (
    <ScreenFrame panel="threats">
      <NotBuiltYet panel="threats" />
    </ScreenFrame>
  );
}
