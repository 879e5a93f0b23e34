// node test/page/sharedBrowser.mjs <node arguments...>: runs node with those
// arguments (the page tests) beside one headless chromium that every test
// file connects to (QUARNEL_BROWSER_ENDPOINT), instead of each file starting
// and stopping a browser of its own. Ends with node's status.

import { spawn } from "node:child_process";
import { chromium } from "playwright-core";
import { launchOptions } from "./browser.mjs";

if (process.argv.length <= 2) {
  console.error("usage: node test/page/sharedBrowser.mjs <node arguments...>");
  process.exit(2);
}
const server = await chromium.launchServer(launchOptions());
let status;
try {
  const child = spawn(process.execPath, process.argv.slice(2), {
    stdio: "inherit",
    env: { ...process.env, QUARNEL_BROWSER_ENDPOINT: server.wsEndpoint() },
  });
  status = await new Promise((resolve) => {
    child.on("error", (err) => {
      console.error(`sharedBrowser: cannot start node: ${err.message}`);
      resolve(1);
    });
    child.on("exit", (code) => resolve(code ?? 1));
  });
} finally {
  await server.close();
}
process.exit(status);
