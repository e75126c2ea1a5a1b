// Run by tests/harness (TestHarness.AnEndToEndTestDuringWhichASanitizerReportCameFailsWithItsHead)
// in a sanitizer build, not by tests/e2e/run.sh: the first two tests fail,
// each with the head of the report of the planted program (harness_planting
// --sanitizer-fault) in its output. In the thread build a race's program
// lives on after its report: the third test fails by its report, and the
// fourth, during which that program ends and ThreadSanitizer adds the count
// of its reports to its file, passes.
import { test } from 'node:test';

import { buildPath, freePort, SANITIZED, startProcess, waitForPort } from '../../e2e/lib/mcp-client.mjs';

const PLANTING = buildPath('tests/harness/planting_program/harness_planting');

test('a program that a sanitizer stopped before it listened', async () => {
  const proc = startProcess(PLANTING, ['--sanitizer-fault']);
  await waitForPort(await freePort(), { proc });
});

test('a test that passes but for a report', async () => {
  const proc = startProcess(PLANTING, ['--sanitizer-fault']);
  await proc.exited;
});

const ONLY_THREAD = !SANITIZED.includes('thread') && 'a program that ThreadSanitizer reports lives on after its report';
let racing = null;

test('a race whose program ends during the next test', { skip: ONLY_THREAD }, async () => {
  racing = startProcess(PLANTING, ['--sanitizer-fault', '--then-wait']);
  await racing.waitForLine(/^faulted$/m);
});

test('the test during which that program ends', { skip: ONLY_THREAD }, async () => {
  racing.child.stdin.end();
  await racing.exited;
});
