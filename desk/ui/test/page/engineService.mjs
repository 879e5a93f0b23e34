// A stand-in for the engine service on the telemetry pipe: a Unix socket
// `quarnel-engine` in the pipe folder that writes newline-delimited envelope
// lines ({"kind", "data"}) to every client, as the service does: a hello,
// heartbeats, engine statistics, prompts and packet events, the last at a
// set rate. The program trusts the pipe only when its server is root, which
// the tests are (they run as root in CI and on the build machine).

import { rmSync } from "node:fs";
import net from "node:net";
import { join } from "node:path";

export const line = (kind, data) => `${JSON.stringify({ kind, data })}\n`;

let seq = 0;
/** One packet event with the required keys, and `over` on top. */
export function packet(over = {}) {
  const n = seq++;
  return {
    kind: "new",
    src: `10.0.${(n >> 8) & 7}.${n & 255}:${40000 + (n % 2000)}`,
    dst: `203.0.113.${n % 200}:443`,
    protocol: "Tcp",
    verdict: n % 7 === 0 ? "Block" : "Accept",
    dst_port: 443,
    timestamp_ms: Date.now(),
    process_path: `C:\\Apps\\app${n % 50}.exe`,
    direction: "Outbound",
    bytes_total: n * 10,
    ...over,
  };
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
    async waitConnected(timeoutMs = 30_000) {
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
     * Packet events at `rate` per second for `seconds`, in 100 batches a
     * second. A client whose socket is full is skipped for that batch, as the
     * service drops what a slow reader cannot take; answers {sent, skipped}.
     */
    async flood(rate, seconds, make = packet) {
      const perBatch = Math.max(1, Math.round(rate / 100));
      const until = Date.now() + seconds * 1000;
      const counts = { sent: 0, skipped: 0 };
      let next = Date.now();
      while (Date.now() < until) {
        let text = "";
        for (let i = 0; i < perBatch; i++) text += line("packet", make());
        for (const c of clients) {
          if (c.writableLength > 8 << 20) counts.skipped += perBatch;
          else {
            c.write(text);
            counts.sent += perBatch;
          }
        }
        next += 10;
        await new Promise((r) => setTimeout(r, Math.max(0, next - Date.now())));
      }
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
