// A stop that comes while a tool set has several calls in flight: one
// measuring, the others waiting for the experiment lock or for a worker.
// Each call is answered before the program ends, the waiting ones with the
// stop's error, and none that was waiting begins an experiment after the
// stop came: the measurement server holds the one task that was measuring,
// ended cancelled. (A waiting call that takes the lock as the measuring one
// ends begins no workflow run: the stop is under way from before then.)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { BUILD_DIR, scaled, startProcess, startService, startStandin } from './lib/mcp-client.mjs';
import { newestTask, razudCall, waitForTask } from './lib/razud-client.mjs';
import { failOnReports } from './lib/sanitizers.mjs';

const BIN = path.join(BUILD_DIR, 'bin');
// Three workers: of the four waiting calls, two wait for the lock and two
// for a worker.
const ENV = { KORVENDAL_MCP_WORKERS: '3' };
const WAITING = 4;
// The stop's answers come within half a second on a busy machine (the
// workflow set's run ends on SIGTERM, then its call has a quarter of a
// second); a waiting call that began a run that the stop then ends is
// answered after 5.8 s or more. (What tells that fault at any speed is the
// task it begins.)
const ANSWERED_WITHIN_MS = scaled(5000);

// A rabi that measures for minutes on either set (the workflow set's sweep
// travels as one command-line argument, which the system bounds).
const longRabi = (points) => ({
  name: 'rabi', arguments: { qubits: ['Q0'], drive_amp: Array.from({ length: points }, (_, i) => i / (10 * points)) },
});
const waitingCall = { name: 't1', arguments: { qubits: ['Q0'] } };

const SETS = [
  { name: 'the default tool set', args: [], program: 'korvendal.task.mcp.tools', points: 100000 },
  { name: 'the workflow tool set', args: ['vedez'], program: 'korvendal.task.vedez.mcp.tools', points: 10000 },
];

// The tasks the stand-in at `port` began after task `after`, each once it
// has ended (looked at for up to a minute): [tid, title, status].
async function tasksAfter(port, after) {
  const out = [];
  for (const row of (await razudCall(port, 'lookup')).filter((r) => r.kind === 'task' && r.tid > after)) {
    let status;
    for (const deadline = Date.now() + scaled(60000); Date.now() < deadline;) {
      status = await razudCall(port, 'task_status', [row.tid]);
      if (status.status !== 'running') break;
      await new Promise((r) => setTimeout(r, 100));
    }
    out.push([row.tid, status.title, status.status]);
  }
  return out.sort((a, b) => a[0] - b[0]);
}

// Gives the waiting calls time to be taken in, checked and put to wait.
const settle = () => new Promise((r) => setTimeout(r, scaled(1000)));

// Over HTTP with the official client: the stop is SIGTERM. Answers as
// { ms, error } or { ms, result }, the time from the stop.
async function stopOverHttp(set, standinPort, workdir) {
  const service = await startService(set.args, standinPort, workdir, ENV);
  const { client } = service.connection;
  const answers = [];
  let stoppedAt;
  const call = (params) => {
    const settled = client.callTool(params, undefined, { timeout: 600000 }).then(
      (result) => ({ ms: Date.now() - stoppedAt, result }),
      (error) => ({ ms: Date.now() - stoppedAt, error: { code: error.code, message: error.message } }));
    answers.push(settled);
  };
  try {
    const before = await newestTask(standinPort);
    call(longRabi(set.points));
    const tid = await waitForTask(standinPort, 'Rabi', scaled(60000), before);
    assert.ok(tid !== undefined, 'the rabi task began');
    for (let i = 0; i < WAITING; ++i) call(waitingCall);
    await settle();
    stoppedAt = Date.now();
    const stopped = service.proc.stop('SIGTERM', 20000);
    const all = await Promise.all(answers);
    assert.equal(await stopped, 0);
    return { before, tid, answers: all, stopped: (message) => `MCP error -32000: ${message}` };
  } finally {
    await client.close().catch(() => {});
    await service.proc.stop();
  }
}

// Over stdio, as JSON-RPC lines: the stop is `how` ('SIGTERM' or the end of
// the input).
async function stopOverStdio(set, standinPort, workdir, how) {
  const proc = startProcess(path.join(BIN, set.program), [], {
    cwd: workdir,
    env: { PATH: `${BIN}:${process.env.PATH}`, RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(standinPort),
      VEDEZ_API: 'utils.config_api', ...ENV },
  });
  const arrived = new Map();
  let stoppedAt;
  let pending = '';
  proc.child.stdout.on('data', (d) => {
    pending += d;
    for (let nl; (nl = pending.indexOf('\n')) >= 0; pending = pending.slice(nl + 1)) {
      const message = JSON.parse(pending.slice(0, nl));
      arrived.set(message.id, { ms: Date.now() - stoppedAt, ...message });
    }
  });
  const send = (message) => proc.child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
  const answer = async (id) => {
    for (const deadline = Date.now() + scaled(60000); !arrived.has(id) && Date.now() < deadline;) {
      await new Promise((r) => setTimeout(r, 20));
    }
    return arrived.get(id);
  };
  try {
    send({ id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {},
      clientInfo: { name: 'raw', version: '1' } } });
    assert.ok(await answer(0), `no answer to initialize\n${proc.stderr}`);
    send({ method: 'notifications/initialized' });
    const before = await newestTask(standinPort);
    send({ id: 1, method: 'tools/call', params: longRabi(set.points) });
    const tid = await waitForTask(standinPort, 'Rabi', scaled(60000), before);
    assert.ok(tid !== undefined, 'the rabi task began');
    for (let id = 2; id <= WAITING + 1; ++id) send({ id, method: 'tools/call', params: waitingCall });
    await settle();
    stoppedAt = Date.now();
    if (how === 'SIGTERM') {
      assert.equal(await proc.stop('SIGTERM', 20000), 0);
    } else {
      proc.child.stdin.end();
      assert.equal(await proc.exited, 0, proc.stderr);
      failOnReports(`the stop of ${set.program}`);
    }
    const answers = [];
    for (let id = 1; id <= WAITING + 1; ++id) {
      const a = arrived.get(id);
      answers.push(a === undefined ? { ms: Infinity } : { ms: a.ms, result: a.result, error: a.error });
    }
    return { before, tid, answers, stopped: (message) => message };
  } finally {
    await proc.stop();
  }
}

describe('a stop with calls in flight', () => {
  let standin;
  let workdir;

  before(async () => {
    standin = await startStandin();
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-stop-calls-'));
  });

  after(async () => {
    await standin?.proc.stop();
    fs.rmSync(workdir, { recursive: true, force: true });
  });

  const ways = [
    ['SIGTERM over HTTP', (set) => stopOverHttp(set, standin.port, workdir), 'on SIGTERM'],
    ['the end of the stdio input', (set) => stopOverStdio(set, standin.port, workdir, 'end of input'),
      'at the end of its input'],
  ];
  for (const set of SETS) {
    for (const [way, stop, reason] of ways) {
      test(`${set.name}, ${way}: every call is answered at once and no waiting one begins a task`, async (t) => {
        const { before, tid, answers, stopped } = await stop(set);
        t.diagnostic(`answered ${answers.map((a) => a.ms).join(', ')} ms after the stop`);
        const cancelled = (tool) => stopped(`${tool} was cancelled: the server is stopping ${reason}`);
        // The measuring call: the stop's error, or (the workflow set) as the
        // end of its run says.
        const [rabi, ...waiting] = answers;
        if (set.args.length === 0 || rabi.error) {
          assert.deepEqual(rabi.error, { code: -32000, message: cancelled('rabi') }, JSON.stringify(rabi));
        } else {
          assert.equal(rabi.result?.isError, true, JSON.stringify(rabi));
        }
        for (const answer of waiting) {
          assert.deepEqual(answer.error, { code: -32000, message: cancelled('t1') }, JSON.stringify(answer));
        }
        for (const answer of answers) {
          assert.ok(answer.ms < ANSWERED_WITHIN_MS, `answered ${answer.ms} ms after the stop`);
        }
        assert.deepEqual(await tasksAfter(standin.port, before), [[tid, 'Rabi', 'cancelled']]);
      });
    }
  }
});
