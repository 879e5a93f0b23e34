import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function WebhooksScreen() {
  return (
    <ScreenFrame panel="webhooks">
      <NotBuiltYet panel="webhooks" />
    </ScreenFrame>
  );
}
