// Drives the web page in a real browser: starts a server command on 127.0.0.1 with a free
// port, waits until it serves the page, and opens the page in headless Chromium (the system's
// own build, through puppeteer-core) with a fresh profile. Screenshots go to a path printed in
// the log, for a person to look at.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const REFERENCE_DIR = path.resolve(here, '..', '..', 'reference');

// The browser flags: headless, nothing that reaches outside the machine, no GPU.
export const BROWSER_FLAGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The Chromium program: $CHROMIUM, else the system's; null when there is none.
export function findChromium() {
  const candidates = [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser'].filter(Boolean);
  return candidates.find((file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  }) ?? null;
}

export function loadPuppeteer() {
  const require = createRequire(path.join(REFERENCE_DIR, 'package.json'));
  return require('puppeteer-core');
}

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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts command (an argument list; "{PORT}" in it becomes the port) and waits until GET /
// answers 200. Resolves with {url, port, log(), stop()}; rejects when the program ends first
// or does not answer within timeoutMs.
export async function startServer(command, { timeoutMs = 60000, env = {} } = {}) {
  const port = await freePort();
  const args = command.map((arg) => arg.replaceAll('{PORT}', String(port)));
  const child = spawn(args[0], args.slice(1), {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exited = null;
  const exit = new Promise((resolve) => child.once('exit', (code, signal) => {
    exited = { code, signal };
    resolve(exited);
  }));

  const url = `http://127.0.0.1:${port}/`;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (exited) {
      throw new Error(`${args.join(' ')} ended (${exited.code ?? exited.signal}) before it served the page:\n${output}`);
    }
    try {
      const res = await fetch(url);
      await res.arrayBuffer();
      if (res.status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`${args.join(' ')} did not serve ${url} within ${timeoutMs} ms:\n${output}`);
    }
    await sleep(50);
  }

  return {
    url,
    port,
    log: () => output,
    async stop() {
      if (exited) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      const status = await exit;
      clearTimeout(timer);
      return status;
    },
  };
}

// Launches headless Chromium with a fresh profile folder; close() ends it and removes the folder.
export async function launchBrowser(executablePath = findChromium()) {
  if (!executablePath) {
    throw new Error('chromium not found');
  }
  const puppeteer = loadPuppeteer();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-page-profile-'));
  const args = [...BROWSER_FLAGS, `--user-data-dir=${profile}`];
  // Chromium's sandbox cannot start as root; anyone else keeps it.
  if (typeof process.getuid === 'function' && process.getuid() === 0) {
    args.push('--no-sandbox');
  }
  const browser = await puppeteer.launch({
    executablePath,
    headless: false,   // the --headless flag above says it
    pipe: true,
    args,
    defaultViewport: { width: 1000, height: 900 },
  });
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Saves a screenshot of page at file and says where.
export async function saveScreenshot(page, file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  await page.screenshot({ path: file, fullPage: true });
  console.log(`page screenshot saved to ${path.resolve(file)}`);
  return file;
}
