// "/health", "/slots", "/metrics" and "/props" of the real server, the metrics read by a
// Prometheus text-format parser; API keys on one server, the slot and metrics routes switched
// off on another.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { requireReference, startServer, request, json, sleep } from './server_harness.mjs';

const parsePrometheus = requireReference('parse-prometheus-text-format');

const KEY = 'monitor-key';
const AUTH = { Authorization: `Bearer ${KEY}` };
let keyed;   // 4 slots, metrics, a key
let plain;   // 2 slots, no slot or metrics route, no key
let t_started;

before(async () => {
  t_started = Math.floor(Date.now() / 1000);
  [keyed, plain] = await Promise.all([
    startServer(['-np', '4', '--metrics', '--api-key', KEY]),
    startServer(['-np', '2', '--slots-endpoint-disable']),
  ]);
});

after(async () => {
  await Promise.all([keyed?.stop(), plain?.stop()]);
});

const METRICS = [
  ['vembakit:prompt_tokens_total', 'COUNTER', 'Number of prompt tokens processed.'],
  ['vembakit:prompt_seconds_total', 'COUNTER', 'Prompt process time'],
  ['vembakit:tokens_predicted_total', 'COUNTER', 'Number of generation tokens processed.'],
  ['vembakit:tokens_predicted_seconds_total', 'COUNTER', 'Predict process time'],
  ['vembakit:prompt_tokens_seconds', 'GAUGE', 'Average prompt throughput in tokens/s.'],
  ['vembakit:predicted_tokens_seconds', 'GAUGE', 'Average generation throughput in tokens/s.'],
  ['vembakit:kv_cache_usage_ratio', 'GAUGE', 'KV-cache usage. 1 means 100 percent usage.'],
  ['vembakit:kv_cache_tokens', 'GAUGE', 'KV-cache tokens.'],
  ['vembakit:requests_processing', 'GAUGE', 'Number of request processing.'],
  ['vembakit:requests_deferred', 'GAUGE', 'Number of request deferred.'],
];

async function scrape(server) {
  const r = await request(server.base, '/metrics');
  assert.equal(r.status, 200, r.text);
  assert.equal(r.headers.get('content-type'), 'text/plain; version=0.0.4');
  const families = parsePrometheus(r.text);
  const values = Object.fromEntries(families.map((f) => [f.name, f.metrics[0].value]));
  return { r, families, values };
}

async function complete(server, body, headers = AUTH) {
  const r = await json(server.base, '/completion', { method: 'POST', headers, body: JSON.stringify(body) });
  assert.equal(r.status, 200, r.text);
  return r.data;
}

// Waits until the server reports n idle slots. A slot that has sent its last result is freed at
// the engine's next turn, so a scrape right after a reply can still count it as processing.
async function allIdle(server, n, why) {
  for (let i = 0; i < 100; i++) {
    const h = await json(server.base, '/health');
    if (h.data.slots_idle === n) return;
    await sleep(20);
  }
  throw new Error(why);
}

// Starts n streams that generate for a long time; resolves once each has sent its first event.
async function busyStreams(server, n, headers = AUTH) {
  const controller = new AbortController();
  const started = [];
  const done = [];
  for (let i = 0; i < n; i++) {
    started.push(new Promise((resolve, reject) => {
      const p = fetch(`${server.base}/completion`, {
        method: 'POST', headers, signal: controller.signal,
        body: JSON.stringify({ prompt: 'And God said', n_predict: 200, ignore_eos: true, stream: true }),
      }).then(async (res) => {
        const reader = res.body.getReader();
        await reader.read();
        resolve();
        try { while (!(await reader.read()).done) { /* drain */ } } catch { /* aborted */ }
      }).catch(reject);
      done.push(p.catch(() => {}));
    }));
  }
  await Promise.all(started);
  return {
    async stop() {
      controller.abort();
      await Promise.all(done);
      // The slots are free once the engine has seen the cancels.
      await allIdle(server, n, 'slots stayed busy after the streams were closed');
    },
  };
}

test('/metrics: the ten names, types and help texts; the start-time header', async () => {
  const { r, families } = await scrape(keyed);
  assert.deepEqual(families.map((f) => [f.name, f.type, f.help]), METRICS);
  for (const f of families) assert.equal(f.metrics.length, 1);
  const start = Number(r.headers.get('process-start-time-unix'));
  assert.ok(Number.isInteger(start) && start >= t_started - 2 && start <= Date.now() / 1000 + 1, String(start));

  const off = await json(plain.base, '/metrics');
  assert.equal(off.status, 501);
  assert.deepEqual(off.data.error, {
    code: 501, message: 'This server does not support metrics endpoint.', type: 'not_supported_error',
  });
});

test('/metrics: cumulative counters; scrapes in a row agree and change nothing', async () => {
  const before = (await scrape(keyed)).values;
  await complete(keyed, { prompt: 'In the beginning God created', n_predict: 6 });
  await allIdle(keyed, 4, 'the slot stayed busy after its reply');
  const first = await scrape(keyed);
  const health = await json(keyed.base, '/health');
  assert.equal(health.status, 200);
  const second = await scrape(keyed);
  assert.equal(second.r.text, first.r.text);

  const v = first.values;
  assert.equal(Number(v['vembakit:tokens_predicted_total']) - Number(before['vembakit:tokens_predicted_total']), 6);
  assert.ok(Number(v['vembakit:prompt_tokens_total']) > Number(before['vembakit:prompt_tokens_total']));
  // The last minute's throughput: not zero right after work, whoever scraped before.
  assert.ok(Number(v['vembakit:predicted_tokens_seconds']) > 0);
  assert.ok(Number(v['vembakit:prompt_tokens_seconds']) > 0);
  assert.equal(v['vembakit:requests_processing'], '0');
  assert.equal(v['vembakit:requests_deferred'], '0');
  const ratio = Number(v['vembakit:kv_cache_usage_ratio']);
  assert.ok(ratio > 0 && ratio <= 1);
});

test('metrics values: integers exact, seconds round-trip, infinity and zero parse', () => {
  const result = {
    idle: 1, processing: 0, deferred: 0, t_start: 0, t_start_unix: 0,
    n_prompt_tokens_processed_total: 1234567, t_prompt_processing_total: 1234567,
    n_tokens_predicted_total: 9007199254740992, t_tokens_generation_total: 1,
    n_prompt_tokens_processed: 5, t_prompt_processing: 0,
    n_tokens_predicted: 0, t_tokens_generation: 0,
    kv_cache_tokens_count: 7, kv_cache_used_cells: 512,
    slots: [],
  };
  const text = execFileSync(process.env.VK_METRICS_PRINT, ['1024'], { input: JSON.stringify(result) }).toString();
  const values = Object.fromEntries(parsePrometheus(text).map((f) => [f.name, f.metrics[0].value]));
  assert.equal(values['vembakit:prompt_tokens_total'], '1234567');
  assert.equal(values['vembakit:tokens_predicted_total'], '9007199254740992');
  assert.equal(Number(values['vembakit:prompt_seconds_total']), 1234.567);
  assert.equal(Number(values['vembakit:tokens_predicted_seconds_total']), 0.001);
  assert.equal(values['vembakit:prompt_tokens_seconds'], '+Inf');  // tokens in no time
  assert.equal(values['vembakit:predicted_tokens_seconds'], '0');  // no tokens
  assert.equal(values['vembakit:kv_cache_usage_ratio'], '0.5');
  assert.equal(values['vembakit:kv_cache_tokens'], '7');
});

test('/health: ok, no slot available, fail_on_no_slot, include_slots and its key', async () => {
  const ok = await json(keyed.base, '/health');
  assert.equal(ok.status, 200);
  assert.equal(ok.headers.get('content-type'), 'application/json');
  assert.deepEqual(ok.data, { status: 'ok', slots_idle: 4, slots_processing: 0 });

  const table = [
    ['/health?include_slots', AUTH, 200],
    ['/health?include_slots=1', {}, 401],
    ['/health?include_slots', { Authorization: 'Bearer wrong' }, 401],
    ['/health?fail_on_no_slot', {}, 200],
  ];
  for (const [path, headers, status] of table) {
    const r = await json(keyed.base, path, { headers });
    assert.equal(r.status, status, path);
    if (status === 401) assert.equal(r.data.error.message, 'Invalid API Key');
  }
  const withSlots = await json(keyed.base, '/health?include_slots', { headers: AUTH });
  assert.deepEqual(withSlots.data.slots.map((s) => s.id), [0, 1, 2, 3]);

  const streams = await busyStreams(keyed, 4);
  try {
    const full = await json(keyed.base, '/health');
    assert.equal(full.status, 200);
    assert.deepEqual(full.data, { status: 'no slot available', slots_idle: 0, slots_processing: 4 });
    assert.deepEqual(Object.keys(full.data), ['status', 'slots_idle', 'slots_processing']);
    for (const path of ['/health?fail_on_no_slot', '/health?fail_on_no_slot=', '/health?fail_on_no_slot=0']) {
      const failing = await json(keyed.base, path);
      assert.equal(failing.status, 503, path);
      assert.deepEqual(failing.data, full.data);
    }
    const { values } = await scrape(keyed);
    assert.equal(values['vembakit:requests_processing'], '4');
  } finally {
    await streams.stop();
  }

  // Slots switched off: "include_slots" adds nothing.
  const off = await json(plain.base, '/health?include_slots');
  assert.deepEqual(off.data, { status: 'ok', slots_idle: 2, slots_processing: 0 });
});

test('/slots: the key, the slot entries, 501 when switched off', async () => {
  assert.equal((await json(keyed.base, '/slots')).status, 401);
  const r = await json(keyed.base, '/slots', { headers: AUTH });
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'application/json');
  assert.equal(r.headers.get('access-control-allow-origin'), null);
  assert.deepEqual(r.data.map((s) => [s.id, s.state]), [[0, 0], [1, 0], [2, 0], [3, 0]]);

  const off = await json(plain.base, '/slots');
  assert.equal(off.status, 501);
  assert.deepEqual(off.data.error, {
    code: 501, message: 'This server does not support slots endpoint.', type: 'not_supported_error',
  });
});

test('/props: Origin echoed, default settings with seed -1, slot count, the current system prompt', async () => {
  assert.equal((await json(keyed.base, '/props')).status, 401);
  const cases = [
    [{ ...AUTH, Origin: 'http://page.example' }, 'http://page.example'],
    [AUTH, ''],
  ];
  for (const [headers, origin] of cases) {
    const r = await json(keyed.base, '/props', { headers });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('access-control-allow-origin'), origin);
    assert.equal(r.headers.get('content-type'), 'application/json; charset=utf-8');
    assert.deepEqual(Object.keys(r.data), ['system_prompt', 'default_generation_settings', 'total_slots']);
    assert.equal(r.data.system_prompt, '');
    assert.equal(r.data.default_generation_settings.seed, -1);
    assert.equal(r.data.total_slots, 4);
  }

  await complete(plain, { prompt: 'a', n_predict: 1, system_prompt: 'Hear, O Israel' }, {});
  const changed = await json(plain.base, '/props');
  assert.equal(changed.data.system_prompt, 'Hear, O Israel');
  assert.equal(changed.data.total_slots, 2);
});
