// Real MCP peers against a running local API.
//
//   MCP_TOKEN=<token> node run-peers.mjs <endpoint url> <results dir> [scenario ...]
//
// 1. The TypeScript SDK's streamable HTTP client, with the bearer header:
//    initialize, ping, tools/list and a call of every listed tool.
// 2. The MCP conformance suite's server scenarios (all active ones, or the
//    ones named). The suite's client cannot send a header, so it talks to a
//    forwarder on 127.0.0.1 that adds the bearer header and passes every
//    byte on to the endpoint unchanged.
//
// Prints one JSON object: {"sdk": {...}, "conformance": {<scenario>:
// {"passed": n, "failed": n, "failures": [...]}}}. Exits 0 when it could run
// both; what passed is for the caller to judge.
import http from 'node:http';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const here = dirname(fileURLToPath(import.meta.url));
const [endpoint, resultsDir, ...scenarios] = process.argv.slice(2);
const token = process.env.MCP_TOKEN ?? '';
if (!endpoint || !resultsDir || token === '') {
  console.error('usage: MCP_TOKEN=<token> node run-peers.mjs <endpoint url> <results dir> [scenario ...]');
  process.exit(2);
}
const target = new URL(endpoint);
if (target.hostname !== '127.0.0.1') {
  console.error('the endpoint must be on 127.0.0.1');
  process.exit(2);
}

async function runSdk() {
  const out = { errors: [] };
  const client = new Client({ name: 'quarnel-sdk-peer', version: '1.0.0' });
  client.onerror = (e) => out.errors.push(String(e?.message ?? e));
  const transport = new StreamableHTTPClientTransport(target, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.ping = await client.ping();
  const listed = await client.listTools();
  out.tools = listed.tools.map((t) => t.name);
  out.calls = {};
  for (const t of listed.tools) {
    const r = await client.callTool({ name: t.name, arguments: {} });
    out.calls[t.name] = { isError: r.isError, type: r.content?.[0]?.type, json: JSON.parse(r.content?.[0]?.text ?? 'null') };
  }
  try {
    await client.callTool({ name: 'no_such_tool', arguments: {} });
    out.unknownTool = 'answered';
  } catch (e) {
    out.unknownTool = { code: e.code, message: e.message };
  }
  await client.close();
  return out;
}

// Adds the bearer header and forwards each request to the endpoint.
function startForwarder() {
  const server = http.createServer((req, res) => {
    const headers = { ...req.headers, authorization: `Bearer ${token}`, host: target.host };
    const up = http.request(
      { host: target.hostname, port: target.port, method: req.method, path: req.url, headers },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers);
        answer.pipe(res);
      },
    );
    up.on('error', (e) => {
      res.writeHead(502);
      res.end(String(e));
    });
    req.pipe(up);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function runSuite(url) {
  const cli = join(here, 'node_modules/@modelcontextprotocol/conformance/dist/index.js');
  const runs = scenarios.length > 0 ? scenarios.map((s) => ['--scenario', s]) : [[]];
  return runs.reduce(
    (prev, extra) =>
      prev.then(
        () =>
          new Promise((resolve) => {
            const child = spawn(process.execPath, [cli, 'server', '--url', url, '--output-dir', resultsDir, ...extra], {
              stdio: ['ignore', 'ignore', 'ignore'],
              cwd: resultsDir,
            });
            child.on('exit', resolve);
          }),
      ),
    Promise.resolve(),
  );
}

// checks.json of every scenario run: counts and the failed checks.
function collect() {
  const out = {};
  if (!existsSync(resultsDir)) return out;
  for (const dir of readdirSync(resultsDir)) {
    const file = join(resultsDir, dir, 'checks.json');
    if (!existsSync(file)) continue;
    const checks = JSON.parse(readFileSync(file, 'utf8'));
    const name = dir.replace(/^server-/, '').replace(/-\d{4}-\d\d-\d\dT.*$/, '');
    const failed = checks.filter((c) => c.status === 'FAILURE');
    out[name] = {
      passed: checks.filter((c) => c.status === 'SUCCESS').length,
      failed: failed.length,
      failures: failed.map((c) => `${c.id}: ${c.errorMessage ?? ''}`),
    };
  }
  return out;
}

const result = {};
try {
  result.sdk = await runSdk();
} catch (e) {
  result.sdk = { failed: String(e?.stack ?? e) };
}
const forwarder = await startForwarder();
await runSuite(`http://127.0.0.1:${forwarder.address().port}${target.pathname}`);
forwarder.close();
result.conformance = collect();
process.stdout.write(JSON.stringify(result) + '\n');
