// Run by tests/harness (TestHarness.AProgramATestLeftRunningIsStoppedWhenTheFilesLastCheckFails)
// in a sanitizer build, not by tests/e2e/run.sh: its test leaves a program
// running (as one does whose stop of another program threw first), and a
// report written once the test's own check has passed fails the file's
// last check. The program is stopped all the same, and the file ends.
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import { startProcess } from '../../e2e/lib/mcp-client.mjs';
import { REPORTS_DIR } from '../../e2e/lib/sanitizers.mjs';

afterEach(() => {
  fs.mkdirSync(REPORTS_DIR, { recursive: true });
  fs.writeFileSync(path.join(REPORTS_DIR, 'report.planted.1'), 'planted: a report found as the file ends\n');
});

test('a test that leaves a program running', (t) => {
  const proc = startProcess('/bin/sleep', ['1000']);
  t.diagnostic(`left running: process ${proc.child.pid}`);
});
