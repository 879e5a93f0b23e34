// The real quarnel-desk, started headless the way an operator starts it, in
// a scratch folder of its own (ProgramData, application data, the pipe
// folder, the working directory): nothing leaves the machine, and nothing
// outside the folder is written. `QUARNEL_DESK_PROGRAM` names the program.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, copyFile, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before } from "node:test";
import { launch } from "./browser.mjs";
import { startEngineService } from "./engineService.mjs";

export const deskProgram = process.env.QUARNEL_DESK_PROGRAM;

/** Why the page tests against the real program cannot run, or null when they can. */
export function deskMissing() {
  if (!deskProgram) return "QUARNEL_DESK_PROGRAM is not set (make ui-test sets it)";
  if (!existsSync(deskProgram)) return `QUARNEL_DESK_PROGRAM names ${deskProgram}, which does not exist`;
  return null;
}

/** Resolves with the rest of the first stdout line that starts with `prefix`. */
function lineFrom(child, prefix, timeoutMs) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`no "${prefix}" line within ${timeoutMs} ms`)), timeoutMs);
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const at = text.indexOf(prefix);
      const nl = at >= 0 ? text.indexOf("\n", at) : -1;
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(text.slice(at + prefix.length, nl));
      }
    });
    child.on("exit", (code) => reject(new Error(`quarnel-desk exited (${code}) before serving the page`)));
  });
}

/**
 * A scratch folder with the folders the program is pointed at. Its data folder
 * says the operator has answered the first-start DNS question (as the page's
 * guidance marks say it has been through the rest), so that dialog does not
 * cover what a test looks at; `consentAnswered: false` leaves it unasked.
 */
export async function deskScratch({ consentAnswered = true } = {}) {
  const root = await mkdtemp(join(tmpdir(), "quarnel-desk-page-"));
  for (const d of ["programdata", "local", "roaming", "pipe", "run"]) await mkdir(join(root, d));
  await chmod(join(root, "pipe"), 0o700);
  if (consentAnswered) {
    const data = join(root, "programdata", "Quarnel");
    await mkdir(data, { mode: 0o700 });
    await writeFile(join(data, "dns-pin-consent-recorded"), `dns-pin consent answered: allow, unix=${Math.floor(Date.now() / 1000)}\n`, { mode: 0o600 });
  }
  return { root, pipeDir: join(root, "pipe") };
}

/**
 * Starts the program on `scratch` with the data source `source` and the
 * start arguments `args` (deep links); resolves once it prints the page's
 * address. `stop()` ends it with SIGTERM and answers its exit code.
 */
export async function startDesk(scratch, { source = "conntrack", args = [] } = {}) {
  const { root } = scratch;
  // No upstream, list or feed leaves the machine (the shell tests check
  // this file names only this machine); listeners take free ports.
  await copyFile(
    new URL("../../../src/shell/tests/data/loopback-config.toml", import.meta.url),
    join(root, "run", "config.toml"),
  );
  const desk = spawn(deskProgram, args, {
    cwd: join(root, "run"),
    env: {
      PATH: "/usr/bin:/bin",
      HOME: root,
      TMPDIR: root,
      XDG_CONFIG_HOME: join(root, "roaming"),
      XDG_STATE_HOME: join(root, "local"),
      XDG_DATA_HOME: join(root, "local"),
      XDG_RUNTIME_DIR: join(root, "run"),
      ProgramData: join(root, "programdata"),
      LOCALAPPDATA: join(root, "local"),
      APPDATA: join(root, "roaming"),
      QUARNEL_PIPE_DIR: scratch.pipeDir,
      QUARNEL_ADMIN_GROUP: String(process.getgid()),
      QUARNEL_DATA_SOURCE: source,
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const out = { stderr: "" };
  desk.stderr.on("data", (chunk) => (out.stderr += chunk));
  const address = await lineFrom(desk, "quarnel-desk UI: ", 120_000);
  const stop = async () => {
    if (desk.exitCode !== null) return desk.exitCode;
    const exited = new Promise((resolve) => desk.once("exit", resolve));
    desk.kill("SIGTERM");
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("timeout"), 60_000))]);
    if (code === "timeout") desk.kill("SIGKILL");
    return code;
  };
  return { address, process: desk, out, stop };
}

/**
 * Whether a collected page problem is only what a stopped program at
 * `address` leaves: its requests fail (and the browser says so), and a part
 * the page fetches only now is reported as not arrived.
 */
export function leftByStoppedDesk(address) {
  const origin = new URL(address).origin;
  return (p) =>
    p.startsWith(`request failed: ${origin}/`) ||
    // Refused once it is gone; reset when it went in the middle of an answer.
    p === "console error: Failed to load resource: net::ERR_CONNECTION_REFUSED" ||
    p === "console error: Failed to load resource: net::ERR_CONNECTION_RESET" ||
    // Closed with no answer: a request it had taken when it stopped.
    p === "console error: Failed to load resource: net::ERR_EMPTY_RESPONSE" ||
    p.startsWith(`console error: TypeError: Failed to fetch dynamically imported module: ${origin}/`);
}

export async function removeScratch(scratch) {
  if (scratch) await rm(scratch.root, { recursive: true, force: true });
}

/**
 * The program on the pipe data source, reading a stand-in engine service whose
 * heart beats: a scratch folder, the service, then the program (with the start
 * arguments `args`), resolved once it has connected. A start that fails half
 * way ends what it started and removes the folder.
 */
export async function startPipeDesk({ args = [] } = {}) {
  const scratch = await deskScratch();
  let svc;
  let desk;
  try {
    svc = await startEngineService(scratch.pipeDir);
    svc.heartbeat(true);
    desk = await startDesk(scratch, { source: "pipe", args });
    await svc.waitConnected();
    return { scratch, svc, desk };
  } catch (err) {
    await desk?.stop();
    await svc?.close();
    await removeScratch(scratch);
    throw err;
  }
}

/**
 * For a test file's describe block: before its first test the program on a
 * new scratch folder with the pipe source, fed by a stand-in engine service
 * with its heartbeat on, and a browser; after its last test all of it ends.
 * Answers the holder {scratch, svc, desk, browser}, set once started. The
 * program must have ended with 0 on SIGTERM (sent here, or by a test).
 */
/**
 * A quarnel-desk of a describe block's own (its scratch made with
 * `scratchOptions`), and a browser: started before the block's tests, the
 * program stopped cleanly on SIGTERM and everything removed after them.
 */
export function ownDesk(scratchOptions = {}) {
  const env = { scratch: undefined, desk: undefined, browser: undefined };
  before(async () => {
    env.scratch = await deskScratch(scratchOptions);
    env.desk = await startDesk(env.scratch);
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    if (env.desk) assert.equal(await env.desk.stop(), 0, `quarnel-desk ends cleanly on SIGTERM\n${env.desk.out.stderr}`);
    await removeScratch(env.scratch);
  });
  return env;
}

export function liveDesk({ args = [] } = {}) {
  const env = { scratch: undefined, svc: undefined, desk: undefined, browser: undefined };
  before(async () => {
    Object.assign(env, await startPipeDesk({ args }));
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    if (env.desk) assert.equal(await env.desk.stop(), 0, `quarnel-desk ends cleanly on SIGTERM\n${env.desk.out.stderr}`);
    await env.svc?.close();
    await removeScratch(env.scratch);
  });
  return env;
}
