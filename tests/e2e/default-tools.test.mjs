// The README's run command (stand-in measurement server + `korvendal mcp`)
// driven by the official MCP client: the thirteen default tools, their
// schemas, and every experiment run end to end to a stored record.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  BUILD_DIR as BUILD, connectHttp, EXPERIMENT_CALL, freePort, SANITIZED, scaled, SOURCE_DIR, resultText as text,
  startProcess,
} from './lib/mcp-client.mjs';
import { expectTreeAsFound, longSpectrum2d, RABI_FAILURES } from './lib/failures.mjs';
import { EXPERIMENT_TOOLS, Q01, int, strs } from './lib/tool-schemas.mjs';
import { expectBoundedCallsRefused } from './lib/bounded-calls.mjs';
import { expectBoundedReadoutsRefused } from './lib/bounded-readouts.mjs';
import { items, razudCall, waitForTask } from './lib/razud-client.mjs';
import { TOOL_ERRORS } from './lib/tool-errors.mjs';

const RUN = path.join(SOURCE_DIR, 'scripts/run.sh');

// Resident memory, in MiB, of the `korvendal` program that the run command
// `runPid` started.
function serviceMib(runPid) {
  const children = fs.readFileSync(`/proc/${runPid}/task/${runPid}/children`, 'utf8').trim().split(/\s+/);
  const pid = children.find((c) => fs.readFileSync(`/proc/${c}/comm`, 'utf8').trim() === 'korvendal');
  assert.ok(pid, `no korvendal among the run command's children ${children}`);
  const kb = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m)[1];
  return Number(kb) / 1024;
}

// name -> [parameter, schema type, default] in order.
const TOOLS = { ...EXPERIMENT_TOOLS, delta: [['qubits', strs, Q01], ['stage', int, 1]] };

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
  delta: ['Opt_delta', 'population', {}],
};

describe('the default tool set behind the run command', () => {
  let service;
  let connection;
  let razudPort;
  let workdir;

  before(async () => {
    workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-run-'));
    razudPort = await freePort();
    const mcpPort = await freePort();
    service = startProcess(RUN, [BUILD, '--host', '127.0.0.1', '--port', String(mcpPort)], {
      cwd: workdir,
      env: {
        RAZUD_PORT: String(razudPort),
        KORVENDAL_STATE: path.join(workdir, 'razud-state.json'),
      },
    });
    await service.waitForPort(mcpPort);
    connection = await connectHttp(`http://127.0.0.1:${mcpPort}/mcp`);
  });

  after(async () => {
    await connection?.client?.close();
    await service?.stop?.();
    fs.rmSync(workdir, { recursive: true, force: true });
  });

  test('lists the thirteen tools with the parameters, types and defaults of the tool set', async () => {
    const { tools } = await connection.client.listTools();
    assert.deepEqual(tools.map((t) => t.name), Object.keys(TOOLS));
    for (const tool of tools) {
      assert.ok(tool.description && tool.description.length > 20, `${tool.name} has a description`);
      const expected = TOOLS[tool.name];
      assert.deepEqual(Object.keys(tool.inputSchema.properties), expected.map((p) => p[0]), tool.name);
      for (const [name, type, dflt] of expected) {
        const prop = tool.inputSchema.properties[name];
        if (dflt === undefined) {
          assert.deepEqual(prop.type, type.type, `${tool.name}.${name}`);
          assert.ok(tool.inputSchema.required.includes(name));
        } else {
          assert.deepEqual(prop.default, dflt, `${tool.name}.${name} default`);
          const typed = prop.anyOf ? prop.anyOf.find((s) => s.type !== 'null') : prop;
          assert.equal(typed.type, type.type, `${tool.name}.${name} type`);
          if (type.items) assert.deepEqual(typed.items, type.items, `${tool.name}.${name} items`);
        }
      }
    }
  });

  test('info greets without touching the measurement system', async () => {
    assert.equal(text(await connection.client.callTool({ name: 'info', arguments: { name: 'Q0' } })), 'Hello, Q0');
    assert.equal(text(await connection.client.callTool({ name: 'info', arguments: { name: '' } })), 'Hello, ');
  });

  for (const [tool, [title, signal, args]] of Object.entries(EXPERIMENTS)) {
    test(`${tool} runs to a stored record and answers its id`, async () => {
      const result = await connection.client.callTool({ name: tool, arguments: args }, undefined, EXPERIMENT_CALL);
      assert.notEqual(result.isError, true, text(result));
      const answer = text(result);
      assert.match(answer, /^\d+$/);
      const record = await razudCall(razudPort, 'get_data_by_rid', [Number(answer)]);
      assert.equal(record.title, title);
      assert.equal(record.meta.other.signal, signal);
      assert.ok(record.data[signal] !== undefined, 'data of the signal');
      const q = record.meta.other.qubits ?? record.meta.axis?.qubits;
      assert.ok(q !== undefined, 'qubits recorded');
    });
  }

  test('errors lead with the tool and the argument as the user gave it', async () => {
    for (const [tool, args, message] of TOOL_ERRORS) {
      const result = await connection.client.callTool({ name: tool, arguments: args });
      assert.equal(result.isError, true, `${tool} ${JSON.stringify(args)}`);
      assert.equal(text(result), message);
    }
  });

  test('bad input answers isError and writes nothing', async () => {
    const before = await razudCall(razudPort, 'query', ['gate.R']);
    for (const [tool, args, fragment] of [
      ['rabi', { qubits: ['Q0.x'] }, "'Q0.x'"],
      ['rabi', { qubits: ['Q99'] }, "'Q99'"],
      ['ramsey', { delta: 0 }, 'delta'],
      ['s21vsflux', {}, 'freq'],
      // JSON.stringify writes 1e20 as the integer 100000000000000000000.
      ['ramsey', { stage: 1e20 }, 'ramsey: stage must be an integer within the 64-bit range'],
    ]) {
      const result = await connection.client.callTool({ name: tool, arguments: args });
      assert.equal(result.isError, true, `${tool} ${JSON.stringify(args)}`);
      assert.ok(text(result).includes(fragment), text(result));
    }
    assert.deepEqual(await razudCall(razudPort, 'query', ['gate.R']), before);
  });

  test('the examples in drag\'s and powershift\'s descriptions measure; amplitudes beyond full scale fail', async () => {
    const { tools } = await connection.client.listTools();
    const example = (tool, param) => {
      const description = tools.find((t) => t.name === tool).inputSchema.properties[param].description;
      const m = description.match(/e\.g\. (\[[^\]]*\])/);
      assert.ok(m, description);
      return JSON.parse(m[1]);
    };
    const lamb = example('drag', 'lamb');
    assert.ok(Math.min(...lamb) <= -1.5e-10 && Math.max(...lamb) >= -1.5e-10, `${lamb} holds Q0's optimum`);
    // Q0, Q1 and Q2 are read on one line, whose tones add up.
    const line = ['Q0', 'Q1', 'Q2'];
    for (const [tool, args] of [
      ['drag', { qubits: line, lamb }],
      ['powershift', { qubits: line, power: example('powershift', 'power'), freq: [0] }],
      ['powershift', { qubits: line, power: [0.33], freq: [0] }],
      ['powershift', { qubits: ['Q0'], power: [1.0], freq: [0] }],
    ]) {
      const result = await connection.client.callTool({ name: tool, arguments: args });
      assert.notEqual(result.isError, true, `${tool} ${JSON.stringify(args)}: ${text(result)}`);
      const record = await razudCall(razudPort, 'get_data_by_rid', [Number(text(result))]);
      assert.deepEqual(items(record.meta.other.qubits), args.qubits);
    }
    for (const [qubits, power] of [[line, 0.34], [['Q0'], 1.01], [['Q0'], -20]]) {
      const result = await connection.client.callTool({ name: 'powershift', arguments: { qubits, power: [power], freq: [0] } });
      assert.equal(result.isError, true, `${qubits} ${power}`);
      assert.match(text(result), new RegExp(`^powershift: power = ${power} drives the readout line of M0 beyond full scale\\. .* values from \\S+ to \\S+ work\\. ` +
        "\\(instrument channel \\S+ \\(M0\\.waveform\\.RF\\.I\\): sample \\S+ at \\S+ s is beyond the channel's full scale \\(1\\.0\\)\\)$"));
    }
  });

  test('a record of two read qubits carries the level keys P0..P3 and Q0..Q3, one entry per read qubit', async () => {
    const result = await connection.client.callTool({ name: 't1', arguments: { qubits: ['Q0', 'Q3'] } });
    const { data } = await razudCall(razudPort, 'get_data_by_rid', [Number(text(result))]);
    assert.deepEqual(Object.keys(data).sort(), ['P0', 'P1', 'P2', 'P3', 'Q0', 'Q1', 'Q2', 'Q3', 'population']);
    for (const k of [0, 1, 2, 3]) {
      assert.deepEqual(data[`P${k}`].shape, [2, 2], `P${k}`);
      // The demo chip's Measure gates have no readout matrix: Qk is Pk.
      assert.deepEqual(data[`Q${k}`], data[`P${k}`], `Q${k}`);
    }
    assert.deepEqual(data.P1.v, data.population.v);
  });

  test('a singleshot record\'s iq runs over the prepared states, the shots and the read qubits, as the README reads it', async () => {
    const qubits = ['Q3', 'Q0'];
    const result = await connection.client.callTool({ name: 'singleshot', arguments: { qubits } }, undefined,
      EXPERIMENT_CALL);
    const rid = Number(text(result));
    const { data, meta } = await razudCall(razudPort, 'get_data_by_rid', [rid]);
    assert.deepEqual(meta.axis.bitstring.def, ['00', '11']);
    assert.deepEqual(items(meta.other.qubits_read), qubits);
    const { shape, dtype, v } = data.iq;
    assert.deepEqual([shape, dtype], [[2, 3072, 2], 'complex']);
    // Each read qubit's shots, classified as its Measure gate does, are in
    // the state that its character of the bitstring names.
    const mean = (b, q, part) => {
      let sum = 0;
      for (let s = 0; s < 3072; s++) sum += v[2 * ((b * 3072 + s) * 2 + q) + part];
      return sum / 3072;
    };
    for (const [q, name] of qubits.entries()) {
      const { phi, threshold } = await razudCall(razudPort, 'query', [`gate.Measure.${name}.params`]);
      const side = (b) => mean(b, q, 0) * Math.cos(phi) + mean(b, q, 1) * Math.sin(phi) - threshold;
      assert.ok(side(0) < 0 && side(1) > 0, `${name}: ${side(0)} ${side(1)}`);
    }
    // The README's own example prints each state's mean IQ per read qubit.
    const readme = fs.readFileSync(path.join(SOURCE_DIR, 'README.md'), 'utf8');
    const example = readme.split('\n').find((l) => l.includes('a=r["data"]["iq"]'));
    const code = example.trim().match(/^python3 -c '(.*)' "\$RID"$/)[1].replace('2088', String(razudPort));
    const printed = execFileSync('/usr/bin/python3', ['-c', code, String(rid)], { encoding: 'utf8' });
    const m = printed.trim().match(/^\{'00': \[\((\S+?)([-+]\S+?)j\), \((\S+?)([-+]\S+?)j\)\], '11': \[\((\S+?)([-+]\S+?)j\), \((\S+?)([-+]\S+?)j\)\]\}$/);
    assert.ok(m, printed);
    const shown = m.slice(1).map(Number);
    const expected = [0, 1].flatMap((b) => [0, 1].flatMap((q) => [mean(b, q, 0), mean(b, q, 1)]));
    for (const [i, x] of shown.entries()) assert.ok(Math.abs(x - expected[i]) <= 6e-5, `${printed}: ${expected}`);
  });

  test('qubit lists that are not the chip\'s are refused by name before any task', async () => {
    const tasks = (await razudCall(razudPort, 'lookup')).length;
    const chip = "the chip's qubits are ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']";
    const many = Array.from({ length: 10000 }, (_, i) => `Q${i}`);
    for (const tool of ['s21', 'rabi', 'ramsey', 't1', 'spectrum', 'spectrum_2d', 'singleshot', 'drag',
      'opt_pipulse', 'powershift', 'delta']) {
      for (const [qubits, message] of [
        [['Q99'], `qubits: 'Q99' is not a qubit of the chip; ${chip}`],
        [['C0'], `qubits: 'C0' is a coupler, not a qubit; ${chip}`],
        [['Q0', 'Q1', 'Q0'], "qubits: 'Q0' is given twice"],
        [many, `qubits: 10000 names, more than the chip's 6 qubits ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']`],
      ]) {
        const result = await connection.client.callTool({ name: tool, arguments: { qubits } });
        assert.equal(result.isError, true, tool);
        assert.equal(text(result), `${tool}: ${message}`, tool);
      }
    }
    assert.equal((await razudCall(razudPort, 'lookup')).length, tasks);
  });

  test('a pulse or a record beyond what the instruments and the server hold is refused by what makes it long before any task', async () => {
    await expectBoundedCallsRefused(connection.client, razudPort, text);
  });

  test('a readout longer than its digitiser keeps is refused by the setting that makes it long before any task', async () => {
    await expectBoundedReadoutsRefused(connection.client, razudPort, text);
  });

  test('a negative time is refused by name before any task; full scale is told by the argument, with a range that works', async () => {
    const tasks = (await razudCall(razudPort, 'lookup')).length;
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
      const result = await connection.client.callTool({ name: tool, arguments: args });
      assert.equal(result.isError, true, tool);
      if (message instanceof RegExp) assert.match(text(result), message);
      else assert.equal(text(result), message);
    }
    assert.equal((await razudCall(razudPort, 'lookup')).length, tasks);
    // The defaults of drag (lamb in seconds) and powershift (power an amplitude).
    for (const [tool, argument, lead] of [
      ['drag', 'lamb', /^drag: lamb = -0\.5 drives the drive channel of Q0 beyond full scale\. lamb is an offset to the DRAG coefficient/],
      ['powershift', 'power', /^powershift: power = -20(\.0)? drives the readout line of M0 beyond full scale\. power is the readout amplitude/],
    ]) {
      const failed = await connection.client.callTool({ name: tool, arguments: {} });
      assert.equal(failed.isError, true, tool);
      assert.match(text(failed), lead);
      assert.ok(!text(failed).includes('/'), text(failed));  // no paths
      const range = / values from (\S+) to (\S+?)(?: s)? work\. /.exec(text(failed));
      assert.ok(range, text(failed));
      const works = await connection.client.callTool({ name: tool, arguments: { [argument]: [Number(range[1]), Number(range[2])] } });
      assert.notEqual(works.isError, true, text(works));
    }
  });

  test('a refused call with a million names hands back the memory it took', async (t) => {
    const before = serviceMib(service.child.pid);
    const qubits = Array(1000000).fill('Q0');
    const result = await connection.client.callTool({ name: 'rabi', arguments: { qubits } });
    assert.equal(result.isError, true);
    assert.equal(text(result),
      "rabi: qubits: 1000000 names, more than the chip's 6 qubits ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']");
    if (SANITIZED) {
      t.diagnostic(`memory not bounded under the sanitizers ${SANITIZED}, whose allocator keeps freed memory`);
      return;
    }
    // The call took well over 100 MiB (the message, the arguments); it is
    // handed back as the call ends, a moment after its answer.
    let after = serviceMib(service.child.pid);
    for (const start = Date.now(); after > before + 32 && Date.now() - start < 30000;) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      after = serviceMib(service.child.pid);
    }
    assert.ok(after <= before + 32, `resident memory ${before.toFixed(1)} MiB before the call, ${after.toFixed(1)} MiB after`);
  });

  test('two concurrent rabi calls each record their own qubits', async () => {
    const [a, b] = await Promise.all([
      connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } }),
      connection.client.callTool({ name: 'rabi', arguments: { qubits: ['Q1'] } }),
    ]);
    const ra = await razudCall(razudPort, 'get_data_by_rid', [Number(text(a))]);
    const rb = await razudCall(razudPort, 'get_data_by_rid', [Number(text(b))]);
    assert.deepEqual(items(ra.meta.other.qubits), ['Q0']);
    assert.deepEqual(items(rb.meta.other.qubits), ['Q1']);
  });

  for (const [failure, setUp, fragment, args] of RABI_FAILURES) {
    test(`a rabi whose ${failure} leaves the configuration tree as it found it`, async () => {
      await expectTreeAsFound(razudPort, setUp, fragment, args,
        (args) => connection.client.callTool({ name: 'rabi', arguments: args }));
    });
  }

  test('the task-id line never reaches the service output', async () => {
    await connection.client.callTool({ name: 't1', arguments: {} });
    assert.ok(!service.stdout.includes("'tid'"), service.stdout);
  });
});

describe('the default tool set without a measurement server', () => {
  test('fails to load with a connection error naming host and port', async () => {
    const port = await freePort();
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-nosrv-'));
    const p = startProcess(path.join(BUILD, 'bin/korvendal'), ['mcp', '--host', '127.0.0.1', '--port', String(await freePort())], {
      cwd: workdir,
      env: { RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(port) },
    });
    const code = await p.exited;
    fs.rmSync(workdir, { recursive: true, force: true });
    assert.equal(code, 1);
    assert.ok(p.stdout.startsWith('Starting default MCP service...\n'), p.stdout);
    assert.ok(p.stderr.includes(`127.0.0.1:${port}`), p.stderr);
  });
});

describe('the default tool set started as a program', () => {
  test('logs to mcp_server.log and serves over stdio with a clean stream', async () => {
    const { connectStdio } = await import('./lib/mcp-client.mjs');
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-stdio-'));
    const razudPort = await freePort();
    const standin = startProcess(path.join(BUILD, 'bin/razud-standin'),
      ['--port', String(razudPort), '--chip', path.join(SOURCE_DIR, 'data/demo-chip.json')]);
    await standin.waitForPort(razudPort);
    try {
      const conn = await connectStdio(path.join(BUILD, 'bin/korvendal.task.mcp.tools'), [], {
        cwd: workdir,
        env: { RAZUD_PORT: String(razudPort) },
      });
      try {
        const result = await conn.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } });
        assert.match(text(result), /^\d+$/);
        assert.equal(text(await conn.client.callTool({ name: 'info', arguments: { name: 'Q0' } })), 'Hello, Q0');
      } finally {
        await conn.client.close();
      }
      const log = fs.readFileSync(path.join(workdir, 'mcp_server.log'), 'utf8');
      assert.match(log, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - 启动MCP服务\.\.\.$/m);
    } finally {
      await standin.stop();
      fs.rmSync(workdir, { recursive: true, force: true });
    }
  });
});

describe('an experiment whose measurement server goes away', () => {
  test('stops within about a second, says so, and the next call is served once the server is back', async (t) => {
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-gone-'));
    const razudPort = await freePort();
    const mcpPort = await freePort();
    const standinArgs = ['--port', String(razudPort), '--chip', path.join(SOURCE_DIR, 'data/demo-chip.json'),
      '--state', path.join(workdir, 'razud-state.json')];
    let standin = startProcess(path.join(BUILD, 'bin/razud-standin'), standinArgs);
    await standin.waitForPort(razudPort);
    const service = startProcess(path.join(BUILD, 'bin/korvendal'), ['mcp', '--host', '127.0.0.1', '--port', String(mcpPort)], {
      cwd: workdir,
      env: { RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(razudPort), VEDEZ_API: 'utils.config_api' },
    });
    let conn;
    try {
      await service.waitForPort(mcpPort);
      conn = await connectHttp(`http://127.0.0.1:${mcpPort}/mcp`);
      const call = conn.client.callTool({ name: 'spectrum_2d', arguments: longSpectrum2d() }, undefined,
        { timeout: 30 * 60 * 1000 });
      assert.ok(await waitForTask(razudPort, 'Spectrum'), 'the sweep began');
      await new Promise((r) => setTimeout(r, 1000));
      await standin.stop('SIGKILL');
      const killed = Date.now();
      const result = await call;
      const seconds = (Date.now() - killed) / 1000;
      t.diagnostic(`answered ${seconds} s after the server was killed`);
      assert.equal(result.isError, true, text(result));
      assert.equal(text(result), `spectrum_2d: cannot connect to the razud server at 127.0.0.1:${razudPort}: Connection refused`);
      // About a second; a sweep that measured on would take over a minute.
      assert.ok(seconds < scaled(30), `answered ${seconds} s after the server was killed`);

      standin = startProcess(path.join(BUILD, 'bin/razud-standin'), standinArgs);
      await standin.waitForPort(razudPort);
      const again = await conn.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } }, undefined, EXPERIMENT_CALL);
      assert.match(text(again), /^\d+$/);
    } finally {
      await conn?.client?.close();
      await service.stop();
      await standin.stop();
      fs.rmSync(workdir, { recursive: true, force: true });
    }
  });
});
