// Drives the corvantis MCP server with the official MCP TypeScript SDK client, over Streamable
// HTTP and over the legacy SSE transport, once with the mcp secret unset and once with it set:
// connect (initialize and the initialized notification), ping, list the prompts, get a prompt,
// list the tools and compile every output schema, then call all seventeen tools on a tag with
// records (seeded over the HTTP API) and on one without. The SDK checks each structuredContent
// against its tool's output schema; the test checks it as well, and that the text item is the
// compact JSON of structuredContent. Usage: node mcp_interop.mjs <path of the corvantis binary>
// Exits 0 when every step matched, 1 on the first mismatch, 77 (skipped) when the SDK is not
// installed (npm ci --prefix tests/interop).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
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
const { AjvJsonSchemaValidator } = await import('@modelcontextprotocol/sdk/validation/ajv');

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node mcp_interop.mjs <corvantis binary>');
  process.exit(2);
}

// The port of the address the program logged right after `marker`: both listeners bind port 0 and
// the log says which ports they got, so runs side by side never clash.
function loggedPort(output, marker) {
  const match = new RegExp(`${marker}"?[^\\s"]*:(\\d+)`).exec(output);
  return match ? Number(match[1]) : 0;
}

let starts = 0;

// Starts the program and resolves once both listeners are up.
async function startServer(dir, secret) {
  const config = { network: { port: 0 }, mcp: { enabled: true, port: 0, allow_collect: true } };
  if (secret !== undefined) config.auth = { mcp_secret: secret };
  const configPath = join(dir, `config-${++starts}.json`);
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
  const httpPort = loggedPort(output, 'Starting server on ');
  const mcpPort = loggedPort(output, 'Starting MCP server addr=');
  assert.ok(httpPort !== 0 && mcpPort !== 0, output);
  return {
    child, exited, url: `http://127.0.0.1:${mcpPort}`, httpUrl: `http://127.0.0.1:${httpPort}`, output: () => output,
  };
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
    assert.deepEqual(tools.map((t) => t.name), TOOL_NAMES);
    const validators = new Map();
    const ajv = new AjvJsonSchemaValidator();
    for (const tool of tools) {
      ajv.getValidator(tool.inputSchema);
      if (tool.outputSchema) validators.set(tool.name, ajv.getValidator(tool.outputSchema));
    }
    assert.equal(validators.size, 16);

    await callEveryTool(client, validators, 'edge-1', `${kind}-1`);
    await callEveryTool(client, validators, 'nobody', `${kind}-2`);
  } finally {
    await client.close();
  }
}

const TOOL_NAMES = ['collect', 'list_tags', 'get_latest', 'get_oldest', 'dump_tag', 'get_sequence', 'get_range',
  'get_changes', 'get_status', 'get_snapshot', 'get_overview', 'get_episodes', 'get_correlated', 'get_health',
  'get_buckets', 'get_series', 'get_semantics'];

function clientRecord(tag, second, lost) {
  return {
    tag, timestamp: `2024-01-01T00:00:${String(second).padStart(2, '0')}Z`, event: 'stats', uptime_ms: (second + 1) * 1000,
    sent: second * 10, received: second * 10 - lost, rtt_avg_ns: 1000 * second, rtt_min_ns: 1, rtt_max_ns: 1000 * second,
    lost, reordered: 0, duplicated: 0, too_low: 0, too_high: 0, send_error: 0, recv_error: 0,
    icmp_port_unreachable: 0, icmp_host_unreachable: 0, icmp_network_unreachable: 0,
  };
}

function serverRecord(tag, second) {
  return {
    tag, timestamp: `2024-01-01T00:00:${String(second).padStart(2, '0')}Z`, event: 'stats', uptime_ms: (second + 1) * 1000,
    packets_received: second * 5, packets_sent: second * 5, invalid_key: 0, decode_error: second, recv_error: 0, send_error: 0,
  };
}

// Two client tags whose losses start at the same second and one server tag, then a restart of one
// client tag and the server tag's final record (for the session episodes), through the HTTP API.
async function seed(httpUrl) {
  const records = [];
  for (let second = 1; second <= 12; second++) {
    const lost = second >= 6 ? (second - 5) * 3 : 0;
    records.push(clientRecord('edge-1', second, lost), clientRecord('edge-2', second, lost), serverRecord('core-1', second));
  }
  records.push({ ...clientRecord('edge-2', 13, 0), uptime_ms: 500 }, { ...serverRecord('core-1', 13), event: 'final' });
  for (const record of records) {
    const answer = await fetch(`${httpUrl}/api/v1/collect`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(record),
    });
    assert.equal(answer.status, 202, await answer.text());
  }
}

// One call of every tool (several of some) about `tag`; `collected` names the tag collect writes to.
function toolCalls(tag, collected) {
  const one = { tag, type: 'client' };
  return [
    ['collect', { payload: clientRecord(collected, 1, 0) }],
    ['collect', { payload: JSON.stringify(clientRecord(collected, 2, 0)) }],
    ['list_tags', { type: 'client' }],
    ['list_tags', { type: 'both' }],
    ['get_latest', { ...one, limit: 3 }],
    ['get_oldest', { ...one, limit: '2' }],
    ['dump_tag', { ...one, limit: 2 }],
    ['dump_tag', one],
    ['get_sequence', { ...one, seq: 3, limit: 2, direction: 'backward' }],
    ['get_sequence', { ...one, seq: 999 }],
    ['get_range', { ...one, from: '2024-01-01T00:00:03Z', limit: 4, fields: ['sent', 'lost'] }],
    ['get_changes', { ...one, field: 'lost', limit: 5 }],
    ['get_changes', { ...one, field: 'lost', fields: 'delta', direction: 'backward' }],
    ['get_status', one],
    ['get_snapshot', { ...one, limit: 2, fields: 'lost' }],
    ['get_overview', { type: 'both', tag }],
    ['get_overview', { type: 'both' }],
    ['get_episodes', { type: 'client', tag, field: 'lost' }],
    ['get_episodes', { type: 'both', kind: 'session' }],
    ['get_correlated', { ...one, field: 'lost', min_delta: 'auto' }],
    ['get_correlated', { ...one, field: 'rtt_avg_ns', from: '2024-01-01T00:00:00Z', min_value: 1 }],
    ['get_health', { type: 'both', rtt_warn_ns: 1, limit: 1 }],
    ['get_health', { type: 'client', tag }],
    ['get_buckets', { type: 'client', field: 'lost', tag_contains: tag }],
    ['get_buckets', { type: 'client', field: 'rtt_max_ns', min_value: 1 }],
    ['get_series', { type: 'client', tag: [tag, 'gone'], fields: 'lost,rtt_avg_ns' }],
    ['get_series', { type: 'client', tag_contains: tag, fields: ['sent'], time: 'offset' }],
    ['get_series', { type: 'client', after: `${tag}:3`, fields: 'lost', limit: 2 }],
    ['get_semantics', { tag }],
  ];
}

async function callEveryTool(client, validators, tag, collected) {
  const called = new Set();
  for (const [name, args] of toolCalls(tag, collected)) {
    const where = `${name} ${JSON.stringify(args)}`;
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.content.length, 1, where);
    assert.equal(result.isError, false, `${where}: ${result.content[0].text}`);
    if (name === 'get_semantics') {
      assert.equal(result.structuredContent, undefined);
      assert.ok(result.content[0].text.startsWith('# '), where);
    } else {
      assert.equal(result.content[0].text, JSON.stringify(result.structuredContent), where);
      const verdict = validators.get(name)(result.structuredContent);
      assert.ok(verdict.valid, `${where}: ${verdict.errorMessage}`);
    }
    called.add(name);
  }
  assert.equal(called.size, TOOL_NAMES.length);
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
      await seed(server.httpUrl);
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
