// Calls that ask for more than the demo chip's instruments or a record hold,
// and the refusal each must get before any task starts: the same on both
// tool sets, but for drag's N_repeat, which the workflow set's template does
// not take (it plays its own, and the check counts that).
import assert from 'node:assert/strict';

import { scaled } from './mcp-client.mjs';
import { razudCall } from './razud-client.mjs';

const holds = ', whose waveform memory holds 16777216 samples, 0.008388608 s at 2000000000.0 samples per second)';

export const boundedCalls = [
  ['rabi', { qubits: ['Q0'], width: 0.1 }, 'rabi: width must be a time from 0 to 0.0041943035 seconds (rabi plays ' +
    'two pulses of width plus the "R" gate\'s plateau (0.0 s) on the drive channel of Q0 (AWG1.CH1)' +
    holds.slice(0, -1) + '; a shaped pulse takes about 0.7 to 1.6 s per ms of its length to simulate), got 0.1'],
  ['drag', { qubits: ['Q0'], N_repeat: 100000000 }, 'drag: N_repeat must be a whole number from 0 to 139810 (drag ' +
    'plays three pulses of 2e-08 s per repetition on the drive channel of Q0 (AWG1.CH1)' + holds + ', got 100000000',
    { workflow: false }],
  ['t1', { qubits: ['Q0'], delay: Array.from({ length: 400000 }, (_, i) => i * 1e-9) },
    't1: the sweep over delay has 400000 points of 1 read qubit, whose record would take up to 76000000 bytes, ' +
    'more than a record may take (RAZUD_MAX_ANSWER_BYTES, 67108864 bytes); up to 353204 points of 1 read qubit fit'],
];

// Each call is refused at once with its text, and no task starts.
export async function expectBoundedCallsRefused(client, razudPort, text, { workflow = false } = {}) {
  const tasks = (await razudCall(razudPort, 'lookup')).length;
  for (const [tool, args, message, sets = {}] of boundedCalls) {
    if (workflow && sets.workflow === false) continue;
    const started = Date.now();
    const result = await client.callTool({ name: tool, arguments: args });
    assert.equal(result.isError, true, tool);
    assert.equal(text(result), message);
    assert.ok(Date.now() - started < scaled(60000), `${tool} took ${Date.now() - started} ms`);
  }
  assert.equal((await razudCall(razudPort, 'lookup')).length, tasks);
}
