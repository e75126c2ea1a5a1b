import { Client } from '/work/wt-62-rest/tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StreamableHTTPClientTransport } from '/work/wt-62-rest/tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js';
const client = new Client({ name: 'lab', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL('http://127.0.0.1:/mcp')));
const r = await client.callTool({ name: 'rabi', arguments: { qubits: ['Q0'] } });
console.log(r.isError, r.content[0].text.slice(0, 400));
await client.close();
