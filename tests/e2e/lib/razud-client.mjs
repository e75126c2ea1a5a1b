// A minimal client of the stand-in measurement server's wire protocol (one
// JSON message per line over TCP), for end-to-end checks of what a tool
// stored. Tagged values ({"$t": ...}) are returned as they arrive.
import net from 'node:net';

export async function razudCall(port, method, args = [], kwargs = {}, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection({ host, port });
    let buffer = '';
    socket.setEncoding('utf8');
    socket.on('connect', () => {
      socket.write(JSON.stringify({ id: 1, method, args, kwargs }) + '\n');
    });
    socket.on('data', (chunk) => {
      buffer += chunk;
      const nl = buffer.indexOf('\n');
      if (nl < 0) return;
      socket.end();
      const answer = JSON.parse(buffer.slice(0, nl));
      if (answer.error) {
        reject(new Error(`${answer.error.kind}: ${answer.error.message}`));
      } else {
        resolve(answer.result);
      }
    });
    socket.on('error', reject);
  });
}

// A tagged tuple's items, or the list itself.
export function items(v) {
  if (v && typeof v === 'object' && v.$t === 'tuple') return v.v;
  return v;
}

// The id of the first task titled `title` once the stand-in at `port` has begun
// it (one after the task `after`, when given), looked for every 25 ms for up
// to `timeoutMs` (a minute leaves a busy machine room); undefined when none
// began in that time.
export async function waitForTask(port, title, timeoutMs = 60000, after = 0) {
  for (const deadline = Date.now() + timeoutMs; Date.now() < deadline;) {
    await new Promise((r) => setTimeout(r, 25));
    const row = (await razudCall(port, 'lookup')).find((r) => r.kind === 'task');
    if (row && row.tid > after && (await razudCall(port, 'task_status', [row.tid])).title === title) return row.tid;
  }
  return undefined;
}

// The id of the newest task the stand-in at `port` has begun (0: none).
export async function newestTask(port) {
  return (await razudCall(port, 'lookup')).find((r) => r.kind === 'task')?.tid ?? 0;
}

// The answer line of one request line, as the stand-in wrote it (so that a
// real such as 1000000000.0 goes back as it came, not as JSON's integer).
export function razudLine(port, line) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection({ host: '127.0.0.1', port });
    let buffer = '';
    socket.setEncoding('utf8');
    socket.on('connect', () => socket.write(line + '\n'));
    socket.on('data', (chunk) => {
      buffer += chunk;
      const nl = buffer.indexOf('\n');
      if (nl < 0) return;
      socket.end();
      resolve(buffer.slice(0, nl));
    });
    socket.on('error', reject);
  });
}
