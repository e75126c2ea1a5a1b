// The service against what a careless or hostile client does, driven by the
// official MCP client and by raw processes: stdio streams that carry the
// protocol only, bounded experiments, a cancelled experiment, descriptions
// for every tool, the bearer token off loopback, and a stop during a call.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';

import {
  buildPath, connectHttp, connectStdio, cpuSeconds, freePort, httpTransport, patientFetch, resultText as text, SANITIZED,
  scaled, SOURCE_DIR, startProcess, startService, startStandin,
} from './lib/mcp-client.mjs';
import { chipHoldingMore, expectLongPointCancelled, expectLongReadoutCancelled } from './lib/failures.mjs';
import { newestTask, razudCall, waitForTask } from './lib/razud-client.mjs';

const KORVENDAL = buildPath('bin/korvendal');
const KORVENDAL_PYTHON = buildPath('bin/korvendal-python');
const TOOLS_PROGRAM = buildPath('bin/korvendal.task.mcp.tools');

/**
 * Runs `command` with the given JSON-RPC messages on its standard input, one
 * per line, and closes it once `expectAnswers` answers have arrived; returns
 * every line of its standard output and its standard error.
 */
function exchange(command, args, messages, expectAnswers, { env = {}, cwd, timeoutMs = SANITIZED ? 600000 : 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd, env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    let answers = 0;
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${command}: ${answers} of ${expectAnswers} answers in time\n${err}`));
    }, timeoutMs);
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      answers = out.split('\n').filter((l) => l.includes('"id"')).length;
      if (answers >= expectAnswers) child.stdin.end();
    });
    child.stderr.setEncoding('utf8').on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, lines: out.split('\n').filter((l) => l !== ''), err });
    });
    child.stdin.write(messages.map((m) => JSON.stringify(m)).join('\n') + '\n');
  });
}

const INIT = [
  { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } },
  { jsonrpc: '2.0', method: 'notifications/initialized' },
];

function call(id, name, args = {}) {
  return { jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } };
}

// Every line is a JSON-RPC message: nothing else ever reaches the stream.
function assertProtocolOnly(lines, err) {
  assert.ok(lines.length > 0, err);
  for (const line of lines) {
    let message;
    assert.doesNotThrow(() => { message = JSON.parse(line); }, `not JSON-RPC: ${line}`);
    assert.equal(message.jsonrpc, '2.0', line);
  }
}

describe('stdio streams carry the protocol only', () => {
  let standin;
  let workdir;

  before(async () => {
    standin = await startStandin();
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-hardening-'));
  });

  after(async () => {
    await standin?.proc.stop();
    fs.rmSync(workdir, { recursive: true, force: true });
  });

  // An instrumented program does not start under the address-space bound
  // (the sanitizers reserve terabytes of it): there it runs unbounded.
  test('the stdio program, from start to end, with 3000 queued calls under a 4 GB address space', async (t) => {
    const messages = [...INIT, call(1, 'rabi', { qubits: ['Q0'] })];
    for (let id = 2; id <= 3001; ++id) messages.push(call(id, 'info', { name: `Q${id}` }));
    if (SANITIZED) t.diagnostic(`no address-space bound under the sanitizers ${SANITIZED}`);
    const bound = SANITIZED ? '' : 'ulimit -v 4194304 && ';
    const { code, lines, err } = await exchange('/bin/sh', ['-c', `${bound}exec "$0"`, TOOLS_PROGRAM],
      messages, 3002, { cwd: workdir, env: { RAZUD_PORT: String(standin.port) } });
    assert.equal(code, 0, err);
    assertProtocolOnly(lines, err);
    const byId = new Map(lines.map((l) => JSON.parse(l)).map((m) => [m.id, m]));
    for (let id = 2; id <= 3001; ++id) assert.equal(byId.get(id)?.result?.content[0].text, `Hello, Q${id}`, `call ${id}`);
    assert.match(byId.get(1).result.content[0].text, /^\d+$/);
    // The templates' load-time lines went to standard error instead.
    for (const line of ['drag 1', 'delta 1', 'pipulse 1', 'ramsey 1', 'singleshot 1']) assert.ok(err.includes(line), line);
  });

  test('a Python tool module served with mcp.run(transport="stdio")', async () => {
    const module = path.join(workdir, 'loud_tools.py');
    fs.writeFileSync(module, [
      'import os, subprocess, sys',
      'print("loading the loud tools")',
      'os.write(1, b"raw bytes at load\\n")',
      'from korvendal import mcp',
      '',
      '@mcp.tool',
      'def shout(word: str) -> str:',
      '    print(f"shouting {word}")  # one text: the two calls print at once',
      '    subprocess.run(["echo", "child at work"])',
      '    subprocess.run(["cat"])  # reads standard input: must not swallow a request',
      '    return word.upper()',
      '',
      'if __name__ == "__main__":',
      '    mcp.run(transport="stdio")',
      '    print("served")',
    ].join('\n'));
    const messages = [...INIT, call(1, 'shout', { word: 'q0' }), call(2, 'shout', { word: 'q1' })];
    const { code, lines, err } = await exchange(KORVENDAL_PYTHON, ['--stdio', module], messages, 3);
    assert.equal(code, 0, err);
    assertProtocolOnly(lines, err);
    assert.deepEqual(lines.map((l) => JSON.parse(l)).filter((m) => m.id >= 1).map((m) => text(m.result)).sort(), ['Q0', 'Q1']);
    for (const noise of ['loading the loud tools', 'raw bytes at load', 'shouting q0', 'shouting q1', 'child at work', 'served']) {
      assert.ok(err.includes(noise), `${noise} missing from standard error: ${err}`);
    }
  });
});

describe('experiments: bounded, cancellable, never about no qubits', () => {
  let standin;
  let service;
  let connection;
  let workdir;
  let url;

  before(async () => {
    standin = await startStandin();
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-hardening-'));
    const port = await freePort();
    service = startProcess(KORVENDAL, ['mcp', '--host', '127.0.0.1', '--port', String(port)], {
      cwd: workdir,
      env: { RAZUD_PORT: String(standin.port) },
    });
    await service.waitForPort(port);
    url = `http://127.0.0.1:${port}/mcp`;
    connection = await connectHttp(url);
  });

  after(async () => {
    await connection?.client.close();
    await service?.stop();
    await standin?.proc.stop();
    fs.rmSync(workdir, { recursive: true, force: true });
  });

  const tasks = async () => (await razudCall(standin.port, 'lookup')).length;

  test('an oversized sweep is refused at once, nothing submitted', async () => {
    const before = await tasks();
    for (const [tool, args, message] of [
      ['s21', { frequency_sample_num: 100000000 },
        's21: the sweep over frequency_sample_num has 100000000 points, more than the limit of 1000000 (option max_sweep_points)'],
      ['ramsey', { delay: 1.0 },
        'ramsey: the sweep over delay, delta and scale has 300000001 points, more than the limit of 1000000 (option max_sweep_points)'],
    ]) {
      // Refused from the counts alone, in milliseconds of processor time:
      // building these sweeps would take seconds and gigabytes.
      const before = cpuSeconds(service.child.pid);
      const result = await connection.client.callTool({ name: tool, arguments: args });
      const spent = cpuSeconds(service.child.pid) - before;
      assert.ok(spent < scaled(0.5), `${tool} took ${spent} s of processor time`);
      assert.equal(result.isError, true);
      assert.equal(text(result), message);
    }
    assert.equal(await tasks(), before);
  });

  test('rabi with no qubits is an error', async () => {
    const result = await connection.client.callTool({ name: 'rabi', arguments: { qubits: [] } });
    assert.equal(result.isError, true);
    assert.equal(text(result), 'rabi: qubits is empty: no qubits to measure');
  });

  test('a cancelled rabi leaves a cancelled task and the next experiment runs at once', async () => {
    const amps = Array.from({ length: 100000 }, (_, i) => i / 100000);
    const abort = new AbortController();
    const rabi = connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'], drive_amp: amps } },
      undefined, { signal: abort.signal, timeout: 600000 });
    // Wait for its task to be measuring (up to a minute on a busy machine).
    const tid = await waitForTask(standin.port, 'Rabi');
    assert.ok(tid !== undefined, 'the rabi task began');
    await new Promise((r) => setTimeout(r, 200));  // a few points measured
    const cancelledAt = Date.now();
    abort.abort('the user gave up');
    await assert.rejects(rabi);
    // The rabi would measure for minutes: a lock it left held would keep t1
    // waiting that long (the bound leaves room for a busy machine).
    const t1 = await connection.client.callTool({ name: 't1', arguments: { qubits: ['Q0'] } }, undefined,
      { timeout: scaled(120000) });
    assert.match(text(t1), /^\d+$/);
    assert.ok(Date.now() - cancelledAt < scaled(30000), `t1 answered ${Date.now() - cancelledAt} ms after the cancellation`);
    const status = await razudCall(standin.port, 'task_status', [tid]);
    assert.equal(status.status, 'cancelled');
    assert.equal(status.rid, null);
  });

  test('a call past its client\'s timeout ends "cancelled" when the client waits a second before it closes', async () => {
    // As the MCP service's page advises: the SDK's cancel goes out as the
    // call is rejected, and a client closed at once would drop it.
    // Points of 2-ms pulses, each about a second of simulation or more: the
    // call measures for minutes on any machine, far past the timeout, which
    // leaves its task ten times what it takes to begin on a busy machine.
    const amps = Array.from({ length: 200 }, (_, i) => i / 200);
    const timeout = scaled(15000);
    const before = await newestTask(standin.port);
    const own = await connectHttp(url);
    let tid;
    try {
      const call = own.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'], width: 0.002, drive_amp: amps } },
        undefined, { timeout });
      call.catch(() => {});
      // The client gives up on the call with its task measuring.
      tid = await waitForTask(standin.port, 'Rabi', timeout, before);
      await assert.rejects(call, /Request timed out/);
      await new Promise((r) => setTimeout(r, 1000));
    } finally {
      await own.client.close();
    }
    assert.ok(tid !== undefined, `the rabi's task had not begun when its client gave up on it after ${timeout} ms`);
    // The rabi would measure for minutes; its task ends at the cancel.
    let status;
    for (const deadline = Date.now() + 60000; Date.now() < deadline;) {
      status = await razudCall(standin.port, 'task_status', [tid]);
      if (status.status !== 'running') break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(status.status, 'cancelled', JSON.stringify(status));
  });

  // The tasks titled `title` that the stand-in began after task `after`, each
  // once it has ended (looked at for up to a minute): [tid, status] pairs.
  const endedTasks = async (title, after) => {
    const out = [];
    for (const row of (await razudCall(standin.port, 'lookup')).filter((r) => r.kind === 'task' && r.tid > after)) {
      let status;
      for (const deadline = Date.now() + 60000; Date.now() < deadline;) {
        status = await razudCall(standin.port, 'task_status', [row.tid]);
        if (status.status !== 'running') break;
        await new Promise((r) => setTimeout(r, 100));
      }
      if (status.title === title) out.push([row.tid, status.status]);
    }
    return out;
  };

  test('a cancel that overtakes its call: the call never runs and gets no answer', async () => {
    // Over HTTP the two travel on links of their own: a large call may still
    // be read when its cancel has come. Here the cancel goes first.
    const own = await connectHttp(url);
    try {
      const before = await newestTask(standin.port);
      const post = (message) => fetch(url, {
        method: 'POST',
        headers: {
          'content-type': 'application/json',
          accept: 'application/json, text/event-stream',
          'mcp-session-id': own.transport.sessionId,
        },
        body: JSON.stringify(message),
      });
      const cancel = await post({
        jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'overtaken', reason: 'Request timed out' },
      });
      assert.equal(cancel.status, 202);
      const call = await post({
        jsonrpc: '2.0', id: 'overtaken', method: 'tools/call',
        params: { name: 'rabi', arguments: { qubits: ['Q0'], drive_amp: [0.1, 0.2] } },
      });
      assert.equal(call.status, 202);
      assert.equal(await call.text(), '');
      // The same session's next call runs.
      assert.match(text(await own.client.callTool({ name: 't1', arguments: { qubits: ['Q0'] } }, undefined,
        { timeout: scaled(120000) })), /^\d+$/);
      assert.deepEqual(await endedTasks('Rabi', before), []);
    } finally {
      await own.client.close();
    }
  });

  test('a call its client gives up on at any moment leaves no task measuring', async (t) => {
    // The moments fall while the call is read, checked, built, while its
    // task's start is on its way and while it measures (a slower machine
    // moves them earlier, never past the measuring).
    const amps = Array.from({ length: 100000 }, (_, i) => i / 100000);
    const seen = [];
    for (const timeout of [20, 50, 100, 200, 400, 700, 1000, 1500]) {
      const before = await newestTask(standin.port);
      // The client's cancel, once it has gone out: the service has taken it
      // when its answer (202) comes.
      let cancelSent;
      const cancelGoesOut = new Promise((resolve) => { cancelSent = resolve; });
      const own = await connectHttp(url, {
        fetch: (u, init) => {
          const sent = patientFetch(u, init);
          if (typeof init?.body === 'string' && init.body.includes('"notifications/cancelled"')) cancelSent({ sent });
          return sent;
        },
      });
      let atCancel;
      try {
        const call = own.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'], drive_amp: amps } },
          undefined, { timeout });
        await assert.rejects(call, /Request timed out/);
        const { sent } = await cancelGoesOut;
        assert.equal((await sent).status, 202);
        // A call refused for a qubit the chip lacks asks the stand-in on the
        // service's one link to it, after any task's start that went out
        // before the cancel was taken: by its answer that task is there.
        // Then the rabi's task, when it had begun.
        const probe = await connection.client.callTool({ name: 'rabi', arguments: { qubits: ['QX'] } }, undefined,
          { timeout: scaled(60000) });
        assert.match(text(probe), /^rabi: qubits: 'QX' is not a qubit of the chip/);
        atCancel = await newestTask(standin.port);
        await new Promise((r) => setTimeout(r, 1000));
      } finally {
        await own.client.close();
      }
      // The next experiment waits for the rabi to end: a rabi that went on
      // measuring would keep it minutes.
      const t1 = await connection.client.callTool({ name: 't1', arguments: { qubits: ['Q0'] } }, undefined,
        { timeout: scaled(120000) });
      assert.match(text(t1), /^\d+$/);
      // A call given up on before its task began never begins one; the task
      // of one given up on later ends cancelled.
      const rabis = await endedTasks('Rabi', before);
      if (atCancel > before) {
        assert.deepEqual(rabis, [[atCancel, 'cancelled']], `the rabi given up on after ${timeout} ms`);
      } else {
        assert.deepEqual(rabis, [], `the rabi given up on after ${timeout} ms, before its task began, began one`);
      }
      seen.push(`${timeout} ms: ${atCancel > before ? 'task begun' : 'no task'}`);
    }
    t.diagnostic(seen.join(', '));
  });
});

describe('a chip whose instruments hold more', () => {
  test('a cancel ends the point of a 0.1-s pulse or a 20-ms readout at once and the next call is served', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-longpoint-'));
    const { port, proc: standin } = await startStandin(chipHoldingMore(dir, SOURCE_DIR));
    const mcpPort = await freePort();
    let service;
    try {
      service = startProcess(KORVENDAL, ['mcp', '--host', '127.0.0.1', '--port', String(mcpPort)], {
        cwd: dir,
        env: { RAZUD_PORT: String(port) },
      });
      await service.waitForPort(mcpPort);
      const connection = await connectHttp(`http://127.0.0.1:${mcpPort}/mcp`);
      try {
        await expectLongPointCancelled(port, connection.client);
        await expectLongReadoutCancelled(port, connection.client);
      } finally {
        await connection.client.close();
      }
    } finally {
      await service?.stop();
      await standin.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('tools/list', () => {
  test('every tool has a description, also without docstrings', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-hardening-'));
    const module = path.join(dir, 'bare_tools.py');
    fs.writeFileSync(module, [
      'from korvendal import mcp',
      '@mcp.tool',
      'def bare(x: int) -> int:',
      '    return x',
      '@mcp.tool',
      'def documented(x: int) -> int:',
      '    """Returns x."""',
      '    return x',
      'if __name__ == "__main__":',
      '    mcp.run(transport="stdio")',
    ].join('\n'));
    const conn = await connectStdio(KORVENDAL_PYTHON, ['--stdio', module]);
    try {
      const { tools } = await conn.client.listTools();
      assert.deepEqual(tools.map((t) => [t.name, t.description]), [['bare', ''], ['documented', 'Returns x.']]);
    } finally {
      await conn.client.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('a service bound to a non-loopback address', () => {
  let proc;
  let url;
  const token = 'e2e-token-0123456789';

  before(async () => {
    const port = await freePort('0.0.0.0');
    proc = startProcess(KORVENDAL, ['mcp', 'examples/hello_tools.py', '--host', '0.0.0.0', '--port', String(port)], {
      cwd: SOURCE_DIR,
      env: { KORVENDAL_MCP_TOKEN: token },
    });
    await proc.waitForPort(port);
    url = `http://127.0.0.1:${port}/mcp`;
  });

  after(async () => {
    await proc?.stop();
  });

  test('answers 401 without the token and serves with it', async () => {
    const bare = new Client({ name: 'no-token', version: '1.0.0' });
    await assert.rejects(bare.connect(httpTransport(url)), (e) => e.code === 401);
    const wrong = new Client({ name: 'wrong-token', version: '1.0.0' });
    await assert.rejects(wrong.connect(httpTransport(url, {
      requestInit: { headers: { Authorization: 'Bearer not-the-token' } },
    })), (e) => e.code === 401);
    const client = new Client({ name: 'with-token', version: '1.0.0' });
    await client.connect(httpTransport(url, {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }));
    assert.equal(text(await client.callTool({ name: 'hello', arguments: { name: 'Ada' } })), 'Hello, Ada!');
    await client.close();
  });
});

// The service's stop answers the calls it cancels: the official client
// hears why at once, rather than take an empty answer for "accepted" and
// wait its whole timeout (ten minutes here) for an answer that never comes.
// The workflow set ends the call's run first, and its call may answer as
// that end says.
describe('a stop during a call', () => {
  const STOPPED = 'MCP error -32000: rabi was cancelled: the server is stopping on SIGTERM';
  let standin;
  let workdir;

  before(async () => {
    standin = await startStandin();
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-stop-'));
  });

  after(async () => {
    await standin?.proc.stop();
    fs.rmSync(workdir, { recursive: true, force: true });
  });

  // What the call came to, or 'no answer' when it had none within `ms`.
  const settled = (call, ms) => Promise.race([
    call.then((result) => ({ result }), (error) => ({ error })),
    new Promise((r) => setTimeout(() => r('no answer'), ms).unref()),
  ]);

  // A rabi that measures for minutes, on either set (the workflow set's
  // sweep travels as one command-line argument, which the system bounds).
  const longRabi = (points) => ({
    name: 'rabi', arguments: { qubits: ['Q0'], drive_amp: Array.from({ length: points }, (_, i) => i / (10 * points)) },
  });

  for (const [name, set, points] of [['the default tool set', [], 100000], ['the workflow tool set', ['vedez'], 10000]]) {
    test(`SIGTERM of ${name} over HTTP answers the call in flight before the service ends`, async (t) => {
      const before = await newestTask(standin.port);
      const service = await startService(set, standin.port, workdir);
      try {
        const call = service.connection.client.callTool(longRabi(points), undefined, { timeout: 600000 });
        call.catch(() => {});
        assert.ok(await waitForTask(standin.port, 'Rabi', scaled(60000), before), 'the rabi task began');
        assert.equal(await service.proc.stop('SIGTERM'), 0);
        // The answer came before the service ended: it is there at once.
        const outcome = await settled(call, scaled(10000));
        assert.notEqual(outcome, 'no answer');
        t.diagnostic(`the call: ${outcome.error?.message ?? JSON.stringify(outcome.result)}`);
        if (set.length === 0 || outcome.error) {
          assert.equal(outcome.error?.code, -32000, JSON.stringify(outcome));
          assert.equal(outcome.error.message, STOPPED);
        } else {
          assert.equal(outcome.result.isError, true, JSON.stringify(outcome.result));
        }
      } finally {
        await service.connection.client.close();
        await service.proc.stop();
      }
    });
  }

  test('SIGTERM of the default set\'s stdio program answers the call in flight before it ends', async () => {
    const before = await newestTask(standin.port);
    const conn = await connectStdio(TOOLS_PROGRAM, [], { cwd: workdir, env: { RAZUD_PORT: String(standin.port) } });
    const child = conn.transport._process;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
    try {
      const call = conn.client.callTool(longRabi(100000), undefined, { timeout: 600000 });
      call.catch(() => {});
      assert.ok(await waitForTask(standin.port, 'Rabi', scaled(60000), before), 'the rabi task began');
      child.kill('SIGTERM');
      assert.equal(await exited, 0, conn.stderr());
      // Without its answer the client would have "Connection closed".
      const outcome = await settled(call, scaled(10000));
      assert.equal(outcome.error?.message, STOPPED, JSON.stringify(outcome));
      assert.equal(outcome.error.code, -32000);
    } finally {
      await conn.client.close();
    }
  });
});
