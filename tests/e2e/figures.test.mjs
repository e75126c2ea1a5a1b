// Figure programs run as a user starts them: the LDPC chip's demonstration
// (and, once it stands, the idle-frequency planning run against the stand-in
// measurement server). Their figures are shown into KORVENDAL_SHOW_DIR.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { BUILD_DIR, startProcess } from './lib/mcp-client.mjs';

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
