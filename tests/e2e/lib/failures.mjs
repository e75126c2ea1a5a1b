// Failures that both tool sets are checked against.
import assert from 'node:assert/strict';

import { resultText as text } from './mcp-client.mjs';
import { razudCall } from './razud-client.mjs';

// How a rabi on Q0 fails after its gate settings are due: Q1's waveform
// settings are a number on the server only (the newest snapshot, which the
// restore hooks are made from, still holds a mapping), so that the start
// cannot write its restore hook; or in that snapshot too, so that no
// restore list can be built. [failure, snapshot taken first, part of the error]
export const RABI_FAILURES = [
  ['task cannot start', true, 'Q1.waveform'],
  ['restore list cannot be built', false,
    "cannot build the restore list: member 'waveform' of registry entry 'Q1' holds an integer, not a mapping of " +
    'waveform settings'],
];

// Runs `callRabi` (a rabi on Q0, answering the tool result) with Q0's "R"
// gate set otherwise and Q1's waveform settings a number, and checks that it
// fails with `fragment` and leaves Q0's gate with the settings rabi writes.
// The stand-in at `port` is put back as it was, with a sound newest snapshot.
export async function expectGateSettingsWritten(port, snapshotFirst, fragment, callRabi) {
  const waveform = await razudCall(port, 'query', ['Q1.waveform']);
  if (snapshotFirst) await razudCall(port, 'checkpoint');
  await razudCall(port, 'update', ['gate.R.Q0.params.shape', 'cosPulse']);
  await razudCall(port, 'update', ['gate.R.Q0.params.buffer', 0]);
  await razudCall(port, 'update', ['Q1.waveform', 5]);
  if (!snapshotFirst) await razudCall(port, 'checkpoint');
  try {
    const result = await callRabi();
    assert.equal(result.isError, true, text(result));
    assert.ok(text(result).includes(fragment), text(result));
    assert.equal(await razudCall(port, 'query', ['gate.R.Q0.params.shape']), 'coshPulse');
    assert.equal(await razudCall(port, 'query', ['gate.R.Q0.params.buffer']), 3e-08);
  } finally {
    await razudCall(port, 'update', ['Q1.waveform', waveform]);
    await razudCall(port, 'checkpoint');
  }
}

// spectrum_2d arguments of 300,000 points on Q0: more than a minute of
// measuring on a quiet machine.
export function longSpectrum2d() {
  const grid = (n, lo, hi) => Array.from({ length: n }, (_, i) => lo + ((hi - lo) * i) / (n - 1));
  return { qubits: ['Q0'], freq: grid(600, -1e6, 1e6), bias: grid(500, -0.1, 0.1), absolute: false };
}
