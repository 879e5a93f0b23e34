import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function WorkspaceScreen() {
  return (
    <ScreenFrame panel="workspace">
      <NotBuiltYet panel="workspace" />
    </ScreenFrame>
  );
}
