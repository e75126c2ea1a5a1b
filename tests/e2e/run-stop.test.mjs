// How the run command stops what it started: Ctrl-C in its terminal (SIGINT
// to its whole process group), a signal to the script alone or a hang-up of
// the terminal whose session leader is make reaches the service once, and
// the stand-in is stopped (SIGTERM) only once the service has ended, so that
// what the service sends the stand-in as it stops (the cancel of a call's
// task) still reaches it. Played by two small programs in a build folder of
// their own, which write what they hear to a log: the service, on its
// signal, sends "cancel" to the stand-in and ends after a moment; a second
// signal ends it at once, as the real one does, which is why the script
// passes on the first signal of a stop alone. Typed into an interactive
// shell whose terminal then closes, the same `make run` goes on when the
// user detached it from the terminal, and stops as above when the shell
// still holds it. Then `make run` with the real programs in a terminal of
// its own: closed, or Ctrl-C typed while the stand-in starts, it stops both
// and leaves the state as a stop does.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { BUILD_DIR, freePort, scaled, SOURCE_DIR, startProcess } from './lib/mcp-client.mjs';

const RUN = path.join(SOURCE_DIR, 'scripts/run.sh');

// A terminal whose session leader is the command given (its arguments
// follow): prints "session leader PID", then what the terminal shows goes to
// standard error. A line "ctrl-c" on standard input types Ctrl-C, "ctrl-z"
// Ctrl-Z, "ctrl-backslash" Ctrl-\, "type TEXT" the text and Enter; "hang
// up" (or the input's end) closes the terminal. Once the command has ended,
// prints "ended by signal N" or "ended with status N".
const TERMINAL = `
import fcntl, os, select, sys, termios
master, slave = os.openpty()
pid = os.fork()
if pid == 0:
    os.close(master)
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    os.close(slave)
    os.execvp(sys.argv[1], sys.argv[1:])
os.close(slave)
print('session leader', pid, flush=True)
watched = [master, 0]
pending = b''
while master in watched:
    ready = select.select(watched, [], [])[0]
    if master in ready:
        try:
            shown = os.read(master, 65536)
        except OSError:
            shown = b''
        if not shown:
            break
        os.write(2, shown)
    if 0 in ready:
        came = os.read(0, 65536)
        lines = (pending + came).split(b'\\n')
        pending = lines.pop()
        for said in [l.decode().strip() for l in lines] + ([] if came else ['']):
            if said == 'ctrl-c':
                os.write(master, b'\\x03')
            elif said == 'ctrl-z':
                os.write(master, b'\\x1a')
            elif said == 'ctrl-backslash':
                os.write(master, b'\\x1c')
            elif said.startswith('type '):
                os.write(master, said[5:].encode() + b'\\n')
            elif said in ('hang up', ''):
                os.close(master)
                watched = []
                break
status = os.waitpid(pid, 0)[1]
if os.WIFSIGNALED(status):
    print('ended by signal', os.WTERMSIG(status), flush=True)
else:
    print('ended with status', os.WEXITSTATUS(status), flush=True)
`;

// `make run` of the repository's Makefile (its build left as it is) in a
// terminal of its own, the service's arguments `args`, more of make's
// variables in `vars`: { terminal, leader, ended() }. (Under a make of a
// sanitizer build's tests, make's SANITIZE comes down to it unless `vars`
// sets it.)
async function makeRunInTerminal(build, env, args, vars = []) {
  const terminal = startProcess('/usr/bin/python3', ['-c', TERMINAL, 'make', '-s', '-C', SOURCE_DIR, '-o', 'service',
    'run', `BUILD=${build}`, `ARGS=${args}`, ...vars], { env });
  const leader = Number((await terminal.waitForLine(/session leader (\d+)/))[1]);
  const ended = () => terminal.child.exitCode !== null || terminal.child.signalCode !== null;
  return { terminal, leader, ended };
}

// How the command in `terminal` ended, or 'still running' after a minute
// (scaled), when its session is killed.
async function endOf({ terminal, leader }) {
  try {
    const [ended] = await terminal.waitForLine(/ended (?:by signal|with status) \d+/, scaled(60000));
    await terminal.exited;
    return ended;
  } catch (e) {
    try { process.kill(-leader, 'SIGKILL'); } catch { /* gone */ }
    return 'still running';
  }
}

// Whether something accepts links on `port`.
const listens = (port) => new Promise((resolve) => {
  const link = net.connect({ port, host: '127.0.0.1' });
  link.once('connect', () => { link.destroy(); resolve(true); });
  link.once('error', () => resolve(false));
});

async function until(what, ms = scaled(60000)) {
  for (const deadline = Date.now() + ms; !(await what());) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 10));
  }
  return true;
}

const STANDIN = `
const fs = require('node:fs');
const net = require('node:net');
const log = (line) => fs.appendFileSync(process.env.RUN_STOP_LOG, line + '\\n');
const port = Number(process.argv[process.argv.indexOf('--port') + 1]);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { log('stand-in ' + sig); process.exit(0); });
net.createServer((socket) => {
  let pending = '';
  socket.on('data', (d) => {
    pending += d;
    for (let nl; (nl = pending.indexOf('\\n')) >= 0; pending = pending.slice(nl + 1)) {
      const line = pending.slice(0, nl);
      if (line === 'cancel') log('stand-in hears the cancel');
      socket.write('{"id":1,"result":null}\\n');
    }
  });
  socket.on('error', () => {});
}).listen(port, '127.0.0.1');
`;

const SERVICE = `
const fs = require('node:fs');
const net = require('node:net');
const log = (line) => fs.appendFileSync(process.env.RUN_STOP_LOG, line + '\\n');
let stopping = false;
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    if (stopping) { log('service ' + sig + ' again: ends at once'); process.exit(1); }
    stopping = true;
    log('service ' + sig);
    const link = net.connect(Number(process.env.RAZUD_PORT), process.env.RAZUD_HOST);
    link.on('error', () => log('service finds no stand-in'));
    link.on('connect', () => link.write('cancel\\n'));
    link.on('data', () => {
      link.destroy();
      setTimeout(() => { log('service ends'); process.exit(0); }, Number(process.env.RUN_STOP_SERVICE_TAKES ?? 300));
    });
  });
}
log('service serves');
setInterval(() => {}, 1000);
`;

// A build folder of its own whose programs are the two above (the service
// takes RUN_STOP_SERVICE_TAKES ms, default 300, to end once the stand-in
// answered its cancel).
function stubBuild() {
  const build = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-run-stop-'));
  fs.mkdirSync(path.join(build, 'bin'));
  for (const [name, body] of [['razud-standin', STANDIN], ['korvendal', SERVICE]]) {
    fs.writeFileSync(path.join(build, 'bin', name), `#!${process.execPath}\n${body}`, { mode: 0o755 });
  }
  return build;
}

// What the stop of the service and then of the stand-in writes to the log.
const STOPPED = (signal) =>
  ['service serves', `service ${signal}`, 'stand-in hears the cancel', 'service ends', 'stand-in SIGTERM'];

describe('the run command stops the service, then the stand-in', () => {
  let build;
  before(() => { build = stubBuild(); });
  after(() => { fs.rmSync(build, { recursive: true, force: true }); });

  // The script started in `build` in a process group of its own, as a
  // terminal's foreground job, its stand-in on a free port and its log
  // `log`, once its service serves: { run, read, stderr, end() } (end: its
  // exit code or signal, or 'still running' after a minute, when its group
  // is killed).
  async function startScript(log, env = {}) {
    const run = spawn(RUN, [build, '--host', '127.0.0.1'], {
      detached: true,
      stdio: ['ignore', 'ignore', 'pipe'],
      env: {
        ...process.env, RUN_STOP_LOG: log, RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(await freePort()),
        KORVENDAL_STATE: path.join(build, 'state.json'), KORVENDAL_WORK_DIR: path.join(build, 'work'), ...env,
      },
    });
    let stderr = '';
    run.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const ended = new Promise((resolve) => run.on('exit', (code, sig) => resolve(code ?? sig)));
    const read = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
    await until(() => read().includes('service serves'));
    assert.equal(read(), 'service serves\n', stderr);
    const end = async () => {
      let timer;
      const code = await Promise.race([ended,
        new Promise((resolve) => { timer = setTimeout(() => resolve('still running'), scaled(60000)); })]);
      clearTimeout(timer);
      if (code === 'still running') process.kill(-run.pid, 'SIGKILL');
      return code;
    };
    return { run, read, stderr: () => stderr, end };
  }

  const cases = [
    { how: 'Ctrl-C in its terminal', signal: 'SIGINT', group: true },
    { how: 'SIGTERM to the script', signal: 'SIGTERM', group: false },
    { how: 'SIGINT to the script', signal: 'SIGINT', group: false },
  ];
  for (const { how, signal, group } of cases) {
    test(`on ${how}`, async () => {
      const { run, read, stderr, end } = await startScript(path.join(build, `${signal}-${group}.log`));
      if (group) process.kill(-run.pid, signal); else run.kill(signal);
      assert.equal(await end(), 0, stderr());
      assert.deepEqual(read().trimEnd().split('\n'), STOPPED(signal));
    });
  }

  // A signal that comes while the first one's stop is under way is not
  // passed on: a terminal closed after its Ctrl-C, a second Ctrl-C, or
  // timeout's SIGTERM, which reaches the script from make and from make's
  // group both. The service takes 3 s to end here, so that the second
  // signal comes while it stops.
  const twice = [
    { first: 'SIGINT', then: 'SIGHUP' },
    { first: 'SIGINT', then: 'SIGINT' },
    { first: 'SIGTERM', then: 'SIGTERM' },
    { first: 'SIGHUP', then: 'SIGTERM' },
  ];
  for (const { first, then } of twice) {
    test(`on ${first} to the script, and ${then} while the service stops, with one signal to it`, async () => {
      const log = path.join(build, `${first}-${then}.log`);
      const { run, read, stderr, end } = await startScript(log, { RUN_STOP_SERVICE_TAKES: '3000' });
      const heard = first === 'SIGHUP' ? 'SIGTERM' : first;
      run.kill(first);
      assert.ok(await until(() => read().includes(`service ${heard}`)), stderr());
      run.kill(then);
      assert.equal(await end(), 0, stderr());
      assert.deepEqual(read().trimEnd().split('\n'), STOPPED(heard));
    });
  }

  // A Ctrl-\ typed before (SIGQUIT, which the script ignores) leaves its
  // watch of the terminal as it was.
  const typedFirst = [{ keys: [], named: '' }, { keys: ['ctrl-backslash'], named: ' after a Ctrl-\\' }];
  for (const [n, { keys, named }] of typedFirst.entries()) {
    test(`on a hang-up of the terminal whose session leader is make${named}`, async () => {
      const log = path.join(build, `hang-up-${n}.log`);
      const run = await makeRunInTerminal(build, {
        RUN_STOP_LOG: log, RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(await freePort()),
        KORVENDAL_STATE: path.join(build, 'state.json'), KORVENDAL_WORK_DIR: path.join(build, 'work'),
      }, '--host 127.0.0.1', ['SANITIZE=']);
      const read = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
      try {
        assert.ok(await until(() => read().includes('service serves') || run.ended()), run.terminal.stderr);
        assert.equal(read(), 'service serves\n', run.terminal.stderr);
        for (const key of keys) {
          // Taken once the terminal echoes it.
          const shown = run.terminal.stderr.length;
          run.terminal.child.stdin.write(`${key}\n`);
          assert.ok(await until(() => run.terminal.stderr.length > shown), 'not echoed');
        }
        run.terminal.child.stdin.write('hang up\n');
        assert.equal(await endOf(run), 'ended by signal 1', run.terminal.stderr);
        assert.deepEqual(read().trimEnd().split('\n'), STOPPED('SIGTERM'));
      } finally {
        for (const { pid } of processesOf(log)) {
          try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
        }
      }
    });
  }
});

// The processes of a run whose log is `log` (its name is in their
// environment), each { pid, args, state, ppid, group, session, foreground }
// (foreground: the process group in the foreground of its terminal, -1
// without one).
function processesOf(log) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`RUN_STOP_LOG=${log}`)) continue;
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const [state, ppid, group, session, , foreground] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      found.push({ pid: Number(pid), args, state, ppid: Number(ppid), group: Number(group), session: Number(session),
        foreground: Number(foreground) });
    } catch {
      // Ended meanwhile.
    }
  }
  return found;
}

// The run script among them (not one of its subshells).
function scriptOf(processes) {
  const scripts = processes.filter((p) => p.args[1]?.endsWith('scripts/run.sh') && p.state !== 'Z');
  return scripts.find((p) => !scripts.some((q) => q.pid === p.ppid));
}

// How long a run that the hang-up would stop is given to show it: ten
// times the half second in which the script looks whether its terminal is
// gone.
const HANG_UP_SHOWS = 5000;

// An interactive shell is the terminal's session leader, and `make run` is
// typed into it: a job the user detached from the terminal goes on when the
// terminal closes (and is stopped here, by a signal, as any run), one that
// the shell still holds stops.
describe('make run typed into a shell whose terminal closes', { concurrency: true }, () => {
  let build;
  before(() => { build = stubBuild(); });
  after(() => { fs.rmSync(build, { recursive: true, force: true }); });

  // Each step: "type TEXT" (MAKE in it stands for `make run` of the build
  // above) or "ctrl-z" typed into the terminal, or a wait: until the
  // service serves, until the run is stopped (Ctrl-Z), until its group is
  // the terminal's foreground, until the shell has ended.
  const cases = [
    { how: 'a job disowned, then the shell ended',
      steps: ['type MAKE &', 'serving', 'type disown', 'type exit', 'shell ended'], goesOn: true },
    { how: 'a job under nohup', steps: ['type nohup MAKE &', 'serving'], goesOn: true },
    { how: 'a command under setsid', steps: ['type setsid MAKE', 'serving'], goesOn: true },
    { how: 'a foreground job stopped with Ctrl-Z, resumed in the background and disowned',
      steps: ['type MAKE', 'serving', 'ctrl-z', 'stopped', 'type bg', 'type disown', 'type exit', 'shell ended'],
      goesOn: true },
    { how: 'a foreground job', steps: ['type MAKE', 'serving', 'foreground'], goesOn: false },
    { how: 'a job started in the background and brought to the foreground',
      steps: ['type MAKE &', 'serving', 'type fg', 'foreground'], goesOn: false },
  ];
  for (const [n, { how, steps, goesOn }] of cases.entries()) {
    test(`${how} ${goesOn ? 'goes on' : 'stops'}`, async () => {
      const log = path.join(build, `shell-${n}.log`);
      const razudPort = await freePort();
      const make = `make -s -C '${SOURCE_DIR}' -o service run 'BUILD=${build}' 'ARGS=--host 127.0.0.1' SANITIZE=`;
      const terminal = startProcess('/usr/bin/python3', ['-c', TERMINAL, 'bash', '--norc', '--noediting', '-i'], {
        cwd: build,
        env: {
          HISTFILE: '', RUN_STOP_LOG: log, RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(razudPort),
          KORVENDAL_STATE: path.join(build, `state-${n}.json`), KORVENDAL_WORK_DIR: path.join(build, 'work'),
        },
      });
      const leader = Number((await terminal.waitForLine(/session leader (\d+)/))[1]);
      const read = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
      const script = () => scriptOf(processesOf(log));
      const shown = () => terminal.stderr;
      try {
        for (const step of steps) {
          if (step.startsWith('type ') || step === 'ctrl-z') {
            terminal.child.stdin.write(`${step.replaceAll('MAKE', make)}\n`);
            continue;
          }
          const reached = {
            serving: () => read().includes('service serves'),
            stopped: () => script()?.state === 'T',
            foreground: () => script()?.foreground === script()?.group,
            'shell ended': () => !fs.existsSync(`/proc/${leader}`) ||
              fs.readFileSync(`/proc/${leader}/stat`, 'utf8').split(') ')[1].startsWith('Z'),
          }[step];
          assert.ok(await until(reached), `not ${step}: ${shown()}`);
        }
        assert.equal(read(), 'service serves\n', shown());
        const running = script();
        assert.ok(running, `no run script: ${shown()}`);
        terminal.child.stdin.write('hang up\n');
        await terminal.exited;
        if (goesOn) {
          await new Promise((r) => setTimeout(r, HANG_UP_SHOWS));
          assert.equal(read(), 'service serves\n', shown());
          assert.ok(await listens(razudPort), 'the stand-in no longer serves');
          assert.equal(script()?.pid, running.pid);
          process.kill(running.pid, 'SIGTERM');
        }
        assert.ok(await until(() => processesOf(log).length === 0),
          `still running: ${JSON.stringify(processesOf(log))}`);
        assert.deepEqual(read().trimEnd().split('\n'), STOPPED('SIGTERM'));
      } finally {
        for (const { pid } of processesOf(log)) {
          try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
        }
      }
    });
  }
});

describe('make run of the real programs in a terminal of its own', () => {
  let dir;
  before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-run-terminal-')); });
  after(() => { fs.rmSync(dir, { recursive: true, force: true }); });

  // What a stand-in that did not stop cleanly leaves beside its state.
  const leftBeside = (state) => ['-wal', '-shm', '.lock'].filter((end) => fs.existsSync(state + end));

  async function start(name, env = {}) {
    const razudPort = await freePort();
    const mcpPort = await freePort();
    const state = path.join(dir, `${name}.json`);
    const run = await makeRunInTerminal(BUILD_DIR, {
      RAZUD_PORT: String(razudPort), KORVENDAL_STATE: state, KORVENDAL_WORK_DIR: path.join(dir, 'work'), ...env,
    }, `--host 127.0.0.1 --port ${mcpPort}`);
    return { run, razudPort, mcpPort, state };
  }

  test('stops the service and the stand-in when its terminal hangs up', async () => {
    const { run, razudPort, mcpPort, state } = await start('hang-up');
    assert.ok(await until(async () => run.ended() || await listens(mcpPort)), run.terminal.stderr);
    assert.ok(await listens(mcpPort), run.terminal.stderr);
    assert.ok(await listens(razudPort));
    run.terminal.child.stdin.write('hang up\n');
    assert.equal(await endOf(run), 'ended by signal 1', run.terminal.stderr);
    assert.equal(await listens(mcpPort), false);
    assert.equal(await listens(razudPort), false);
    assert.deepEqual(leftBeside(state), []);
  });

  // The chip is a pipe: the stand-in waits in its start, reading it, until
  // the test writes the chip, after the Ctrl-C.
  test('stops both cleanly on a Ctrl-C while the stand-in starts', async () => {
    const chip = path.join(dir, 'chip.json');
    execFileSync('mkfifo', [chip]);
    const { run, razudPort, state } = await start('ctrl-c', { KORVENDAL_CHIP: chip });
    let waiting;
    await until(() => {
      try {
        waiting = fs.openSync(chip, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
        return true;
      } catch {
        return run.ended();
      }
    });
    assert.ok(waiting !== undefined, `no stand-in reads the chip: ${run.terminal.stderr}`);
    const writer = fs.openSync(chip, 'w');
    fs.closeSync(waiting);
    const standin = processOn('razud-standin', razudPort);
    assert.ok(standin, 'no stand-in reads the chip');
    run.terminal.child.stdin.write('ctrl-c\n');
    // Told to stop (SIGTERM) while it starts, or ended by it.
    assert.ok(await until(() => !fs.existsSync(`/proc/${standin}`) || pending(standin).includes('SIGTERM')));
    try {
      fs.writeSync(writer, fs.readFileSync(path.join(SOURCE_DIR, 'data/demo-chip.json')));
    } catch (e) {
      if (e.code !== 'EPIPE') throw e;
    }
    fs.closeSync(writer);
    const ended = await endOf(run);
    assert.doesNotMatch(run.terminal.stderr, /Error/);
    assert.equal(ended, 'ended by signal 2', run.terminal.stderr);
    assert.equal(await listens(razudPort), false);
    assert.deepEqual(leftBeside(state), []);
  });
});

// The process of `program` started with --port `port`, if one runs.
function processOn(program, port) {
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let args;
    try {
      args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (path.basename(args[0]) === program && args[args.indexOf('--port') + 1] === String(port)) return Number(pid);
  }
  return undefined;
}

// The stop signals pending for process `pid` (blocked, waiting to be taken).
function pending(pid) {
  let status;
  try {
    status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return [];
  }
  const mask = status.split('\n').filter((l) => /^(?:Sig|Shd)Pnd:/.test(l))
    .reduce((all, l) => all | BigInt(`0x${l.split(/\s+/)[1]}`), 0n);
  return [['SIGINT', 2n], ['SIGTERM', 15n]].filter(([, n]) => (mask >> (n - 1n)) & 1n).map(([name]) => name);
}
