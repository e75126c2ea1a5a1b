// A measurement server that stops answering holds nothing of the service, on
// both tool sets: a call stuck on it ends at its cancel and the next call is
// served once the server answers again, SIGTERM ends the service with a call
// stuck on it or while its start waits, and the tool set's program of its
// own ends at the end of its input with a call stuck on it, or at SIGTERM
// while its start waits. The server stalls (neither reads nor forwards, also
// on new links) as a task's start or the first request of a start goes out,
// through a proxy in front of the stand-in. Nor do links that another client
// holds and leaves idle, or the server's close of the service's own idle
// links, stop its calls: also not of the link that began the task the call
// measures.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  BUILD_DIR as BUILD, freePort, resultText as text, SANITIZED, scaled, SOURCE_DIR, startProcess, startService,
  startStandin,
} from './lib/mcp-client.mjs';
import { razudCall, waitForTask } from './lib/razud-client.mjs';
import { startStallingProxy } from './lib/stalling-proxy.mjs';

const BIN = path.join(BUILD, 'bin');
const TASK_BEGIN = '"method":"task_begin"';

async function withStuckServer(set, body) {
  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-stuck-'));
  const standin = await startStandin();
  const proxy = await startStallingProxy(standin.port);
  let service;
  try {
    service = await startService(set, proxy.port, workdir);
    await body(service, proxy);
  } finally {
    await service?.connection.client.close();
    await service?.proc.stop();
    await proxy.close();
    await standin.proc.stop();
    fs.rmSync(workdir, { recursive: true, force: true });
  }
}

const rabi = { name: 'rabi', arguments: { qubits: ['Q0'], drive_amp: [0.01, 0.02] } };
const t1 = { name: 't1', arguments: { qubits: ['Q0'] } };

for (const [name, set] of [['the default tool set', []], ['the workflow tool set', ['vedez']]]) {
  describe(`${name} on a measurement server that stops answering`, () => {
    test('a call stuck on it ends at its cancel, and the next is served once the server answers', async (t) => {
      await withStuckServer(set, async (service, proxy) => {
        const stalled = proxy.stallOn(TASK_BEGIN);
        const abort = new AbortController();
        const stuck = service.connection.client.callTool(rabi, undefined, { signal: abort.signal, timeout: 600000 });
        stuck.catch(() => {});
        await stalled;
        await new Promise((r) => setTimeout(r, 500));
        const cancelledAt = Date.now();
        abort.abort('the user gave up');
        await assert.rejects(stuck);
        proxy.resume();
        // A call that the stuck one left holding the link, the experiment or
        // the run would wait for it (ten minutes, or for ever).
        const next = await service.connection.client.callTool(t1, undefined, { timeout: scaled(120000) });
        const seconds = (Date.now() - cancelledAt) / 1000;
        t.diagnostic(`the next call answered ${seconds} s after the cancel`);
        assert.match(text(next), /^\d+$/);
        assert.ok(seconds < scaled(30), `the next call answered ${seconds} s after the cancel`);
      });
    });

    // Both programs that serve the set: the service and its program of its
    // own, stopped while the first request of their start waits.
    test('SIGTERM ends each of its programs while its tool set waits on the server at start', async (t) => {
      const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-stuck-start-'));
      const standin = await startStandin();
      const ownProgram = set.length === 0 ? 'korvendal.task.mcp.tools' : 'korvendal.task.vedez.mcp.tools';
      try {
        for (const [command, args] of [
          ['korvendal', ['mcp', ...set, '--host', '127.0.0.1', '--port', String(await freePort())]],
          [ownProgram, []],
        ]) {
          const proxy = await startStallingProxy(standin.port);
          try {
            const stalled = proxy.stallOn('"method":');
            const proc = startProcess(path.join(BIN, command), args, {
              cwd: workdir,
              env: { PATH: `${BIN}:${process.env.PATH}`, RAZUD_PORT: String(proxy.port), VEDEZ_API: 'utils.config_api' },
            });
            await stalled;
            await new Promise((r) => setTimeout(r, 200));
            const stoppedAt = Date.now();
            assert.equal(await proc.stop('SIGTERM', 30000), 0);
            t.diagnostic(`${command} ended ${(Date.now() - stoppedAt) / 1000} s after SIGTERM`);
          } finally {
            await proxy.close();
          }
        }
      } finally {
        await standin.proc.stop();
        fs.rmSync(workdir, { recursive: true, force: true });
      }
    });

    // With the request's deadline left at its default (600 s), a program that
    // waited the call out would be killed at the minute and fail.
    test('its program of its own ends at the end of its input with a call stuck on it', async (t) => {
      const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-stuck-stdio-'));
      const standin = await startStandin();
      const proxy = await startStallingProxy(standin.port);
      const program = set.length === 0 ? 'korvendal.task.mcp.tools' : 'korvendal.task.vedez.mcp.tools';
      try {
        const proc = startProcess(path.join(BIN, program), [], {
          cwd: workdir,
          env: { PATH: `${BIN}:${process.env.PATH}`, RAZUD_PORT: String(proxy.port), VEDEZ_API: 'utils.config_api' },
        });
        const send = (m) => proc.child.stdin.write(`${JSON.stringify(m)}\n`);
        send({
          jsonrpc: '2.0', id: 0, method: 'initialize',
          params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
        });
        await proc.waitForLine(/"id":0/, 600000);
        send({ jsonrpc: '2.0', method: 'notifications/initialized' });
        const stalled = proxy.stallOn(TASK_BEGIN);
        send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: rabi });
        await stalled;
        await new Promise((r) => setTimeout(r, 500));
        const closedAt = Date.now();
        proc.child.stdin.end();
        const minute = new Promise((r) => setTimeout(() => r('still running a minute later'), 60000).unref());
        const ended = await Promise.race([proc.exited, minute]);
        const seconds = (Date.now() - closedAt) / 1000;
        t.diagnostic(`${program} ended ${seconds} s after the end of its input`);
        assert.equal(ended, 0, proc.stderr);
        // Protocol only: the answer to the initialize and one to the call,
        // an error that names the stop or (the workflow set's run ended
        // first) one that says its run was ended.
        const lines = proc.stdout.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
        for (const m of lines) assert.equal(m.jsonrpc, '2.0', proc.stdout);
        assert.deepEqual(lines.map((m) => m.id), [0, 1], proc.stdout);
        const answer = lines[1];
        if (answer.error) {
          assert.deepEqual(answer.error,
            { code: -32000, message: 'rabi was cancelled: the server is stopping at the end of its input' });
        } else {
          assert.equal(answer.result.isError, true, proc.stdout);
        }
      } finally {
        await proxy.close();
        await standin.proc.stop();
        fs.rmSync(workdir, { recursive: true, force: true });
      }
    });

    test('SIGTERM ends the service with a call stuck on it', async (t) => {
      await withStuckServer(set, async (service, proxy) => {
        const stalled = proxy.stallOn(TASK_BEGIN);
        const stuck = service.connection.client.callTool(rabi, undefined, { timeout: 600000 });
        stuck.catch(() => {});
        await stalled;
        await new Promise((r) => setTimeout(r, 500));
        const stoppedAt = Date.now();
        // Status 0 within the time (a stop that does not end is killed and fails).
        assert.equal(await service.proc.stop('SIGTERM', scaled(30000)), 0);
        const seconds = (Date.now() - stoppedAt) / 1000;
        t.diagnostic(`the service ended ${seconds} s after SIGTERM`);
        assert.ok(seconds < scaled(30), `the service ended ${seconds} s after SIGTERM`);
      });
    });
  });
}

describe('the example lab script on a measurement server that does not answer', () => {
  test('gives up within RAZUD_REQUEST_TIMEOUT, naming the request', { timeout: 120000 }, async () => {
    const standin = await startStandin();
    const proxy = await startStallingProxy(standin.port);
    try {
      proxy.stall();
      const started = Date.now();
      // (Asynchronously, so that the proxy in this process goes on accepting.)
      const child = spawn('/usr/bin/python3', [path.join(SOURCE_DIR, 'examples/calibration_readings.py'), 'rabi', '1'], {
        env: { ...process.env, RAZUD_PORT: String(proxy.port), RAZUD_REQUEST_TIMEOUT: '0.5' },
      });
      let stderr = '';
      child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
      const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
      const seconds = (Date.now() - started) / 1000;
      assert.notEqual(code, 0);
      assert.ok(stderr.includes(`TimeoutError: no answer from the razud server at 127.0.0.1:${proxy.port} to ` +
        '\'get_data_by_rid\' within 0.5 s (RAZUD_REQUEST_TIMEOUT)'), stderr);
      assert.ok(seconds < 30, `the script ended ${seconds} s after it began`);
    } finally {
      await proxy.close();
      await standin.proc.stop();
    }
  });
});

// `n` links to the port that send nothing (an error on one, once the server
// has closed it, is no concern here).
async function idleLinks(port, n) {
  return Promise.all(Array.from({ length: n }, () => new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1' });
    sock.once('connect', () => {
      sock.on('error', () => {});
      resolve(sock);
    });
    sock.once('error', reject);
  })));
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// A rabi of so many points of 200-ns pulses on four qubits measures for
// 20 s and more after its task began on an idle machine, four times the 5 s
// that the links below take to come: the task must still run when they
// have come, however fast the road (of 20-ns pulses it took 4 to 6 s). A
// sanitizer build takes a tenth of the points, several times slower (the
// whole would outlast an HTTP request's five minutes). The amplitudes
// repeat ten short ones: a workflow run's sweep travels as one command-line
// argument, which the system bounds at 128 KiB.
const RABI_POINTS = SANITIZED ? 1300 : 13000;
const RABI_WIDTH = 2e-7;

for (const [name, set] of [['the default tool set', []], ['the workflow tool set', ['vedez']]]) {
  describe(`${name} beside links that do nothing`, () => {
    test('64 idle links of another client, and the close of its own idle links, leave its calls served', async (t) => {
      const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-idle-'));
      const standin = await startStandin(undefined, { args: ['--idle-timeout', '3'] });
      let service;
      let idle = [];
      try {
        service = await startService(set, standin.port, workdir);
        const call = async () => text(await service.connection.client.callTool(t1, undefined, { timeout: 120000 }));
        assert.match(await call(), /^\d+$/);
        // As many links as the stand-in serves at once, held and left idle
        // by another client: a new link of the service's takes the place of
        // one of them.
        idle = await idleLinks(standin.port, 64);
        await pause(1500);
        assert.match(await call(), /^\d+$/);
        // Every link, the service's own too, waits past the stand-in's
        // --idle-timeout and is closed: the next call opens its links anew.
        await pause(4500);
        const at = Date.now();
        assert.match(await call(), /^\d+$/);
        t.diagnostic(`the call after the idle links were closed took ${(Date.now() - at) / 1000} s`);
      } finally {
        for (const sock of idle) sock.destroy();
        await service?.connection.client.close();
        await service?.proc.stop();
        await standin.proc.stop();
        fs.rmSync(workdir, { recursive: true, force: true });
      }
    });

    // The service sends nothing on the link of a task's start while it
    // measures: that link, idle longest, makes room for another client's.
    test('a long rabi while another client opens more links than the stand-in serves: its record is stored', async (t) => {
      const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-room-'));
      const standin = await startStandin(undefined, { args: ['--max-connections', '8'] });
      let service;
      let idle = [];
      try {
        service = await startService(set, standin.port, workdir);
        const amps = Array.from({ length: RABI_POINTS }, (_, i) => (i % 10) / 10);
        const call = { name: 'rabi', arguments: { qubits: ['Q0', 'Q1', 'Q2', 'Q3'], drive_amp: amps, width: RABI_WIDTH } };
        const rabi = service.connection.client.callTool(call, undefined, { timeout: scaled(600000) });
        rabi.catch(() => {});
        const asked = Date.now();
        const tid = await Promise.race([waitForTask(standin.port, 'Rabi', scaled(60000)),
          rabi.then((r) => assert.fail(`the call ended before its task was seen: ${text(r)}`))]);
        assert.ok(tid !== undefined, 'the rabi task began');
        const began = Date.now();
        t.diagnostic(`its task began ${(began - asked) / 1000} s after the call`);
        // Once the service's links have waited a second, one link every 0.2 s,
        // twice as many as the stand-in serves, each left idle: each one beyond
        // the most takes the place of the link idle longest, the service's
        // first (that of the task's start among them), then the oldest of
        // these, which the service's new links find idle a second too.
        await pause(1500);
        for (let k = 0; k < 16; k += 1) {
          idle.push(...(await idleLinks(standin.port, 1)));
          await pause(200);
        }
        const meanwhile = await razudCall(standin.port, 'task_status', [tid]);
        assert.equal(meanwhile.status, 'running', `the task after the links came: ${JSON.stringify(meanwhile)}`);
        const answer = text(await rabi);
        if (set.length === 0) {
          assert.match(answer, /^\d+$/);
          assert.equal((await razudCall(standin.port, 'get_data_by_rid', [Number(answer)])).tid, tid);
        } else {
          assert.equal(answer, String(tid));
        }
        const status = await razudCall(standin.port, 'task_status', [tid]);
        assert.equal(status.status, 'finished', JSON.stringify(status));
        assert.equal(typeof status.rid, 'number', JSON.stringify(status));
        t.diagnostic(`task ${tid} finished with record ${status.rid}, ${(Date.now() - began) / 1000} s after it began`);
      } finally {
        for (const sock of idle) sock.destroy();
        await service?.connection.client.close();
        await service?.proc.stop();
        await standin.proc.stop();
        fs.rmSync(workdir, { recursive: true, force: true });
      }
    });
  });
}
