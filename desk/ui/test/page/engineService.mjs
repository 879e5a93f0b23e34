// A stand-in for the engine service on the telemetry pipe: a Unix socket
// `quarnel-engine` in the pipe folder that writes newline-delimited envelope
// lines ({"kind", "data"}) to every client, as the service does: a hello,
// heartbeats, engine statistics, prompts and packet events, the last at a
// set rate. The program trusts the pipe only when its server is root, which
// the tests are (they run as root in CI and on the build machine).

import { rmSync } from "node:fs";
import net from "node:net";
import { join } from "node:path";
import { HANG_GUARD_MS } from "./pagePool.mjs";

export const line = (kind, data) => `${JSON.stringify({ kind, data })}\n`;

/**
 * The `n`th packet event of the feed at time `now`: a new flow each (the
 * flows repeat after 256,000), one in seven blocked, over 50 programs. It uses
 * nothing from outside, so a benchmark can hand its text to a page.
 */
export function packetAt(n, now) {
  return {
    kind: "new",
    src: `10.0.${(n >> 8) & 7}.${n & 255}:${40000 + (n % 2000)}`,
    dst: `203.0.113.${n % 200}:443`,
    protocol: "Tcp",
    verdict: n % 7 === 0 ? "Block" : "Accept",
    dst_port: 443,
    timestamp_ms: now,
    process_path: `C:\\Apps\\app${n % 50}.exe`,
    direction: "Outbound",
    bytes_total: n * 10,
  };
}

/**
 * Runs in a page over the mock bridge (as evaluated text): pushes `rate`
 * events a second made by `make` for `seconds`, those due since the start on
 * each tick.
 */
export function pushInPage(make, rate, seconds) {
  const start = Date.now();
  let n = 0;
  const id = setInterval(() => {
    const now = Date.now();
    const due = Math.min(Math.floor(((now - start) * rate) / 1000), rate * seconds) - n;
    for (let i = 0; i < due; i++, n++) window.__mock.emit("packet-event", make(n, now));
    if (now - start >= seconds * 1000) clearInterval(id);
  }, 10);
}

let seq = 0;
/** One packet event with the required keys, and `over` on top. */
export function packet(over = {}) {
  return { ...packetAt(seq++, Date.now()), ...over };
}

export async function startEngineService(pipeDir) {
  const path = join(pipeDir, "quarnel-engine");
  rmSync(path, { force: true });
  const clients = new Set();
  let heartbeat = null;
  const server = net.createServer((sock) => {
    clients.add(sock);
    sock.on("close", () => clients.delete(sock));
    sock.on("error", () => clients.delete(sock));
    sock.write(line("hello", { proto: 1 }));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(path, resolve);
  });
  const svc = {
    /** Written to every connected client; answers how many took it. */
    send(kind, data) {
      const text = line(kind, data);
      for (const c of clients) c.write(text);
      return clients.size;
    },
    connected: () => clients.size,
    async waitConnected(timeoutMs = HANG_GUARD_MS) {
      const until = Date.now() + timeoutMs;
      while (clients.size === 0) {
        if (Date.now() > until) throw new Error("quarnel-desk never connected to the stand-in engine service");
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    heartbeat(on, everyMs = 1000) {
      clearInterval(heartbeat);
      heartbeat = null;
      if (!on) return;
      svc.send("hb", { ts_ms: Date.now() });
      heartbeat = setInterval(() => svc.send("hb", { ts_ms: Date.now() }), everyMs);
    },
    /**
     * Packet events at `rate` per second for `seconds`. Every few
     * milliseconds the events due since the start go out in one write, so a
     * late timer (a busy machine, a busy event loop) makes the next write
     * larger instead of lowering the rate. A client whose socket holds more
     * than 8 MB unread is skipped for that write, as the service drops what a
     * slow reader cannot take. Answers {offered, sent, skipped, seconds}:
     * `offered` events were due in all, `sent` and `skipped` are summed over
     * the clients, `seconds` is how long the writing took.
     */
    async flood(rate, seconds, make = packet) {
      const start = performance.now();
      const end = start + seconds * 1000;
      const counts = { offered: 0, sent: 0, skipped: 0, seconds };
      for (;;) {
        const now = performance.now();
        const due = Math.floor((rate * (Math.min(now, end) - start)) / 1000) - counts.offered;
        if (due > 0) {
          const lines = new Array(due);
          for (let i = 0; i < due; i++) lines[i] = line("packet", make());
          const text = lines.join("");
          for (const c of clients) {
            if (c.writableLength > 8 << 20) counts.skipped += due;
            else {
              c.write(text);
              counts.sent += due;
            }
          }
          counts.offered += due;
        }
        if (now >= end) break;
        await new Promise((r) => setTimeout(r, 5));
      }
      counts.seconds = (performance.now() - start) / 1000;
      return counts;
    },
    async close() {
      clearInterval(heartbeat);
      for (const c of clients) c.destroy();
      await new Promise((r) => server.close(r));
      rmSync(path, { force: true });
    },
  };
  return svc;
}
