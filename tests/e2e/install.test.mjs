// An installed copy (`make install`, i.e. `cmake --install` of a build of
// every program) works away from the source tree: the stand-in measurement
// server starts on a demo chip from the installed data folder, and the
// installed stdio tool set measures on it with its installed tool
// descriptions; the installed workflow tool set writes its template
// instances under its working directory, and one started in a read-only
// prefix says which folder it cannot write and what to do.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  BUILD_DIR as BUILD, connectStdio, EXPERIMENT_CALL, freePort, resultText as text, startProcess,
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
    for (const program of ['korvendal', 'razud-standin', 'vedez', 'korvendal-run-keeper', 'korvendal-python',
      'korvendal-compile', 'korvendal.task.mcp.tools', 'korvendal.task.vedez.mcp.tools']) {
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
      await standin.waitForPort(razudPort);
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

  test('the workflow tool set writes instances under its working directory; a read-only prefix fails naming the folder',
    async (t) => {
      try {
        execFileSync('unshare', ['-rm', 'true'], { stdio: 'ignore' });
      } catch {
        t.skip('this system allows no user and mount namespaces, so no folder can be made read-only for root');
        return;
      }
      const razudPort = await freePort();
      const standin = startProcess(path.join(prefix, 'bin/razud-standin'),
        ['--port', String(razudPort), '--chip', path.join(prefix, 'share/korvendal/data/demo-chip.json')],
        { cwd: workdir });
      const codeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-code-'));
      const env = { RAZUD_PORT: String(razudPort), PATH: `${path.join(prefix, 'bin')}:/usr/bin:/bin`,
        VEDEZ_API: 'utils.config_api' };
      const program = path.join(prefix, 'bin/korvendal.task.vedez.mcp.tools');
      // The program in `cwd`, with the prefix's share folder read-only.
      const readOnly = (cwd, extra = {}) => connectStdio('unshare', ['-rm', 'sh', '-c',
        'mount --bind -o ro "$1/share" "$1/share" && shift && exec "$@"', 'sh', prefix, program],
      { cwd, env: { ...env, ...extra } });
      const rabi = async (conn) => {
        try {
          return await conn.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } }, undefined,
            EXPERIMENT_CALL);
        } finally {
          await conn.client.close();
        }
      };
      const tools = path.join(prefix, 'share/korvendal/task/vedez/tools');
      try {
        await standin.waitForPort(razudPort);
        // Away from the prefix: the instance goes to run/ of the working directory.
        const away = await rabi(await readOnly(workdir));
        assert.notEqual(away.isError, true, text(away));
        assert.ok(fs.readdirSync(path.join(workdir, 'run')).some((f) => f.startsWith('rabi_in_group_tmp')));
        assert.ok(fs.statSync(path.join(workdir, 'logs')).isDirectory());
        assert.ok(!fs.existsSync(path.join(tools, 'run')));

        // In the prefix, which holds the templates: the instance would go
        // beside them, into the read-only share folder.
        const inside = await rabi(await readOnly(prefix));
        assert.equal(inside.isError, true, text(inside));
        assert.equal(text(inside), `rabi: the folder '${tools}/run' for the instance of the workflow template ` +
          "'share/korvendal/task/vedez/tools/templates/rabi_in_group.py' cannot be written ([Errno 30] Read-only file " +
          `system). Instances are written in the code directory '${prefix}': in run/, or, for a template in a ` +
          "folder 'templates' inside it, in a folder 'run' beside that one. Make the folder writable, or run from a " +
          'code directory that you can write and that does not hold the templates (the working directory, or one ' +
          'named with --code or VEDEZ_RUN_CODE). (OSError; vedez run rabi_in_group.py exited with status 1 without ' +
          'a task-id line)');

        // What the text offers: a code directory of one's own.
        const named = await rabi(await readOnly(prefix, { VEDEZ_RUN_CODE: codeDir }));
        assert.notEqual(named.isError, true, text(named));
        assert.ok(fs.readdirSync(path.join(codeDir, 'run')).some((f) => f.startsWith('rabi_in_group_tmp')));
      } finally {
        await standin.stop();
        fs.rmSync(codeDir, { recursive: true, force: true });
      }
    });
});
