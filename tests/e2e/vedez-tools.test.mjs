// The workflow tool set (`korvendal mcp vedez`) driven by the official MCP
// client: its twelve tools, each experiment run through the real `vedez`
// program to a task of razud-standin, its refusals, and the tool set started
// as a program of its own over stdio.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  BUILD_DIR as BUILD, connectHttp, connectStdio, cpuSeconds, EXPERIMENT_CALL, freePort, resultText as text, scaled,
  SOURCE_DIR, startProcess, startStandin,
} from './lib/mcp-client.mjs';
import {
  chipHoldingMore, expectTreeAsFound, expectLongPointCancelled, expectLongReadoutCancelled, longSpectrum2d,
  RABI_FAILURES,
} from './lib/failures.mjs';
import { EXPERIMENT_TOOLS as TOOLS } from './lib/tool-schemas.mjs';
import { expectBoundedCallsRefused } from './lib/bounded-calls.mjs';
import { expectBoundedReadoutsRefused } from './lib/bounded-readouts.mjs';
import { items, newestTask, razudCall, waitForTask } from './lib/razud-client.mjs';
import { TOOL_ERRORS, workflowText } from './lib/tool-errors.mjs';

const BIN = path.join(BUILD, 'bin');

// tool -> [record title, signal, arguments beyond the defaults]
const EXPERIMENTS = {
  s21: ['s21', 'iq_avg', {}],
  rabi: ['Rabi', 'iq_avg', {}],
  ramsey: ['Ramsey', 'population', {}],
  t1: ['T1', 'population', {}],
  // (The spectroscopies' default frequencies are offsets, not absolute tones.)
  spectrum: ['Spectrum', 'population', { absolute: false }],
  spectrum_2d: ['Spectrum', 'iq_avg', { absolute: false }],
  s21vsflux: ['s21vsqflux', 'iq_avg', { freq: [-1e6, 0, 1e6], read_bias: [-0.1, 0.1] }],
  singleshot: ['SingleShot', 'iq', {}],
  // drag's lamb is in seconds and powershift's power an amplitude: their defaults
  // ([-0.5, 0.5] s, [-20, 0]) drive beyond full scale and fail.
  drag: ['allxy_drag', 'population', { lamb: [-2e-10, 2e-10] }],
  opt_pipulse: ['Opt_pi', 'population', {}],
  powershift: ['powershift', 'iq_avg', { power: [0.05, 0.1] }],
};

// `korvendal mcp vedez` in a scratch directory with `pathFirst` first on PATH.
async function startService(razudPort, workdir, pathFirst = BIN, extraEnv = {}) {
  const port = await freePort();
  const proc = startProcess(path.join(BIN, 'korvendal'), ['mcp', 'vedez', '--host', '127.0.0.1', '--port', String(port)], {
    cwd: workdir,
    env: {
      PATH: `${pathFirst}:${BIN}:${process.env.PATH}`,
      RAZUD_HOST: '127.0.0.1',
      RAZUD_PORT: String(razudPort),
      VEDEZ_API: 'utils.config_api',
      ...extraEnv,
    },
  });
  await proc.waitForPort(port);
  const connection = await connectHttp(`http://127.0.0.1:${port}/mcp`);
  return { proc, connection };
}

async function recordOf(razudPort, tid) {
  const status = await razudCall(razudPort, 'task_status', [tid]);
  return razudCall(razudPort, 'get_data_by_rid', [status.rid]);
}

describe('the workflow tool set', () => {
  let standin;
  let service;
  let workdir;

  before(async () => {
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-vedez-'));
    standin = await startStandin();
    service = await startService(standin.port, workdir);
  });

  after(async () => {
    await service?.connection?.client?.close();
    await service?.proc?.stop?.();
    await standin?.proc?.stop?.();
    fs.rmSync(workdir, { recursive: true, force: true });
  });

  test('lists the twelve tools with their parameters, types and defaults', async () => {
    const { tools } = await service.connection.client.listTools();
    assert.deepEqual(tools.map((t) => t.name), Object.keys(TOOLS));
    for (const tool of tools) {
      assert.ok(tool.description && tool.description.length > 20, `${tool.name} has a description`);
      const expected = TOOLS[tool.name];
      assert.deepEqual(Object.keys(tool.inputSchema.properties), expected.map((p) => p[0]), tool.name);
      for (const [name, type, dflt] of expected) {
        const prop = tool.inputSchema.properties[name];
        if (dflt === undefined) continue;
        assert.deepEqual(prop.default, dflt, `${tool.name}.${name} default`);
        const typed = prop.anyOf ? prop.anyOf.find((s) => s.type !== 'null') : prop;
        assert.equal(typed.type, type.type, `${tool.name}.${name} type`);
        if (type.items) assert.deepEqual(typed.items, type.items, `${tool.name}.${name} items`);
      }
    }
  });

  test('info greets', async () => {
    assert.equal(text(await service.connection.client.callTool({ name: 'info', arguments: { name: 'Q0' } })), 'Hello, Q0');
  });

  for (const [tool, [title, signal, args]] of Object.entries(EXPERIMENTS)) {
    test(`${tool} runs through vedez to a task of the measurement server`, async () => {
      const result = await service.connection.client.callTool({ name: tool, arguments: args }, undefined,
        EXPERIMENT_CALL);
      assert.notEqual(result.isError, true, text(result));
      assert.match(text(result), /^\d+$/);
      const record = await recordOf(standin.port, Number(text(result)));
      assert.equal(record.title, title);
      assert.equal(record.meta.other.signal, signal);
      if (tool === 'rabi') assert.deepEqual(items(record.meta.axis.drive_amp.def), [0.01, 0.1]);
      if (tool === 'spectrum_2d') assert.equal(record.meta.other.from_idle, false);
      if (tool === 'ramsey') {
        const def = record.meta.axis.delay.def;
        const delays = def.$t === 'array' ? def.v : items(def);
        assert.ok(Math.abs(delays[1] - 1 / (2e7 * 15)) < 1e-20, String(delays[1]));
      }
    });
  }

  test('qubit lists that are not the chip\'s start no workflow run', async () => {
    const tasks = (await razudCall(standin.port, 'lookup')).length;
    const many = Array.from({ length: 10000 }, () => 'Q1');
    for (const tool of ['s21', 'rabi', 'ramsey', 't1', 'spectrum', 'spectrum_2d', 'singleshot', 'drag',
      'opt_pipulse', 'powershift']) {
      for (const [qubits, fragment] of [
        [['Q99'], "qubits: 'Q99' is not a qubit of the chip"],
        [['Q2', 'Q2'], "qubits: 'Q2' is given twice"],
        [many, 'qubits: 10000 names, more than the chip\'s 6 qubits'],
      ]) {
        const result = await service.connection.client.callTool({ name: tool, arguments: { qubits } });
        assert.equal(result.isError, true, tool);
        assert.ok(text(result).startsWith(`${tool}: ${fragment}`), text(result));
      }
    }
    assert.equal((await razudCall(standin.port, 'lookup')).length, tasks);
  });

  for (const [failure, setUp, fragment, args] of RABI_FAILURES) {
    test(`a rabi whose ${failure} leaves the configuration tree as it found it`, async () => {
      await expectTreeAsFound(standin.port, setUp, fragment, args,
        (args) => service.connection.client.callTool({ name: 'rabi', arguments: args }));
    });
  }

  test('a pulse or a record beyond what the instruments and the server hold is refused by what makes it long before any task', async () => {
    await expectBoundedCallsRefused(service.connection.client, standin.port, text, { workflow: true });
  });

  test("drag's N_repeat, which the template does not take, is not what its pulses are counted by", async () => {
    const result = await service.connection.client.callTool(
      { name: 'drag', arguments: { qubits: ['Q0'], lamb: [0], N_repeat: 1000000 } });
    assert.match(text(result), /^\d+$/);
    // The record was measured with the template's own N_repeat.
    const record = await recordOf(standin.port, Number(text(result)));
    assert.equal(record.meta.other.N_repeat, 1, JSON.stringify(record.meta.other));
  });

  test('a readout longer than its digitiser keeps is refused by the setting that makes it long before any task', async () => {
    await expectBoundedReadoutsRefused(service.connection.client, standin.port, text);
  });

  test('a negative time is refused by name before any task; full scale is told by the argument, with a range that works', async () => {
    const tasks = (await razudCall(standin.port, 'lookup')).length;
    for (const [tool, args, message] of [
      ['spectrum', { duration: -1e-7 }, 'spectrum: duration must be a time of at least 0 seconds, got -1e-07'],
      ['rabi', { width: -3e-8 }, 'rabi: width must be a time of at least 0 seconds, got -3e-08'],
      // (The pulses' buffer is rabi's, once it has run.)
      ['t1', { delay: [0, 1e9] }, new RegExp('^t1: delay must be a time from 0 to 8999\\.9999 seconds \\(t1 plays 2 ' +
        '"R" pulses of Q0, each of its width, plateau and buffer \\([^)]* s in all\\), waits its delay ' +
        '\\(1000000000\\.0 s\\) and reads Q0 for its duration, space and buffer \\(2e-06 s\\), 1000000000\\.0+2\\d* s; ' +
        "the readout after the wait must start within the instruments' clock of femtoseconds, which ends near 9223 s, " +
        'so that a point lasts at most 9000\\.0 s\\), got 1000000000$')],
    ]) {
      const result = await service.connection.client.callTool({ name: tool, arguments: args });
      assert.equal(result.isError, true, tool);
      if (message instanceof RegExp) assert.match(text(result), message);
      else assert.equal(text(result), message);
    }
    assert.equal((await razudCall(standin.port, 'lookup')).length, tasks);
    // The defaults of drag (lamb in seconds) and powershift (power an amplitude).
    for (const [tool, argument, lead] of [
      ['drag', 'lamb', /^drag: lamb = -0\.5 drives the drive channel of Q0 beyond full scale\. lamb is an offset to the DRAG coefficient/],
      ['powershift', 'power', /^powershift: power = -20(\.0)? drives the readout line of M0 beyond full scale\. power is the readout amplitude/],
    ]) {
      const failed = await service.connection.client.callTool({ name: tool, arguments: {} });
      assert.equal(failed.isError, true, tool);
      assert.match(text(failed), lead);
      assert.ok(!text(failed).includes('/'), text(failed));  // no paths
      const file = tool === 'drag' ? 'allxy_drag.py' : 'powershift.py';
      assert.ok(text(failed).endsWith(`(ValueError in calibrate; vedez run ${file} exited with status 1 without a task-id line)`),
        text(failed));
      const range = / values from (\S+) to (\S+?)(?: s)? work\. /.exec(text(failed));
      assert.ok(range, text(failed));
      const works = await service.connection.client.callTool({ name: tool, arguments: { [argument]: [Number(range[1]), Number(range[2])] } });
      assert.notEqual(works.isError, true, text(works));
    }
  });

  test('errors lead with the tool and the argument as the user gave it, as on the default set', async () => {
    for (const error of TOOL_ERRORS) {
      const [tool, args] = error;
      const result = await service.connection.client.callTool({ name: tool, arguments: args });
      assert.equal(result.isError, true, `${tool} ${JSON.stringify(args)}`);
      assert.equal(text(result), workflowText(error));
    }
  });

  test('failures answer isError naming their cause, and no task-id line reaches the output', async () => {
    for (const [tool, args, fragment] of [
      ['rabi', { qubits: ['Q99'] }, "'Q99'"],
      ['s21vsflux', { freq: [1e6] }, 's21vsflux: read_bias is not given; give the bias values to sweep as a list of numbers'],
      // JSON.stringify writes 1e20 as the integer 100000000000000000000.
      ['ramsey', { stage: 1e20 }, 'ramsey: stage must be an integer within the 64-bit range'],
    ]) {
      const result = await service.connection.client.callTool({ name: tool, arguments: args });
      assert.equal(result.isError, true, `${tool} ${JSON.stringify(args)}`);
      assert.ok(text(result).includes(fragment), text(result));
    }
    assert.ok(!service.proc.stdout.includes("'tid'"), service.proc.stdout);
  });
});

describe('a cancelled workflow tool call', () => {
  test('stops the child, leaves a cancelled task and frees the next experiment at once', async () => {
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-vedez-cancel-'));
    const standin = await startStandin();
    const service = await startService(standin.port, workdir);
    try {
      // 10,000 points: the sweep travels as one command-line argument, which
      // the system bounds at 128 KiB.
      const amps = Array.from({ length: 10000 }, (_, i) => i * 0.0001);
      const abort = new AbortController();
      const rabi = service.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'], drive_amp: amps } },
        undefined, { signal: abort.signal, timeout: 600000 });
      const tid = await waitForTask(standin.port, 'Rabi');
      assert.ok(tid !== undefined, 'the rabi task began');
      await new Promise((r) => setTimeout(r, 200));
      const cancelledAt = Date.now();
      abort.abort('the user gave up');
      await assert.rejects(rabi);
      // The rabi would measure for minutes: a lock it left held would keep t1
      // waiting that long (the bound leaves room for a busy machine).
      const t1 = await service.connection.client.callTool({ name: 't1', arguments: { qubits: ['Q0'] } }, undefined,
        { timeout: scaled(120000) });
      assert.match(text(t1), /^\d+$/);
      assert.ok(Date.now() - cancelledAt < scaled(30000), `t1 answered ${Date.now() - cancelledAt} ms after the cancellation`);
      const status = await razudCall(standin.port, 'task_status', [tid]);
      assert.equal(status.status, 'cancelled');
    } finally {
      await service.connection.client.close();
      await service.proc.stop();
      await standin.proc.stop();
      fs.rmSync(workdir, { recursive: true, force: true });
    }
  });
});

// Runs `body(port, service)` against a stand-in on chipHoldingMore's chip
// and a workflow service with `env`; both are stopped afterwards.
async function onChipHoldingMore(env, body) {
  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-vedez-longpoint-'));
  const port = await freePort();
  const standin = startProcess(path.join(BIN, 'razud-standin'),
    ['--port', String(port), '--chip', chipHoldingMore(workdir, SOURCE_DIR)]);
  let service;
  try {
    await standin.waitForPort(port);
    service = await startService(port, workdir, BIN, env);
    await body(port, service);
  } finally {
    await service?.connection.client.close();
    await service?.proc.stop();
    await standin.stop();
    fs.rmSync(workdir, { recursive: true, force: true });
  }
}

describe('a workflow tool call on a chip whose instruments hold more', () => {
  test('a cancel ends the point of a 0.1-s pulse or a 20-ms readout at once and the next call is served', async () => {
    await onChipHoldingMore({}, async (port, service) => {
      await expectLongPointCancelled(port, service.connection.client);
      await expectLongReadoutCancelled(port, service.connection.client);
    });
  });

  test('a run whose time limit comes in a long readout is ended at its limit and its task ends cancelled', async (t) => {
    // The run's time limit sends its child SIGTERM, whose cancel reaches the
    // readout in progress: its task ends at the limit (a child that read on
    // would be killed 3 s after its SIGTERM: a fault that only the plain
    // build's bound tells apart, since a sanitizer build on a busy machine
    // may take that long to end the readout as it should).
    await onChipHoldingMore({ KORVENDAL_WORKFLOW_TIME_LIMIT: '4' }, async (port, service) => {
      await razudCall(port, 'update', ['gate.Measure.Q0.params.duration', 0.02]);
      const before = await newestTask(port);
      const began = Date.now();
      const call = service.connection.client.callTool({ name: 't1', arguments: { qubits: ['Q0'], delay: [0] } },
        undefined, { timeout: 600000 });
      const tid = await waitForTask(port, 'T1', scaled(60000), before);
      assert.ok(tid !== undefined, 'the t1 task began');
      // When the task ends, from the call's start.
      while ((await razudCall(port, 'task_status', [tid])).status === 'running' && Date.now() - began < 120000) {
        await new Promise((r) => setTimeout(r, 20));
      }
      const seconds = (Date.now() - began) / 1000;
      const result = await call;
      t.diagnostic(`the task of a 20-ms readout limited to 4 s ended after ${seconds} s`);
      assert.equal(result.isError, true, text(result));
      assert.ok(text(result).includes('ran longer than 4.0 s (KORVENDAL_WORKFLOW_TIME_LIMIT) and was ended'), text(result));
      assert.equal((await razudCall(port, 'task_status', [tid])).status, 'cancelled');
      assert.ok(seconds < 4 + scaled(2), `the task ended after ${seconds} s`);
    });
  });
});

describe('a workflow tool call whose measurement server goes away', () => {
  test('stops within about a second with the cause first, and the next call is served once it is back', async (t) => {
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-vedez-gone-'));
    let standin = await startStandin();
    const { port } = standin;
    const service = await startService(port, workdir);
    try {
      const call = service.connection.client.callTool({ name: 'spectrum_2d', arguments: longSpectrum2d() }, undefined,
        { timeout: 30 * 60 * 1000 });
      assert.ok(await waitForTask(port, 'Spectrum'), 'the sweep began');
      await new Promise((r) => setTimeout(r, 1000));
      await standin.proc.stop('SIGKILL');
      const killed = Date.now();
      const result = await call;
      const seconds = (Date.now() - killed) / 1000;
      t.diagnostic(`answered ${seconds} s after the server was killed`);
      assert.equal(result.isError, true, text(result));
      assert.ok(text(result).startsWith(`spectrum_2d: cannot connect to the razud server at 127.0.0.1:${port}: Connection refused (`),
        text(result));
      assert.ok(seconds < scaled(30), `answered ${seconds} s after the server was killed`);

      standin = {
        proc: startProcess(path.join(BIN, 'razud-standin'),
          ['--port', String(port), '--chip', path.join(SOURCE_DIR, 'data/demo-chip.json')]),
        port,
      };
      await standin.proc.waitForPort(port);
      const again = await service.connection.client.callTool({ name: 't1', arguments: { qubits: ['Q0'] } }, undefined,
        EXPERIMENT_CALL);
      assert.match(text(again), /^\d+$/);
    } finally {
      await service.connection.client.close();
      await service.proc.stop();
      await standin.proc.stop();
      fs.rmSync(workdir, { recursive: true, force: true });
    }
  });
});

describe('a cancelled workflow tool call whose child left a grandchild outside its group', () => {
  test('answers within seconds, ends the grandchild and frees the next experiment', async () => {
    const workdir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-vedez-escape-')));
    const fakeBin = path.join(workdir, 'fake-bin');
    fs.mkdirSync(fakeBin);
    // The rabi run's child starts a grandchild in a session of its own that
    // ignores SIGTERM and holds standard output for two minutes; every other
    // run is the real program's.
    fs.writeFileSync(path.join(fakeBin, 'vedez'), `#!/bin/sh
case "$2" in
  *rabi_in_group.py)
    setsid sh -c 'trap "" TERM; echo $$ > "$1/grandchild.new"; mv "$1/grandchild.new" "$1/grandchild"; exec sleep 120' \
      sh '${workdir}' < /dev/null &
    sleep 120 ;;
  *) exec '${BIN}/vedez' "$@" ;;
esac
`, { mode: 0o755 });
    const standin = await startStandin();
    const service = await startService(standin.port, workdir, fakeBin);
    try {
      const abort = new AbortController();
      const rabi = service.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } }, undefined,
        { signal: abort.signal, timeout: 600000 });
      const pidFile = path.join(workdir, 'grandchild');
      for (let i = 0; i < 600 && !fs.existsSync(pidFile); ++i) await new Promise((r) => setTimeout(r, 100));
      const grandchild = Number(fs.readFileSync(pidFile, 'utf8'));
      const cpuBefore = cpuSeconds(service.proc.child.pid);
      const cancelledAt = Date.now();
      abort.abort('the user gave up');
      await assert.rejects(rabi);
      // t1 waits for the rabi's experiment lock: it answers once the
      // cancelled call has (the grandchild would hold it two minutes).
      const t1 = await service.connection.client.callTool({ name: 't1', arguments: { qubits: ['Q0'] } }, undefined,
        { timeout: scaled(60000) });
      const took = Date.now() - cancelledAt;
      const cpu = cpuSeconds(service.proc.child.pid) - cpuBefore;
      console.log(`t1 answered ${took} ms after the cancellation; the service used ${cpu} s of processor time`);
      assert.match(text(t1), /^\d+$/);
      // The grandchild holds it 120 s in every build: the bound stays under.
      assert.ok(took < Math.min(scaled(30000), 60000), `t1 answered ${took} ms after the cancellation`);
      assert.ok(cpu < scaled(5), `${cpu} s of processor time`);
      let state;
      try {
        state = fs.readFileSync(`/proc/${grandchild}/stat`, 'utf8').split(') ').pop()[0];
      } catch {
        state = undefined;  // gone
      }
      assert.ok(state === undefined || state === 'Z', `the grandchild ${grandchild} is in state ${state}`);
    } finally {
      await service.connection.client.close();
      await service.proc.stop();
      await standin.proc.stop();
      fs.rmSync(workdir, { recursive: true, force: true });
    }
  });
});

// What a process's state letter is ('Z' for a zombie), or undefined when it is gone.
function stateOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').pop()[0];
  } catch {
    return undefined;
  }
}

// Ends what a test leaves: the processes `pids` (SIGKILL, those gone
// skipped), the service, the stand-in and the folder.
async function tearDown(pids, service, standin, workdir) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone, as it should be
    }
  }
  await service.connection.client.close().catch(() => {});
  await service.proc.stop();
  await standin.proc.stop();
  fs.rmSync(workdir, { recursive: true, force: true });
}

// A folder `fake-bin` in `workdir` holding a `vedez` whose rabi runs are the
// fixture descending_run.py (its processes leaving by `roads`, writing their
// pids into `folder`, the child staying) and whose other runs are the real
// program's; returns the folder.
function descendingVedez(workdir, folder, roads) {
  const fakeBin = path.join(workdir, 'fake-bin');
  fs.mkdirSync(fakeBin);
  const fixture = path.join(SOURCE_DIR, 'tests/korvendal/task/vedez/fixtures/descending_run.py');
  fs.writeFileSync(path.join(fakeBin, 'vedez'), `#!/bin/sh
case "$2" in
  *rabi_in_group.py) exec /usr/bin/python3 '${fixture}' '${folder}' ${roads} stay ;;
  *) exec '${BIN}/vedez' "$@" ;;
esac
`, { mode: 0o755 });
  return fakeBin;
}

describe('processes that get away from a workflow run', () => {
  // The rabi run's child leaves processes that ignore SIGTERM and would sleep
  // a minute: a grandchild in a process group of its own with an empty
  // environment ('group'), or a subreaper's two children ('subreaper').
  const away = { group: ['away-grandchild'], subreaper: ['subreaper', 'away-leaf-1', 'away-leaf-2'] };
  for (const [road, end] of [['group', 'cancel'], ['subreaper', 'stop']]) {
    test(`end with it (${road}, ${end})`, async () => {
      const workdir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-vedez-away-')));
      const fakeBin = descendingVedez(workdir, workdir, road);
      const standin = await startStandin();
      const service = await startService(standin.port, workdir, fakeBin);
      const pids = [];
      try {
        const abort = new AbortController();
        const rabi = service.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } }, undefined,
          { signal: abort.signal, timeout: 600000 }).catch((e) => e);
        for (const name of ['child', ...away[road]]) {
          const file = path.join(workdir, name);
          for (let i = 0; i < 600 && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 100));
          pids.push([name, Number(fs.readFileSync(file, 'utf8'))]);
        }
        const endedAt = Date.now();
        if (end === 'cancel') {
          abort.abort('the user gave up');
          await rabi;
          // t1 waits for the rabi's experiment lock.
          const t1 = await service.connection.client.callTool({ name: 't1', arguments: { qubits: ['Q0'] } }, undefined,
            { timeout: scaled(60000) });
          assert.match(text(t1), /^\d+$/);
        } else {
          // The service ends its run, then ends normally; the call is
          // answered before, as its run's end or the stop says.
          assert.equal(await service.proc.stop('SIGTERM', 20000), 0);
          await service.connection.client.close();
          await rabi;
        }
        console.log(`${road}, ${end}: done ${Date.now() - endedAt} ms after the end began`);
        for (const [name, pid] of pids) {
          const state = stateOf(pid);
          assert.ok(state === undefined || state === 'Z', `${name} ${pid} is in state ${state}`);
        }
      } finally {
        await tearDown(pids.map(([, pid]) => pid), service, standin, workdir);
      }
    });
  }
});

// The live processes one of whose arguments is `argument` exactly.
function liveWithArgument(argument) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const args = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (args.includes(argument) && stateOf(Number(name)) !== 'Z') found.push(Number(name));
    } catch {
      // gone meanwhile, or not ours to look at
    }
  }
  return found;
}

async function appears(file, timeoutMs = scaled(60000)) {
  for (let waited = 0; waited < timeoutMs && !fs.existsSync(file); waited += 50) {
    await new Promise((r) => setTimeout(r, 50));
  }
  return fs.existsSync(file);
}

describe('a service that a wrapper script starts', () => {
  // As a wrapper would start it: `sh -c 'sleep 3001 & (sleep 4; sleep 3002 &
  // exit) & exec korvendal mcp vedez'`, the background job leaving its sleep
  // when the test says so rather than after four seconds. Neither sleep is
  // the service's: both outlive its runs and its stop. The rabi runs' child
  // meanwhile leaves processes by every road the fixture knows (each ignores
  // SIGTERM and would sleep a minute), and all of them end with their run.
  const WRAPPER = `w=$1; shift
sleep 3001 & echo $! > "$w/sleep-3001.new"; mv "$w/sleep-3001.new" "$w/sleep-3001"
(while [ ! -e "$w/orphan-now" ]; do sleep 0.05; done
 sleep 3002 & echo $! > "$w/sleep-3002.new"; mv "$w/sleep-3002.new" "$w/sleep-3002"; exit) &
exec "$@"`;
  const ROADS = 'group,subreaper,forker,hoppers,nested,renamed,daemon';
  const AWAY = ['away-grandchild', 'subreaper', 'away-leaf-1', 'away-leaf-2', 'away-forker', 'away-hopper-1',
    'away-hopper-2', 'away-nested-outer', 'away-nested-inner', 'away-nested-outer-leaf', 'away-nested-inner-leaf',
    'away-renamed', 'away-daemon'];

  async function startWrapped(backend, workdir, razudPort, pathFirst) {
    const port = await freePort();
    const proc = startProcess('/bin/sh', ['-c', WRAPPER, 'sh', workdir, path.join(BIN, 'korvendal'), 'mcp', backend,
      '--host', '127.0.0.1', '--port', String(port)], {
      cwd: workdir,
      env: { PATH: `${pathFirst}:${BIN}:${process.env.PATH}`, RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(razudPort),
        VEDEZ_API: 'utils.config_api' },
    });
    await proc.waitForPort(port);
    return { proc, connection: await connectHttp(`http://127.0.0.1:${port}/mcp`) };
  }

  // The wrapper's sleeps, once the background job has left the second.
  async function releaseOrphan(workdir) {
    fs.writeFileSync(path.join(workdir, 'orphan-now'), '');
    assert.ok(await appears(path.join(workdir, 'sleep-3002')), 'the wrapper\'s background job left no sleep');
    return ['sleep-3001', 'sleep-3002'].map((f) => Number(fs.readFileSync(path.join(workdir, f), 'utf8')));
  }

  function expectAlive(pids) {
    for (const pid of pids) {
      const state = stateOf(pid);
      assert.ok(state !== undefined && state !== 'Z', `the wrapper's sleep ${pid} was ended (${state})`);
    }
  }

  test('the workflow tool set: a cancelled run, a run that goes well and the stop end exactly the runs\' processes',
    async () => {
      const workdir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-vedez-wrapped-')));
      const runs = path.join(workdir, 'runs');
      fs.mkdirSync(runs);
      const fakeBin = descendingVedez(workdir, runs, ROADS);
      const standin = await startStandin();
      const service = await startWrapped('vedez', workdir, standin.port, fakeBin);
      let sleeps = [];
      const allStarted = async () => {
        for (const name of ['child', ...AWAY]) {
          assert.ok(await appears(path.join(runs, name)), `${name} did not start`);
        }
      };
      const startRabi = (options) => service.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } },
        undefined, { timeout: 600000, ...options }).catch((e) => e);
      try {
        // A run during which the wrapper's background job leaves its sleep,
        // cancelled.
        const abort = new AbortController();
        const first = startRabi({ signal: abort.signal });
        await allStarted();
        sleeps = await releaseOrphan(workdir);
        const cancelledAt = Date.now();
        abort.abort('the user gave up');
        await first;
        // t1 runs through the real program once the rabi call has answered.
        const t1 = await service.connection.client.callTool({ name: 't1', arguments: { qubits: ['Q0'] } }, undefined,
          { timeout: scaled(60000) });
        console.log(`t1 answered ${Date.now() - cancelledAt} ms after the cancellation`);
        assert.match(text(t1), /^\d+$/);
        assert.deepEqual(liveWithArgument(runs), [], 'processes of the cancelled run live on');
        expectAlive(sleeps);

        // A second run, going on when the service stops.
        for (const f of fs.readdirSync(runs)) fs.rmSync(path.join(runs, f));
        // Its call is answered as the service stops (closing the client
        // settles it too).
        startRabi();
        await allStarted();
        const stoppedAt = Date.now();
        assert.equal(await service.proc.stop('SIGTERM', 20000), 0);
        console.log(`the service ended ${Date.now() - stoppedAt} ms after SIGTERM`);
        assert.deepEqual(liveWithArgument(runs), [], 'processes of the run live on after the stop');
        expectAlive(sleeps);
      } finally {
        await tearDown([...sleeps, ...liveWithArgument(runs)], service, standin, workdir);
      }
    });

  test('the default tool set: the stop leaves the wrapper\'s processes alone', async () => {
    const workdir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-default-wrapped-')));
    const standin = await startStandin();
    const service = await startWrapped('default', workdir, standin.port, BIN);
    let sleeps = [];
    try {
      sleeps = await releaseOrphan(workdir);
      const t1 = await service.connection.client.callTool({ name: 't1', arguments: { qubits: ['Q0'] } }, undefined,
        EXPERIMENT_CALL);
      assert.match(text(t1), /^\d+$/);
      assert.equal(await service.proc.stop('SIGTERM', 20000), 0);
      expectAlive(sleeps);
    } finally {
      await tearDown(sleeps, service, standin, workdir);
    }
  });
});

// The processes whose working directory is `dir` (the service's children).
function processesIn(dir) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const state = fs.readFileSync(`/proc/${name}/stat`, 'utf8').split(') ').pop().split(' ')[0];
      if (state !== 'Z' && fs.readlinkSync(`/proc/${name}/cwd`) === dir) found.push(Number(name));
    } catch {
      // gone meanwhile, or not ours to look at
    }
  }
  return found;
}

describe('a workflow tool call when the service stops', () => {
  test('the child is ended with the service and its task ends cancelled', async () => {
    const workdir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-vedez-stop-')));
    const standin = await startStandin();
    const service = await startService(standin.port, workdir);
    try {
      const amps = Array.from({ length: 10000 }, (_, i) => i * 0.0001);
      const rabi = service.connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'], drive_amp: amps } },
        undefined, { timeout: 600000 }).catch((e) => e);
      const tid = await waitForTask(standin.port, 'Rabi');
      assert.ok(tid !== undefined, 'the rabi task began');
      // The service and its workflow child, at least.
      assert.ok(processesIn(workdir).length >= 2, 'the workflow child runs');
      assert.equal(await service.proc.stop('SIGTERM', 20000), 0);
      // An unanswered call (the stop cancels the calls still going on)
      // settles once the client is closed.
      await service.connection.client.close();
      await rabi;
      assert.deepEqual(processesIn(workdir), []);
      const status = await razudCall(standin.port, 'task_status', [tid]);
      assert.equal(status.status, 'cancelled');
    } finally {
      await service.connection.client.close().catch(() => {});
      await service.proc.stop();
      await standin.proc.stop();
      fs.rmSync(workdir, { recursive: true, force: true });
    }
  });
});

describe('the workflow tool set with other surroundings', () => {
  test('a vedez printing no task-id line is an error; YAML_MCP_PATH changes no description', async () => {
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-vedez-fake-'));
    const fakeBin = path.join(workdir, 'fake-bin');
    fs.mkdirSync(fakeBin);
    fs.writeFileSync(path.join(fakeBin, 'vedez'), '#!/bin/sh\necho done\n', { mode: 0o755 });
    fs.writeFileSync(path.join(workdir, 'other.yaml'), 'tools:\n  rabi:\n    description: "Something else entirely."\n');
    const standin = await startStandin();
    const service = await startService(standin.port, workdir, fakeBin, { YAML_MCP_PATH: path.join(workdir, 'other.yaml') });
    try {
      const result = await service.connection.client.callTool({ name: 'rabi', arguments: {} });
      assert.equal(result.isError, true);
      assert.match(text(result), /^rabi: no task id: the workflow run of .*\/rabi_in_group\.py printed no task-id line$/);
      const { tools } = await service.connection.client.listTools();
      assert.ok(!tools.find((t) => t.name === 'rabi').description.includes('Something else'));
    } finally {
      await service.connection.client.close();
      await service.proc.stop();
      await standin.proc.stop();
      fs.rmSync(workdir, { recursive: true, force: true });
    }
  });

  test('the program of its own serves two calls in a row over stdio and logs its start', async () => {
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-vedez-stdio-'));
    const standin = await startStandin();
    try {
      const conn = await connectStdio(path.join(BIN, 'korvendal.task.vedez.mcp.tools'), [], {
        cwd: workdir,
        env: { PATH: `${BIN}:${process.env.PATH}`, RAZUD_PORT: String(standin.port), VEDEZ_API: 'utils.config_api' },
      });
      try {
        for (const qubits of [['Q0'], ['Q1']]) {
          const result = await conn.client.callTool({ name: 'singleshot', arguments: { qubits } });
          assert.notEqual(result.isError, true, text(result));
          assert.match(text(result), /^\d+$/);
        }
      } finally {
        await conn.client.close();
      }
      const log = fs.readFileSync(path.join(workdir, 'mcp_server.log'), 'utf8');
      assert.match(log, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - 启动MCP服务\.\.\.$/m);
    } finally {
      await standin.proc.stop();
      fs.rmSync(workdir, { recursive: true, force: true });
    }
  });
});

describe('the run command with the workflow tool set', () => {
  // What `make run ARGS=vedez` runs: the service works in build/work, so the
  // runs' template instances and logs land there and nothing new shows in
  // the clone (the stand-in's state is given a folder of its own here).
  test('writes the instances to run/ and the logs to logs/ of build/work, and nothing into the clone', async () => {
    const untracked = () => {
      try {
        return execFileSync('git', ['-C', SOURCE_DIR, 'status', '--porcelain', '--untracked-files=all'],
          { encoding: 'utf8' });
      } catch {
        return undefined;
      }
    };
    const clone = untracked();
    const statedir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-runcmd-'));
    const work = path.join(BUILD, 'work');
    const razudPort = await freePort();
    const mcpPort = await freePort();
    const started = Date.now() - 2000;
    const service = startProcess(path.join(SOURCE_DIR, 'scripts/run.sh'),
      [BUILD, 'vedez', '--host', '127.0.0.1', '--port', String(mcpPort)], {
        cwd: SOURCE_DIR,
        env: { RAZUD_PORT: String(razudPort), KORVENDAL_STATE: path.join(statedir, 'razud-state.json') },
      });
    try {
      await service.waitForPort(mcpPort);
      const connection = await connectHttp(`http://127.0.0.1:${mcpPort}/mcp`);
      try {
        // Amplitudes of this run alone, so that its instance is a new file.
        const result = await connection.client.callTool({ name: 'rabi',
          arguments: { qubits: ['Q2'], drive_amp: [0.01, 0.05 + Math.random() / 100] } }, undefined, EXPERIMENT_CALL);
        assert.notEqual(result.isError, true, text(result));
      } finally {
        await connection.client.close();
      }
      const fresh = (dir) => fs.readdirSync(dir).filter((f) => fs.statSync(path.join(dir, f)).mtimeMs >= started);
      assert.ok(fresh(path.join(work, 'run')).some((f) => /^rabi_in_group_tmp[0-9a-f]+\.py$/.test(f)),
        fs.readdirSync(path.join(work, 'run')).join(' '));
      assert.ok(fs.statSync(path.join(work, 'logs')).isDirectory());
      const beside = path.join(BUILD, 'share/korvendal/task/vedez/tools/run');
      assert.deepEqual(fs.existsSync(beside) ? fresh(beside) : [], []);
      if (clone !== undefined) assert.equal(untracked(), clone);
    } finally {
      await service.stop();
      fs.rmSync(statedir, { recursive: true, force: true });
    }
  });
});
