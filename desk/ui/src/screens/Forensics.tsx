import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function ForensicsScreen() {
  return (
    <ScreenFrame panel="forensics">
      <NotBuiltYet panel="forensics" />
    </ScreenFrame>
  );
}
