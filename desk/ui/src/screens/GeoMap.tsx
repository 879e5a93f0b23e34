import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";

export default function GeoMapScreen() {
  return (
    <ScreenFrame panel="geomap">
      <NotBuiltYet panel="geomap" />
    </ScreenFrame>
  );
}
