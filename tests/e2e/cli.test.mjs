// `korvendal mcp FILE.py` and `korvendal-python FILE.py` driven by the
// official MCP client: the example tool module over HTTP and over stdio.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import {
  buildPath, connectHttp, connectStdio, freePort, resultText as text, SOURCE_DIR, startProcess,
} from './lib/mcp-client.mjs';

const KORVENDAL = buildPath('bin/korvendal');
const KORVENDAL_PYTHON = buildPath('bin/korvendal-python');
const EXAMPLE = 'examples/hello_tools.py';

// The same answers whichever transport carries them.
function toolSetChecks(connection) {
  test('lists the tools with schemas and descriptions', async () => {
    const { tools } = await connection().client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['hello', 'add', 'check_qubit', 'noisy']);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.equal(byName.hello.description, 'Greets someone by name.');
    assert.deepEqual(byName.hello.inputSchema, {
      type: 'object',
      properties: { name: { type: 'string' } },
      required: ['name'],
      additionalProperties: false,
    });
    assert.deepEqual(byName.add.inputSchema, {
      type: 'object',
      properties: { a: { type: 'integer' }, b: { type: 'integer', default: 2 } },
      required: ['a'],
      additionalProperties: false,
    });
  });

  test('calls a tool and gets its text', async () => {
    const { client } = connection();
    assert.equal(text(await client.callTool({ name: 'hello', arguments: { name: 'Ada' } })), 'Hello, Ada!');
    assert.equal(text(await client.callTool({ name: 'add', arguments: { a: 40 } })), '42');
    assert.equal(text(await client.callTool({ name: 'add', arguments: { a: 1, b: -1 } })), '0');
  });

  test('a tool that raises answers isError with the Python message', async () => {
    const result = await connection().client.callTool({ name: 'check_qubit', arguments: { qubit: 'X1' } });
    assert.equal(result.isError, true);
    assert.equal(text(result), "Not a qubit name: 'X1' (expected Q0, Q1, ...)");
  });

  test('a tool that prints still answers cleanly', async () => {
    const { client } = connection();
    assert.equal(text(await client.callTool({ name: 'noisy', arguments: {} })), 'done: measured');
    // The stream is intact afterwards.
    assert.equal(text(await client.callTool({ name: 'hello', arguments: { name: 'Q0' } })), 'Hello, Q0!');
  });
}

describe('korvendal mcp FILE.py over HTTP', () => {
  let proc;
  let url;
  const conn = {};

  before(async () => {
    const port = await freePort();
    proc = startProcess(KORVENDAL, ['mcp', EXAMPLE, '--host', '127.0.0.1', '--port', String(port)], {
      cwd: SOURCE_DIR,
    });
    await proc.waitForLine(/Found 'mcp' attribute in the module (.*)\.\n/);
    await proc.waitForPort(port);
    url = `http://127.0.0.1:${port}/mcp`;
    Object.assign(conn, await connectHttp(url));
  });

  after(async () => {
    await conn.client?.close();
    await proc?.stop();
  });

  test('prints its start lines with the module path', () => {
    assert.equal(
      proc.stdout.split('\n').slice(0, 2).join('\n'),
      `Starting custom MCP service from ${EXAMPLE}...\n` +
        `Found 'mcp' attribute in the module ${path.join(SOURCE_DIR, EXAMPLE)}.`,
    );
  });

  test('initializes over Streamable HTTP', () => {
    assert.equal(conn.transport.protocolVersion, '2025-11-25');
    assert.ok(conn.transport.sessionId);
    assert.deepEqual(conn.client.getServerCapabilities(), { tools: { listChanged: false } });
  });

  toolSetChecks(() => conn);

  test('the printing tool wrote to the server output', () => {
    assert.match(proc.stdout, /working on measured\n/);
    assert.doesNotMatch(proc.stdout, /silenced/);
  });

  test('a request from a foreign origin gets 403', async () => {
    const res = await fetch(url, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        Origin: 'http://evil.example',
      },
      body: JSON.stringify({
        jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'evil', version: '1' } },
      }),
    });
    assert.equal(res.status, 403);
  });
});

describe('korvendal-python FILE.py over stdio', () => {
  const conn = {};

  before(async () => {
    Object.assign(conn, await connectStdio(KORVENDAL_PYTHON, [EXAMPLE], { cwd: SOURCE_DIR }));
  });

  after(async () => {
    await conn.client?.close();
  });

  test('initializes over stdio', () => {
    assert.ok(conn.transport instanceof StdioClientTransport);
    assert.deepEqual(conn.client.getServerCapabilities(), { tools: { listChanged: false } });
  });

  toolSetChecks(() => conn);

  test('what the tool printed went to standard error, not into the protocol', () => {
    assert.match(conn.stderr(), /working on measured\n/);
    assert.doesNotMatch(conn.stderr(), /silenced/);
  });
});
