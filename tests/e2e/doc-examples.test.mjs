// The examples of README.md and docs/*.md run as written, as a newcomer
// types them into a shell beside `make run`: the README's first MCP client
// on both tool sets, and every command of the lab-script side that a code
// block shows (`vedez run`, `korvendal-python`, `korvendal-compile`, the
// programs of examples/, the installed korvendal.task.* programs, the
// `python3 -c` lines that ask the measurement server, the README's client
// run as `RID=$(node first.mjs)`), and the service page's `fetch` for calls
// longer than Node's own limit. They run against an installed copy
// (`~/.local` of a home folder of the test's own, as `make install` puts
// it) in a folder holding the source tree's examples/ and data/, the
// README's client as first.mjs, and a stand-in and services of their own.
// What may differ from the text: the stand-in's port (RAZUD_PORT, the
// literal 2088 of a one-liner, the client's 8008) and the id of the rabi
// record that the calibration's readings take as an example answer (the
// test's own such record); a one-liner that reads a record takes the id a
// call answered, as the text shows it, never one written out. The lines
// a block shows under a command must come out of it on a terminal (in any
// order: the standard error's among them), numbers, the home folder and a
// template instance's hash aside, and no other line unless a line "..."
// stands for lines left out.
//
// A code block whose command names placeholders (FILE, ID, [options],
// a|b) is a synopsis and is not run. Every other block of these programs
// is, so that an example added to the documentation is run too; each
// program of the lab-script side must have one.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import {
  BUILD_DIR as BUILD, connectHttp, connectStdio, freePort, SANITIZED, SOURCE_DIR, resultText as text, startProcess,
} from './lib/mcp-client.mjs';
import { razudCall } from './lib/razud-client.mjs';

const run = promisify(execFile);

// The documentation, file by file.
function documents() {
  const files = ['README.md', ...fs.readdirSync(path.join(SOURCE_DIR, 'docs')).sort().map((f) => `docs/${f}`)];
  return files.filter((f) => f.endsWith('.md')).map((file) => ({
    file, text: fs.readFileSync(path.join(SOURCE_DIR, file), 'utf8'),
  }));
}

// The indented code blocks of a Markdown text (blank lines inside one
// included), each as its lines without the block's indentation.
function codeBlocks(markdown) {
  const blocks = [];
  let block = null;
  let blanks = [];
  let blank = true;
  for (const line of markdown.split('\n')) {
    if (/^ {4,}\S/.test(line) && (block || blank)) {
      block = [...(block ?? []), ...blanks, line];
      blanks = [];
    } else if (block && line.trim() === '') {
      blanks.push('');
    } else if (block) {
      blocks.push(block);
      block = null;
      blanks = [];
    }
    blank = line.trim() === '';
  }
  if (block) blocks.push(block);
  return blocks.map((lines) => {
    const indent = Math.min(...lines.filter((l) => l !== '').map((l) => l.match(/^ */)[0].length));
    return lines.map((l) => l.slice(indent));
  });
}

// A shell command's program, after any VAR=value assignments; or a
// variable set to what a node program prints.
const ASSIGNMENTS = String.raw`^(?:[A-Z_][A-Z0-9_]*=\S+\s+)*`;
const PROGRAMS = String.raw`korvendal\.task\.[\w.]+`;
const CAPTURE = String.raw`^[A-Z_][A-Z0-9_]*=\$\(node \S+\)$`;
const COMMAND = new RegExp(
  `${ASSIGNMENTS}(?:cd|mkdir|vedez|korvendal(?:-compile|-python)?|${PROGRAMS}|python3|razud-standin|make|npm|node)(?:\\s|$)|${CAPTURE}`);
// The lab-script side's commands.
const LAB = new RegExp(
  `${ASSIGNMENTS}(?:vedez run |korvendal-compile |korvendal-python |${PROGRAMS}(?:\\s|$)|python3 (?:-c |examples/))|${CAPTURE}`);
// A synopsis: placeholders and alternatives.
const SYNOPSIS = /\s\[-|\[[A-Z]|\s\||\|\s|\b(?:FILE|ID|DICT|LITERAL|NAME|PATH)\b|\.\.\.\]/;

// The commands of a block, each with the lines shown under it; continued
// lines (a trailing backslash) joined.
function commandsOf(block) {
  const commands = [];
  for (let i = 0; i < block.length; i++) {
    let line = block[i];
    if (COMMAND.test(line)) {
      while (line.endsWith('\\') && i + 1 < block.length) line = `${line.slice(0, -1)} ${block[++i].trim()}`;
      commands.push({ line, shown: [] });
    } else if (commands.length > 0) {
      commands.at(-1).shown.push(line);
    }
  }
  return commands;
}

// The lab-script examples of the documentation: { file, commands }.
function labExamples() {
  const found = [];
  for (const { file, text: markdown } of documents()) {
    for (const block of codeBlocks(markdown)) {
      const commands = commandsOf(block);
      if (!commands.some((c) => LAB.test(c.line)) || commands.some((c) => SYNOPSIS.test(c.line))) continue;
      found.push({ file, commands });
    }
  }
  return found;
}

// A printed line as the comparison sees it.
function normalized(line, home) {
  let s = line.trim();
  if (home) s = s.split(home).join('~');
  return s
    .replace(/\/home\/[^/\s'"]+/g, '~')
    .replace(/_tmp[0-9a-f]+\.py/g, '_tmpHASH.py')
    .replace(/[-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?/gi, 'N');
}

// Whether every shown line (but "..." and blank lines, as printed blank
// lines are not compared) came out, as often as it is shown, and nothing
// else unless a "..." says that lines are left out.
function expectShown(shown, output, home, where) {
  // A terminal's lines end in "\r\n", and a progress line redraws itself
  // after a "\r": what stays is what follows the last one.
  const got = output.split('\n').map((l) => l.replace(/\r$/, '').split('\r').at(-1))
    .filter((l) => l.trim() !== '').map((l) => normalized(l, home));
  for (const line of shown.filter((l) => l.trim() !== '...' && l.trim() !== '')) {
    const want = normalized(line, home);
    const at = got.indexOf(want);
    assert.notEqual(at, -1, `${where}: the documentation shows\n  ${line}\nbut it printed\n${output}`);
    got.splice(at, 1);
  }
  if (shown.some((l) => l.trim() !== '') && !shown.some((l) => l.trim() === '...')) {
    assert.deepEqual(got, [], `${where}: it printed more than the documentation shows\n${output}`);
  }
}

// The anchors of a Markdown text's headings, as GitHub makes them: the
// heading in lower case, without what is neither a letter, a digit, '_', '-'
// nor a space, its spaces as '-'; a repeated one numbered from 1.
function anchorsOf(markdown) {
  const seen = new Map();
  const anchors = new Set();
  for (const [, heading] of markdown.matchAll(/^#{1,6}\s+(.*)$/gm)) {
    const anchor = heading.trim().toLowerCase().replace(/[^\p{L}\p{N}_\- ]/gu, '').replace(/ /g, '-');
    const n = seen.get(anchor) ?? 0;
    seen.set(anchor, n + 1);
    anchors.add(n === 0 ? anchor : `${anchor}-${n}`);
  }
  return anchors;
}

// A page that moves, or a heading renamed, leaves no link behind it.
test('every relative link of the documentation names a page and a heading that are there', () => {
  const broken = [];
  for (const { file, text: markdown } of documents()) {
    const prose = markdown.split('\n').filter((l) => !/^ {4}/.test(l)).join('\n');
    for (const [, target] of prose.matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z]+:/.test(target)) continue;
      const [page, anchor] = target.split('#');
      const to = page ? path.join(path.dirname(file), page) : file;
      if (!fs.existsSync(path.join(SOURCE_DIR, to))) {
        broken.push(`${file}: (${target}): there is no ${to}`);
      } else if (anchor !== undefined && !anchorsOf(fs.readFileSync(path.join(SOURCE_DIR, to), 'utf8')).has(anchor)) {
        broken.push(`${file}: (${target}): ${to} has no such heading`);
      }
    }
  }
  assert.deepEqual(broken, []);
});

describe('the documentation\'s examples, as written', () => {
  let home;
  let work;
  let bin;
  let standin;
  let razudPort;
  const services = {};
  // The records that the examples read, by kind.
  const records = {};
  let env;

  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-docs-home-'));
    work = path.join(home, 'work');
    fs.mkdirSync(work);
    for (const dir of ['examples', 'data']) fs.symlinkSync(path.join(SOURCE_DIR, dir), path.join(work, dir));
    // The README's client, saved as it says, beside the tests' own client
    // package as a user's beside theirs; the default set's port is known
    // once its service has started (below).
    fs.symlinkSync(path.join(SOURCE_DIR, 'tests/e2e/node_modules'), path.join(work, 'node_modules'));
    execFileSync('cmake', ['--install', BUILD, '--prefix', path.join(home, '.local')],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    bin = path.join(home, '.local/bin');
    razudPort = await freePort();
    standin = startProcess(path.join(bin, 'razud-standin'),
      ['--port', String(razudPort), '--chip', path.join(home, '.local/share/korvendal/data/demo-chip.json')],
      { cwd: work });
    await standin.waitForPort(razudPort);
    // The shell of a user beside `make run`: the installed programs on PATH,
    // the measurement server at RAZUD_PORT (2088 for `make run`'s).
    env = { ...process.env, HOME: home, PATH: `${bin}:/usr/bin:/bin`, RAZUD_PORT: String(razudPort) };
    for (const key of Object.keys(env)) {
      if (/^(VEDEZ_|KORVENDAL_(?!SANITIZE)|RAZUD_HOST$|YAML_MCP_PATH$)/.test(key)) delete env[key];
    }
    // The services as `make run ARGS="--host 127.0.0.1"` starts them.
    for (const backend of ['default', 'vedez']) {
      const port = await freePort();
      const dir = path.join(home, `service-${backend}`);
      fs.mkdirSync(dir);
      services[backend] = {
        port,
        proc: startProcess(path.join(bin, 'korvendal'), ['mcp', backend, '--host', '127.0.0.1', '--port', String(port)],
          { cwd: dir, env: { ...env, RAZUD_HOST: '127.0.0.1', VEDEZ_API: 'utils.config_api' } }),
      };
      await services[backend].proc.waitForPort(port);
    }
    fs.writeFileSync(path.join(work, 'first.mjs'),
      firstClient().replace('127.0.0.1:8008', `127.0.0.1:${services.default.port}`));
  });

  after(async () => {
    for (const { proc } of Object.values(services)) await proc?.stop();
    await standin?.stop();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test('the README\'s first MCP client measures on both tool sets and prints the id', async () => {
    const program = firstClient();
    assert.match(program, /http:\/\/127\.0\.0\.1:8008\/mcp/);
    // A module beside the tests' own client package, as a user's beside theirs.
    const dir = fs.mkdtempSync(path.join(home, 'client-'));
    fs.symlinkSync(path.join(SOURCE_DIR, 'tests/e2e/node_modules'), path.join(dir, 'node_modules'));
    for (const [backend, { port }] of Object.entries(services)) {
      const file = path.join(dir, `first-${backend}.mjs`);
      fs.writeFileSync(file, program.replace('127.0.0.1:8008', `127.0.0.1:${port}`));
      const { stdout } = await run('node', [file], { cwd: dir, env, timeout: SANITIZED ? 600000 : 120000 });
      const id = stdout.trim();
      assert.match(id, /^\d+$/, `${backend}: ${stdout}`);
      // The default set answers the record, the workflow set its task.
      const rid = backend === 'default' ? Number(id)
        : (await razudCall(razudPort, 'task_status', [Number(id)])).rid;
      const record = await razudCall(razudPort, 'get_data_by_rid', [rid]);
      assert.deepEqual(record.meta.axis.bitstring.def, ['00', '11'], backend);
    }
  });

  test('every lab-script example runs and prints what its block shows', async (t) => {
    const examples = labExamples();
    // Each program of the lab-script side has its example.
    for (const program of [/vedez run /, /korvendal-compile /, /korvendal-python /, /examples\//,
      /korvendal\.task\.utils\.layouts\.LDPC/, /korvendal\.task\.utils\.arange_idle/,
      /korvendal\.task\.razud\.experiments\.network_analysis/, /\$\(node first\.mjs\)/]) {
      assert.ok(examples.some((e) => e.commands.some((c) => LAB.test(c.line) && program.test(c.line))),
        `no example of ${program} in the documentation`);
    }
    for (const [i, { file, commands }] of examples.entries()) {
      t.diagnostic(`${file}: ${commands.map((c) => c.line.slice(0, 100)).join(' / ')}`);
      const stdio = commands.find((c) => /korvendal-python --stdio /.test(c.line));
      if (stdio) {
        await expectStdioServer(stdio.line, file);
        continue;
      }
      // The block's commands in one shell, as typed one after the other, on
      // a terminal (`script` gives them one), so that they print what a user
      // sees: a measurement's progress too.
      const lines = [];
      for (const { line } of commands) lines.push(await asRun(line));
      const shell = path.join(home, `example-${i}.sh`);
      fs.writeFileSync(shell, `set -e\n${lines.join('\n')}\n`);
      const where = `${file}: ${commands.map((c) => c.line).join('\n')}`;
      const { stdout } = await run('script', ['-qec', `bash ${shell}`, '/dev/null'], {
        cwd: work, env, maxBuffer: 64 << 20, timeout: SANITIZED ? 600000 : 120000,
      }).catch((e) => assert.fail(`${where}\nfailed: ${e.message}\n${e.stdout ?? ''}${e.stderr ?? ''}`));
      expectShown(commands.flatMap((c) => c.shown), stdout, home, where);
    }
  });

  test('the README\'s reading of a record prints the server\'s error for an id that has no record', async () => {
    const readme = fs.readFileSync(path.join(SOURCE_DIR, 'README.md'), 'utf8');
    const line = codeBlocks(readme).flat().find((l) => /^python3 -c '.*get_data_by_rid.*' "\$RID"$/.test(l));
    assert.ok(line, 'the README reads the record whose id is in RID');
    const said = readme.replace(/\s+/g, ' ')
      .match(/no record \(say (\d+) on a new state\), it prints the server's error instead, "([^"]+)"/);
    assert.ok(said, 'the README says what an id without a record prints');
    const missing = Number(said[1]);
    await assert.rejects(razudCall(razudPort, 'get_data_by_rid', [missing]), /KeyError/);
    const shell = line.replace(/\("127\.0\.0\.1",\s*2088\)/, `("127.0.0.1",${razudPort})`);
    const failed = await run('bash', ['-c', shell], { cwd: work, env: { ...env, RID: String(missing) } })
      .then(() => assert.fail('it ended with status 0'), (e) => e);
    assert.equal(failed.code, 1);
    assert.equal(failed.stdout, '');
    assert.equal(failed.stderr, `${said[2]}\n`);
  });

  test('the default tool set\'s page lists every argument of both sets as they are served', async () => {
    const page = fs.readFileSync(path.join(SOURCE_DIR, 'docs/default-tools.md'), 'utf8');
    const start = page.indexOf('\n## The tools and their arguments\n');
    assert.notEqual(start, -1, 'docs/default-tools.md has no list of the arguments');
    const section = page.slice(start + 1, page.indexOf('\n## ', start + 1));
    // tool -> argument -> [kind, default (undefined: to be given)]
    const listed = {};
    for (const row of section.split('\n').filter((l) => l.startsWith('| `'))) {
      const [tool, argument, kind, given] = row.split('|').slice(1, 5).map((c) => c.trim());
      const name = (cell) => cell.match(/^`([^`]+)`$/)[1];
      (listed[name(tool)] ??= {})[name(argument)] = [kind, given === 'to be given' ? undefined : JSON.parse(name(given))];
    }
    const kindOf = (schema) => (schema.anyOf ? `${kindOf(schema.anyOf[0])} or null`
      : schema.type === 'array' ? `array of ${schema.items.type}s` : schema.type);
    for (const backend of ['default', 'vedez']) {
      const { client } = await connectHttp(`http://127.0.0.1:${services[backend].port}/mcp`);
      try {
        const { tools } = await client.listTools();
        const served = Object.fromEntries(tools.map((t) => [t.name, Object.fromEntries(
          Object.entries(t.inputSchema.properties).map(([a, schema]) => [a, [kindOf(schema), schema.default]]))]));
        // The workflow set serves the same tools but delta.
        const { delta, ...withoutDelta } = listed;
        assert.deepEqual(served, backend === 'default' ? listed : withoutDelta, backend);
      } finally {
        await client.close();
      }
    }
  });

  test('the service page\'s fetch without Node\'s limit carries a call, through the agent it makes', async () => {
    const page = fs.readFileSync(path.join(SOURCE_DIR, 'docs/service.md'), 'utf8');
    const block = codeBlocks(page).find((b) => b.some((l) => l.includes('from \'undici\'')));
    assert.ok(block, 'docs/service.md shows a fetch of the undici package');
    assert.match(page.replace(/\s+/g, ' '), /from the `undici` package \(`npm install undici`\)/);
    const dir = fs.mkdtempSync(path.join(home, 'undici-'));
    fs.symlinkSync(path.join(SOURCE_DIR, 'tests/e2e/node_modules'), path.join(dir, 'node_modules'));
    // The README's client around the page's transport; the links that the
    // page's agent opens are counted, so that a fetch that does not go
    // through it (with Node's 300 s) is told apart.
    const client = firstClient();
    const program = [
      ...client.split('\n').filter((l) => l.startsWith('import ')),
      ...block,
      'let links = 0;',
      'agent.on(\'connect\', () => { links += 1; });',
      'const client = new Client({ name: \'lab\', version: \'1.0.0\' });',
      'await client.connect(transport);',
      'const result = await client.callTool({ name: \'info\', arguments: { name: \'lab\' } });',
      'console.log(JSON.stringify({ text: result.content[0].text, links }));',
      'await client.close();',
      'await agent.close();',
    ].join('\n');
    assert.match(program, /http:\/\/127\.0\.0\.1:8008\/mcp/);
    const file = path.join(dir, 'long-calls.mjs');
    fs.writeFileSync(file, program.replace('127.0.0.1:8008', `127.0.0.1:${services.default.port}`));
    const { stdout } = await run('node', [file], { cwd: dir, env, timeout: SANITIZED ? 600000 : 120000 });
    const { text: answer, links } = JSON.parse(stdout);
    assert.equal(answer, 'Hello, lab');
    assert.ok(links >= 1, `the call went through no link of the page's agent: ${stdout}`);
  });

  // The README's MCP client as it stands.
  function firstClient() {
    const readme = fs.readFileSync(path.join(SOURCE_DIR, 'README.md'), 'utf8');
    const block = codeBlocks(readme).find((b) => b.some((l) => l.includes('new StreamableHTTPClientTransport(')));
    assert.ok(block, 'the README shows an MCP client');
    return `${block.join('\n')}\n`;
  }

  // One tool call on the default set, by a client of the test's own.
  async function connectedCall(name, args) {
    const { client } = await connectHttp(`http://127.0.0.1:${services.default.port}/mcp`);
    try {
      const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 600000 });
      assert.notEqual(result.isError, true, `${name}: ${text(result)}`);
      return result;
    } finally {
      await client.close();
    }
  }

  // The command as it runs here: the stand-in's port for the literal 2088,
  // and the test's rabi record for the readings' example id.
  async function asRun(line) {
    let command = line.replace(/\("127\.0\.0\.1",\s*2088\)/g, `("127.0.0.1",${razudPort})`);
    const readings = command.match(/examples\/calibration_readings\.py rabi (\d+)/);
    if (readings) {
      records.rabi ??= Number(text(await connectedCall('rabi', {
        qubits: ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5'], width: 2e-8,
        drive_amp: Array.from({ length: 41 }, (_, i) => i / 100),
      })));
      command = command.replace(readings[0], `examples/calibration_readings.py rabi ${records.rabi}`);
    }
    return command;
  }

  // A program served over stdio, started as a client starts it from its
  // command line: it answers the list of its tools.
  async function expectStdioServer(line, file) {
    const [command, ...args] = line.trim().split(/\s+/);
    const conn = await connectStdio(path.join(bin, command), args, { cwd: work, env });
    try {
      const { tools } = await conn.client.listTools();
      assert.ok(tools.length > 0, `${file}: ${line} serves no tool`);
    } finally {
      await conn.client.close();
    }
  }
});
