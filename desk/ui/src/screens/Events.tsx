import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function EventsScreen() {
  return (
    <ScreenFrame panel="events">
      <NotBuiltYet panel="events" />
    </ScreenFrame>
  );
}
