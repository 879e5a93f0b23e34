import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function NetworkScreen() {
  return (
    <ScreenFrame panel="network">
      <NotBuiltYet panel="network" />
    </ScreenFrame>
  );
}
