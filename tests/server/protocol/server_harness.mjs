// What the protocol tests share: the server program started for a test file, requests plain and
// raw, and the pinned reference packages (the official OpenAI client, the metrics parser).
import http from 'node:http';
import net from 'node:net';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { serverCommand, startServer as start } from '../support/start_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REFERENCE_DIR = path.resolve(here, '../../reference');
export const requireReference = createRequire(path.join(REFERENCE_DIR, 'package.json'));

export const MODEL = process.env.VK_MODEL;

// The server program VK_SERVER on the model VK_MODEL (or options.model), with a context of 1024
// and two compute threads before args; see startServer in the support folder for what it
// resolves with.
export async function startServer(args, options = {}) {
  const { VK_SERVER } = process.env;
  const model = options.model ?? process.env.VK_MODEL;
  if (!VK_SERVER || !model) throw new Error('VK_SERVER and VK_MODEL must name the server program and the model');
  return start(serverCommand(VK_SERVER, model, ['-c', '1024', '-t', '2', ...args]));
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

// A raw exchange on one new connection: writes each chunk of `send` (strings or buffers), then
// collects what the server sends until it closes the connection or timeoutMs pass. Resolves with
// the text received, whether the server closed it, the milliseconds until the first byte and
// until the close, and the status and headers of the first response (null when none came).
export function rawExchange(port, send, { timeoutMs = 5000, endAfterWrite = false } = {}) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const socket = net.connect(port, '127.0.0.1');
    const parts = [];
    let firstByteMs = null;
    let settled = false;
    const finish = (closed) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      const text = Buffer.concat(parts).toString('latin1');
      resolve({ text, closed, firstByteMs, closeMs: closed ? performance.now() - t0 : null, ...parseHead(text) });
    };
    const timer = setTimeout(() => finish(false), timeoutMs);
    socket.on('connect', () => {
      for (const chunk of send) socket.write(chunk);
      if (endAfterWrite) socket.end();
    });
    socket.on('data', (d) => {
      if (firstByteMs === null) firstByteMs = performance.now() - t0;
      parts.push(d);
    });
    socket.on('end', () => finish(true));
    socket.on('error', () => finish(true));
  });
}

function parseHead(text) {
  const end = text.indexOf('\r\n\r\n');
  if (end < 0) return { status: null, headers: {}, body: '' };
  const lines = text.slice(0, end).split('\r\n');
  const status = Number(lines[0].split(' ')[1]);
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  return { status, headers, body: text.slice(end + 4) };
}

// One request on a connection of its own (no keep-alive pool): resolves with the status, the
// milliseconds until the response's headers came, and the body.
export function freshRequest(port, pathname, { method = 'GET', headers = {}, body, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const req = http.request({ host: '127.0.0.1', port, path: pathname, method, headers, agent: false }, (res) => {
      const headerMs = performance.now() - t0;
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, headerMs,
                                    text: Buffer.concat(parts).toString() }));
      res.on('error', reject);
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}
