// The MCP framework driven by the official MCP client over HTTP and stdio,
// with the framework's test server (tests/platform/mcp/e2e_server).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  connectHttp, connectStdio, E2E_SERVER, patientLinks, resultText as text, startE2eServer,
} from './lib/mcp-client.mjs';

const DESCRIBE_DEFAULTS =
  "{'values': [0, 0.0001], 'count': 1, 'label': None, 'flags': [0, 1], 'options': {}, 'anything': None, 'on': True}";

describe('MCP framework over HTTP', () => {
  let server;
  let client;
  let transport;

  before(async () => {
    server = await startE2eServer();
    ({ client, transport } = await connectHttp(server.url));
  });

  after(async () => {
    await client?.close();
    await server?.proc.stop();
  });

  // Node's own fetch gives up on a call whose answer's headers take 300 s,
  // as a sanitizer build's may: the tests' clients go through a fetch
  // without that limit.
  test('the tests\' clients call through the fetch without Node\'s 300 s', async () => {
    const before = patientLinks();
    const own = await connectHttp(server.url);
    try {
      assert.equal(text(await own.client.callTool({ name: 'echo', arguments: { text: 'Ada' } })), 'Ada');
    } finally {
      await own.client.close();
    }
    assert.ok(patientLinks() > before, 'the client opened no link through patientFetch');
  });

  test('initialize negotiates the latest version and shows the server', () => {
    assert.equal(transport.protocolVersion, '2025-11-25');
    assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
    const info = client.getServerVersion();
    assert.equal(info.name, 'korvendal-test');
    assert.equal(info.version, '9.9.9');
    assert.equal(client.getInstructions(), 'Tools for testing the MCP framework.');
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  });

  test('tools/list has the registered tools with descriptions from the YAML file', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ['echo', 'add', 'fail', 'noisy', 'describe', 'sleep', 'undocumented'],
    );
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.equal(byName.echo.title, 'Echo');
    assert.equal(byName.echo.description, 'Answers with the given text.\n\nReturns: the same text');
    assert.deepEqual(byName.echo.inputSchema, {
      type: 'object',
      properties: { text: { type: 'string', description: 'The text to answer with.' } },
      required: ['text'],
      additionalProperties: false,
    });
    assert.equal(byName.undocumented.description, 'Described by its registration.');
    assert.deepEqual(byName.noisy.inputSchema, { type: 'object', additionalProperties: false });
    const props = byName.describe.inputSchema.properties;
    assert.deepEqual(props.values, { type: 'array', items: { type: 'number' }, default: [0, 0.0001] });
    assert.deepEqual(props.label, { anyOf: [{ type: 'string' }, { type: 'null' }], default: null });
    assert.deepEqual(props.flags, { type: 'array', items: { type: 'integer' }, default: [0, 1] });
    assert.equal(byName.describe.inputSchema.required, undefined);
  });

  test('tools/call answers the tool text, defaults filled in', async () => {
    assert.equal(text(await client.callTool({ name: 'echo', arguments: { text: 'Hello, Q0' } })), 'Hello, Q0');
    assert.equal(text(await client.callTool({ name: 'add', arguments: { a: 2, b: 3 } })), '5');
    assert.equal(text(await client.callTool({ name: 'add', arguments: { a: 0.5 } })), '0.5');
    assert.equal(text(await client.callTool({ name: 'describe', arguments: {} })), DESCRIBE_DEFAULTS);
  });

  test('a tool that throws gives isError with its message', async () => {
    const r = await client.callTool({ name: 'fail', arguments: { message: 'gate not calibrated.' } });
    assert.equal(r.isError, true);
    assert.equal(text(r), 'gate not calibrated.');
  });

  test('bad arguments are error results naming the argument', async () => {
    const r = await client.callTool({ name: 'add', arguments: { a: 'one', c: 1 } });
    assert.equal(r.isError, true);
    assert.equal(
      text(r),
      "add: 'c' is not an argument of add (its arguments: a, b); a must be a number, not string",
    );
  });

  test('an unknown tool is a JSON-RPC error', async () => {
    await assert.rejects(client.callTool({ name: 'ghost', arguments: {} }), (err) => {
      assert.equal(err.code, -32602);
      assert.match(err.message, /Unknown tool: ghost/);
      return true;
    });
  });

  test('a foreign Origin is refused with 403', async () => {
    const body = JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'evil', version: '1' } },
    });
    const headers = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
    const evil = await fetch(server.url, { method: 'POST', headers: { ...headers, origin: 'http://evil.example' }, body });
    assert.equal(evil.status, 403);
    assert.equal(evil.headers.get('mcp-session-id'), null);
    const local = await fetch(server.url, { method: 'POST', headers: { ...headers, origin: 'http://localhost:5173' }, body });
    assert.equal(local.status, 200);
  });

  test('ending the session makes its id unknown', async () => {
    const other = await connectHttp(server.url);
    const sid = other.transport.sessionId;
    await other.transport.terminateSession();
    const r = await fetch(server.url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'mcp-session-id': sid },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
    });
    assert.equal(r.status, 404);
    await other.client.close();
    // The first session is untouched.
    assert.deepEqual(await client.ping(), {});
  });
});

describe('MCP framework over stdio', () => {
  let conn;

  before(async () => {
    conn = await connectStdio(E2E_SERVER, ['--transport', 'stdio']);
  });

  after(async () => {
    await conn?.client.close();
  });

  test('serves the same tools', async () => {
    const { tools } = await conn.client.listTools();
    assert.equal(tools.length, 7);
    assert.equal(text(await conn.client.callTool({ name: 'echo', arguments: { text: 'over stdio' } })), 'over stdio');
    const r = await conn.client.callTool({ name: 'fail', arguments: {} });
    assert.equal(r.isError, true);
    assert.equal(text(r), 'boom');
  });

  test('output of a tool goes to standard error, never into the protocol', async () => {
    assert.equal(text(await conn.client.callTool({ name: 'noisy', arguments: {} })), 'quiet');
    assert.equal(text(await conn.client.callTool({ name: 'describe', arguments: { count: 3.0 } })),
      DESCRIBE_DEFAULTS.replace("'count': 1", "'count': 3"));
    for (const noise of ['printf noise', 'cout noise', 'base noise', 'raw noise', 'child noise']) {
      assert.ok(conn.stderr().includes(noise), `${noise} missing from stderr: ${conn.stderr()}`);
    }
  });
});
