// The web page in headless Chromium: what a person does with it (chat, stop, reset, reload,
// completion mode, the schema converter) and what it must never do (send the API key anywhere
// but the Authorization header, run model output as markup, expand user text as a template).
//
// It runs against the server program on the shipped model; VK_PAGE_SERVER names another server
// command, with "{PORT}" where the port goes, e.g.
//   VK_PAGE_SERVER="build/bin/server -m models/kjv-7m-q8_0.zekt --host 127.0.0.1 --port {PORT}" node page.test.mjs
// Run directly (not under --test): without Chromium it exits with status 77, "skipped".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { serverCommand, startServer } from '../support/start_server.mjs';
import { findChromium, launchBrowser, saveScreenshot } from './browser_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '..', '..', '..');
const PUBLIC_DIR = path.join(REPO, 'examples', 'server', 'public');
const ARTIFACTS = process.env.VK_ARTIFACT_DIR || path.join(os.tmpdir(), 'vk-page-artifacts');

const chromium = findChromium();
if (!chromium) {
  console.log('skipped: chromium not found (scripts/setup.sh installs it; CHROMIUM names another)');
  process.exit(77);
}

// The build folder's server on the shipped model by default. One compute thread: the tiny model
// decodes fastest so, also on a machine whose other cores are busy. No log file in the folder
// the test runs in.
const SERVER_COMMAND = process.env.VK_PAGE_SERVER
  ? process.env.VK_PAGE_SERVER.split(/\s+/).filter(Boolean)
  : serverCommand(path.join(REPO, 'build', 'bin', 'server'), path.join(REPO, 'models', 'kjv-7m-q8_0.zekt'),
                  ['-t', '1', '--log-disable']);

const DEFAULT_PROMPT = 'This is a conversation between User and Vemba, a friendly chatbot. Vemba is helpful, kind, ' +
  'honest, good at writing, and never fails to answer any requests immediately and with precision.';
const STORAGE_PREFIX = 'vembakit_server_local_storage';
const MULTIMODAL_ALERT = "The server was not compiled for multimodal or the model projector can't be loaded.";
const TIMEOUT = 15000;

let server;
let browser;

before(async () => {
  server = await startServer(SERVER_COMMAND);
  browser = await launchBrowser(chromium);
});

after(async () => {
  await browser?.close();
  const status = await server?.stop();
  if (status && status.code !== 0 && status.signal !== 'SIGTERM') {
    console.log(`server ended with ${status.code ?? status.signal}:\n${server.log()}`);
  }
});

const isCompletion = (req) => req.method() === 'POST' && new URL(req.url()).pathname.endsWith('/completion');

// Opens the page in a fresh browser context and records what it sends and shows.
async function openPage(query = '', url = server.url) {
  const context = await browser.browser.createBrowserContext();
  const page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  const seen = { posts: [], dialogs: [], console: [], errors: [] };
  page.on('request', async (req) => {
    if (!isCompletion(req)) return;
    const entry = { headers: req.headers(), body: null };
    seen.posts.push(entry);
    const text = req.postData() ?? (await req.fetchPostData());
    entry.body = JSON.parse(text);
  });
  page.on('dialog', async (dialog) => {
    seen.dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  page.on('console', (message) => seen.console.push(message.text()));
  page.on('pageerror', (error) => seen.errors.push(error.message));
  // Every text the last transcript entry shows, as it grows.
  await page.evaluateOnNewDocument(() => {
    window.replyTexts = [];
    new MutationObserver(() => {
      const entries = document.querySelectorAll('#chat .entry');
      const text = entries.length ? entries[entries.length - 1].innerText : '';
      if (window.replyTexts[window.replyTexts.length - 1] !== text) window.replyTexts.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(url + query);
  await page.waitForSelector('#write button');
  return {
    page,
    seen,
    async close() {
      await context.close();
    },
  };
}

// Resolves when the next completion request has ended, one way or another.
function completionEnd(page) {
  return new Promise((resolve) => {
    const handler = (req) => {
      if (!isCompletion(req)) return;
      page.off('requestfinished', handler);
      page.off('requestfailed', handler);
      resolve(req);
    };
    page.on('requestfinished', handler);
    page.on('requestfailed', handler);
  });
}

const sendEnabled = (page) =>
  page.waitForFunction(() => {
    const button = document.querySelector('button[name=send]');
    return button && !button.disabled;
  });

// Types text into the chat box, presses Enter and waits until the reply has ended.
async function say(page, text) {
  const end = completionEnd(page);
  await page.type('textarea[name=message]', text);
  await page.keyboard.press('Enter');
  await end;
  await sendEnabled(page);
}

// Sets a form field as a person's edit would, with the input event the page listens to.
function setField(page, selector, value) {
  return page.$eval(selector, (el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}

const entryTexts = (page) => page.$$eval('#chat .entry', (entries) => entries.map((e) => e.innerText));

async function waitForPost(seen, count) {
  const deadline = Date.now() + TIMEOUT;
  while (seen.posts.length < count || seen.posts[count - 1].body === null) {
    assert.ok(Date.now() < deadline, 'no completion request was sent');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return seen.posts[count - 1];
}

// Whether every slot of the server is idle: "/health" says so; a server without that route shows
// it in its log, whose last slot line is then "all slots are idle".
async function slotsIdle() {
  const res = await fetch(new URL('health', server.url));
  if (res.status !== 404) {
    const state = await res.json();
    return state.slots_idle >= 1 && state.slots_processing === 0;
  }
  const lines = server.log().split('\n').filter((line) => /"msg":"(all slots are idle|slot is processing task)"/.test(line));
  return lines.length > 0 && lines[lines.length - 1].includes('all slots are idle');
}

test('a chat round trip streams the reply into the transcript', async () => {
  const { page, seen, close } = await openPage();
  try {
    await saveScreenshot(page, path.join(ARTIFACTS, 'page-settings.png'));
    await say(page, 'hi');

    const { headers, body } = await waitForPost(seen, 1);
    assert.equal(body.prompt, `${DEFAULT_PROMPT}\n\nUser: hi\nVemba:`);
    assert.deepEqual(body.stop, ['</s>', 'Vemba:', 'User:']);
    assert.equal(body.id_slot, -1);
    assert.equal(body.stream, true);
    assert.equal(body.n_predict, 400);
    assert.equal(body.temperature, 0.7);
    assert.equal('api_key' in body, false);
    assert.equal(headers.authorization, undefined);

    const entries = await entryTexts(page);
    assert.equal(entries.length, 2);
    assert.equal(entries[0], 'User: hi');
    assert.match(entries[1], /^Vemba: \S/);
    // The reply grew over several events, each text going on from the one before (an event whose
    // piece is only white space the page shows at the end may leave the shown text as it was).
    const replies = (await page.evaluate(() => window.replyTexts)).filter((t) => t.startsWith('Vemba:'));
    const distinct = [...new Set(replies)];
    assert.ok(distinct.length >= 3, `the reply was shown ${distinct.length} ways: ${JSON.stringify(replies)}`);
    for (let i = 1; i < replies.length; ++i) {
      assert.ok(replies[i].startsWith(replies[i - 1].trimEnd()),
                `${JSON.stringify(replies[i - 1])} then ${JSON.stringify(replies[i])}`);
    }
    const stats = await page.$eval('#stats', (el) => el.innerText);
    assert.match(stats, /^\d+ predicted, \d+ cached, \d+ms per token, \d+\.\d\d tokens per second$/);
    await saveScreenshot(page, path.join(ARTIFACTS, 'page-chat.png'));

    // The next message carries the history and the slot the server chose.
    await say(page, 'more');
    const next = await waitForPost(seen, 2);
    assert.ok(next.body.prompt.endsWith(`\n\nUser: hi\n${entries[1]}\nUser: more\nVemba:`), next.body.prompt);
    assert.ok(Number.isInteger(next.body.id_slot) && next.body.id_slot >= 0, `id_slot ${next.body.id_slot}`);
    assert.deepEqual(seen.errors, []);
  } finally {
    await close();
  }
});

test('the API key goes only into the Authorization header, and a server with keys takes it', async () => {
  const key = 'test-key-3141';
  const guarded = await startServer([...SERVER_COMMAND, '--api-key', key]);
  const { page, seen, close } = await openPage('', guarded.url);
  try {
    // Without the key the server refuses, and the page says so.
    await say(page, 'hi');
    assert.equal((await waitForPost(seen, 1)).headers.authorization, undefined);
    assert.deepEqual(seen.console.filter((line) => line.startsWith('vembakit error')),
      ['vembakit error [401 - authentication_error]: Invalid API Key']);

    await page.click('button[name=reset]');
    await page.waitForSelector('details summary');
    await page.click('details summary');
    await page.type('#api_key', key);
    assert.equal(await page.$eval('#api_key', (el) => el.type), 'password');
    await say(page, 'hi');
    const { headers, body } = await waitForPost(seen, 2);
    assert.equal(headers.authorization, `Bearer ${key}`);
    assert.equal('api_key' in body, false);
    assert.equal(JSON.stringify(body).includes(key), false);
    assert.match((await entryTexts(page))[1], /^Vemba: \S/);
    const stored = await page.evaluate(() => Object.keys(localStorage).map((k) => `${k}=${localStorage.getItem(k)}`));
    assert.ok(stored.length > 0);
    for (const item of stored) {
      assert.equal(item.includes(key), false, item);
    }
  } finally {
    await close();
    await guarded.stop();
  }
});

test('Stop ends the stream and frees the slot; Reset empties the transcript', async () => {
  const { page, seen, close } = await openPage();
  try {
    await setField(page, '#n_predict', '2048');
    const end = completionEnd(page);
    await page.type('textarea[name=message]', 'tell me a long story');
    await page.keyboard.press('Enter');
    // Stop is pressed in the page itself as soon as the reply has grown three times: a click sent
    // from here would wait its turn behind the events the page is still showing.
    await page.waitForFunction(() => {
      if (window.replyTexts.filter((t) => t.startsWith('Vemba:')).length < 3) return false;
      document.querySelector('button[name=stop]').click();
      return true;
    }, { polling: 'mutation' });
    // The page cut the stream off: it had not ended by itself.
    assert.equal((await end).failure()?.errorText, 'net::ERR_ABORTED');
    await sendEnabled(page);
    assert.equal((await waitForPost(seen, 1)).body.n_predict, 2048);

    const stopped = await entryTexts(page);
    assert.equal(stopped.length, 2);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(await entryTexts(page), stopped, 'the reply went on after Stop');

    const deadline = Date.now() + TIMEOUT;
    while (!(await slotsIdle())) {
      assert.ok(Date.now() < deadline, 'the slot stayed busy after Stop');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }

    await page.click('button[name=reset]');
    await page.waitForSelector('#prompt');
    assert.equal(await page.$('#chat'), null);
  } finally {
    await close();
  }
});

test('a reload restores the settings but not the API key', async () => {
  const { page, close } = await openPage();
  try {
    assert.equal(await page.$eval('button[name=reset-settings]', (el) => el.innerText), 'Using default template');
    await setField(page, '#temperature', '1.25');
    await page.click('details summary');
    await page.type('#api_key', 'secret-key');
    await page.reload();
    await page.waitForSelector('#temperature');
    assert.equal(await page.$eval('#temperature', (el) => el.value), '1.25');
    assert.equal(await page.$eval('#api_key', (el) => el.value), '');
    const last = await page.evaluate((prefix) => JSON.parse(localStorage.getItem(`${prefix}/user_templates_last`)),
      STORAGE_PREFIX);
    assert.match(last.name, /^UserTemplate-\d+$/);
    assert.equal(last.data.params.temperature, 1.25);
    assert.equal(last.data.params.api_key, '');

    await page.click('button[name=reset-settings]');
    await page.waitForFunction(() => document.querySelector('button[name=reset-settings]').disabled);
    assert.equal(await page.$eval('#temperature', (el) => el.value), '0.7');
    await page.reload();
    await page.waitForSelector('#temperature');
    assert.equal(await page.$eval('#temperature', (el) => el.value), '0.7');
  } finally {
    await close();
  }
});

test('the query parameter q sends its text at once', async () => {
  const { page, seen, close } = await openPage('?q=hello%20there');
  try {
    const { body } = await waitForPost(seen, 1);
    assert.equal(body.prompt, `${DEFAULT_PROMPT}\n\nUser: hello there\nVemba:`);
    await sendEnabled(page);
  } finally {
    await close();
  }
});

test('completion mode continues the text', async () => {
  const { page, seen, close } = await openPage();
  try {
    await page.click('input[name=type][value=completion]');
    await page.waitForSelector('button[name=start]');
    await setField(page, '#prompt', 'Once upon a time');
    for (let run = 1; run <= 2; ++run) {
      const before = await page.$eval('#prompt', (el) => el.value);
      const end = completionEnd(page);
      await page.click('button[name=start]');
      await end;
      const { body } = await waitForPost(seen, run);
      assert.equal(body.prompt, before);
      assert.deepEqual(body.stop, []);
      await page.waitForFunction((old) => {
        const prompt = document.querySelector('#prompt');
        return prompt && prompt.value.length > old.length;
      }, {}, before);
      const after = await page.$eval('#prompt', (el) => el.value);
      assert.ok(after.startsWith(before), after);
      assert.equal(await page.$('#chat'), null, 'the transcript was not emptied');
    }
  } finally {
    await close();
  }
});

test('the schema converter fills the grammar box or says why it cannot', async () => {
  const { page, seen, close } = await openPage();
  try {
    const bad = '{"type": "string", "pattern": "abc"}';
    await setField(page, '#grammar', bad);
    await page.click('button[name=convert]');
    assert.deepEqual(seen.dialogs, ['Convert failed: Pattern must start with "^" and end with "$"']);
    assert.equal(await page.$eval('#grammar', (el) => el.value), bad);

    await setField(page, '#grammar', '{not json');
    await page.click('button[name=convert]');
    assert.equal(seen.dialogs.length, 2);
    assert.match(seen.dialogs[1], /^Convert failed: \S/);

    await setField(page, '#grammar', '{"properties": {"a": {"type": "integer"}, "b": {"type": "string"}}, "required": ["a", "b"]}');
    await page.type('input[name=prop-order]', 'b, a');
    await page.click('button[name=convert]');
    await page.waitForFunction(() => document.querySelector('#grammar').value.includes('root ::= '));
    const grammar = await page.$eval('#grammar', (el) => el.value);
    assert.ok(grammar.includes('root ::= "{" space b-kv "," space a-kv "}" space\n'), grammar);
    assert.equal(seen.dialogs.length, 2);
  } finally {
    await close();
  }
});

test('model output is shown as text, never run as markup', async () => {
  const { page, seen, close } = await openPage();
  try {
    const markup = '<img src=x onerror=alert(1)>';
    await setField(page, '#grammar', `root ::= "${markup}"`);
    await say(page, 'hi');
    assert.equal((await waitForPost(seen, 1)).body.grammar, `root ::= "${markup}"`);
    assert.deepEqual(await entryTexts(page), ['User: hi', `Vemba: ${markup}`]);
    assert.equal(await page.$('#chat img'), null);

    // With probabilities the tokens are pieces of their own, and their pop-up too holds text.
    await page.click('button[name=reset]');
    await page.waitForSelector('details summary');
    await page.click('details summary');
    await setField(page, '#n_probs', '2');
    await say(page, 'again');
    assert.equal((await waitForPost(seen, 2)).body.n_probs, 2);
    assert.equal((await entryTexts(page))[1], `Vemba: ${markup}`);
    assert.equal(await page.$('#chat img'), null);
    await page.click('#chat .prob-set');
    await page.waitForSelector('.popover-content');
    assert.match(await page.$eval('.popover-content', (el) => el.innerText), /\d+%/);
    assert.equal(await page.$('.popover-content img'), null);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.errors, []);
  } finally {
    await close();
  }
});

test('messages are sent and shown as typed', async () => {
  const { page, seen, close } = await openPage();
  try {
    await say(page, '{{message}}');
    assert.ok((await waitForPost(seen, 1)).body.prompt.endsWith('\n\nUser: {{message}}\nVemba:'));
    assert.equal((await entryTexts(page))[0], 'User: {{message}}');

    await say(page, '**bold** <b>x</b> `a*b*c`');
    const entry = (await page.$$('#chat .entry'))[2];
    assert.equal(await entry.$eval(':scope > span strong', (el) => el.innerText), 'bold');
    assert.equal(await entry.$('b'), null);
    assert.ok((await entry.evaluate((el) => el.innerText)).includes('<b>x</b>'));
    assert.equal(await entry.$eval('code', (el) => el.innerText), 'a*b*c');
  } finally {
    await close();
  }
});

test('a failed stream is reported and the page stays usable', async () => {
  const { page, seen, close } = await openPage();
  try {
    await setField(page, '#grammar', 'root ::= (');
    await say(page, 'hi');
    const reports = seen.console.filter((line) => line.startsWith('vembakit error'));
    assert.equal(reports.length, 1, JSON.stringify(seen.console));
    assert.match(reports[0], /^vembakit error \[\d{3} - [a-z_]+\]: \S/);

    await page.click('button[name=reset]');
    await page.waitForSelector('#grammar');
    await setField(page, '#grammar', '');
    await say(page, 'hi');
    assert.match((await entryTexts(page))[1], /^Vemba: \S/);
  } finally {
    await close();
  }
});

test('a chosen image goes with the message, and the server says it cannot see it', async () => {
  // A 1x1 PNG.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
    'base64');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-page-image-'));
  const file = path.join(dir, 'dot.png');
  fs.writeFileSync(file, png);
  const { page, seen, close } = await openPage();
  try {
    const input = await page.$('#fileInput');
    await input.uploadFile(file);
    await page.waitForFunction(() => window.replyTexts !== undefined);
    await new Promise((resolve) => setTimeout(resolve, 200));   // the file reader is asynchronous
    await say(page, 'what is this');
    const { body } = await waitForPost(seen, 1);
    assert.equal(body.prompt, `${DEFAULT_PROMPT}\n\nUser: [img-10]what is this\nVemba:`);
    assert.deepEqual(body.image_data, [{ data: png.toString('base64'), id: 10 }]);
    assert.deepEqual(seen.dialogs, [MULTIMODAL_ALERT]);
    assert.ok(await page.$('#chat img'), 'the chosen image is shown');
  } finally {
    await close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the page files come with their content types', async () => {
  const files = [
    ['', 'index.html', 'text/html; charset=utf-8'],
    ['index.js', 'index.js', 'text/javascript; charset=utf-8'],
    ['completion.js', 'completion.js', 'text/javascript; charset=utf-8'],
    ['json-schema-to-grammar.mjs', 'json-schema-to-grammar.mjs', 'text/javascript; charset=utf-8'],
  ];
  for (const [route, name, type] of files) {
    const res = await fetch(new URL(route, server.url));
    assert.equal(res.status, 200, route);
    assert.equal(res.headers.get('content-type'), type, route);
    const bytes = Buffer.from(await res.arrayBuffer());
    assert.ok(bytes.equals(fs.readFileSync(path.join(PUBLIC_DIR, name))), `${route} differs from ${name}`);
  }
});

test('a folder given with --path serves its own index.html at /', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-page-public-'));
  const own = '<!DOCTYPE html><title>own page</title><p>served from the folder</p>\n';
  fs.writeFileSync(path.join(dir, 'index.html'), own);
  const other = await startServer([...SERVER_COMMAND, '--path', dir]);
  try {
    const res = await fetch(other.url);
    assert.equal(res.status, 200);
    assert.equal(await res.text(), own);
    const script = await fetch(new URL('completion.js', other.url));
    assert.ok(Buffer.from(await script.arrayBuffer()).equals(fs.readFileSync(path.join(PUBLIC_DIR, 'completion.js'))));
  } finally {
    await other.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
