// One headless chromium and one server over the built page (desk/ui/dist)
// for a whole test file: started before its first test, closed after its
// last. Returns a holder whose `browser` and `server` are set once started.

import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { launch } from "./browser.mjs";
import { serveDist } from "./server.mjs";

export const dist = fileURLToPath(new URL("../../dist", import.meta.url));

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
