// A configuration tree that grew beyond what an answer may carry (written
// while the limit was larger, as by a version without one) keeps the
// stand-in serving: both tool sets say which key to remove instead of
// failing on a line they cannot read, and experiments run again once it is
// gone. RAZUD_MAX_ANSWER_BYTES is lowered (for the stand-in and the
// services alike) to keep the tree small.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  BUILD_DIR as BUILD, connectHttp, EXPERIMENT_CALL, freePort, resultText as text, SOURCE_DIR, startProcess,
  waitForPort,
} from './lib/mcp-client.mjs';
import { razudCall } from './lib/razud-client.mjs';

const BIN = path.join(BUILD, 'bin');
const LIMIT = 2000000;
const JUNK = 3000000;

async function startStandin(state, env = {}) {
  const port = await freePort();
  const proc = startProcess(path.join(BIN, 'razud-standin'),
    ['--port', String(port), '--state', state, '--chip', path.join(SOURCE_DIR, 'data/demo-chip.json')], { env });
  await waitForPort(port);
  return { proc, port };
}

async function startService(args, razudPort, workdir) {
  const port = await freePort();
  const proc = startProcess(path.join(BIN, 'korvendal'), ['mcp', ...args, '--host', '127.0.0.1', '--port', String(port)], {
    cwd: workdir,
    env: {
      PATH: `${BIN}:${process.env.PATH}`,
      RAZUD_HOST: '127.0.0.1',
      RAZUD_PORT: String(razudPort),
      RAZUD_MAX_ANSWER_BYTES: String(LIMIT),
      VEDEZ_API: 'utils.config_api',
    },
  });
  await waitForPort(port, '127.0.0.1', 60000);
  return { proc, connection: await connectHttp(`http://127.0.0.1:${port}/mcp`) };
}

describe('a configuration tree beyond the answer limit', () => {
  let workdir;
  let standin;
  const services = {};

  before(async () => {
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-tree-limit-'));
    const state = path.join(workdir, 'state');
    // Written under the default limit, then served under a lower one.
    const older = await startStandin(state);
    await razudCall(older.port, 'update', ['Q1.junk', 'j'.repeat(JUNK)]);
    await older.proc.stop();
    standin = await startStandin(state, { RAZUD_MAX_ANSWER_BYTES: String(LIMIT) });
    services.default = await startService([], standin.port, workdir);
    services.vedez = await startService(['vedez'], standin.port, workdir);
  });

  after(async () => {
    for (const s of Object.values(services)) {
      await s.connection?.client.close();
      await s.proc?.stop();
    }
    await standin?.proc.stop();
    fs.rmSync(workdir, { recursive: true, force: true });
  });

  test('an experiment on either tool set names the key to remove; without it, experiments run', async () => {
    for (const [name, s] of Object.entries(services)) {
      const result = await s.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } }, undefined,
        EXPERIMENT_CALL);
      assert.equal(result.isError, true, `${name}: ${text(result)}`);
      assert.match(text(result), /^rabi: /, name);
      assert.match(text(result), /the configuration tree takes \d+ bytes, more than the \d+ bytes that a task's start can carry of it \(RAZUD_MAX_ANSWER_BYTES, 2000000 bytes/, name);
      // (The workflow set adds where its run failed.)
      assert.ok(text(result).includes(`remove its largest keys: 'Q1.junk' (${JUNK + 2} bytes)`), `${name}: ${text(result)}`);
    }
    // A write that would grow it further is refused by name; the key can go.
    await assert.rejects(razudCall(standin.port, 'update', ['Q1.more', 1]), /^Error: ValueError: update\(\): the value of 'Q1.more' takes 1 bytes/);
    await razudCall(standin.port, 'delete', ['Q1.junk']);
    for (const [name, s] of Object.entries(services)) {
      const result = await s.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } }, undefined,
        EXPERIMENT_CALL);
      assert.notEqual(result.isError, true, `${name}: ${text(result)}`);
    }
  });
});
