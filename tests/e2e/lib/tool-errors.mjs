// A few errors that an experiment tool call meets before or while its
// template runs, with the text each answers in the tool's own words on both
// tool sets (the unit tests go through them all). `run`: where a workflow
// run's child met it, which the workflow set's answer names after the text.
export const TOOL_ERRORS = [
  ['s21', { frequency_sample_num: -3 }, 's21: frequency_sample_num must be a whole number from 1 to 383479 (the ' +
    'sweep measures frequency_sample_num points, at least one, and a sweep has at most 1000000 points (option ' +
    'max_sweep_points), and a record holds up to 383479 points of 2 read qubits (RAZUD_MAX_ANSWER_BYTES, 67108864 ' +
    'bytes)), got -3'],
  ['ramsey', { delta: 0 }, 'ramsey: delta must not be 0 (the delay step is 1 / delta / scale)',
    'ValueError in calibrate; vedez run ramsey_template.py'],
  ['spectrum', { signal: 'bogus', absolute: false }, "spectrum: signal: unknown signal 'bogus': the signals that record are " +
    "'trace', 'iq', 'state', 'trace_avg', 'iq_avg', 'count', 'diag', 'population', 'remote_trace_avg', 'remote_iq_avg', " +
    "'remote_count', 'remote_population' and network-analyser traces ('NAS21')", 'ValueError in calibrate; vedez run spectrum.py'],
  ['s21vsflux', { freq: [1e6] }, 's21vsflux: read_bias is not given; give the bias values to sweep as a list of numbers'],
  ['s21vsflux', { read_bias: [0.1] },
    's21vsflux: freq is not given; give the readout-frequency offsets (Hz) to sweep as a list of numbers'],
  ['rabi', { drive_amp: [] }, 'rabi: drive_amp is empty: the sweep has no point to measure'],
  ['drag', { qubits: ['Q0'], lamb: [0], N_repeat: -5 }, 'drag: N_repeat must not be negative, got -5'],
  // Arguments of the wrong kind, unknown or missing, as the tool set's
  // framework refuses them before the tool runs.
  ['s21', { qubits: 'Q0' }, 's21: qubits must be an array of strings, not string'],
  ['rabi', { qubits: [0, 1] }, 'rabi: qubits must be an array of strings (item 0 is integer)'],
  // JSON.stringify writes 1e20 as the integer 100000000000000000000.
  ['ramsey', { stage: 1e20 }, 'ramsey: stage must be an integer within the 64-bit range'],
  ['t1', { qubit: ['Q0'], delay: 1e-6 },
    "t1: 'qubit' is not an argument of t1 (its arguments: qubits, delay); delay must be an array of numbers, not number"],
  ['info', {}, 'info: name is not given; give a string'],
];

// The workflow set's answer to a case.
export function workflowText([, , text, run]) {
  return run ? `${text} (${run} exited with status 1 without a task-id line)` : text;
}
