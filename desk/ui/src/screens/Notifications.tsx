import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function NotificationsScreen() {
  return (
    <ScreenFrame panel="notifications">
      <NotBuiltYet panel="notifications" />
    </ScreenFrame>
  );
}
