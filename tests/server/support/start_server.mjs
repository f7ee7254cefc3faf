// The one way the server's tests start a server program: on 127.0.0.1 at a port nothing listens
// on, ready once "/health" answers 200, its output kept for the failure messages, and stopped at
// the end (SIGTERM, then SIGKILL when it does not end). A test process that exits with a server
// still running kills it, so no server outlives its test.
//
// The shell tests start the program themselves (they signal and wait for it) and call this file
// for the rest:
//   node start_server.mjs free-port            prints a free port on 127.0.0.1
//   node start_server.mjs wait-up PORT         status 0 once the server there answers "/health",
//                                              1 when it has not within START_TIMEOUT_MS
import { spawn } from 'node:child_process';
import net from 'node:net';
import { fileURLToPath } from 'node:url';

// How long a server may take until "/health" answers: the tiny test models load in well under a
// second, but the sanitizer builds and a machine whose cores the other tests keep busy are slow.
export const START_TIMEOUT_MS = 60_000;
// How long a stopped server may take to end before it is killed.
const STOP_GRACE_MS = 10_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// True once GET /health on 127.0.0.1:port answers 200; false when gone() turns true first or
// timeoutMs pass.
export async function waitUp(port, { timeoutMs = START_TIMEOUT_MS, gone = () => false } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (gone()) return false;
    const left = deadline - Date.now();
    if (left <= 0) return false;
    try {
      const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(left) });
      await res.arrayBuffer();
      if (res.status === 200) return true;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
}

// The server program's command on 127.0.0.1 at the port the starter picks, with the model and
// then args.
export function serverCommand(program, model, args = []) {
  return [program, '-m', model, '--host', '127.0.0.1', '--port', '{PORT}', ...args];
}

// The servers started and not yet ended, killed when the test process exits.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// Starts command (an argument list; "{PORT}" in it becomes the port) and waits until it is up.
// Resolves with {port, base, url, pid, log(), stop()}: base is "http://127.0.0.1:PORT" and url
// the same with "/"; log() is everything the program wrote so far; stop() ends it and resolves
// with its {code, signal}. Rejects, with the program's output, when it ends first or is not up
// within timeoutMs (it is killed then).
export async function startServer(command, { timeoutMs = START_TIMEOUT_MS, env = {} } = {}) {
  const port = await freePort();
  const args = command.map((arg) => arg.replaceAll('{PORT}', String(port)));
  const child = spawn(args[0], args.slice(1), {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  running.add(child);
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exited = null;
  const exit = new Promise((resolve) => {
    const end = (status) => {
      if (exited) return;
      running.delete(child);
      exited = status;
      resolve(status);
    };
    child.once('exit', (code, signal) => end({ code, signal }));
    // A program that cannot be started ends here, with no exit event.
    child.on('error', (err) => {
      output += `${err.message}\n`;
      if (child.pid === undefined) end({ code: null, signal: null });
    });
  });

  if (!await waitUp(port, { timeoutMs, gone: () => exited !== null })) {
    if (exited) {
      throw new Error(`${args.join(' ')} ended (${exited.code ?? exited.signal}) before it was up:\n${output}`);
    }
    child.kill('SIGKILL');
    throw new Error(`${args.join(' ')} did not answer /health within ${timeoutMs} ms:\n${output}`);
  }

  const base = `http://127.0.0.1:${port}`;
  return {
    port,
    base,
    url: `${base}/`,
    pid: child.pid,
    log: () => output,
    async stop() {
      if (exited) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_GRACE_MS);
      const status = await exit;
      clearTimeout(timer);
      return status;
    },
  };
}

async function main([what, port]) {
  if (what === 'free-port') {
    console.log(await freePort());
    return 0;
  }
  if (what === 'wait-up' && /^\d+$/.test(port ?? '')) {
    return await waitUp(Number(port)) ? 0 : 1;
  }
  console.error('usage: start_server.mjs free-port | wait-up PORT');
  return 2;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  process.exitCode = await main(process.argv.slice(2));
}
