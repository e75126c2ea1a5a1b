// The waits of the end-to-end helpers on a program they started: a wait for
// its port ends as soon as the program has, with its status and its last
// words, rather than after the whole timeout; a program that could not be
// started has ended for every wait; a wait for a port that does not know its
// program is refused.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { freePort, startProcess, waitForPort } from './lib/mcp-client.mjs';

describe('waiting on a started program', () => {
  test('a wait for the port of a program that ends first fails with its status and standard error', async () => {
    const port = await freePort();
    const proc = startProcess('/bin/sh', ['-c', 'echo cannot open the chip file >&2; exit 3']);
    await assert.rejects(proc.waitForPort(port),
      new RegExp(`^Error: sh ended \\(3\\) before anything listened at 127\\.0\\.0\\.1:${port}\\ncannot open the chip file\\n`));
  });

  test('a program that cannot be started has ended for its waits', async () => {
    const port = await freePort();
    const proc = startProcess('/nonexistent/razud-standin', ['--port', String(port)]);
    assert.equal(await proc.exited, 'ENOENT');
    await assert.rejects(proc.waitForPort(port),
      new RegExp(`^Error: razud-standin ended \\(ENOENT\\) before anything listened at 127\\.0\\.0\\.1:${port}\\n` +
        'spawn /nonexistent/razud-standin ENOENT\\n'));
    await assert.rejects(proc.waitForLine(/listening/), /^Error: \/nonexistent\/razud-standin has ended \(ENOENT\)/);
  });

  test('a wait for a port that does not name the program to listen there is refused', async () => {
    const port = await freePort();
    for (const options of [undefined, {}, { proc: {} }, { proc: { child: {} } }]) {
      await assert.rejects(waitForPort(port, options), {
        name: 'TypeError',
        message: `waitForPort(${port}) needs { proc }, the handle from startProcess of the program that is to listen ` +
          'there (or call that handle\'s waitForPort)',
      }, JSON.stringify(options));
    }
  });
});
