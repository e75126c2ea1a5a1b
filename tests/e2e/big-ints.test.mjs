// Integers beyond 64 bits as MCP tool arguments, sent by the official client
// as plain JSON integers: a Python tool module's int parameters get them
// exactly; beyond the digit limit the call is refused with Python's text.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  buildPath, connectHttp, exactInt, exactIntFetch, freePort, resultText as text, SOURCE_DIR, startProcess,
} from './lib/mcp-client.mjs';

describe('integer arguments of any size to a Python tool over HTTP', () => {
  let proc;
  let connection;

  before(async () => {
    const port = await freePort();
    proc = startProcess(buildPath('bin/korvendal'),
      ['mcp', 'examples/hello_tools.py', '--host', '127.0.0.1', '--port', String(port)], { cwd: SOURCE_DIR });
    await proc.waitForPort(port);
    connection = await connectHttp(`http://127.0.0.1:${port}/mcp`, { fetch: exactIntFetch });
  });

  after(async () => {
    await connection?.client?.close();
    await proc?.stop();
  });

  test('reach the tool exactly', async () => {
    const atLimit = '9'.repeat(4300);
    for (const [a, b, sum] of [
      ['18446744073709551617', undefined, '18446744073709551619'],
      ['123456789012345678901234567890', '-123456789012345678901234567890', '0'],
      ['-9223372036854775809', '9223372036854775808', '-1'],
      [atLimit, '-1', '9'.repeat(4299) + '8'],
    ]) {
      const args = b === undefined ? { a: exactInt(a) } : { a: exactInt(a), b: exactInt(b) };
      const result = await connection.client.callTool({ name: 'add', arguments: args });
      assert.notEqual(result.isError, true, text(result));
      assert.equal(text(result), sum);
    }
  });

  test('beyond the digit limit are refused naming the argument, with Python\'s text', async () => {
    const result = await connection.client.callTool({ name: 'add', arguments: { a: 1, b: exactInt('7'.repeat(4301)) } });
    assert.equal(result.isError, true);
    assert.equal(text(result), "add: b: Exceeds the limit (4300 digits) for "
      + 'integer string conversion: value has 4301 digits; use sys.set_int_max_str_digits() to increase the limit');
    // The session serves on.
    assert.equal(text(await connection.client.callTool({ name: 'add', arguments: { a: 40 } })), '42');
  });
});
