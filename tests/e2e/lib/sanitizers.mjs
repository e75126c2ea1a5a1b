// The end-to-end tests in a sanitizer build (KORVENDAL_SANITIZE): every
// program a test starts, and whatever those start, writes its sanitizer
// reports to a file of this test file's folder,
//   $KORVENDAL_BUILD/sanitizer-reports/e2e/<test file>/report.<program>.<pid>
// (the options are the build's, from sanitizers.env, plus `log_path`), and a
// report fails the test during which it appeared, naming the program: each
// test is checked when it ends, a stopped program when it has ended
// (startProcess in mcp-client.mjs), and the file once all its tests ran.
// Imported for its effect by mcp-client.mjs, before any program starts.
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

/**
 * The reports written since the last call, as { program, pid, text }:
 * nothing outside a sanitizer build.
 */
export function newReports() {
  if (!REPORTS_DIR) return [];
  const found = [];
  for (const name of fs.readdirSync(REPORTS_DIR).sort()) {
    const m = name.match(/^report\.(.+)\.(\d+)$/);
    if (!m) continue;
    const text = fs.readFileSync(path.join(REPORTS_DIR, name), 'utf8');
    const from = shown.get(name) ?? 0;
    if (text.length <= from) continue;
    shown.set(name, text.length);
    found.push({ program: m[1], pid: Number(m[2]), text: text.slice(from) });
  }
  return found;
}

/** Throws an error that names `during` and shows every new report. */
export function failOnReports(during) {
  const reports = newReports();
  if (reports.length === 0) return;
  const programs = reports.map((r) => `${r.program} (process ${r.pid})`).join(', ');
  const texts = reports.map((r) => `==== ${r.program} (process ${r.pid}):\n${r.text}`).join('\n');
  throw new Error(`sanitizer report during ${during} from ${programs} (kept in ${REPORTS_DIR}):\n${texts}`);
}

if (SANITIZED) {
  afterEach((t) => failOnReports(`the test '${t.name}'`));
  after(() => failOnReports(`the end of ${path.basename(process.argv[1] ?? 'the tests')}`));
}
