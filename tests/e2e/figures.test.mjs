// Figure programs run as a user starts them: the LDPC chip's demonstration,
// and the idle-frequency planning run reading its maxima from the stand-in
// measurement server. Their figures are shown into KORVENDAL_SHOW_DIR.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { BUILD_DIR, freePort, SOURCE_DIR, startProcess } from './lib/mcp-client.mjs';

/** Width and height of a PNG file, from its header. */
function pngSize(file) {
  const bytes = fs.readFileSync(file);
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], `${file} is no PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

/** Runs a program to its end; resolves with { code, stdout, stderr }. */
async function run(program, { env = {}, cwd } = {}) {
  const p = startProcess(path.join(BUILD_DIR, 'bin', program), [], { env, cwd });
  const code = await p.exited;
  return { code, stdout: p.stdout, stderr: p.stderr };
}

describe('the LDPC demonstration program', () => {
  test('draws the chip and shows its 10 x 10 inch figure as a PNG', async () => {
    const shown = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-ldpc-'));
    try {
      const { code, stdout, stderr } = await run('korvendal.task.utils.layouts.LDPC', { env: { KORVENDAL_SHOW_DIR: shown } });
      assert.equal(code, 0, stderr);
      assert.equal(stdout, '');
      const files = fs.readdirSync(shown);
      assert.deepEqual(files, ['figure-1.png']);
      assert.deepEqual(pngSize(path.join(shown, files[0])), [1000, 1000]);
      assert.match(stderr, /figure 1 shown: .*figure-1\.png/);
    } finally {
      fs.rmSync(shown, { recursive: true, force: true });
    }
  });
});

describe('the idle-frequency planning run', () => {
  // The nine maxima in the stand-in's configuration tree (Q39's an integer).
  const maxima = { Q37: 4.5, Q31: 4.5237, Q26: 4.41, Q43: 4.38, Q38: 4.6, Q32: 4.455, Q50: 4.3, Q44: 4.52, Q39: 4 };

  async function withStandin(tree, body) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-plan-'));
    const chip = path.join(dir, 'chip.json');
    fs.writeFileSync(chip, JSON.stringify(tree));
    const port = await freePort();
    const standin = startProcess(path.join(BUILD_DIR, 'bin/razud-standin'), ['--port', String(port), '--chip', chip]);
    try {
      await standin.waitForPort(port);
      const env = { RAZUD_PORT: String(port), VEDEZ_API: 'utils.config_api', KORVENDAL_SHOW_DIR: path.join(dir, 'shown') };
      await body({ dir, env });
    } finally {
      await standin.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }

  const tree = Object.fromEntries(Object.entries(maxima).map(([q, v]) => [q, { maxfreq: v }]));

  test('prints the plan as the golden text and shows a 1600 x 600 figure', async () => {
    const golden = fs.readFileSync(path.join(SOURCE_DIR, 'tests/korvendal/task/utils/arange_idle/golden/planning_run.txt'), 'utf8');
    await withStandin(tree, async ({ dir, env }) => {
      const first = await run('korvendal.task.utils.arange_idle', { env, cwd: dir });
      assert.equal(first.code, 0, first.stderr);
      assert.equal(first.stdout, golden);
      const files = fs.readdirSync(env.KORVENDAL_SHOW_DIR);
      assert.deepEqual(files, ['figure-1-Frequency_Arrangement_GHz.png']);
      assert.deepEqual(pngSize(path.join(env.KORVENDAL_SHOW_DIR, files[0])), [1600, 600]);
      // The same on every run.
      const second = await run('korvendal.task.utils.arange_idle', { env, cwd: dir });
      assert.equal(second.stdout, golden);
    });
  });

  test('a missing maximum ends the run with an error naming it and nothing printed', async () => {
    const { Q44: _, ...rest } = tree;
    await withStandin(rest, async ({ dir, env }) => {
      const { code, stdout, stderr } = await run('korvendal.task.utils.arange_idle', { env, cwd: dir });
      assert.notEqual(code, 0);
      assert.equal(stdout, '');
      assert.match(stderr, /KeyError: 'Q44\.maxfreq'/);
      assert.equal(fs.existsSync(env.KORVENDAL_SHOW_DIR), false);
    });
  });
});
