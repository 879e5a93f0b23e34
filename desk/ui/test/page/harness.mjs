// One headless chromium and one server over the built page for a whole test
// file: started before its first test, closed after its last. Returns a
// holder whose `browser` and `server` are set once started.

import { after, before } from "node:test";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "./browser.mjs";
import { serveDist } from "./server.mjs";

// desk/ui/dist (`npm run build`), or the bundle named by QUARNEL_UI_DIST:
// make ui-test points it at the one the test build compiled into
// quarnel-desk, so the page is bundled once and the page tests check the very
// bundle the program serves.
export const dist = process.env.QUARNEL_UI_DIST
  ? resolve(process.env.QUARNEL_UI_DIST)
  : fileURLToPath(new URL("../../dist", import.meta.url));

export function builtPage() {
  const env = { browser: undefined, server: undefined };
  before(async () => {
    env.browser = await launch();
    env.server = await serveDist(dist);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}
