// A proxy in front of the stand-in measurement server that stalls on cue:
// it forwards every link both ways until a request it forwards holds a
// given text; from then on it neither reads nor forwards on any link, nor
// on any new one it accepts, until it is told to go on: then every link
// is forwarded again but the one that carried the cue (that request is
// lost, and the link stays as it is).
//
//   const proxy = await startStallingProxy(standinPort);
//   const stalled = proxy.stallOn('"method":"task_begin"');
//   ... await stalled; ... proxy.resume(); ... await proxy.close();
import net from 'node:net';

export async function startStallingProxy(targetPort, host = '127.0.0.1') {
  const links = new Set();
  let stalled = false;
  let cue = null;
  let onStall = null;

  const hold = (link) => {
    for (const s of [link.client, link.upstream]) {
      s.removeAllListeners('data');
      s.pause();
    }
  };
  const stallNow = (cued) => {
    stalled = true;
    cued.cued = true;
    for (const link of links) hold(link);
    onStall?.();
    onStall = null;
  };
  const forward = (link) => {
    link.client.on('data', (chunk) => {
      if (cue && chunk.includes(cue)) {
        cue = null;
        return stallNow(link);
      }
      link.upstream.write(chunk);
    });
    link.upstream.on('data', (chunk) => link.client.write(chunk));
    link.client.resume();
    link.upstream.resume();
  };

  const server = net.createServer((client) => {
    const upstream = net.connect({ port: targetPort, host });
    const link = { client, upstream, cued: false };
    links.add(link);
    client.on('error', () => {});
    upstream.on('error', () => client.destroy());
    upstream.on('close', () => client.destroy());
    client.on('close', () => {
      upstream.destroy();
      links.delete(link);
    });
    // Accepted, and never read.
    if (stalled) return hold(link);
    forward(link);
  });
  await new Promise((resolve) => server.listen(0, host, resolve));

  return {
    port: server.address().port,
    /** Resolves once a forwarded request holds `text` and everything stalls. */
    stallOn(text) {
      cue = Buffer.from(text);
      return new Promise((resolve) => { onStall = resolve; });
    },
    /** Everything stalls now, with no cue. */
    stall() {
      stalled = true;
      for (const link of links) hold(link);
    },
    /** Every link but the cue's is forwarded again, and so are new ones. */
    resume() {
      stalled = false;
      for (const link of links) if (!link.cued) forward(link);
    },
    async close() {
      for (const link of links) {
        link.client.destroy();
        link.upstream.destroy();
      }
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
