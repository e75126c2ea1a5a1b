// A configuration tree that grew beyond what an answer may carry (written
// while the limit was larger, as by a version without one) keeps the
// stand-in serving: both tool sets say which key to remove instead of
// failing on a line they cannot read, and experiments run again once it is
// gone. RAZUD_MAX_ANSWER_BYTES and RAZUD_MAX_TREE_ENTRIES are lowered (for
// the stand-in and the services alike) to keep the tree small.
//
// A large value that the limit takes costs every later call its text, not a
// value per item: a one-point rabi after a change of the tree takes about a
// second of the service's processor on either tool set, the service holds
// tens of megabytes for it, and it gives them back once the key is gone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  BUILD_DIR as BUILD, cpuSeconds, EXPERIMENT_CALL, freePort, resultText as text, SANITIZED, SOURCE_DIR,
  startProcess, startService,
} from './lib/mcp-client.mjs';
import { razudCall, razudLine } from './lib/razud-client.mjs';

const BIN = path.join(BUILD, 'bin');
const LIMIT = 2000000;
const JUNK = 3000000;
const ENTRIES = 5000;

// Resident memory of a process, in MB.
function residentMb(pid) {
  return Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m)[1]) / 1024;
}

// A one-point rabi on each tool set, which must be refused: (set, text).
async function rabiRefusals(services) {
  const out = [];
  for (const [name, s] of Object.entries(services)) {
    const result = await s.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } }, undefined,
      EXPERIMENT_CALL);
    assert.equal(result.isError, true, `${name}: ${text(result)}`);
    assert.match(text(result), /^rabi: /, name);
    out.push([name, text(result)]);
  }
  return out;
}

// A mapping of `n` entries.
function mappingOf(n) {
  return Object.fromEntries(Array.from({ length: n }, (_, i) => [`k${i}`, i]));
}

// Stops the services and the stand-in of a suite, and removes its folder.
async function stopAll(standin, services, workdir) {
  for (const s of Object.values(services)) {
    await s.connection?.client.close();
    await s.proc?.stop();
  }
  await standin?.proc.stop();
  fs.rmSync(workdir, { recursive: true, force: true });
}

async function startStandin(state, env = {}) {
  const port = await freePort();
  const proc = startProcess(path.join(BIN, 'razud-standin'),
    ['--port', String(port), '--state', state, '--chip', path.join(SOURCE_DIR, 'data/demo-chip.json')], { env });
  await proc.waitForPort(port);
  return { proc, port };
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
    await razudCall(older.port, 'update', ['Q2.many', mappingOf(ENTRIES)]);
    await older.proc.stop();
    const limits = { RAZUD_MAX_ANSWER_BYTES: String(LIMIT), RAZUD_MAX_TREE_ENTRIES: String(ENTRIES) };
    standin = await startStandin(state, limits);
    services.default = await startService([], standin.port, workdir, limits);
    services.vedez = await startService(['vedez'], standin.port, workdir, limits);
  });

  after(() => stopAll(standin, services, workdir));

  test('an experiment on either tool set names the key to remove; without it, experiments run', async () => {
    for (const [name, refusal] of await rabiRefusals(services)) {
      assert.match(refusal, /the configuration tree takes \d+ bytes, more than the \d+ bytes that a task's start can carry of it \(RAZUD_MAX_ANSWER_BYTES, 2000000 bytes/, name);
      // (The workflow set adds where its run failed.)
      assert.ok(refusal.includes(`remove its largest keys: 'Q1.junk' (${JUNK + 2} bytes)`), `${name}: ${refusal}`);
    }
    // A write that would grow it further is refused by name; the key can go.
    await assert.rejects(razudCall(standin.port, 'update', ['Q1.more', 1]), /^Error: ValueError: update\(\): the value of 'Q1.more' takes 1 bytes/);
    await razudCall(standin.port, 'delete', ['Q1.junk']);
    // Then the mapping of more entries than the tree may hold is named.
    for (const [name, refusal] of await rabiRefusals(services)) {
      assert.match(refusal, new RegExp(`the configuration tree holds \\d+ entries of mappings and the instrument settings 0, more than the ${ENTRIES} that they may hold together \\(RAZUD_MAX_TREE_ENTRIES\\); remove its largest keys: 'Q2.many' \\(${ENTRIES + 1} entries\\)`), name);
    }
    await assert.rejects(razudCall(standin.port, 'update', ['Q2.more', { a: 1 }]),
      /^Error: ValueError: update\(\): the value of 'Q2.more' holds 1 entries of mappings; with it the configuration tree and the instrument settings would hold \d+, more than the 5000 that they may hold together \(RAZUD_MAX_TREE_ENTRIES\); nothing was stored$/);
    await razudCall(standin.port, 'delete', ['Q2.many']);
    for (const [name, s] of Object.entries(services)) {
      const result = await s.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } }, undefined,
        EXPERIMENT_CALL);
      assert.notEqual(result.isError, true, `${name}: ${text(result)}`);
    }
  });
});

describe('a large value in the configuration tree', () => {
  let workdir;
  let standin;
  const services = {};
  // A sanitizer build takes a tenth of the value, and bounds neither time
  // nor memory.
  const ZEROS = 30000000 / (SANITIZED ? 10 : 1);

  before(async () => {
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-tree-value-'));
    standin = await startStandin(path.join(workdir, 'state'));
    services.default = await startService([], standin.port, workdir, {});
    services.vedez = await startService(['vedez'], standin.port, workdir, {});
  });

  after(() => stopAll(standin, services, workdir));

  // A one-point rabi after a change of the tree (each call writes the same
  // gate settings: the change is a key of its own), and the service's
  // processor time for it, its run on the workflow set included.
  let tick = 0;
  async function rabiAfterAChange(s) {
    await razudCall(standin.port, 'update', ['tick', ++tick]);
    const before = cpuSeconds(s.proc.child.pid);
    const result = await s.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } }, undefined,
      EXPERIMENT_CALL);
    assert.notEqual(result.isError, true, text(result));
    return cpuSeconds(s.proc.child.pid) - before;
  }

  // Two large shapes, each near the most the limits take:
  // a list of zeros (2 bytes an item) and one of reals of 17 digits.
  const values = {
    zeros: () => `[${Array(ZEROS).fill('0').join(',')}]`,
    reals: () => `[${Array.from({ length: ZEROS / 10 }, (_, i) => (0.1 + i * 1e-9).toPrecision(17)).join(',')}]`,
  };

  for (const [shape, value] of Object.entries(values)) {
    test(`a list of ${shape} costs each call about its text and goes when the key goes`, async (t) => {
      for (const s of Object.values(services)) await rabiAfterAChange(s);
      const baseline = residentMb(services.default.proc.child.pid);
      const line = `{"id":1,"method":"update","args":["big",${value()}],"kwargs":{}}`;
      assert.equal(await razudLine(standin.port, line), '{"id":1,"result":null}');
      const spent = {};
      for (const [name, s] of Object.entries(services)) spent[name] = await rabiAfterAChange(s);
      const held = residentMb(services.default.proc.child.pid) - baseline;
      t.diagnostic(`${line.length} bytes: a call took ${JSON.stringify(spent)} s of processor time; the service held ${held.toFixed(0)} MB more`);
      await razudCall(standin.port, 'delete', ['big']);
      for (const s of Object.values(services)) await rabiAfterAChange(s);
      const kept = residentMb(services.default.proc.child.pid) - baseline;
      t.diagnostic(`once it was gone, ${kept.toFixed(0)} MB more than before it`);
      if (SANITIZED) {
        t.diagnostic(`time and memory not bounded under the sanitizers ${SANITIZED}`);
        return;
      }
      // Read as values (some 50 bytes an item), a list of 30 million zeros
      // would take 25-100 s a call and 1.4-2.8 GB, 3 million reals 3-4 s and
      // 0.7 GB, and they would stay after it is gone.
      for (const [name, cpu] of Object.entries(spent)) assert.ok(cpu < 15, `${name}: ${cpu} s`);
      assert.ok(held < 600, `${held} MB`);
      assert.ok(kept < 100, `${kept} MB`);
    });
  }
});
