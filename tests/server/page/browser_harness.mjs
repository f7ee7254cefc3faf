// Drives the web page in a real browser: opens it in headless Chromium (the system's own build,
// through puppeteer-core) with a fresh profile. Screenshots go to a path printed in the log, for
// a person to look at.
import fs from 'node:fs';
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
