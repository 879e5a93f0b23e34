import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function AboutScreen() {
  return (
    <ScreenFrame panel="about">
      <NotBuiltYet panel="about" />
    </ScreenFrame>
  );
}
