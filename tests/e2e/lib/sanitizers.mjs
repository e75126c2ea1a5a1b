// The end-to-end tests in a sanitizer build (KORVENDAL_SANITIZE): every
// program a test starts, and whatever those start, writes its sanitizer
// reports to a file of this test file's folder,
//   $KORVENDAL_BUILD/sanitizer-reports/e2e/<test file>/report.<program>.<pid>
// (the options are the build's, from sanitizers.env, plus `log_path`), and a
// report fails the test during which it appeared, naming the program: each
// test is checked when it ends, a stopped program when it has ended
// (startProcess in mcp-client.mjs), and the file once all its tests ran.
// The failure carries the head of each report (its error lines and the top
// frames of our code), and so does a failure that a sanitizer's stop
// caused (withReports: a program that ended with a status, a port where
// nothing came to listen), so that the cause shows where the test fails.
// Imported for its effect by mcp-client.mjs, before any program starts.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const BUILD_DIR = process.env.KORVENDAL_BUILD ?? path.resolve(here, '../../../build');

// The sanitizers the build was made with ('' for none): their runtimes keep
// freed memory, reserve terabytes of address space and run the programs
// several times slower, so bounds of memory and time do not apply to them.
export const SANITIZED = (() => {
  try {
    const cache = fs.readFileSync(path.join(BUILD_DIR, 'CMakeCache.txt'), 'utf8');
    return cache.match(/^KORVENDAL_SANITIZE:STRING=(.*)$/m)?.[1] ?? '';
  } catch {
    return '';
  }
})();

// How many times a time bound of the plain build is stretched in a
// sanitizer build. Its programs run several times slower (the thread build
// the slowest), and on a machine at load 20 to 40 the thread build answered
// a cancel in 3.9 s that the plain build answers well within its bound of
// 2 s: ten times the plain bound leaves that five times over. A bound that
// tells a fault from its absence keeps doing so when the fault takes at
// least ten times the plain bound in the plain build, since the fault's time
// stretches with the build as well (docs/sanitizers.md names the bounds whose
// fault takes a fixed time, which only the plain build tells apart).
export const TIME_SCALE = SANITIZED ? 10 : 1;

/** A time bound of `amount` (milliseconds or seconds) in the plain build, in this build. */
export function scaled(amount) {
  return amount * TIME_SCALE;
}

// How long a stopped program may take to end: its leak check (a process
// with the interpreter and numpy holds much memory to scan) and the end of
// its calls take seconds in a sanitizer build.
export const STOP_GRACE_MS = SANITIZED ? 60000 : 5000;

const OPTION_VARIABLES = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'];

/** This test file's folder of reports (null outside a sanitizer build). */
export const REPORTS_DIR = SANITIZED
  ? path.join(BUILD_DIR, 'sanitizer-reports', 'e2e', path.basename(process.argv[1] ?? 'e2e'))
  : null;

if (SANITIZED) {
  const envFile = path.join(BUILD_DIR, 'sanitizers.env');
  for (const line of fs.readFileSync(envFile, 'utf8').split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const eq = line.indexOf('=');
    const key = line.slice(0, eq);
    process.env[key] ??= line.slice(eq + 1);
  }
  fs.rmSync(REPORTS_DIR, { recursive: true, force: true });
  fs.mkdirSync(REPORTS_DIR, { recursive: true });
  for (const key of OPTION_VARIABLES) {
    const options = process.env[key];
    process.env[key] = `${options ? `${options}:` : ''}log_path=${path.join(REPORTS_DIR, 'report')}`;
  }
}

// Bytes of each report file already shown (ThreadSanitizer goes on after a
// report and may add to a file later).
const shown = new Map();

// Whether a report file's text that came after what was shown holds a
// report: not so the line that ThreadSanitizer adds at a program's exit,
// "ThreadSanitizer: reported 2 warnings", which only counts the reports
// before it, each of which failed the test during which it came, though
// the program may end during a later test (the unit tests' harness decides
// alike: tests/support/harness/report_heads.hpp).
function holdsAReport(text) {
  return text.split('\n').some((line) => line !== '' && !/^ThreadSanitizer: reported \d+ warnings$/.test(line));
}

// The reports written since they were last shown, as { program, pid, file,
// from, text } (`from`: the bytes of the file shown before); `mark` marks
// them shown. Nothing outside a sanitizer build.
function reportsSince(mark) {
  if (!REPORTS_DIR) return [];
  const found = [];
  for (const name of fs.readdirSync(REPORTS_DIR).sort()) {
    const m = name.match(/^report\.(.+)\.(\d+)$/);
    if (!m) continue;
    const file = path.join(REPORTS_DIR, name);
    const bytes = fs.readFileSync(file);
    const from = shown.get(name) ?? 0;
    if (bytes.length <= from) continue;
    if (mark) shown.set(name, bytes.length);
    const text = bytes.subarray(from).toString('utf8');
    if (holdsAReport(text)) found.push({ program: m[1], pid: Number(m[2]), file, from, text });
  }
  return found;
}

/** The reports written since the last call, as { program, pid, file, from, text }. */
export function newReports() {
  return reportsSince(true);
}

const SOURCE_DIR = process.env.KORVENDAL_SOURCE_DIR ?? path.resolve(here, '../../..');
const HEADS = path.join(BUILD_DIR, 'tests/support/harness/sanitizer-report-heads');

/**
 * The heads of `reports` (from newReports): for each, a line naming its
 * program, process and file, then its error lines and the top frames of
 * the project's code (tests/support/harness/report_heads.hpp). Where that
 * program cannot run, the reports' whole texts.
 */
export function headsOf(reports) {
  if (reports.length === 0) return '';
  try {
    return execFileSync(HEADS, [SOURCE_DIR, BUILD_DIR, ...reports.flatMap((r) => [`--skip=${r.from}`, r.file])],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    const why = `(${path.basename(HEADS)} did not run: ${e.message.split('\n')[0]}; the whole reports follow)\n`;
    return why + reports.map((r) => `==== sanitizer report of ${r.program} (process ${r.pid}), ${r.file}:\n${r.text}`)
      .join('\n');
  }
}

/**
 * `message`, followed by the heads of the reports that this file's
 * programs wrote and that no test was failed by yet (they still fail the
 * test they came in): what a failure that is a symptom of a sanitizer's
 * stop (a program that ended with a status, a port where nothing listens)
 * says of its cause.
 */
export function withReports(message) {
  const heads = headsOf(reportsSince(false));
  return heads ? `${message}\nsanitizer report(s) of this file's programs, their heads (whole in ${REPORTS_DIR}):\n${heads}`
    : message;
}

/**
 * Throws an error that names `during` and carries the heads of every new
 * report, which `t` (a test's context), when given, also gives as its
 * diagnostics: a test that failed already keeps its own error, which the
 * report's heads then follow in the output.
 */
export function failOnReports(during, t) {
  const reports = newReports();
  if (reports.length === 0) return;
  const programs = reports.map((r) => `${r.program} (process ${r.pid})`).join(', ');
  const heads = headsOf(reports);
  const message = `sanitizer report during ${during} from ${programs} (whole in ${REPORTS_DIR}), their heads:\n${heads}`;
  if (t) for (const line of message.trimEnd().split('\n')) t.diagnostic(line);
  throw new Error(message);
}

// What runs at the end of the file before its last look for reports
// (mcp-client.mjs stops the programs that its tests left running): in one
// hook with it, as a hook that throws ends the file's hooks after it, and a
// program left running would keep the file from ever ending.
const atTheEnd = [];
export function beforeTheLastCheck(fn) {
  atTheEnd.push(fn);
}

if (SANITIZED) afterEach((t) => failOnReports(`the test '${t.name}'`, t));
after(async () => {
  const errors = [];
  const lastCheck = () => failOnReports(`the end of ${path.basename(process.argv[1] ?? 'the tests')}`);
  for (const fn of [...atTheEnd, ...(SANITIZED ? [lastCheck] : [])]) {
    try {
      await fn();
    } catch (e) {
      errors.push(e);
    }
  }
  if (errors.length === 1) throw errors[0];
  if (errors.length > 1) throw new Error(errors.map((e) => e.message).join('\n'));
});
