import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function ProfilesScreen() {
  return (
    <ScreenFrame panel="profiles">
      <NotBuiltYet panel="profiles" />
    </ScreenFrame>
  );
}
