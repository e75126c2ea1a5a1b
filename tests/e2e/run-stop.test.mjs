// How the run command stops what it started: Ctrl-C in its terminal (SIGINT
// to its whole process group) or a signal to the script alone reaches the
// service once, and the stand-in is stopped (SIGTERM) only once the service
// has ended, so that what the service sends the stand-in as it stops (the
// cancel of a call's task) still reaches it. Played by two small programs
// in a build folder of their own, which write what they hear to a log: the
// service, on its signal, sends "cancel" to the stand-in and ends after a
// moment; a second signal ends it at once, as the real one does.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { freePort, scaled, SOURCE_DIR } from './lib/mcp-client.mjs';

const RUN = path.join(SOURCE_DIR, 'scripts/run.sh');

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
      setTimeout(() => { log('service ends'); process.exit(0); }, 300);
    });
  });
}
log('service serves');
setInterval(() => {}, 1000);
`;

describe('the run command stops the service, then the stand-in', () => {
  let build;
  before(() => {
    build = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-run-stop-'));
    fs.mkdirSync(path.join(build, 'bin'));
    for (const [name, body] of [['razud-standin', STANDIN], ['korvendal', SERVICE]]) {
      fs.writeFileSync(path.join(build, 'bin', name), `#!${process.execPath}\n${body}`, { mode: 0o755 });
    }
  });
  after(() => { fs.rmSync(build, { recursive: true, force: true }); });

  const cases = [
    { how: 'Ctrl-C in its terminal', signal: 'SIGINT', group: true },
    { how: 'SIGTERM to the script', signal: 'SIGTERM', group: false },
    { how: 'SIGINT to the script', signal: 'SIGINT', group: false },
  ];
  for (const { how, signal, group } of cases) {
    test(`on ${how}`, async () => {
      const log = path.join(build, `${signal}-${group}.log`);
      const run = spawn(RUN, [build, '--host', '127.0.0.1'], {
        // Its own process group, as a terminal's foreground job.
        detached: true,
        stdio: ['ignore', 'ignore', 'pipe'],
        env: {
          ...process.env, RUN_STOP_LOG: log, RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(await freePort()),
          KORVENDAL_STATE: path.join(build, 'state.json'), KORVENDAL_WORK_DIR: path.join(build, 'work'),
        },
      });
      let stderr = '';
      run.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
      const ended = new Promise((resolve) => run.on('exit', (code, sig) => resolve(code ?? sig)));
      const read = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
      for (const deadline = Date.now() + scaled(60000); !read().includes('service serves') && Date.now() < deadline;) {
        await new Promise((r) => setTimeout(r, 20));
      }
      assert.equal(read(), 'service serves\n', stderr);
      if (group) process.kill(-run.pid, signal); else run.kill(signal);
      let timer;
      const code = await Promise.race([ended,
        new Promise((resolve) => { timer = setTimeout(() => resolve('still running'), scaled(60000)); })]);
      clearTimeout(timer);
      if (code === 'still running') process.kill(-run.pid, 'SIGKILL');
      assert.equal(code, 0, stderr);
      assert.deepEqual(read().trimEnd().split('\n'),
        ['service serves', `service ${signal}`, 'stand-in hears the cancel', 'service ends', 'stand-in SIGTERM']);
    });
  }
});
