// An installed copy (`make install`, i.e. `cmake --install` of a build of
// every program) works away from the source tree: the stand-in measurement
// server starts on a demo chip from the installed data folder, and the
// installed stdio tool set measures on it with its installed tool
// descriptions.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  BUILD_DIR as BUILD, connectStdio, freePort, resultText as text, startProcess, waitForPort,
} from './lib/mcp-client.mjs';
import { items, razudCall } from './lib/razud-client.mjs';

describe('an installed copy', () => {
  let prefix;
  let workdir;

  before(() => {
    prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-prefix-'));
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-installed-'));
    execFileSync('cmake', ['--install', BUILD, '--prefix', prefix], { stdio: ['ignore', 'ignore', 'pipe'] });
  });

  after(() => {
    for (const dir of [prefix, workdir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('holds the programs that make run does not build and the demo chips', () => {
    for (const program of ['korvendal', 'razud-standin', 'vedez', 'korvendal-python', 'korvendal-compile',
      'korvendal.task.mcp.tools', 'korvendal.task.vedez.mcp.tools']) {
      assert.ok(fs.statSync(path.join(prefix, 'bin', program)).mode & 0o111, program);
    }
    assert.deepEqual(fs.readdirSync(path.join(prefix, 'share/korvendal/data')).sort(),
      ['demo-chip-s18.json', 'demo-chip-veyra2.json', 'demo-chip.json']);
  });

  test('starts the stand-in on an installed demo chip and measures through the installed tool set', async () => {
    const razudPort = await freePort();
    const standin = startProcess(path.join(prefix, 'bin/razud-standin'),
      ['--port', String(razudPort), '--chip', path.join(prefix, 'share/korvendal/data/demo-chip.json')],
      { cwd: workdir });
    try {
      await waitForPort(razudPort);
      assert.deepEqual(items(await razudCall(razudPort, 'query', ['measure.all_qubits'])),
        ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']);
      const conn = await connectStdio(path.join(prefix, 'bin/korvendal.task.mcp.tools'), [], {
        cwd: workdir,
        env: { RAZUD_PORT: String(razudPort), PATH: `${path.join(prefix, 'bin')}:/usr/bin:/bin` },
      });
      try {
        const { tools } = await conn.client.listTools();
        assert.match(tools.find((t) => t.name === 'drag').inputSchema.properties.lamb.description, /-1\.5e-10 s on Q0/);
        const result = await conn.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } });
        assert.notEqual(result.isError, true, text(result));
        const record = await razudCall(razudPort, 'get_data_by_rid', [Number(text(result))]);
        assert.equal(record.title, 'Rabi');
      } finally {
        await conn.client.close();
      }
    } finally {
      await standin.stop();
    }
  });
});
