// The compiled road end to end: the README's run command (stand-in
// measurement server with a demo chip + `korvendal mcp`) driven by the MCP
// client. Every point is compiled, assembled into device commands, run on
// the simulated chip and decoded; the records hold physics that matches the
// chip's truth.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  BUILD_DIR as BUILD, connectHttp, freePort, resultText as text, SOURCE_DIR, startProcess, startStandin, TEST_SEED,
} from './lib/mcp-client.mjs';
import { razudCall } from './lib/razud-client.mjs';

const RUN = path.join(SOURCE_DIR, 'scripts/run.sh');

// A tagged array as nested JS: reals as numbers, complex as [re, im].
function flat(tagged) {
  assert.equal(tagged.$t, 'array');
  if (tagged.dtype !== 'complex') return tagged.v;
  const out = [];
  for (let i = 0; i < tagged.v.length; i += 2) out.push([tagged.v[i], tagged.v[i + 1]]);
  return out;
}

// y ~ a + b cos(2 pi x / period): the period with the least squared error on a grid.
function fitCosinePeriod(xs, ys, lo, hi, steps = 20000) {
  let best = [Infinity, 0];
  for (let s = 0; s <= steps; s++) {
    const p = lo + ((hi - lo) * s) / steps;
    let s1 = 0, sc = 0, ss = 0, scc = 0, sss = 0, scs = 0, sy = 0, scy = 0, ssy = 0;
    for (let i = 0; i < xs.length; i++) {
      const c = Math.cos((2 * Math.PI * xs[i]) / p), n = Math.sin((2 * Math.PI * xs[i]) / p);
      s1 += 1; sc += c; ss += n; scc += c * c; sss += n * n; scs += c * n;
      sy += ys[i]; scy += c * ys[i]; ssy += n * ys[i];
    }
    // Normal equations for a + b cos + d sin.
    const m = [[s1, sc, ss], [sc, scc, scs], [ss, scs, sss]];
    const v = [sy, scy, ssy];
    const det = (a) => a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    const d = det(m);
    const coef = [0, 1, 2].map((k) => det(m.map((row, r) => row.map((x, c) => (c === k ? v[r] : x)))) / d);
    let err = 0;
    for (let i = 0; i < xs.length; i++) {
      const f = coef[0] + coef[1] * Math.cos((2 * Math.PI * xs[i]) / p) + coef[2] * Math.sin((2 * Math.PI * xs[i]) / p);
      err += (ys[i] - f) ** 2;
    }
    if (err < best[0]) best = [err, p];
  }
  return best[1];
}

function chipTruth(file = 'data/demo-chip.json') {
  return JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, file), 'utf8'));
}

async function startService(env = {}) {
  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-road-'));
  const razudPort = await freePort();
  const mcpPort = await freePort();
  const service = startProcess(RUN, [BUILD, '--host', '127.0.0.1', '--port', String(mcpPort)], {
    cwd: workdir,
    // The stand-in's noise is seeded, so that a fit's distance from the truth
    // is the same at every run (a fresh draw puts T1 beyond 10% about once
    // in a dozen runs).
    env: {
      RAZUD_PORT: String(razudPort), KORVENDAL_STATE: path.join(workdir, 'razud-state.json'),
      KORVENDAL_STANDIN_ARGS: `--seed ${TEST_SEED}`, ...env,
    },
  });
  await service.waitForPort(mcpPort);
  const connection = await connectHttp(`http://127.0.0.1:${mcpPort}/mcp`);
  return { workdir, razudPort, service, connection };
}

async function stopService(s) {
  await s?.connection?.client?.close();
  await s?.service?.stop?.();
  if (s?.workdir) fs.rmSync(s.workdir, { recursive: true, force: true });
}

async function record(s, tool, args) {
  const result = await s.connection.client.callTool({ name: tool, arguments: args }, undefined, { timeout: 300000 });
  assert.notEqual(result.isError, true, text(result));
  return razudCall(s.razudPort, 'get_data_by_rid', [Number(text(result))]);
}

// The Rabi amplitudes and the pi amplitude that the record's IQ points show.
async function rabiPi(s) {
  const amps = Array.from({ length: 21 }, (_, i) => 0.02 * i);
  const r = await record(s, 'rabi', { qubits: ['Q0'], drive_amp: amps, width: 3e-8 });
  const iq = flat(r.data.iq_avg);
  assert.equal(iq.length, 21);
  // Project on the line from the first point to the farthest one.
  let far = 0;
  const d = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1]);
  iq.forEach((z, i) => { if (d(z, iq[0]) > d(iq[far], iq[0])) far = i; });
  const ax = [iq[far][0] - iq[0][0], iq[far][1] - iq[0][1]];
  const y = iq.map((z) => ((z[0] - iq[0][0]) * ax[0] + (z[1] - iq[0][1]) * ax[1]) / (ax[0] ** 2 + ax[1] ** 2));
  return fitCosinePeriod(amps, y, 0.2, 0.6) / 2;
}

// T1 from a decay fitted to the record: within 10% of the truth.
async function checkT1(s, qubit) {
  const delays = Array.from({ length: 21 }, (_, i) => 4e-6 * i);
  const r = await record(s, 't1', { qubits: ['Q0'], delay: delays });
  const p = flat(r.data.population);
  assert.equal(p.length, 21);
  // p = a exp(-t / T1) + b: T1 on a grid, a and b by least squares.
  let best = [Infinity, 0];
  for (let T = 5e-6; T < 1e-4; T += 5e-8) {
    const e = delays.map((t) => Math.exp(-t / T));
    const n = e.length, se = e.reduce((a, b) => a + b), see = e.reduce((a, b) => a + b * b);
    const sp = p.reduce((a, b) => a + b), sep = e.reduce((a, x, i) => a + x * p[i], 0);
    const det = n * see - se * se;
    const b = (sp * see - se * sep) / det, a = (n * sep - se * sp) / det;
    const err = p.reduce((acc, y, i) => acc + (y - a * e[i] - b) ** 2, 0);
    if (err < best[0]) best = [err, T];
  }
  assert.ok(Math.abs(best[1] - qubit.T1) < 0.1 * qubit.T1, `T1 ${best[1]}, truth ${qubit.T1}`);
}

// Ramsey fringes at the detuning within 2%.
async function checkRamsey(s) {
  const delta = 2e7;
  const r = await record(s, 'ramsey', { qubits: ['Q0'], delta, delay: 1e-6, scale: 10 });
  const p = flat(r.data.population);
  const delays = r.meta.axis.delay.def.$t ? flat(r.meta.axis.delay.def) : r.meta.axis.delay.def;
  assert.equal(p.length, delays.length);
  const f = 1 / fitCosinePeriod(delays, p, 1 / (1.2 * delta), 1 / (0.8 * delta));
  assert.ok(Math.abs(f - delta) < 0.02 * delta, `fringe frequency ${f}, detuning ${delta}`);
}

describe('the compiled road on the demo chip', () => {
  let s;
  before(async () => { s = await startService(); });
  after(async () => { await stopService(s); });

  const truth = chipTruth();
  const q0 = truth.Q0.qubit;

  test('singleshot: two clouds with assignment fidelity of at least 0.9', async () => {
    const r = await record(s, 'singleshot', { qubits: ['Q0'] });
    const iq = flat(r.data.iq);
    const { phi, threshold } = truth.gate.Measure.Q0.params;
    const half = iq.length / 2;
    let right = 0;
    iq.forEach(([re, im], i) => {
      const one = re * Math.cos(phi) + im * Math.sin(phi) > threshold;
      right += (i < half) !== one ? 1 : 0;
    });
    assert.ok(right / iq.length >= 0.9, `assignment fidelity ${right / iq.length}`);
  });

  test('rabi: the pi amplitude within 3% of the truth', async () => {
    // The template drives with coshPulse edges: area = width (cosh(e) - sinh(e) / e) / (2 sinh(e / 2)^2).
    const e = truth.gate.R.Q0.params.eps;
    const area = (3e-8 * (Math.cosh(e) - Math.sinh(e) / e)) / (2 * Math.sinh(e / 2) ** 2);
    const expected = 1 / (4 * q0.rabi * area);
    const pi = await rabiPi(s);
    assert.ok(Math.abs(pi - expected) < 0.03 * expected, `pi amplitude ${pi}, truth ${expected}`);
  });

  test('t1: the fitted T1 within 10% of the truth', async () => { await checkT1(s, q0); });

  test('ramsey: fringes at the detuning within 2%', async () => { await checkRamsey(s); });

  test('spectrum: the peak within 1 MHz of f01', async () => {
    const freq = Array.from({ length: 21 }, (_, i) => q0.f01 - 4e6 + 4e5 * i);
    const r = await record(s, 'spectrum', { qubits: ['Q0'], freq, drive_amp: 0.002, duration: 2.7e-6, absolute: true });
    const p = flat(r.data.population);
    let peak = 0;
    p.forEach((v, i) => { if (v > p[peak]) peak = i; });
    assert.ok(Math.abs(freq[peak] - q0.f01) <= 1e6, `peak at ${freq[peak]}, f01 ${q0.f01}`);
  });
});

// The same calls on every architecture give the same physics (single shots
// first: the Rabi template re-shapes the drive pulse it calibrates).
for (const [arch, chip] of [
  ['utils.arch:s11', 'data/demo-chip.json'],
  ['utils.arch:s13a', 'data/demo-chip.json'],
  ['utils.arch:s18', 'data/demo-chip-s18.json'],
  ['utils.arch:veyra2', 'data/demo-chip-veyra2.json'],
]) {
  describe(`the compiled road with VEDEZ_ARCH=${arch}`, () => {
    let s;
    before(async () => {
      s = await startService({ VEDEZ_ARCH: arch, KORVENDAL_CHIP: path.join(SOURCE_DIR, chip) });
    });
    after(async () => { await stopService(s); });

    test('singleshot: two clouds told apart by the chip\'s own calibration', async () => {
      const truth = chipTruth(chip);
      const r = await record(s, 'singleshot', { qubits: ['Q0'] });
      const iq = flat(r.data.iq);
      const { phi, threshold } = truth.gate.Measure.Q0.params;
      const half = iq.length / 2;
      let right = 0;
      iq.forEach(([re, im], i) => {
        const one = re * Math.cos(phi) + im * Math.sin(phi) > threshold;
        right += (i < half) !== one ? 1 : 0;
      });
      assert.ok(right / iq.length >= 0.9, `assignment fidelity ${right / iq.length}`);
    });
    // A readout right after the pi pulse finds the state the pulse left:
    // its single shots in 1 are classified 1 as often, and part from those
    // in 0 as far, as with the shipped measure.delaybeforeread (5e-08 s),
    // though the record (and veyra2's readout drive) starts on the
    // digitiser's clock, up to 16 ns, before the readout: the delays from 0
    // to 12 ns put the readout at every quarter of that clock, wherever the
    // chip's pi pulse ends. The shipped delay is put back.
    test('singleshot right after the pi pulse (measure.delaybeforeread 0 to 12 ns) reads as the shipped delay does', async () => {
      const { phi, threshold } = chipTruth(chip).gate.Measure.Q0.params;
      const read = async () => {
        const iq = flat((await record(s, 'singleshot', { qubits: ['Q0'] })).data.iq);
        const half = iq.length / 2;
        const turned = iq.map(([re, im]) => re * Math.cos(phi) + im * Math.sin(phi));
        const zero = turned.slice(0, half), one = turned.slice(half);
        const mean = (v) => v.reduce((a, b) => a + b) / v.length;
        const variance = (v) => v.reduce((a, x) => a + (x - mean(v)) ** 2, 0) / (v.length - 1);
        return {
          oneGivenOne: one.filter((x) => x > threshold).length / half,
          parted: (mean(one) - mean(zero)) / Math.sqrt((variance(zero) + variance(one)) / 2),
        };
      };
      const shipped = await read();
      try {
        for (const delay of [0, 1e-9, 4e-9, 8e-9, 12e-9]) {
          await razudCall(s.razudPort, 'update', ['measure.delaybeforeread', delay]);
          const right = await read();
          assert.ok(right.oneGivenOne >= shipped.oneGivenOne - 0.03,
            `P(1|1) ${right.oneGivenOne} at ${delay} s after the pulse, ${shipped.oneGivenOne} with the shipped delay`);
          assert.ok(right.parted >= 0.9 * shipped.parted,
            `parted ${right.parted} at ${delay} s after the pulse, ${shipped.parted} with the shipped delay`);
        }
      } finally {
        await razudCall(s.razudPort, 'update', ['measure.delaybeforeread', 5e-8]);
      }
    });

    test('rabi: the pi amplitude within 3% of the truth', async () => {
      const truth = chipTruth(chip);
      const e = truth.gate.R.Q0.params.eps;
      const area = (3e-8 * (Math.cosh(e) - Math.sinh(e) / e)) / (2 * Math.sinh(e / 2) ** 2);
      const expected = 1 / (4 * truth.Q0.qubit.rabi * area);
      const pi = await rabiPi(s);
      assert.ok(Math.abs(pi - expected) < 0.03 * expected, `pi amplitude ${pi}, truth ${expected}`);
    });

    if (arch === 'utils.arch:veyra2') {
      // Its readouts lie all over the 800-ns sub-trigger grid.
      test('t1: the fitted T1 within 10% of the truth', async () => { await checkT1(s, chipTruth(chip).Q0.qubit); });
      test('ramsey: fringes at the detuning within 2%', async () => { await checkRamsey(s); });
    }
  });
}

// The chip is the stand-in's chip file, not the configuration tree.
describe('the compiled road measures the stand-in\'s chip', () => {
  let s;
  before(async () => { s = await startService(); });
  after(async () => { await stopService(s); });

  test('writing Q0.qubit.f01 into the tree changes no measurement', async () => {
    const args = { qubits: ['Q0'], drive_amp: [0.05, 0.1, 0.2], width: 3e-8 };
    const before = await record(s, 'rabi', args);
    await razudCall(s.razudPort, 'update', ['Q0.qubit.f01', 4.6e9]);
    await razudCall(s.razudPort, 'update', ['Q0.qubit.rabi', 1e7]);
    const after = await record(s, 'rabi', args);
    // A repeat draws fresh noise: each averaged value moves by about 0.0013
    // (the readout noise of 0.02 and the states' binomial spread over 1024
    // shots); 0.008 is six times that, while a truth taken from the tree (a
    // Rabi rate nine times lower) would move the points about as far as they
    // lie apart, up to 0.03.
    assert.deepEqual(after.data.iq_avg.shape, before.data.iq_avg.shape);
    after.data.iq_avg.v.forEach((x, i) => {
      assert.ok(Math.abs(x - before.data.iq_avg.v[i]) < 0.008, `value ${i}: ${x} after, ${before.data.iq_avg.v[i]} before`);
    });
  });

  test('rabi with drive_amp [2.0] fails naming the channel and the peak', async () => {
    const result = await s.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'], drive_amp: [2.0] } },
      undefined, { timeout: 300000 });
    assert.equal(result.isError, true);
    const channel = chipTruth().Q0.channel.I;
    // The tool's argument first, with a range that works, then the instruments' own words.
    assert.ok(text(result).startsWith('rabi: drive_amp = 2 drives the drive channel of Q0 beyond full scale. '), text(result));
    assert.match(text(result), / values from -1\.0 to 1\.0 work\. /);
    assert.match(text(result), new RegExp(`instrument channel ${channel.replace('.', '\\.')} \\(Q0\\.waveform[^)]*\\): sample -?[12]\\.\\d* at [-+e.\\d]+ s is beyond the channel's full scale`));
  });

  test('a drive sent to no instrument fails naming the channel', async () => {
    await razudCall(s.razudPort, 'update', ['Q0.channel.I', 'AWG99.CH1']);
    const result = await s.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'], drive_amp: [0.1] } },
      undefined, { timeout: 300000 });
    assert.equal(result.isError, true);
    assert.match(text(result), /'AWG99\.CH1' belongs to no instrument of the chip/);
  });
});

// `make run` as its pages write it, in a clone of its own (the script, the
// demo chips and the states it keeps under var/), the stand-in started with
// what KORVENDAL_STANDIN_ARGS gives it.
describe('make run keeps a state for each chip file', () => {
  let root;
  before(() => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-clone-'));
    fs.mkdirSync(path.join(root, 'scripts'));
    fs.copyFileSync(RUN, path.join(root, 'scripts/run.sh'));
    fs.symlinkSync(path.join(SOURCE_DIR, 'data'), path.join(root, 'data'));
  });
  after(() => { fs.rmSync(root, { recursive: true, force: true }); });

  // The clone's run command with `env`, until `body` is done with it.
  async function makeRun(env, body) {
    const razudPort = await freePort();
    const mcpPort = await freePort();
    const service = startProcess(path.join(root, 'scripts/run.sh'), [BUILD, '--host', '127.0.0.1', '--port', String(mcpPort)], {
      cwd: root,
      env: { RAZUD_PORT: String(razudPort), KORVENDAL_STATE: undefined, KORVENDAL_WORK_DIR: path.join(root, 'work'), ...env },
    });
    try {
      await service.waitForPort(mcpPort);
      const connection = await connectHttp(`http://127.0.0.1:${mcpPort}/mcp`);
      try {
        await body({ client: connection.client, razudPort, service });
      } finally {
        await connection.client.close();
      }
    } finally {
      await service.stop();
    }
  }

  const singleshot = async (client) => {
    const result = await client.callTool({ name: 'singleshot', arguments: { qubits: ['Q0'] } }, undefined, { timeout: 300000 });
    assert.notEqual(result.isError, true, text(result));
  };

  test('veyra2 after the demo chip measures on a state of its own', async () => {
    let first;
    await makeRun({}, async ({ client, service }) => {
      await singleshot(client);
      first = service;
    });
    await makeRun({ VEDEZ_ARCH: 'utils.arch:veyra2', KORVENDAL_CHIP: 'data/demo-chip-veyra2.json' }, async ({ client, razudPort, service }) => {
      await singleshot(client);
      assert.ok(first.stderr.includes(`(chip ${path.join(root, 'data/demo-chip.json')}, state ${path.join(root, 'var/razud-state.json')})`),
        first.stderr);
      assert.ok(service.stderr.includes(`state ${path.join(root, 'var/razud-state-demo-chip-veyra2.json')})`), service.stderr);
      // Its tree is the veyra2 chip's: a DDS readout.
      const chip = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'data/demo-chip-veyra2.json'), 'utf8'));
      assert.deepEqual(await razudCall(razudPort, 'query', ['M0.channel']), chip.M0.channel);
    });
    assert.deepEqual(fs.readdirSync(path.join(root, 'var')).sort(), ['razud-state-demo-chip-veyra2.json', 'razud-state.json']);
  });

  test('KORVENDAL_STANDIN_ARGS reach the stand-in it starts', async () => {
    await makeRun({ KORVENDAL_STANDIN_ARGS: ' --seed  7 ' }, async ({ client, service }) => {
      await singleshot(client);
      assert.match(service.stderr, /noise seed 7\n/);
    });
  });

  test('KORVENDAL_STANDIN_ARGS are said to be unused when a measurement server already answers', async () => {
    const standin = await startStandin();
    try {
      const mcpPort = await freePort();
      const service = startProcess(path.join(root, 'scripts/run.sh'), [BUILD, '--host', '127.0.0.1', '--port', String(mcpPort)], {
        cwd: root,
        env: { RAZUD_PORT: String(standin.port), KORVENDAL_STANDIN_ARGS: '--seed 7', KORVENDAL_WORK_DIR: path.join(root, 'work') },
      });
      try {
        await service.waitForPort(mcpPort);
        assert.ok(service.stderr.includes('KORVENDAL_STANDIN_ARGS (--seed 7) not used: no stand-in was started.'), service.stderr);
      } finally {
        await service.stop();
      }
    } finally {
      await standin.proc.stop();
    }
  });

  test('a stand-in argument it refuses stops the run command with its words', async () => {
    const service = startProcess(path.join(root, 'scripts/run.sh'), [BUILD, '--host', '127.0.0.1', '--port', String(await freePort())], {
      cwd: root,
      env: { RAZUD_PORT: String(await freePort()), KORVENDAL_STANDIN_ARGS: '--seed x', KORVENDAL_WORK_DIR: path.join(root, 'work') },
    });
    // It ends at once; two minutes tell a run command that went on serving.
    let timer;
    const ended = await Promise.race([service.exited,
      new Promise((resolve) => { timer = setTimeout(() => resolve('still running'), 120000); })]);
    clearTimeout(timer);
    if (ended === 'still running') await service.stop();
    assert.equal(ended, 1, service.stderr);
    assert.match(service.stderr, /seed/);
    assert.match(service.stderr, /razud-standin failed to start/);
  });
});
