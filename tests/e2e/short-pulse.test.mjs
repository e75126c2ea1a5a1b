// A lab run that skips the tools' checks (`vedez run` of a shipped template
// straight at a stand-in) with Q0's "R" gate too short to hold one sample of
// the drive's clock fails its task at the instruments, naming the channel,
// the pulse and the clock, and stores no record; the tools' least width (one
// sample, 5e-10 s at 2 GS/s) and a width of 0 (no pulse) run. On two
// architectures.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { SOURCE_DIR, buildPath, startProcess, startStandin } from './lib/mcp-client.mjs';
import { newestTask, razudCall } from './lib/razud-client.mjs';

const T1 = buildPath('share/korvendal/task/vedez/tools/templates/t1_1d.py');

for (const [arch, chip] of [
  ['utils.arch:veyra', 'data/demo-chip.json'],
  ['utils.arch:veyra2', 'data/demo-chip-veyra2.json'],
]) {
  describe(`a drive pulse under one sample with VEDEZ_ARCH=${arch}`, () => {
    let standin;
    let dir;
    before(async () => {
      standin = await startStandin(path.join(SOURCE_DIR, chip));
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'short-pulse-'));
    });
    after(async () => {
      await standin.proc.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    });

    // [Q0's width, the refusal's text (null: the run records)]
    const cases = [
      [1e-13, 'RuntimeError: instrument channel AWG1.CH1 (Q0.waveform.RF.I): the waveform plays a pulse of ' +
        '2.0000000030198227e-13 s (from 2e-06 s to 2.0000002e-06 s), shorter than one sample of its clock ' +
        'Q0.waveform.SR (2000000000.0): a pulse must last one sample (5e-10 s) at least, or play nothing\n'],
      [5e-10, null],
      [0, null],
    ];
    for (const [width, refusal] of cases) {
      test(`width ${width}`, async () => {
        await razudCall(standin.port, 'update', ['gate.R.Q0.params.width', width]);
        const before = await newestTask(standin.port);
        const run = startProcess(buildPath('bin/vedez'), ['run', T1, "qubits=['Q0']", 'delay=[0.0,1e-4]'], {
          cwd: dir,
          env: { VEDEZ_ARCH: arch, VEDEZ_API: 'utils.config_api', RAZUD_PORT: String(standin.port) },
        });
        const code = await run.exited;
        const tid = await newestTask(standin.port);
        assert.equal(tid, before + 1, run.stderr);
        const status = await razudCall(standin.port, 'task_status', [tid]);
        if (refusal === null) {
          assert.equal(code, 0, run.stderr);
          assert.equal(status.status, 'finished', JSON.stringify(status));
          assert.ok(status.rid, JSON.stringify(status));
        } else {
          assert.notEqual(code, 0, run.stdout);
          assert.ok(run.stderr.includes(refusal), run.stderr);
          assert.equal(status.status, 'failed', JSON.stringify(status));
          assert.equal(status.rid ?? null, null, JSON.stringify(status));
        }
      });
    }
  });
}
