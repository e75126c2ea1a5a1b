// Run by tests/harness (TestHarness.AnEndToEndTestDuringWhichASanitizerReportCameFailsWithItsHead)
// in a sanitizer build, not by tests/e2e/run.sh: both tests fail, each with
// the head of the report of the planted program (harness_planting
// --sanitizer-fault) in its output.
import { test } from 'node:test';

import { buildPath, freePort, startProcess, waitForPort } from '../../e2e/lib/mcp-client.mjs';

const PLANTING = buildPath('tests/harness/planting_program/harness_planting');

test('a program that a sanitizer stopped before it listened', async () => {
  const proc = startProcess(PLANTING, ['--sanitizer-fault']);
  await waitForPort(await freePort(), { proc });
});

test('a test that passes but for a report', async () => {
  const proc = startProcess(PLANTING, ['--sanitizer-fault']);
  await proc.exited;
});
