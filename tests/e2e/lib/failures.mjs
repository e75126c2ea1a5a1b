// Failures that both tool sets are checked against.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { resultText as text, scaled } from './mcp-client.mjs';
import { newestTask, razudCall, razudLine, waitForTask } from './razud-client.mjs';

// How a rabi on Q0 and Q1 is refused after its gate settings are due: Q1's
// waveform settings are a number on the server only (the newest snapshot,
// which the restore hooks are made from, still holds a mapping), so that the
// start cannot write its restore hook; or in that snapshot too, so that no
// restore list can be built; or at the instruments, by a point beyond full
// scale or by Q1's "R" gate that has no entry. [failure, set-up on the
// stand-in's port, part of the error, the rabi's arguments]
const TWO_QUBITS = { qubits: ['Q0', 'Q1'], drive_amp: [0.01, 0.1] };
export const RABI_FAILURES = [
  ['task cannot start', async (port) => {
    await razudCall(port, 'checkpoint');
    await razudCall(port, 'update', ['Q1.waveform', 5]);
  }, 'Q1.waveform', TWO_QUBITS],
  ['restore list cannot be built', async (port) => {
    await razudCall(port, 'update', ['Q1.waveform', 5]);
    await razudCall(port, 'checkpoint');
  }, "cannot build the restore list: member 'waveform' of registry entry 'Q1' holds an integer, not a mapping of " +
    'waveform settings', TWO_QUBITS],
  ['point is beyond full scale', async () => {}, 'drives the drive channel of Q0 beyond full scale',
    { qubits: ['Q0', 'Q1'], drive_amp: [0.1, 3.0] }],
  ['gate has no entry', async (port) => {
    await razudCall(port, 'delete', ['gate.R.Q1']);
  }, 'Q1', TWO_QUBITS],
];

// The value under `key` as the stand-in at `port` writes it (a real such as
// 1000000000.0 stays one).
async function valueText(port, key) {
  const answer = await razudLine(port, `{"id":1,"method":"query","args":[${JSON.stringify(key)}]}`);
  return answer.slice(answer.indexOf('"result":') + 9, -1);
}

// Runs `callRabi(args)` (a rabi answering the tool result) with Q0's "R" gate
// set otherwise and `setUp` done, and checks that it fails with `fragment`
// and leaves the configuration tree as it found it, key order and kinds
// included. The stand-in at `port` is put back as it was, with a sound
// newest snapshot.
export async function expectTreeAsFound(port, setUp, fragment, args, callRabi) {
  const found = [];
  for (const key of await razudCall(port, 'query', ['.', '*'])) found.push([key, await valueText(port, key)]);
  await razudCall(port, 'update', ['gate.R.Q0.params.shape', 'cosPulse']);
  await razudCall(port, 'update', ['gate.R.Q0.params.buffer', 0]);
  try {
    await setUp(port);
    const before = await valueText(port, '.');
    const result = await callRabi(args);
    assert.equal(result.isError, true, text(result));
    assert.ok(text(result).includes(fragment), text(result));
    assert.equal(await valueText(port, '.'), before);
  } finally {
    await razudCall(port, 'clear');
    for (const [key, value] of found) {
      await razudLine(port, `{"id":1,"method":"create","args":[${JSON.stringify(key)},${value}]}`);
    }
    await razudCall(port, 'checkpoint');
  }
}

// spectrum_2d arguments of 300,000 points on Q0: more than a minute of
// measuring on a quiet machine.
export function longSpectrum2d() {
  const grid = (n, lo, hi) => Array.from({ length: n }, (_, i) => lo + ((hi - lo) * i) / (n - 1));
  return { qubits: ['Q0'], freq: grid(600, -1e6, 1e6), bias: grid(500, -0.1, 0.1), absolute: false };
}

// The demo chip whose AWGs hold 2^31 samples a channel (1.07 s at 2 GS/s)
// and whose digitisers keep as many (2.1 s at 1 GS/s), written into `dir`;
// answers the file's path.
export function chipHoldingMore(dir, sourceDir) {
  const chip = JSON.parse(fs.readFileSync(path.join(sourceDir, 'data/demo-chip.json'), 'utf8'));
  for (const [name, dev] of Object.entries(chip.dev)) {
    if (name.startsWith('AWG')) dev.waveform_memory = 2 ** 31;
    if (name.startsWith('AD')) dev.acquisition_memory = 2 ** 31;
  }
  const file = path.join(dir, 'chip-2e31.json');
  fs.writeFileSync(file, JSON.stringify(chip));
  return file;
}

// On a stand-in at `port` started with chipHoldingMore's chip: a rabi of
// 0.1-s pulses passes the check and its point takes minutes (the pulse's
// edges change at every sample); cancelled a second into its task, it ends
// at once, its task ends cancelled, and the next call is served within a
// few seconds. `client` is the tool set's MCP client.
export async function expectLongPointCancelled(port, client) {
  const abort = new AbortController();
  const rabi = client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'], width: 0.1, drive_amp: [0.01, 0.02] } },
    undefined, { signal: abort.signal, timeout: 600000 });
  const tid = await waitForTask(port, 'Rabi');
  assert.ok(tid !== undefined, 'the rabi task began');
  await new Promise((r) => setTimeout(r, 1000));  // inside its first point
  const cancelledAt = Date.now();
  abort.abort('the user gave up');
  await assert.rejects(rabi);
  const t1 = await client.callTool({ name: 't1', arguments: { qubits: ['Q0'] } }, undefined, { timeout: 120000 });
  const took = Date.now() - cancelledAt;
  console.log(`t1 answered ${took} ms after the cancellation of a 0.1-s pulse`);
  assert.match(text(t1), /^\d+$/);
  // A point that ran on after the cancel would take four minutes and hold
  // every call behind it.
  assert.ok(took < scaled(30000), `t1 answered ${took} ms after the cancellation`);
  const status = await razudCall(port, 'task_status', [tid]);
  assert.equal(status.status, 'cancelled');
}

// On a stand-in at `port` started with chipHoldingMore's chip: a one-point
// t1 whose Q0 is read for 20 ms (a record of 2e7 samples, whose readout
// takes the simulated instruments many seconds to filter); cancelled a
// second into its task, its task ends cancelled within moments, and the
// next call is served. `client` is the tool set's MCP client. Q0's
// Measure gate is put back afterwards.
export async function expectLongReadoutCancelled(port, client) {
  const key = 'gate.Measure.Q0.params.duration';
  const duration = await razudCall(port, 'query', [key]);
  await razudCall(port, 'update', [key, 0.02]);
  try {
    const before = await newestTask(port);
    const abort = new AbortController();
    const t1 = client.callTool({ name: 't1', arguments: { qubits: ['Q0'], delay: [0] } }, undefined,
      { signal: abort.signal, timeout: 600000 });
    const tid = await waitForTask(port, 'T1', scaled(60000), before);
    assert.ok(tid !== undefined, 'the t1 task began');
    await new Promise((r) => setTimeout(r, 1000));  // inside its readout
    const cancelledAt = Date.now();
    abort.abort('the user gave up');
    await assert.rejects(t1);
    let status = await razudCall(port, 'task_status', [tid]);
    while (status.status === 'running' && Date.now() - cancelledAt < 120000) {
      await new Promise((r) => setTimeout(r, 20));
      status = await razudCall(port, 'task_status', [tid]);
    }
    const took = Date.now() - cancelledAt;
    console.log(`the task of a 20-ms readout ended ${status.status} ${took} ms after the cancellation`);
    assert.equal(status.status, 'cancelled');
    // A readout that ran on to its end would take 10 s and more (on the
    // workflow set, one that ran on until the child is killed 3 s after its
    // SIGTERM: a fault that only the plain build's bound tells apart).
    assert.ok(took < scaled(2000), `the task ended ${took} ms after the cancellation`);
  } finally {
    await razudCall(port, 'update', [key, duration]);
  }
  const next = await client.callTool({ name: 't1', arguments: { qubits: ['Q0'] } }, undefined, { timeout: 120000 });
  assert.match(text(next), /^\d+$/);
}
