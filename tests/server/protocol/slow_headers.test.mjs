// Connections that send their request line and headers one byte a second hold no HTTP thread:
// while twice the threads' number of them trickle, "/health" answers at once, and the server
// closes each of them once its headers are 30 s late (whatever the read timeout). Takes about
// 35 s, most of it waiting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import { startServer, freshRequest, sleep } from './server_harness.mjs';

const N_HTTP = 3;
let server;

before(async () => {
  // A read timeout far past the header deadline: the deadline does not come from it.
  server = await startServer(['-np', '1', '--threads-http', String(N_HTTP), '--timeout', '600']);
});

after(async () => {
  await server?.stop();
});

// A connection that sends "GET /health HTTP/1.1\r\n" and then one header byte a second, never
// finishing; resolves with the seconds until the server closed it.
function trickle(port) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const socket = net.connect(port, '127.0.0.1');
    let timer;
    socket.on('connect', () => {
      socket.write('GET /health HTTP/1.1\r\n');
      timer = setInterval(() => socket.write('X'), 1000);
    });
    const done = () => {
      clearInterval(timer);
      socket.destroy();
      resolve((performance.now() - t0) / 1000);
    };
    socket.on('close', done);
    socket.on('error', done);
    setTimeout(done, 60000).unref();
  });
}

test('slow headers hold no HTTP thread and are cut off within 35 s', async () => {
  const closed = Array.from({ length: 2 * N_HTTP }, () => trickle(server.port));
  await sleep(1500);
  for (let i = 0; i < 5; i++) {
    const r = await freshRequest(server.port, '/health', { timeoutMs: 5000 });
    assert.equal(r.status, 200);
    assert.ok(r.headerMs < 1000, `/health took ${r.headerMs.toFixed(0)} ms`);
    await sleep(500);
  }
  const seconds = await Promise.all(closed);
  for (const s of seconds) {
    assert.ok(s >= 25 && s < 35, `a slow connection was closed after ${s.toFixed(1)} s`);
  }
  const r = await freshRequest(server.port, '/health');
  assert.equal(r.status, 200);
});
