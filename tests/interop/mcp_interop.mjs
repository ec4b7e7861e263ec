// Drives the corvantis MCP server with the official MCP TypeScript SDK client, over Streamable
// HTTP and over the legacy SSE transport, once with the mcp secret unset and once with it set:
// connect (initialize and the initialized notification), ping, list the prompts, get a prompt,
// list the tools. Usage: node mcp_interop.mjs <path of the corvantis binary>
// Exits 0 when every step matched, 1 on the first mismatch, 77 (skipped) when the SDK is not
// installed (npm ci --prefix tests/interop).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.error('MCP SDK not installed: run `npm ci --prefix tests/interop` first');
  process.exit(77);
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { SSEClientTransport } = await import('@modelcontextprotocol/sdk/client/sse.js');

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node mcp_interop.mjs <corvantis binary>');
  process.exit(2);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the program and resolves once both listeners are up.
async function startServer(dir, secret) {
  const httpPort = await freePort();
  const mcpPort = await freePort();
  const config = { network: { port: httpPort }, mcp: { enabled: true, port: mcpPort } };
  if (secret !== undefined) config.auth = { mcp_secret: secret };
  const configPath = join(dir, `config-${mcpPort}.json`);
  writeFileSync(configPath, JSON.stringify(config));
  const child = spawn(binary, ['--config', configPath], {
    env: { ...process.env, ProgramData: dir, CORVANTIS_LOG: 'info', NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${output}`)), 15000);
    const check = () => {
      if (output.includes('MCP SSE server started successfully') && output.includes('Starting server on')) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on('data', check);
    exited.then(() => { clearTimeout(timer); reject(new Error(`server ended early:\n${output}`)); });
  });
  await started;
  return { child, exited, url: `http://127.0.0.1:${mcpPort}`, output: () => output };
}

async function stopServer(server) {
  server.child.kill('SIGINT');
  const { code, signal } = await server.exited;
  assert.equal(code, 0, `server exit code ${code} signal ${signal}:\n${server.output()}`);
  assert.ok(server.output().includes('MCP server stopped'), server.output());
}

function transportFor(kind, url, headers) {
  const requestInit = { headers };
  if (kind === 'streamable') return new StreamableHTTPClientTransport(new URL(`${url}/mcp`), { requestInit });
  return new SSEClientTransport(new URL(`${url}/mcp/sse`), { requestInit });
}

// One agent's session: every step it takes, with what the server must have answered.
async function session(kind, url, headers) {
  const client = new Client({ name: 'corvantis-interop', version: '1.0.0' });
  await client.connect(transportFor(kind, url, headers));
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'corvantis', version: '1.12.6' });
    const capabilities = client.getServerCapabilities();
    assert.deepEqual(capabilities, { prompts: {}, tools: {} });
    assert.ok(client.getInstructions()?.startsWith('# '), 'instructions are the semantics document');

    assert.deepEqual(await client.ping(), {});

    const { prompts } = await client.listPrompts();
    assert.deepEqual(prompts.map((p) => p.name), ['fleet_triage', 'troubleshoot_tag', 'find_outages', 'shared_fate']);
    assert.deepEqual(prompts[3].arguments.map((a) => [a.name, a.required]),
      [['tag', true], ['type', true], ['field', false]]);

    const prompt = await client.getPrompt({ name: 'shared_fate', arguments: { tag: 'edge-7', type: 'client' } });
    assert.equal(prompt.messages.length, 1);
    assert.equal(prompt.messages[0].role, 'user');
    const text = prompt.messages[0].content.text;
    assert.ok(text.includes('1. get_episodes(tag=edge-7, type=client, field=lost) on the reference tag.'), text);

    await assert.rejects(client.getPrompt({ name: 'no_such_prompt' }), /Unknown prompt: no_such_prompt/);

    const { tools } = await client.listTools();
    assert.ok(Array.isArray(tools));
  } finally {
    await client.close();
  }
}

async function refused(kind, url) {
  const client = new Client({ name: 'corvantis-interop', version: '1.0.0' });
  await assert.rejects(client.connect(transportFor(kind, url, {})), (error) => /401|Unauthorized/.test(String(error)));
  await client.close().catch(() => {});
}

const dir = mkdtempSync(join(tmpdir(), 'corvantis-interop-'));
let failed = false;
try {
  for (const secret of [undefined, 'interop-secret']) {
    const server = await startServer(dir, secret);
    try {
      const headers = secret === undefined ? {} : { Authorization: `Basic ${Buffer.from(`mcp:${secret}`).toString('base64')}` };
      for (const kind of ['streamable', 'sse']) {
        await session(kind, server.url, headers);
        if (secret !== undefined) await refused(kind, server.url);
        console.log(`ok: ${kind} transport, mcp secret ${secret === undefined ? 'unset' : 'set'}`);
      }
    } finally {
      await stopServer(server);
    }
  }
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
