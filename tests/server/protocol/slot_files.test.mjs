// POST "/slots/:id_slot" on the real server: save, restore and erase of a slot's prompt cache,
// the next cached request after a restore, refused names and slot ids, busy slots, the key, and
// a folder that cannot be written.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startServer, json, sleep } from './server_harness.mjs';

const KEY = 'slot-key';
const AUTH = { Authorization: `Bearer ${KEY}` };
const PROMPT = 'In the beginning God created the heaven and the earth.';
let root;     // holds the slot folder and nothing else
let folder;
let server;   // 4 slots, a key, the slot folder
let broken;   // its slot "folder" lies under a regular file: nothing can be written there

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-slots-'));
  folder = path.join(root, 'slots');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(root, 'not-a-folder'), '');
  [server, broken] = await Promise.all([
    startServer(['-np', '4', '--api-key', KEY, '--slot-save-path', folder]),
    startServer(['-np', '1', '--slot-save-path', path.join(root, 'not-a-folder', 'slots')]),
  ]);
});

after(async () => {
  await Promise.all([server?.stop(), broken?.stop()]);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

function slotAction(target, id, action, body, headers = AUTH) {
  const query = action === undefined ? '' : `?action=${action}`;
  return json(target.base, `/slots/${id}${query}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', ...headers, Origin: 'http://page.example' }, body,
  });
}

async function completeOn(id_slot) {
  const r = await json(server.base, '/completion', {
    method: 'POST', headers: AUTH,
    body: JSON.stringify({ prompt: PROMPT, n_predict: 3, temperature: 0, id_slot, cache_prompt: true }),
  });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.data.id_slot, id_slot);
  return r.data;
}

const listing = () => [fs.readdirSync(root).sort(), fs.readdirSync(folder).sort()];

test('save, then restore into another slot: the next cached request evaluates one token', async () => {
  const fresh = await completeOn(0);
  assert.ok(fresh.timings.prompt_n > 1);

  const saved = await slotAction(server, 0, 'save', JSON.stringify({ filename: 'cache-a.bin', other: 1 }));
  assert.equal(saved.status, 200, saved.text);
  assert.equal(saved.headers.get('content-type'), 'application/json');
  assert.equal(saved.headers.get('access-control-allow-origin'), 'http://page.example');
  assert.deepEqual(Object.keys(saved.data), ['id_slot', 'filename', 'n_saved', 'n_written', 'timings']);
  assert.equal(saved.data.id_slot, 0);
  assert.equal(saved.data.filename, 'cache-a.bin');
  assert.ok(saved.data.n_saved >= fresh.timings.prompt_n);
  assert.equal(fs.statSync(path.join(folder, 'cache-a.bin')).size, saved.data.n_written);
  assert.equal(typeof saved.data.timings.save_ms, 'number');

  const restored = await slotAction(server, 1, 'restore', JSON.stringify({ filename: 'cache-a.bin' }));
  assert.equal(restored.status, 200, restored.text);
  assert.deepEqual(Object.keys(restored.data), ['id_slot', 'filename', 'n_restored', 'n_read', 'timings']);
  assert.equal(restored.data.id_slot, 1);
  assert.equal(restored.data.n_restored, saved.data.n_saved);
  assert.equal(restored.data.n_read, saved.data.n_written);

  const again = await completeOn(1);
  assert.equal(again.timings.prompt_n, 1);
  assert.equal(again.content, fresh.content);

  const erased = await slotAction(server, 1, 'erase');
  assert.equal(erased.status, 200, erased.text);
  assert.deepEqual(erased.data, { id_slot: 1, n_erased: again.tokens_cached });
  assert.equal((await completeOn(1)).timings.prompt_n, fresh.timings.prompt_n);

  const missing = await slotAction(server, 2, 'restore', JSON.stringify({ filename: 'no-such-file.bin' }));
  assert.equal(missing.status, 400);
  assert.equal(missing.data.error.message,
               'Unable to restore slot, no available space in KV cache or invalid slot save file');
});

test('names that leave the folder or are no file name are refused before anything is posted', async () => {
  const names = ['../x', 'a/b', 'a\\b', '.', '', '..', 'x'.repeat(256), '../../etc/passwd', 'a\nb'];
  const before = listing();
  for (const filename of names) {
    for (const action of ['save', 'restore']) {
      const r = await slotAction(server, 0, action, JSON.stringify({ filename }));
      assert.equal(r.status, 400, `${action} ${JSON.stringify(filename)}`);
      assert.deepEqual(r.data.error, { code: 400, message: 'Invalid filename', type: 'invalid_request_error' });
    }
  }
  assert.deepEqual(listing(), before);
  // The longest name that is allowed.
  const longest = await slotAction(server, 0, 'save', JSON.stringify({ filename: 'x'.repeat(255) }));
  assert.equal(longest.status, 200, longest.text);
});

test('slot ids, actions and bodies', async () => {
  const cases = [
    // id, action, body, status, message
    ['abc', 'erase', undefined, 400, 'Invalid slot ID'],
    ['99999999999', 'erase', undefined, 400, 'Invalid slot ID'],
    ['', 'erase', undefined, 400, 'Invalid slot ID'],
    ['-1', 'erase', undefined, 400, 'Invalid slot ID'],
    ['7', 'erase', undefined, 400, 'Invalid slot ID'],
    ['-1', 'save', '{"filename": "x.bin"}', 400, 'Invalid slot ID'],
    ['2abc', 'erase', undefined, 200, null],
    ['%203', 'erase', 'not json', 200, null],
    ['0', 'delete', undefined, 400, 'Invalid action'],
    ['0', undefined, undefined, 400, 'Invalid action'],
    ['0', 'save', '{"file": "x.bin"}', 400, '"filename" must be a string'],
    ['0', 'restore', '{"filename": 5}', 400, '"filename" must be a string'],
    ['0', 'save', '["x.bin"]', 400, '"filename" must be a string'],
    ['0', 'save', 'not json', 400, /parse error/],
    ['0', 'save', '', 400, /parse error/],
  ];
  for (const [id, action, body, status, message] of cases) {
    const r = await slotAction(server, id, action, body);
    const what = `${id} ${action} ${body}`;
    assert.equal(r.status, status, `${what}: ${r.text}`);
    if (status === 200) {
      assert.deepEqual(Object.keys(r.data), ['id_slot', 'n_erased'], what);
    } else if (message instanceof RegExp) {
      assert.match(r.data.error.message, message, what);
    } else {
      assert.equal(r.data.error.message, message, what);
    }
  }
  assert.equal((await slotAction(server, '2abc', 'erase')).data.id_slot, 2);
  assert.ok(!fs.existsSync(path.join(folder, 'x.bin')));
});

test('a busy slot is refused; the key is required', async () => {
  const controller = new AbortController();
  const stream = await fetch(`${server.base}/completion`, {
    method: 'POST', headers: AUTH, signal: controller.signal,
    body: JSON.stringify({ prompt: PROMPT, n_predict: 200, ignore_eos: true, stream: true, id_slot: 3 }),
  });
  const reader = stream.body.getReader();
  await reader.read();
  try {
    for (const action of ['save', 'restore', 'erase']) {
      const r = await slotAction(server, 3, action, JSON.stringify({ filename: 'busy.bin' }));
      assert.equal(r.status, 400, action);
      assert.equal(r.data.error.message, 'Invalid slot ID');
    }
  } finally {
    controller.abort();
    await reader.read().catch(() => {});
  }
  assert.ok(!fs.existsSync(path.join(folder, 'busy.bin')));

  for (const headers of [{}, { Authorization: 'Bearer wrong' }, { Authorization: KEY }]) {
    const r = await slotAction(server, 0, 'save', JSON.stringify({ filename: 'nokey.bin' }), headers);
    assert.equal(r.status, 401);
    assert.equal(r.data.error.type, 'authentication_error');
  }
  await sleep(50);
  assert.ok(!fs.existsSync(path.join(folder, 'nokey.bin')));
});

test('a folder that cannot be written: a save is 500, not a success', async () => {
  const r = await slotAction(broken, 0, 'save', JSON.stringify({ filename: 'a.bin' }), {});
  assert.equal(r.status, 500, r.text);
  assert.equal(r.data.error.type, 'server_error');
  assert.match(r.data.error.message, /Unable to save slot/);
  const back = await slotAction(broken, 0, 'restore', JSON.stringify({ filename: 'a.bin' }), {});
  assert.equal(back.status, 400);
});
