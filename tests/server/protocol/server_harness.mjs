// Starts the server program on 127.0.0.1 at a free port for a test file and stops it at the end;
// loads the pinned reference packages (the official OpenAI client, the metrics parser).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { freePort } from '../page/browser_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REFERENCE_DIR = path.resolve(here, '../../reference');
export const requireReference = createRequire(path.join(REFERENCE_DIR, 'package.json'));

export const MODEL = process.env.VK_MODEL;

// Resolves once the server answers "/health"; rejects when it exits first or after 20 s. The
// model is VK_MODEL unless options.model names another file.
export async function startServer(args, options = {}) {
  const { VK_SERVER } = process.env;
  const model = options.model ?? process.env.VK_MODEL;
  if (!VK_SERVER || !model) throw new Error('VK_SERVER and VK_MODEL must name the server program and the model');
  const port = await freePort();
  const child = spawn(VK_SERVER, ['-m', model, '--host', '127.0.0.1', '--port', String(port), '-c', '1024', '-t', '2', ...args],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  let exited = false;
  child.on('exit', () => { exited = true; });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20000;
  while (true) {
    if (exited) throw new Error(`server exited at start:\n${log}`);
    if (Date.now() > deadline) { child.kill('SIGKILL'); throw new Error(`server did not start:\n${log}`); }
    try {
      const r = await fetch(`${base}/health`);
      if (r.status === 200) break;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port,
    base,
    log: () => log,
    async stop() {
      if (exited) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await gone;
      clearTimeout(timer);
    },
  };
}

// One request with the given method, path, headers and body; the status, headers and text.
export async function request(base, pathname, { method = 'GET', headers = {}, body } = {}) {
  const r = await fetch(base + pathname, { method, headers, body });
  return { status: r.status, headers: r.headers, text: await r.text() };
}

export async function json(base, pathname, options) {
  const r = await request(base, pathname, options);
  let data;
  try { data = JSON.parse(r.text); } catch { data = undefined; }
  return { ...r, data };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
