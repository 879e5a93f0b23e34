import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function ForwardingScreen() {
  return (
    <ScreenFrame panel="forwarding">
      <NotBuiltYet panel="forwarding" />
    </ScreenFrame>
  );
}
