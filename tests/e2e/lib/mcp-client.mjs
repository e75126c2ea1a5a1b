// Shared helpers of the end-to-end tests: start programs, wait for ports,
// connect the official MCP client over HTTP or stdio.
//
// A program a test stops must end normally (status 0) within the grace
// period, so that its checks at exit run (the leak check of a sanitizer
// build); stopping it fails otherwise, and also on a sanitizer report
// (sanitizers.mjs). Programs still running when a test file ends are
// stopped then, with the same checks. A failure of a program's (it ended
// with a status, or before what a test waited for) carries the heads of the
// sanitizer reports of the file's programs so far, whose cause it may be.
//
// Paths: KORVENDAL_BUILD (absolute build directory, set by tests/e2e/run.sh;
// default <repo>/build) and KORVENDAL_SOURCE_DIR (default: the repository).
// The framework's test server lives at
//   $KORVENDAL_BUILD/tests/platform/mcp/e2e_server/mcp_e2e_server
// (`mcp_e2e_server --help` is not offered; see its main.cpp for options).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Agent, fetch as agentFetch } from 'undici';

import {
  beforeTheLastCheck, failOnReports, SANITIZED, scaled, STOP_GRACE_MS, TIME_SCALE, withReports,
} from './sanitizers.mjs';

export { SANITIZED, scaled, TIME_SCALE };

const here = path.dirname(fileURLToPath(import.meta.url));

export const SOURCE_DIR = process.env.KORVENDAL_SOURCE_DIR ?? path.resolve(here, '../../..');
export const BUILD_DIR = process.env.KORVENDAL_BUILD ?? path.join(SOURCE_DIR, 'build');

/** The text of a tool result that holds exactly one text item. */
export function resultText(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// Request options for an experiment's tool call: the client's 60 s by
// default, ten minutes in a sanitizer build.
export const EXPERIMENT_CALL = SANITIZED ? { timeout: 600000 } : undefined;

/** A path below the build directory. */
export function buildPath(...parts) {
  return path.join(BUILD_DIR, ...parts);
}

export const E2E_SERVER = buildPath('tests/platform/mcp/e2e_server/mcp_e2e_server');

// The programs started by startProcess that have not ended yet.
const running = new Set();

beforeTheLastCheck(async () => {
  const errors = [];
  for (const handle of [...running]) {
    try {
      await handle.stop();
    } catch (e) {
      errors.push(e);
    }
  }
  if (errors.length > 0) throw new Error(`left running by the tests: ${errors.map((e) => e.message).join('\n')}`);
});

// The last part of a program's standard error, for a failure's message.
function tail(text, chars = 4000) {
  return text.length > chars ? `...${text.slice(-chars)}` : text;
}

/**
 * Starts a program. The handle collects its output and can wait for a line
 * or for its port; either wait fails as soon as the program has ended:
 *   const p = startProcess(cmd, args, { env, cwd });
 *   const m = await p.waitForLine(/listening on (\S+)/);   // the match
 *   await p.waitForPort(port);                              // something accepts there
 *   await p.stop();                                         // SIGTERM, then SIGKILL
 */
export function startProcess(command, args = [], { env = {}, cwd } = {}) {
  const child = spawn(command, args, {
    cwd,
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const handle = {
    child,
    stdout: '',
    stderr: '',
    exitCode: null,
    waiters: [],
  };
  running.add(handle);
  let ended;
  handle.exited = new Promise((resolve) => { ended = resolve; });
  child.on('exit', (code, signal) => {
    running.delete(handle);
    handle.exitCode = code ?? signal;
    for (const w of handle.waiters) {
      w.fail(new Error(withReports(`${command} ended (${handle.exitCode}) before ${w.pattern}\n${tail(handle.stderr)}`)));
    }
    ended(handle.exitCode);
  });
  child.on('error', (err) => {
    running.delete(handle);
    for (const w of handle.waiters) w.fail(err);
    // A program that could not be started has ended as far as its waits go
    // (no 'exit' comes for it).
    if (child.pid === undefined) {
      handle.exitCode = err.code ?? 'error';
      handle.stderr += `${err.message}\n`;
      ended(handle.exitCode);
    }
  });
  const check = () => {
    for (const w of [...handle.waiters]) {
      const m = handle.stdout.match(w.pattern);
      if (m) w.done(m);
    }
  };
  child.stdout.setEncoding('utf8').on('data', (d) => {
    handle.stdout += d;
    check();
  });
  child.stderr.setEncoding('utf8').on('data', (d) => {
    handle.stderr += d;
  });

  /** Resolves with the first match of `pattern` in the standard output. */
  handle.waitForLine = (pattern, timeoutMs = scaled(60000)) =>
    new Promise((resolve, reject) => {
      const m = handle.stdout.match(pattern);
      if (m) return resolve(m);
      if (handle.exitCode !== null) {
        return reject(new Error(withReports(`${command} has ended (${handle.exitCode})\n${tail(handle.stderr)}`)));
      }
      const w = { pattern };
      const timer = setTimeout(() => {
        w.fail(new Error(withReports(`no ${pattern} from ${command} within ${timeoutMs} ms\n${tail(handle.stderr)}`)));
      }, timeoutMs);
      const remove = () => {
        clearTimeout(timer);
        handle.waiters = handle.waiters.filter((x) => x !== w);
      };
      w.done = (match) => { remove(); resolve(match); };
      w.fail = (err) => { remove(); reject(err); };
      handle.waiters.push(w);
    });

  /** Resolves once something accepts connections at `port`: waitForPort(port, { proc: this program }). */
  handle.waitForPort = (port, options = {}) => waitForPort(port, { ...options, proc: handle });

  /**
   * Ends the program: the signal, then SIGKILL after `graceMs` (at least
   * STOP_GRACE_MS). Resolves with the exit status, which must be 0: another
   * status, the end by a signal or the kill throw, and so does a sanitizer
   * report (not so when `signal` is SIGKILL). A program that had ended
   * already resolves with its status or signal as they are.
   */
  handle.stop = (signal = 'SIGTERM', graceMs = STOP_GRACE_MS) => {
    if (handle.exitCode !== null) return Promise.resolve(handle.exitCode);
    handle.stopping ??= (async () => {
      const grace = Math.max(graceMs, STOP_GRACE_MS);
      let killed = false;
      child.kill(signal);
      const timer = setTimeout(() => {
        killed = true;
        child.kill('SIGKILL');
      }, grace);
      const code = await handle.exited;
      clearTimeout(timer);
      if (signal === 'SIGKILL') return code;
      const name = path.basename(command);
      if (killed) {
        throw new Error(withReports(`${name} did not end within ${grace} ms of ${signal}: killed\n${tail(handle.stderr)}`));
      }
      if (code !== 0) {
        const how = typeof code === 'number' ? `with status ${code}` : `by ${code}`;
        throw new Error(withReports(`${name} ended ${how} on ${signal}, not with status 0\n${tail(handle.stderr)}`));
      }
      failOnReports(`the stop of ${name}`);
      return code;
    })();
    return handle.stopping;
  };
  return handle;
}

// The ports handed out so far: the system may give a port just closed
// again, and two programs told one port would find each other there (a
// service that took its stand-in's port for its own).
const portsGiven = new Set();

/** A TCP port that was free a moment ago on `host`, and not handed out before. */
export async function freePort(host = '127.0.0.1') {
  for (;;) {
    const port = await new Promise((resolve, reject) => {
      const srv = net.createServer();
      srv.once('error', reject);
      srv.listen(0, host, () => {
        const { port: p } = srv.address();
        srv.close(() => resolve(p));
      });
    });
    if (portsGiven.has(port)) continue;
    portsGiven.add(port);
    return port;
  }
}

/**
 * Resolves once something accepts connections at host:port. Fails when
 * nothing does within `timeoutMs`, or as soon as `proc` (the handle of the
 * program that is to listen there, from startProcess) has ended, with its
 * status, the end of its standard error and the heads of the file's
 * sanitizer reports. `proc` must be given: a wait that did not know its
 * program would outlast the program's crash by the whole timeout.
 */
export async function waitForPort(port, { host = '127.0.0.1', timeoutMs = scaled(60000), proc } = {}) {
  if (proc?.child === undefined || !('exitCode' in proc)) {
    throw new TypeError(`waitForPort(${port}) needs { proc }, the handle from startProcess of the program that is ` +
      'to listen there (or call that handle\'s waitForPort)');
  }
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (proc.exitCode !== null) {
      const name = path.basename(proc.child.spawnfile);
      throw new Error(withReports(`${name} ended (${proc.exitCode}) before anything listened at ${host}:${port}\n` +
        tail(proc.stderr)));
    }
    const ok = await new Promise((resolve) => {
      const sock = net.connect({ port, host });
      sock.once('connect', () => { sock.destroy(); resolve(true); });
      sock.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(withReports(`nothing listens at ${host}:${port} after ${timeoutMs} ms`));
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * The stand-in measurement server with `chip` (the demo chip by default), in memory, on a free port: { port, proc }.
 * Its noise seed is `seed` (TEST_SEED: the records are the same at every run; null: one drawn at start); `args` are
 * more of its options.
 */
export const TEST_SEED = 1;
export async function startStandin(chip = path.join(SOURCE_DIR, 'data/demo-chip.json'), { seed = TEST_SEED, args = [] } = {}) {
  const port = await freePort();
  const proc = startProcess(buildPath('bin/razud-standin'),
    ['--port', String(port), '--chip', chip, ...(seed === null ? [] : ['--seed', String(seed)]), ...args]);
  await proc.waitForPort(port);
  return { port, proc };
}

// The tests' HTTP clients' fetch: Node's own gives up after 300 s without
// an answer's headers ("fetch failed"), which a call of a sanitizer build
// may take; this one waits as long as the call's own timeout lets it, as
// docs/service.md shows for calls that long.
const patient = new Agent({ headersTimeout: 0, bodyTimeout: 0 });
let patientLinkCount = 0;
patient.on('connect', () => { patientLinkCount += 1; });

/** The connections that patientFetch has opened so far. */
export const patientLinks = () => patientLinkCount;

/** fetch without Node's limits on an answer's headers and body. */
export function patientFetch(url, init) {
  return agentFetch(url, { ...init, dispatcher: patient });
}

/** A Streamable HTTP transport to `url` with patientFetch and `options`. */
export function httpTransport(url, options = {}) {
  return new StreamableHTTPClientTransport(new URL(url), { fetch: patientFetch, ...options });
}

/**
 * Connects an MCP client over Streamable HTTP; returns { client, transport }.
 * `fetch` replaces the transport's fetch (see exactIntFetch; patientFetch by
 * default).
 */
export async function connectHttp(url, { name = 'korvendal-e2e', fetch: fetchFn = patientFetch } = {}) {
  const client = new Client({ name, version: '1.0.0' });
  const transport = httpTransport(url, { fetch: fetchFn });
  await client.connect(transport);
  return { client, transport };
}

// The client's stdio transport, closing as a program's stop does: it ends
// the server's standard input and waits STOP_GRACE_MS for the server to end
// (the SDK's own close sends SIGTERM after 2 s, which a sanitizer build's
// exit can outlast), then requires status 0 and no sanitizer report. Reads
// the SDK's handle on the process (`_process`; the SDK's version is pinned
// in package.json).
class CheckedStdioTransport extends StdioClientTransport {
  constructor(params) {
    super(params);
    this.program = path.basename(params.command);
  }

  async close() {
    const child = this._process;
    let failure = null;
    if (child && child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
      let killed = false;
      const timer = setTimeout(() => {
        killed = true;
        child.kill('SIGKILL');
      }, STOP_GRACE_MS);
      child.stdin?.end();
      const code = await ended;
      clearTimeout(timer);
      if (killed) {
        failure = `${this.program} did not end within ${STOP_GRACE_MS} ms of the end of its input: killed`;
      } else if (code !== 0) {
        const how = typeof code === 'number' ? `with status ${code}` : `by ${code}`;
        failure = `${this.program} ended ${how} at the end of its input, not with status 0`;
      }
    }
    await super.close();
    if (failure) throw new Error(withReports(`${failure}\n${tail(this.stderrText?.() ?? '')}`));
    failOnReports(`the stop of ${this.program}`);
  }
}

// JavaScript numbers are doubles: an integer beyond 2^53 cannot be an
// argument as it stands. exactInt(digits) stands for one in the arguments,
// and exactIntFetch, given to connectHttp, writes its digits into the
// message as a plain JSON integer, as a client with exact integers sends it.
export const exactInt = (digits) => `@@int:${digits}@@`;

export function exactIntFetch(url, init) {
  if (typeof init?.body === 'string') {
    return patientFetch(url, { ...init, body: init.body.replace(/"@@int:(-?\d+)@@"/g, '$1') });
  }
  return patientFetch(url, init);
}

/**
 * Starts `command` as an MCP server over stdio and connects a client;
 * returns { client, transport, stderr() } (the server's standard error so far).
 * Closing the client ends the server as startProcess's stop does.
 */
export async function connectStdio(command, args = [], { env = {}, cwd, name = 'korvendal-e2e' } = {}) {
  const transport = new CheckedStdioTransport({
    command,
    args,
    cwd,
    env: { ...process.env, ...env },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.setEncoding('utf8').on('data', (d) => { stderr += d; });
  transport.stderrText = () => stderr;
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

/**
 * `korvendal mcp ...set` ([] or ['vedez']) over HTTP on a free port,
 * reaching the measurement server at `razudPort`, run in `workdir` with the
 * build's programs first on PATH and `env` beside; returns
 * { proc, connection } once it answers.
 */
export async function startService(set, razudPort, workdir, env = {}) {
  const bin = path.join(BUILD_DIR, 'bin');
  const port = await freePort();
  const proc = startProcess(path.join(bin, 'korvendal'), ['mcp', ...set, '--host', '127.0.0.1', '--port', String(port)], {
    cwd: workdir,
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      RAZUD_HOST: '127.0.0.1',
      RAZUD_PORT: String(razudPort),
      VEDEZ_API: 'utils.config_api',
      ...env,
    },
  });
  await proc.waitForPort(port);
  return { proc, connection: await connectHttp(`http://127.0.0.1:${port}/mcp`) };
}

/**
 * Starts the framework's test server over HTTP on a free port; returns
 * { proc, url } (`proc` from startProcess).
 */
export async function startE2eServer(args = []) {
  const proc = startProcess(E2E_SERVER, ['--transport', 'http', '--port', '0', ...args]);
  const m = await proc.waitForLine(/listening on (http:\/\/\S+)/);
  return { proc, url: m[1] };
}

/**
 * Processor time (user and system, in seconds) that the process `pid` and
 * its descendants have used so far, from /proc: a count of work that a busy
 * machine does not inflate as it does wall-clock time.
 */
export function cpuSeconds(pid) {
  const stats = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let text;
    try {
      text = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    // The fields after the command name, which is in parentheses.
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    stats.set(Number(entry), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]) });
  }
  let ticks = 0;
  const todo = [pid];
  while (todo.length > 0) {
    const p = todo.pop();
    ticks += stats.get(p)?.ticks ?? 0;
    for (const [child, s] of stats) if (s.ppid === p) todo.push(child);
  }
  return ticks / 100;  // /proc counts in hundredths of a second
}
