// What the end-to-end tests expect of the tool sets' published schemas.

export const Q01 = ['Q0', 'Q1'];
export const str = { type: 'string' };
export const num = { type: 'number' };
export const int = { type: 'integer' };
export const bool = { type: 'boolean' };
export const strs = { type: 'array', items: str };
export const nums = { type: 'array', items: num };
export const ints = { type: 'array', items: int };

// info and the experiment tools that both tool sets offer:
// name -> [parameter, schema type, default] in order.
export const EXPERIMENT_TOOLS = {
  info: [['name', str]],
  s21: [['qubits', strs, Q01], ['frequency_start', num, -40000000.0], ['frequency_end', num, 40000000.0],
    ['frequency_sample_num', int, 101]],
  rabi: [['qubits', strs, Q01], ['drive_amp', nums, [0.01, 0.1]], ['width', num, 3e-08]],
  ramsey: [['qubits', strs, ['Q0', 'Q2']], ['delta', num, 20000000.0], ['delay', num, 1e-05], ['stage', int, 1],
    ['scale', int, 15]],
  t1: [['qubits', strs, Q01], ['delay', nums, [0, 0.0001]]],
  spectrum: [['qubits', strs, Q01], ['freq', nums, [-100000000.0, 100000000.0]], ['drive_amp', num, 0.5],
    ['duration', num, 1e-07], ['from_idle', bool, true], ['absolute', bool, true], ['signal', str, 'population'],
    ['build_dependencies', bool, false]],
  spectrum_2d: [['qubits', strs, Q01], ['drive_amp', num, 0.5], ['duration', num, 1e-07],
    ['freq', nums, [-100000000.0, 100000000.0]], ['bias', nums, [-0.1, 0.1]], ['from_idle', bool, false],
    ['absolute', bool, true]],
  s21vsflux: [['qubits_scan', strs, Q01], ['qubits_read', strs, null], ['freq', nums, null],
    ['read_bias', nums, null]],
  singleshot: [['qubits', strs, Q01], ['stage', int, 1]],
  drag: [['qubits', strs, Q01], ['lamb', nums, [-0.5, 0.5]], ['stage', int, 1], ['N_repeat', int, 1],
    ['pulsePair', ints, [0, 1]]],
  opt_pipulse: [['qubits', strs, Q01], ['stage', int, 1]],
  powershift: [['qubits', strs, Q01], ['power', nums, [-20, 0]], ['freq', nums, [-100000000.0, 100000000.0]]],
};
