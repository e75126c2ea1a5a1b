// The calibration after rabi (docs/calibration.md), followed as a user follows it on each
// tool set: rabi at the gate's own width, opt_pipulse, drag over 401 offsets,
// each read with examples/calibration_readings.py and written back. Despite
// the shot noise the readings must land where that page says a repeat
// lands (its mean ± three standard deviations of each reading), and what it
// says must lie where a three-level model of the demo chip
// (tests/support/oracle/transmon_drag.py) puts the gate: rabi's reading
// within 20% of the amplitude that makes a pi/2 turn (its top is flat), the
// amplitude after opt_pipulse within 1.5% of it, the DRAG optimum within
// 0.3e-10 s of the model's. A drag scan made before the amplitude step is
// refused on every qubit in the documentation's words, and nothing written.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  BUILD_DIR as BUILD, connectHttp, EXPERIMENT_CALL, freePort, SOURCE_DIR, resultText as text, startProcess,
  startStandin,
} from './lib/mcp-client.mjs';
import { razudCall } from './lib/razud-client.mjs';

const BIN = path.join(BUILD, 'bin');
const READINGS = path.join(SOURCE_DIR, 'examples/calibration_readings.py');
const QUBITS = ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5'];
// The model's amplitudes of a pi/2 turn of the cosh pulse (1 / (4 rabi
// area)), and its DRAG optimum for them: the blocks cross at +1.67e-10 s on
// every demo qubit (the qubits differ only in amplitude). The optimum moves
// by about -0.13e-10 s per per cent of amplitude error, which the bounds
// below allow for.
const PI_HALF_AMP = { Q0: 0.19929, Q1: 0.18453, Q2: 0.21406, Q3: 0.19191, Q4: 0.20667, Q5: 0.17715 };
const OPTIMUM = 1.67e-10;
// The "R" amplitude of the chip file, calibrated for the pulse shape before rabi's.
const CHIP = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'data/demo-chip.json'), 'utf8'));
const CHIP_AMP = Object.fromEntries(QUBITS.map((q) => [q, CHIP.gate.R[q].params.amp]));

// The page's offsets of the DRAG scan.
const LAMB = Array.from({ length: 401 }, (_, i) => Number((-2e-10 + i * 2e-12).toPrecision(12)));

// A reading with --write of the record that a tool answered (a task id on the
// workflow set): what it printed and its status.
function readAndWrite(razudPort, workflow, tool, answer) {
  return spawnSync('/usr/bin/python3', [READINGS, tool, answer, '--write', ...(workflow ? ['--task'] : [])],
    { encoding: 'utf8', env: { ...process.env, RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(razudPort) } });
}

// An experiment tool's call on the six qubits; its answer.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: { qubits: QUBITS, ...args } }, undefined, EXPERIMENT_CALL);
  assert.notEqual(result.isError, true, `${name}: ${text(result)}`);
  return text(result);
}

// The page's steps on one service; the readings' printed lines by step.
async function followTheProcedure(client, razudPort, workflow) {
  const read = (tool, answer) => {
    const r = readAndWrite(razudPort, workflow, tool, answer);
    assert.equal(r.status, 0, `${tool} ${answer}: ${r.stderr}`);
    return r.stdout;
  };
  await call(client, 'rabi', {});
  const rabi = read('rabi', await call(client, 'rabi', { width: 2e-8, drive_amp: Array.from({ length: 41 }, (_, i) => i / 100) }));
  const pipulse = read('opt_pipulse', await call(client, 'opt_pipulse', {}));
  const drag = read('drag', await call(client, 'drag', { lamb: LAMB }));
  return { rabi, pipulse, drag };
}

// The words for a reading refused to a qubit that a document quotes, each as
// the pattern of a line of any qubit, record and figures.
function quotedRefusals(file) {
  const text = fs.readFileSync(path.join(SOURCE_DIR, file), 'utf8').replace(/\s+/g, ' ');
  const figure = /[-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?/gi;
  const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return [...text.matchAll(/"Q\d of record \d+: ((?:[^"]|"R")*)"/g)].map(([, words]) => new RegExp(
    `^Q\\d of record \\d+(?: \\(of task \\d+\\))?: ${words.split(figure).map(escape).join('[-+]?[\\d.e+-]+')}$`));
}

// The calibration page's mean ± three standard deviations of each reading,
// Q0 to Q5: { rabi: [[mean, spread], ...], amp, drag (in seconds) }.
const PAGE = 'docs/calibration.md';
function pageSpreads() {
  const page = fs.readFileSync(path.join(SOURCE_DIR, PAGE), 'utf8').replace(/\s+/g, ' ');
  // "mean ± spread", or "low to high" (as [mid, half]).
  const clause = (pattern) => {
        const m = page.match(pattern);
    assert.ok(m, `${PAGE} gives no ${pattern}`);
    const pairs = [...m[1].matchAll(/\+?(\d+\.\d+) (±|to) (\d+\.\d+)/g)].map(([, a, form, b]) => (form === '±'
      ? [Number(a), Number(b)] : [(Number(a) + Number(b)) / 2, (Number(b) - Number(a)) / 2]));
    assert.equal(pairs.length, QUBITS.length, m[1]);
    return pairs;
  };
  return {
    rabi: clause(/`rabi`'s reading, on the scan's grid of 0\.01 \(the range widened to it\), ([^;]+);/),
    amp: clause(/the amplitude after `opt_pipulse` ([^;]+);/),
    drag: clause(/the DRAG optimum, in units of 1e-10 s, ([^.]+(?:\.\d+[^.]*)*)\. /).map(([m, d]) => [m * 1e-10, d * 1e-10]),
  };
}

test('the calibration page\'s spread of a repeat lies where the model puts the gate', () => {
  const { rabi, amp, drag } = pageSpreads();
  QUBITS.forEach((q, i) => {
    for (const end of [-1, 1]) {
      assert.ok(Math.abs((rabi[i][0] + end * rabi[i][1]) / PI_HALF_AMP[q] - 1) < 0.2, `${q}: rabi ${rabi[i]}`);
      assert.ok(Math.abs((amp[i][0] + end * amp[i][1]) / PI_HALF_AMP[q] - 1) < 0.015, `${q}: opt_pipulse ${amp[i]}`);
      assert.ok(Math.abs(drag[i][0] + end * drag[i][1] - OPTIMUM) < 0.3e-10, `${q}: DRAG ${drag[i]}`);
    }
  });
});

function expectThePagesSpread({ rabi, pipulse, drag }) {
  const values = (lines, pattern) => Object.fromEntries(lines.trim().split('\n').map((line) => {
    const m = line.match(pattern);
    assert.ok(m, line);
    return [m[1], Number(m[2])];
  }));
  const first = values(rabi, /^(Q\d): amplitude (\S+); wrote gate\.R\.Q\d\.params\.amp$/);
  const amp = values(pipulse, /^(Q\d): amplitude (\S+) \(factor \S+\); wrote gate\.R\.Q\d\.params\.amp$/);
  const optimum = values(drag, /^(Q\d): optimum offset (\S+) s \(slope \S+ per 1e-10 s\); wrote gate\.R\.Q\d\.params\.beta = \S+$/);
    const spreads = pageSpreads();
  const within = ([mean, spread], value) => Math.abs(value - mean) <= spread * (1 + 1e-9);
  QUBITS.forEach((q, i) => {
    // rabi's flat top gives several per cent, opt_pipulse refines it.
    assert.ok(within(spreads.rabi[i], first[q]), `${q}: rabi's amplitude ${first[q]}, the page ${spreads.rabi[i]}`);
    assert.ok(within(spreads.amp[i], amp[q]), `${q}: opt_pipulse's amplitude ${amp[q]}, the page ${spreads.amp[i]}`);
    assert.ok(within(spreads.drag[i], optimum[q]), `${q}: DRAG optimum ${optimum[q]}, the page ${spreads.drag[i]}`);
  });
}

for (const backend of ['default', 'vedez']) {
  describe(`the calibration after rabi on the ${backend} tool set`, () => {
    let standin;
    let proc;
    let connection;
    let workdir;

    before(async () => {
      workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-drag-procedure-'));
      standin = await startStandin();
      const port = await freePort();
      proc = startProcess(path.join(BIN, 'korvendal'), ['mcp', backend, '--host', '127.0.0.1', '--port', String(port)], {
        cwd: workdir,
        env: {
          PATH: `${BIN}:${process.env.PATH}`,
          RAZUD_HOST: '127.0.0.1',
          RAZUD_PORT: String(standin.port),
          VEDEZ_API: 'utils.config_api',
        },
      });
      await proc.waitForPort(port);
      connection = await connectHttp(`http://127.0.0.1:${port}/mcp`);
    });

    after(async () => {
      await connection?.client?.close();
      await proc?.stop?.();
      await standin?.proc?.stop?.();
      fs.rmSync(workdir, { recursive: true, force: true });
    });

        test('reads the amplitude and the DRAG optimum within the calibration page\'s spread of a repeat despite the shot noise', async () => {
      expectThePagesSpread(await followTheProcedure(connection.client, standin.port, backend === 'vedez'));
    });

    // After the procedure, whose readings the stand-in's seed fixes: rabi again, with the amplitude the chip file
    // holds (calibrated for the earlier shape) written back, is rabi's state before the amplitude step.
    test('refuses the DRAG reading of a scan made before the amplitude step in the documentation\'s words, writing nothing', async () => {
      const betas = () => Promise.all(QUBITS.map((q) => razudCall(standin.port, 'query', [`gate.R.${q}.params.beta`])));
      await call(connection.client, 'rabi', {});
      for (const q of QUBITS) await razudCall(standin.port, 'update', [`gate.R.${q}.params.amp`, CHIP_AMP[q]]);
      const answer = await call(connection.client, 'drag', { lamb: LAMB });
      const before = await betas();
      const r = readAndWrite(standin.port, backend === 'vedez', 'drag', answer);
      assert.equal(r.status, 1, r.stderr);
      assert.equal(r.stdout, '');
      const lines = r.stderr.trimEnd().split('\n');
      assert.deepEqual(lines.map((line) => line.split(' ')[0]), QUBITS, r.stderr);
            for (const file of [PAGE, 'docs/default-tools.md']) {
        const averages = quotedRefusals(file).find((pattern) => pattern.source.includes('average'));
        assert.ok(averages, `${file} quotes no refusal of the blocks' average`);
        for (const line of lines) assert.match(line, averages);
      }
      assert.deepEqual(await betas(), before);
    });
  });
}
