// `korvendal mcp FILE.py` and `korvendal-python FILE.py` driven by the
// official MCP client: the example tool module over HTTP and over stdio; the
// run command and the tool sets' programs at their start.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import {
  BUILD_DIR, buildPath, connectHttp, connectStdio, freePort, resultText as text, scaled, SOURCE_DIR, startProcess,
  startStandin,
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

// The start of a tool set: where it waits, what it refuses.
const BIN = buildPath('bin');

// Runs a program to its end; resolves with { code, stderr, seconds }. A
// program still running after `limitMs` is killed and fails the test.
async function runToEnd(command, args, { env = {}, cwd, limitMs }) {
  const started = Date.now();
  const proc = startProcess(command, args, { env, cwd });
  const limit = new Promise((r) => setTimeout(() => r('running'), limitMs).unref());
  const ended = await Promise.race([proc.exited, limit]);
  if (ended === 'running') await proc.stop('SIGKILL');
  assert.notEqual(ended, 'running', `${path.basename(command)} still ran after ${limitMs} ms\n${proc.stderr}`);
  return { code: ended, stderr: proc.stderr, seconds: (Date.now() - started) / 1000 };
}

// The last line of a text.
const lastLine = (text) => text.trimEnd().split('\n').pop();

// A server on a free port that takes links and does `onLink(socket)` with
// each: { port, close }.
async function linkTaker(onLink) {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
    onLink(s);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    close: () => new Promise((r) => {
      for (const s of sockets) s.destroy();
      server.close(r);
    }),
  };
}

describe('the run command on a port that another program holds', () => {
  // A stand-in suspended with Ctrl-Z takes links and never answers: the run
  // command once said it used it and then sat silent up to the ten minutes
  // of the service's request time.
  const cases = [
    ['takes links and never answers', () => {},
      (port) => `Something on 127.0.0.1:${port} takes links but sent no answer to a measurement server's request ` +
        'within 5 s (a stand-in that is stopped, e.g. suspended with Ctrl-Z?): resume or end it, or choose another ' +
        'port with RAZUD_PORT.'],
    ['answers as a web server does', (s) => s.once('data', () => s.end('HTTP/1.1 400 Bad Request\r\n\r\n')),
      (port) => `Something on 127.0.0.1:${port} takes links but does not answer as a measurement server does: end ` +
        'it, or choose another port with RAZUD_PORT.'],
  ];
  for (const [what, onLink, words] of cases) {
    test(`says so within seconds and starts nothing when it ${what}`, async (t) => {
      const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-run-held-'));
      const held = await linkTaker(onLink);
      try {
        const run = await runToEnd(path.join(SOURCE_DIR, 'scripts/run.sh'), [BUILD_DIR, '--host', '127.0.0.1'], {
          cwd: workdir,
          env: {
            RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(held.port), KORVENDAL_STATE: path.join(workdir, 'state.json'),
            KORVENDAL_WORK_DIR: path.join(workdir, 'work'),
          },
          limitMs: scaled(60000),
        });
        t.diagnostic(`the run command ended after ${run.seconds} s`);
        assert.equal(run.code, 1, run.stderr);
        assert.equal(run.stderr, `${words(held.port)}\n`);
        assert.equal(fs.existsSync(path.join(workdir, 'work')), false);
      } finally {
        await held.close();
        fs.rmSync(workdir, { recursive: true, force: true });
      }
    });
  }
});

describe('the start of a tool set', () => {
  // Every program that serves a tool set: `korvendal mcp` of each set and
  // each set's program of its own.
  // (--port -1: a start that passed would fail at once rather than serve.)
  const programs = [
    ['korvendal mcp', path.join(BIN, 'korvendal'), ['mcp', '--host', '127.0.0.1', '--port', '-1']],
    ['korvendal mcp vedez', path.join(BIN, 'korvendal'), ['mcp', 'vedez', '--host', '127.0.0.1', '--port', '-1']],
    ['korvendal.task.mcp.tools', path.join(BIN, 'korvendal.task.mcp.tools'), []],
    ['korvendal.task.vedez.mcp.tools', path.join(BIN, 'korvendal.task.vedez.mcp.tools'), []],
  ];
  const startEnv = (port, more = {}) => ({
    PATH: `${BIN}:${process.env.PATH}`, RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(port),
    VEDEZ_API: 'utils.config_api', VEDEZ_ARCH: '', ...more,
  });

  test('is refused, naming the architecture, where the server\'s readout is not the architecture\'s', async () => {
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-readout-'));
    const standins = {
      dds: await startStandin(path.join(SOURCE_DIR, 'data/demo-chip-veyra2.json')),
      iq: await startStandin(),
    };
    const refusals = {
      dds: 'ValueError: the measurement server reads its qubits with a DDS readout (M0: DDS11.CH1, M1: DDS12.CH1), ' +
        'which the architecture utils.arch:veyra (option arch: VEDEZ_ARCH, vedez.ini) does not play: its readouts ' +
        'would measure without meaning. Serve with VEDEZ_ARCH=utils.arch:veyra2, the architecture of a DDS readout',
      iq: 'ValueError: the measurement server reads its qubits with an I/Q readout (M0, M1 without a DDS channel), ' +
        'which the architecture utils.arch:veyra2 (option arch: VEDEZ_ARCH, vedez.ini) does not play. Serve with ' +
        'an architecture of an I/Q readout: VEDEZ_ARCH=utils.arch:veyra (or s11, s13a, s18)',
    };
    try {
      for (const [name, command, args] of programs) {
        for (const [readout, arch] of [['dds', ''], ['iq', 'utils.arch:veyra2']]) {
          const run = await runToEnd(command, args, {
            cwd: workdir, env: startEnv(standins[readout].port, { VEDEZ_ARCH: arch }), limitMs: scaled(120000),
          });
          assert.equal(run.code, 1, `${name}, ${readout} readout: ${run.stderr}`);
          assert.equal(lastLine(run.stderr), refusals[readout], `${name}, ${readout} readout`);
        }
      }
    } finally {
      await standins.dds.proc.stop();
      await standins.iq.proc.stop();
      fs.rmSync(workdir, { recursive: true, force: true });
    }
  });

  // A request of the start waits at most 30 s, not the ten minutes of a
  // call's request, on a server that takes its link and never answers.
  test('on a server that never answers ends within its wait, naming the server and the request', async (t) => {
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-start-wait-'));
    const held = await linkTaker(() => {});
    try {
      const runs = await Promise.all(programs.map(([, command, args]) => runToEnd(command, args, {
        cwd: workdir, env: startEnv(held.port), limitMs: scaled(120000),
      })));
      for (const [i, run] of runs.entries()) {
        const [name] = programs[i];
        t.diagnostic(`${name} ended after ${run.seconds} s`);
        assert.equal(run.code, 1, `${name}: ${run.stderr}`);
        assert.equal(lastLine(run.stderr), `TimeoutError: no answer from the razud server at 127.0.0.1:${held.port} ` +
          `to '${name.includes('vedez') ? 'chip' : 'login'}' within 30 s (what a request of the service's start ` +
          'has); the link is closed', name);
      }
    } finally {
      await held.close();
      fs.rmSync(workdir, { recursive: true, force: true });
    }
  });
});

describe('korvendal mcp on a port that another program holds', () => {
  // Each tool set, and a tool module of one's own: the address it cannot
  // bind is said once, on standard error, and the service exits with 1.
  const backends = [
    ['default', ['mcp']],
    ['vedez', ['mcp', 'vedez']],
    ['a tool module', ['mcp', path.join(SOURCE_DIR, EXAMPLE)]],
  ];
  for (const [name, args] of backends) {
    test(`says it cannot bind the address once: ${name}`, async () => {
      const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-port-held-'));
      const standin = await startStandin();
      const held = await linkTaker(() => {});
      try {
        const run = await runToEnd(KORVENDAL, [...args, '--host', '127.0.0.1', '--port', String(held.port)], {
          cwd: workdir,
          env: {
            PATH: `${BIN}:${process.env.PATH}`, RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(standin.port),
            VEDEZ_API: 'utils.config_api',
          },
          limitMs: scaled(120000),
        });
        assert.equal(run.code, 1, run.stderr);
        assert.equal(run.stderr, `OSError: cannot bind the MCP HTTP service to 127.0.0.1:${held.port} (address in use ` +
          'or not available)\n');
      } finally {
        await held.close();
        await standin.proc.stop();
        fs.rmSync(workdir, { recursive: true, force: true });
      }
    });
  }
});
