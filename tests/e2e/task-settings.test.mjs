// A task's start settings are its own until it finishes, seen with the real
// programs: two services on one stand-in each run a rabi on Q0; the one that
// finishes leaves Q0's "R" gate as rabi leaves it, and the long one,
// cancelled after that, takes none of it back, so that the finished rabi's
// record is read and written with examples/calibration_readings.py.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  EXPERIMENT_CALL, resultText as text, scaled, SOURCE_DIR, startService, startStandin,
} from './lib/mcp-client.mjs';
import { newestTask, razudCall, waitForTask } from './lib/razud-client.mjs';

const READINGS = path.join(SOURCE_DIR, 'examples/calibration_readings.py');
const PARAMS = 'gate.R.Q0.params';

describe('a task that does not finish beside one that does', () => {
  let standin;
  let workdir;
  const services = [];

  before(async () => {
    standin = await startStandin();
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-task-settings-'));
    for (let i = 0; i < 2; ++i) services.push(await startService([], standin.port, workdir));
  });

  after(async () => {
    for (const s of services) {
      await s.connection.client.close();
      await s.proc.stop();
    }
    await standin?.proc.stop();
    fs.rmSync(workdir, { recursive: true, force: true });
  });

  test('a rabi cancelled after another rabi of its qubit finished leaves that rabi\'s settings, which its reading writes on', async () => {
    const port = standin.port;
    // Q0's "R" gate otherwise than rabi leaves it.
    await razudCall(port, 'update', [`${PARAMS}.shape`, 'cosPulse']);
    await razudCall(port, 'update', [`${PARAMS}.buffer`, 0]);
    const found = await razudCall(port, 'query', [PARAMS]);

    // A: a rabi of 100,000 points, which measures for minutes.
    const abort = new AbortController();
    const before = await newestTask(port);
    const amps = Array.from({ length: 100000 }, (_, i) => i / 100000);
    const a = services[0].connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'], drive_amp: amps } },
      undefined, { signal: abort.signal, timeout: 600000 });
    a.catch(() => {});
    const aTid = await waitForTask(port, 'Rabi', scaled(60000), before);
    assert.ok(aTid !== undefined, 'the long rabi\'s task began');
    assert.equal((await razudCall(port, 'task_status', [aTid])).status, 'running');
    assert.deepEqual(await razudCall(port, 'query', [PARAMS]), found, 'Q0\'s gate while the long rabi runs');

    // B, on the other service: a rabi at the gate's width that a reading can
    // read, which finishes with A still measuring.
    const b = await services[1].connection.client.callTool({ name: 'rabi', arguments: {
      qubits: ['Q0'], width: found.width, drive_amp: Array.from({ length: 41 }, (_, i) => i / 100),
    } }, undefined, EXPERIMENT_CALL);
    assert.match(text(b), /^\d+$/, text(b));
    const rid = Number(text(b));
    assert.equal((await razudCall(port, 'task_status', [aTid])).status, 'running', 'the long rabi ran on');
    const left = { ...found, shape: 'coshPulse', buffer: 3e-8, delta: 0, beta: 0 };
    assert.deepEqual(await razudCall(port, 'query', [PARAMS]), left, 'Q0\'s gate after the rabi that finished');

    abort.abort('the user gave up');
    await assert.rejects(a);
    let status;
    for (const deadline = Date.now() + scaled(60000); Date.now() < deadline;) {
      status = await razudCall(port, 'task_status', [aTid]);
      if (status.status !== 'running') break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(status.status, 'cancelled', JSON.stringify(status));
    assert.equal(status.rid, null);
    await assert.rejects(razudCall(port, 'get_data_by_rid', [rid + 1]), new RegExp(`^Error: KeyError: .*${rid + 1}`));
    assert.deepEqual(await razudCall(port, 'query', [PARAMS]), left, 'Q0\'s gate after the cancel');

    const reading = spawnSync('/usr/bin/python3', [READINGS, 'rabi', String(rid), '--write'],
      { encoding: 'utf8', env: { ...process.env, RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(port) } });
    assert.equal(reading.stderr, '');
    assert.equal(reading.status, 0);
    assert.match(reading.stdout, /^Q0: amplitude (\S+); wrote gate\.R\.Q0\.params\.amp\n$/);
    const amp = Number(reading.stdout.match(/amplitude (\S+);/)[1]);
    assert.equal(await razudCall(port, 'query', [`${PARAMS}.amp`]), amp);
  });
});
