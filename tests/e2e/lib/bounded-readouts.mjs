// Readouts longer than the demo chip's digitisers keep, or than one point of
// a record may carry, or demodulated where the readout is not, settings no
// instrument takes (an int beyond the doubles, a pulse too short for a
// sample, a channel that reaches no instrument) and a buffer that does not
// fit beside the wait, and the refusal each must get before any task starts:
// the same on both tool sets. Each case writes one setting on the stand-in (as JSON
// text) and puts it back after the call.
import assert from 'node:assert/strict';
import { razudCall, razudLine } from './razud-client.mjs';

// Writes `key` as the JSON text `value`; answers the JSON text it held.
async function exchange(port, key, value) {
  const answer = await razudLine(port, `{"id":1,"method":"query","args":[${JSON.stringify(key)}]}`);
  const before = answer.slice(answer.indexOf('"result":') + 9, -1);
  const written = JSON.parse(await razudLine(port, `{"id":2,"method":"update","args":[${JSON.stringify(key)},${value}]}`));
  assert.equal(written.error, undefined, JSON.stringify(written.error));
  return before;
}

const keeps = ', whose acquisition memory holds 1048576 samples';
const most = '; its digitiser records at most 2500000000.0 samples per second (dev.AD1.max_rate)';
const clock = ' and up to 1.6e-08 s of the digitiser\'s clock on the readout line ';
const tones = '; its readout tones lie up to 201000000.0 Hz from the line\'s LO, and it records them with their width ' +
  'in frequency (1 / the duration) within half its rate of it';

const huge = '1' + '0'.repeat(400);
const channel = 't1: gate.R.Q0.params.channel must be one of \'RF\', \'Z\' (the channels of Q0 that ' +
  'reach an instrument of the chip; the "R" gate plays its pulse on it), got ';
const adcsr = 'M0.adcsr must be a rate from 403000010.0 to 2500000000.0 samples per second (the readout of Q0 is ' +
  'recorded for its duration (2e-06 s)' + clock + 'M0 (AD1.CH1)' + keeps + most + tones + '), got ';

export const boundedReadouts = [
  ['M0.setting.TRIGD', '500', 't1', { qubits: ['Q0'], delay: [1e-6] },
    't1: M0.setting.TRIGD must be a time from 0.0 to 1.988e-06 seconds (the digitiser of the readout line M0 ' +
    '(AD1.CH1) starts its record the trigger delay after the readout of Q0 starts, up to one period of its trigger ' +
    'clock (8e-09 s) before, and demodulates samples 0 to 1024 of it at 1000000000.0 samples per second; the ' +
    'readout reaches it 5e-07 s after it is played and lasts its duration (2e-06 s), and the window must overlap it ' +
    'for at least half of the shorter of the two), got 500'],
  ['M0.setting.triggerClockCycle', '1.0', 'singleshot', { qubits: ['Q0'] },
    'singleshot: M0.setting.triggerClockCycle must be a time from 1e-15 to 1.6e-08 seconds (the digitiser of the ' +
    'readout line M0 (AD1.CH1) starts its record on its trigger clock, up to one period before the readout, and ' +
    'keeps up to 1.6e-08 s of it beside the readout), got 1.0'],
  ['gate.Measure.Q3.params.duration', '0.008', 't1', { qubits: ['Q3'], delay: [1e-6] },
    't1: gate.Measure.Q3.params.duration must be a time from 3.3444817e-09 to 0.00104856 seconds (the readout of ' +
    'Q3 is recorded for its duration' + clock + 'M1 (AD2.CH1)' + keeps + ', 0.001048576 s at 1000000000.0 samples ' +
    'per second' + tones + '), got 0.008'],
  ['M0.adcsr', '1e13', 's21', { qubits: ['Q0'], frequency_start: 0, frequency_end: 0, frequency_sample_num: 1 },
    's21: M0.adcsr must be a rate from 403000010.0 to 2500000000.0 samples per second (the readout of Q0 is ' +
    'recorded for its duration (2e-06 s)' + clock + 'M0 (AD1.CH1)' + keeps + most + tones + '), got 10000000000000.0'],
  ['M0.adcsr', 'true', 's21', { qubits: ['Q0'], frequency_start: 0, frequency_end: 0, frequency_sample_num: 1 },
    's21: ' + adcsr + 'True'],
  ['M0.adcsr', huge, 's21', { qubits: ['Q0'], frequency_start: 0, frequency_end: 0, frequency_sample_num: 1 },
    's21: ' + adcsr + huge],
  ['gate.R.Q0.params.width', '1e-13', 't1', { qubits: ['Q0'], delay: [1e-6] },
    't1: gate.R.Q0.params.width must be 0 or a time from 5e-10 to 0.0041943035 seconds (t1 plays 2 "R" pulses of ' +
    'width plus plateau on the drive channel of Q0 (AWG1.CH1), whose waveform memory holds 16777216 samples, ' +
    '0.008388608 s at 2000000000.0 samples per second; it samples each at 2000000000.0 samples per second, and a ' +
    'pulse (here 0.0 s besides this part) holds at least one sample unless it is 0 s long), got 1e-13'],
  ['gate.R.Q0.params.channel', 'null', 't1', { qubits: ['Q0'], delay: [1e-6] }, channel + 'None'],
  // A one-letter slip: the pulse would play nowhere and Q0 measure as undriven.
  ['gate.R.Q0.params.channel', '"rf"', 't1', { qubits: ['Q0'], delay: [1e-6] }, channel + '\'rf\''],
  // One quadrature of the pair that 'RF' drives: the drive would sound at the LO plus Q0's frequency.
  ['gate.R.Q0.params.channel', '"I"', 't1', { qubits: ['Q0'], delay: [1e-6] }, channel + '\'I\''],
  ['gate.R.Q0.params.channel', '"Q"', 't1', { qubits: ['Q0'], delay: [1e-6] }, channel + '\'Q\''],
  // Each inside its range, but not together.
  ['gate.R.Q0.params.buffer', '4500', 't1', { qubits: ['Q0'], delay: [9000] },
    't1: gate.R.Q0.params.buffer and delay must together be at most 8999.9999 seconds, twice ' +
    'gate.R.Q0.params.buffer plus delay (t1 plays 2 "R" pulses of Q0, each of its width, plateau and buffer ' +
    '(9000.00000004 s in all), waits its delay (9000.0 s) and reads Q0 for its duration, space and buffer (2e-06 s), ' +
    '18000.00000204 s; the readout after the wait must start within the instruments\' clock of femtoseconds, which ' +
    'ends near 9223 s, so that a point lasts at most 9000.0 s), got 4500 and 9000'],
  // One point of the raw trace of two qubits of one line, as shipped: more
  // than a record may take, and only the line's rate shortens both.
  ['gate.Measure.Q1.params.duration', '2e-06', 'spectrum',
    { qubits: ['Q0', 'Q1'], freq: [0], signal: 'trace', absolute: false },
    'spectrum: M0.adcsr must be a rate from 403000010.0 to 649801580.0 samples per second (spectrum\'s record ' +
    'keeps, for each point, the trace of each of its 512 shots of the record of the readout line M0 (AD1.CH1) for ' +
    'each of its read qubits (Q0, Q1), up to 50 bytes a sample; the record is as long as its longest readout, of ' +
    'Q0 (2e-06 s) and up to 1.6e-08 s of the digitiser\'s clock; with the rest of the point (25 bytes), a point ' +
    'may take at most 67108864 bytes (RAZUD_MAX_ANSWER_BYTES)' + tones + '), got 1000000000.0'],
];

export async function expectBoundedReadoutsRefused(client, razudPort, text) {
  const tasks = (await razudCall(razudPort, 'lookup')).length;
  for (const [key, value, tool, args, message] of boundedReadouts) {
    const before = await exchange(razudPort, key, value);
    let result;
    try {
      result = await client.callTool({ name: tool, arguments: args });
    } finally {
      await exchange(razudPort, key, before);
    }
    assert.equal(result.isError, true, tool);
    assert.equal(text(result), message);
  }
  assert.equal((await razudCall(razudPort, 'lookup')).length, tasks);
}
