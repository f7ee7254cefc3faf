// The starter every server test uses: what it does when a program fails to come up, that no
// server outlives the test process, and its command-line mode for the shell tests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { serverCommand, startServer } from './start_server.mjs';

const run = promisify(execFile);
const STARTER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'start_server.mjs');
const { VK_SERVER, VK_MODEL } = process.env;
const SERVER = serverCommand(VK_SERVER, VK_MODEL, ['-t', '1']);

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function waitGone(pid) {
  for (let i = 0; i < 100 && alive(pid); i++) await new Promise((r) => setTimeout(r, 50));
  return !alive(pid);
}

test('a program that does not come up is refused with what it wrote', async (t) => {
  const cases = [
    { what: 'ends first', command: ['/bin/sh', '-c', 'echo cannot load; exit 3'], message: /ended \(3\)[^]*cannot load/ },
    { what: 'cannot be started', command: ['/nonexistent/server', '{PORT}'], message: /ended[^]*ENOENT/ },
    // Listens on the port but never answers: refused at the time-out.
    { what: 'never answers', timeoutMs: 500, message: /did not answer \/health within 500 ms[^]*listening/,
      command: [process.execPath, '-e',
                "require('net').createServer(() => {}).listen(+process.argv[1], '127.0.0.1', () => console.log('listening'))",
                '{PORT}'] },
  ];
  for (const c of cases) {
    await t.test(c.what, async () => {
      await assert.rejects(startServer(c.command, { timeoutMs: c.timeoutMs ?? 10_000 }), c.message);
    });
  }
});

test('the server is up on 127.0.0.1, and stop() ends it with status 0', async () => {
  const server = await startServer(SERVER);
  assert.equal(server.base, `http://127.0.0.1:${server.port}`);
  assert.equal((await fetch(`${server.base}/health`)).status, 200);
  assert.deepEqual(await server.stop(), { code: 0, signal: null });
  assert.match(server.log(), /listening at http:\/\/127\.0\.0\.1:/);
});

test('a test process that exits with its server running kills the server', async () => {
  const script = `import { startServer } from ${JSON.stringify(STARTER)};
                  const s = await startServer(${JSON.stringify(SERVER)}); console.log(s.pid); process.exit(1);`;
  const child = await run(process.execPath, ['--input-type=module', '-e', script]).catch((e) => e);
  const pid = Number(child.stdout);
  assert.ok(pid > 0, child.stderr);
  assert.ok(await waitGone(pid), `server ${pid} outlived its test`);
});

test('command line: free-port prints a port to bind, wait-up says when a server is up', async () => {
  const { stdout } = await run(process.execPath, [STARTER, 'free-port']);
  const port = Number(stdout);
  await new Promise((resolve, reject) => {
    const probe = net.createServer().once('error', reject).listen(port, '127.0.0.1', () => probe.close(resolve));
  });

  const server = await startServer(SERVER);
  try {
    await run(process.execPath, [STARTER, 'wait-up', String(server.port)]);
  } finally {
    await server.stop();
  }
  const usage = await run(process.execPath, [STARTER, 'wait-up', 'x']).catch((e) => e);
  assert.equal(usage.code, 2);
});
