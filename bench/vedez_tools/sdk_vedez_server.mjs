// Peer of bench_vedez_tools: the tool `spectrum_2d` served by the official
// MCP TypeScript SDK over Streamable HTTP; the tool encodes its sweeps,
// spawns `vedez run ...` with child_process, waits for it and extracts the
// task id from its output. Uses the SDK installed in tests/e2e.
//
//   node sdk_vedez_server.mjs <tests/e2e directory> <templates dir>
// Prints "listening on http://127.0.0.1:PORT/mcp" once it accepts requests.
import { execFile } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';

const e2eDir = process.argv[2];
const templates = process.argv[3];
const require = createRequire(path.join(e2eDir, 'package.json'));
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { isInitializeRequest } = require('@modelcontextprotocol/sdk/types.js');
const { z } = require('zod');

// The same argument texts as korvendal's wrapper: a float in Python's repr,
// a sweep element in exponent form with the fewest significant digits, at
// least three, within 1e-12 relative of it, a list of texts as Python
// prints it.
const pyExp = (s) => s.replace(/e([+-])(\d)$/, 'e$10$2');
const pyFloat = (x) => {
  if (Number.isInteger(x) && Math.abs(x) < 1e16) return `${x}.0`;
  const e = Math.floor(Math.log10(Math.abs(x)));
  return e < -4 || e >= 16 ? pyExp(x.toExponential()) : String(x);
};
const element = (x) => {
  if (x === 0) return Object.is(x, -0) ? '-0.00e+00' : '0.00e+00';
  let p = 2;
  while (p < 16 && Math.abs(Number(x.toExponential(p)) - x) > 1e-12 * Math.abs(x)) p += 1;
  return pyExp(x.toExponential(p));
};
const joined = (xs) => xs.map(element).join(',');
const pyList = (xs) => `[${xs.map((x) => `'${x}'`).join(', ')}]`;

function makeServer() {
  const server = new McpServer({ name: 'sdk-vedez', version: '1.0.0' });
  server.registerTool(
    'spectrum_2d',
    {
      description: 'Qubit spectroscopy against drive frequency and flux bias.',
      inputSchema: {
        qubits: z.array(z.string()).default(['Q0', 'Q1']),
        drive_amp: z.number().default(0.5),
        duration: z.number().default(1e-7),
        freq: z.array(z.number()).default([-1e8, 1e8]),
        bias: z.array(z.number()).default([-0.1, 0.1]),
        from_idle: z.boolean().default(false),
        absolute: z.boolean().default(true),
      },
    },
    async (a) => {
      const argv = ['run', `${templates}/spectrum_2d.py`, '-p', `qubits=${pyList(a.qubits)}`,
        `drive_amp=${pyFloat(a.drive_amp)}`, `bias=${joined(a.bias)}`, `freq=${joined(a.freq)}`, `duration=${pyFloat(a.duration)}`,
        `absolute=${a.absolute ? 'True' : 'False'}`, `from_idle=${a.from_idle ? 'True' : 'False'}`];
      const out = await new Promise((resolve, reject) => {
        execFile('vedez', argv, (err, stdout) => (err ? reject(err) : resolve(stdout)));
      });
      const m = out.match(/(\{.*?'tid'.*?:.*?\d+.*?\})/);
      const tid = m ? /'tid'\s*:\s*(\d+)/.exec(m[1])[1] : 'None';
      return { content: [{ type: 'text', text: tid }] };
    },
  );
  return server;
}

const transports = new Map();

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

const httpServer = http.createServer(async (req, res) => {
  try {
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport && body && isInitializeRequest(body)) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      await makeServer().connect(transport);
    }
    if (!transport) {
      res.writeHead(400).end();
      return;
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    res.writeHead(500).end(String(e));
  }
});

httpServer.listen(0, '127.0.0.1', () => {
  console.log(`listening on http://127.0.0.1:${httpServer.address().port}/mcp`);
});
