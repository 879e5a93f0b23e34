import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function DnsScreen() {
  return (
    <ScreenFrame panel="dns">
      <NotBuiltYet panel="dns" />
    </ScreenFrame>
  );
}
