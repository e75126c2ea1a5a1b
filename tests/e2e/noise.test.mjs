// The noise of a real razud-standin's simulated instruments, through the
// service: a repeated call measures fresh noise, and a stand-in started
// again with the same --seed, given the same calls, stores the same records
// (another seed, other records).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  BUILD_DIR as BUILD, connectHttp, EXPERIMENT_CALL, freePort, resultText as text, startProcess, startStandin,
} from './lib/mcp-client.mjs';
import { razudCall } from './lib/razud-client.mjs';

// A rabi's record and a repeat of it, on a fresh stand-in of `seed` with the
// service in front of it: their data.
async function twoRabis(seed) {
  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvendal-noise-'));
  const standin = await startStandin(undefined, { seed });
  const port = await freePort();
  const service = startProcess(path.join(BUILD, 'bin/korvendal'), ['mcp', '--host', '127.0.0.1', '--port', String(port)], {
    cwd: workdir,
    env: { RAZUD_HOST: '127.0.0.1', RAZUD_PORT: String(standin.port) },
  });
  let conn;
  try {
    await service.waitForPort(port);
    conn = await connectHttp(`http://127.0.0.1:${port}/mcp`);
    const data = [];
    for (let i = 0; i < 2; i++) {
      const result = await conn.client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } }, undefined, EXPERIMENT_CALL);
      assert.match(text(result), /^\d+$/);
      data.push((await razudCall(standin.port, 'get_data_by_rid', [Number(text(result))])).data);
    }
    return data;
  } finally {
    await conn?.client?.close();
    await service.stop();
    await standin.proc.stop();
    fs.rmSync(workdir, { recursive: true, force: true });
  }
}

describe('the simulated instruments\' noise', () => {
  test('differs at every repeat, and a run of the same seed and calls stores the same records', async () => {
    const [first, repeat] = await twoRabis(7);
    assert.notDeepEqual(repeat, first);
    assert.deepEqual(await twoRabis(7), [first, repeat]);
    const [other] = await twoRabis(8);
    assert.notDeepEqual(other, first);
  });
});
