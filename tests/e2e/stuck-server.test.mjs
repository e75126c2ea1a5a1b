// A measurement server that stops answering holds nothing of the service, on
// both tool sets: a call stuck on it ends at its cancel and the next call is
// served once the server answers again, and SIGTERM ends the service with
// a call stuck on it. The server stalls (neither reads nor forwards, also on
// new links) as a task's start goes out, through a proxy in front of the
// stand-in.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  BUILD_DIR as BUILD, freePort, resultText as text, scaled, SOURCE_DIR, startProcess, startService, startStandin,
} from './lib/mcp-client.mjs';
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

    test('SIGTERM ends the service while its tool set waits on the server at start', async (t) => {
      const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-stuck-start-'));
      const standin = await startStandin();
      const proxy = await startStallingProxy(standin.port);
      try {
        proxy.stall();
        const port = await freePort();
        const proc = startProcess(path.join(BIN, 'korvendal'), ['mcp', ...set, '--host', '127.0.0.1', '--port', String(port)], {
          cwd: workdir,
          env: { PATH: `${BIN}:${process.env.PATH}`, RAZUD_PORT: String(proxy.port), VEDEZ_API: 'utils.config_api' },
        });
        await proc.waitForLine(/Starting/);
        await new Promise((r) => setTimeout(r, 1000));
        const stoppedAt = Date.now();
        assert.equal(await proc.stop('SIGTERM', 30000), 0);
        t.diagnostic(`the service ended ${(Date.now() - stoppedAt) / 1000} s after SIGTERM`);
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
      assert.ok(stderr.includes(`RuntimeError: no answer from the razud server at 127.0.0.1:${proxy.port} to ` +
        '\'get_data_by_rid\' within 0.5 s (RAZUD_REQUEST_TIMEOUT)'), stderr);
      assert.ok(seconds < 30, `the script ended ${seconds} s after it began`);
    } finally {
      await proxy.close();
      await standin.proc.stop();
    }
  });
});
