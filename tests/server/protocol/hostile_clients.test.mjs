// The server program under careless and hostile clients: bodies nested too deep, too large,
// of a content type a web page may send without a pre-flight, with numbers out of range or of the
// wrong type; a key in the query string; bursts of connections and floods past the queue; clients
// that go away while they wait. Each request ends alone; the server and the others go on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startServer, json, request, rawExchange, freshRequest, sleep } from './server_harness.mjs';

const KEY = 'hostile-key-4711';
const JSON_TYPE = { 'Content-Type': 'application/json' };
const slotDir = mkdtempSync(path.join(tmpdir(), 'vk-hostile-'));
let bodies;  // 2 slots, embeddings, slot files, a server limit of 20 tokens, 32 HTTP threads
let keyed;   // a key
let gone;    // 2 slots, metrics: clients that leave
let small;   // 1 slot, 2 HTTP threads: a queue of 4

before(async () => {
  [bodies, keyed, gone, small] = await Promise.all([
    startServer(['-np', '2', '--embeddings', '--slot-save-path', slotDir, '-n', '20', '--threads-http', '32']),
    startServer(['--api-key', KEY]),
    startServer(['-np', '2', '--metrics']),
    startServer(['-np', '1', '--threads-http', '2']),
  ]);
});

after(async () => {
  await Promise.all([bodies?.stop(), keyed?.stop(), gone?.stop(), small?.stop()]);
  rmSync(slotDir, { recursive: true, force: true });
});

const post = (server, pathname, body, headers = JSON_TYPE) =>
  json(server.base, pathname, { method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body) });

const nested = (depth) => '['.repeat(depth) + ']'.repeat(depth);

const POST_ROUTES = [
  '/completion', '/completions', '/v1/completions', '/chat/completions', '/v1/chat/completions', '/infill',
  '/embedding', '/embeddings', '/v1/embeddings', '/tokenize', '/detokenize', '/slots/0?action=save',
];

test('a body nested deeper than 512 levels is 400 on every POST route, and the server goes on', async () => {
  // Every key some route reads, so that each route would go on to use the body.
  const body = (extra) => `{"prompt":"a","content":"a","input":"a","tokens":[1],"filename":"f.bin",` +
                          `"messages":[{"role":"user","content":"a"}],"x":${extra}}`;
  for (const route of POST_ROUTES) {
    const r = await post(bodies, route, body(nested(100000)));
    assert.equal(r.status, 400, `${route}: ${r.text.slice(0, 200)}`);
    assert.equal(r.data.error.message, 'JSON nesting too deep', route);
    assert.equal(r.data.error.type, 'invalid_request_error', route);
  }
  // The object is one level: 511 arrays inside it reach the limit, 512 pass it.
  assert.equal((await post(bodies, '/tokenize', body(nested(511)))).status, 200);
  assert.equal((await post(bodies, '/tokenize', body(nested(512)))).status, 400);

  // Just inside the limit, where the engine copies, converts and logs the values.
  const deep = nested(500);
  const near = [
    ['/completion', `{"prompt":"a","n_predict":1,"json_schema":${deep}}`],
    ['/completion', `{"prompt":"a","n_predict":1,"json_schema":{"type":"object","properties":{"a":${deep}}}}`],
    ['/infill', `{"prompt":"a","n_predict":1,"input_prefix":${deep},"input_suffix":${deep}}`],
    ['/v1/chat/completions', `{"max_tokens":1,"messages":[{"role":"user","content":${deep}}],"stop":${deep}}`],
    ['/v1/chat/completions', `{"max_tokens":1,"messages":[{"role":"user","content":"a"}],"response_format":{"type":"json_object","schema":${deep}}}`],
    ['/embeddings', `{"input":${deep}}`],
  ];
  // Served or refused, as the request deserves (this model cannot serve infill: 501), never a
  // server failure.
  for (const [route, text] of near) {
    const r = await post(bodies, route, text);
    assert.ok([200, 400, 501].includes(r.status), `${route}: ${r.status} ${r.text.slice(0, 200)}`);
  }
  assert.equal((await request(bodies.base, '/health')).status, 200);
});

test('error messages quote at most 200 bytes of the input', async () => {
  const cases = [
    `{"prompt":"${'a'.repeat(1 << 20)}`,        // a string without its closing quote
    `{"prompt":${'1'.repeat(400)}e999999}`,     // a number out of range
    `{"prompt":"a","x":${'7'.repeat(1 << 20)}x}`,
  ];
  for (const text of cases) {
    const r = await post(bodies, '/completion', text);
    assert.equal(r.status, 400, r.text.slice(0, 300));
    assert.equal(r.data.error.type, 'invalid_request_error');
    const quoted = r.data.error.message.match(/[a17]{201,}/);
    assert.equal(quoted, null, `the message quotes more than 200 bytes: ${r.text.length} bytes`);
    assert.ok(r.text.length < 1000, `${r.text.length} bytes of error`);
  }
});

test('a body of a type a web page may send without a pre-flight is refused from a page', async () => {
  const origin = { Origin: 'http://pages.example' };
  const body = '{"content":"In the beginning"}';
  for (const type of ['text/plain', 'text/plain;charset=UTF-8', 'application/x-www-form-urlencoded',
                      'multipart/form-data; boundary=x', 'TEXT/PLAIN', null]) {
    const headers = type === null ? origin : { ...origin, 'Content-Type': type };
    for (const route of ['/tokenize', '/completion', '/v1/chat/completions']) {
      const r = await freshRequest(bodies.port, route, { method: 'POST', headers, body });
      assert.equal(r.status, 415, `${route} as ${type}: ${r.text}`);
      const error = JSON.parse(r.text).error;
      assert.equal(error.code, 415);
      assert.equal(error.type, 'invalid_request_error');
    }
  }
  // A page that sends JSON (what a browser pre-flights) is served, and so is every client that
  // is no web page, whatever type it names.
  for (const headers of [{ ...origin, 'Content-Type': 'application/json' },
                         { ...origin, 'Content-Type': 'application/json; charset=utf-8' },
                         { 'Content-Type': 'text/plain;charset=UTF-8' }, {}]) {
    const r = await freshRequest(bodies.port, '/tokenize', { method: 'POST', headers, body });
    assert.equal(r.status, 200, `${JSON.stringify(headers)}: ${r.text}`);
  }
});

const head = (route, length, extra = '') =>
  `POST ${route} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n${extra}Content-Length: ${length}\r\n\r\n`;

test('a body over 32 MiB gets 413 before it is read; a key is checked before the body', async () => {
  const big = await rawExchange(bodies.port, [head('/completion', 40 << 20) + '{"prompt":"'], { timeoutMs: 10000 });
  assert.equal(big.status, 413, big.text.slice(0, 300));
  assert.deepEqual(Object.keys(JSON.parse(big.body).error), ['code', 'message', 'type']);
  assert.equal(JSON.parse(big.body).error.code, 413);
  assert.equal(big.headers.connection, 'close');
  assert.equal(big.text.split('\r\n\r\n')[0].match(/^connection:/gim).length, 1, big.text.slice(0, 300));
  assert.ok(big.closed, 'the server closes the connection');

  // Chunks past the limit: refused as they come.
  const chunk = Buffer.alloc(1 << 20, 'a');
  const chunked = [`POST /tokenize HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n`];
  for (let i = 0; i < 34; i++) chunked.push(`100000\r\n`, chunk, '\r\n');
  const over = await rawExchange(bodies.port, chunked, { timeoutMs: 10000 });
  assert.equal(over.status, 413, over.text.slice(0, 300));
  assert.equal(JSON.parse(over.body).error.code, 413);
  assert.equal(over.headers.connection, 'close');
  assert.ok(over.closed, 'the server closes the connection');

  // A large body within the limit is read and served.
  const prompt = 'a '.repeat(1 << 20);
  assert.equal((await post(bodies, '/tokenize', { content: prompt.slice(0, 1000) })).status, 200);
  const fits = await post(bodies, '/detokenize', { tokens: [], pad: prompt });
  assert.equal(fits.status, 200);

  const noKey = await rawExchange(keyed.port, [head('/completion', 10 << 20)], { timeoutMs: 10000 });
  assert.equal(noKey.status, 401, noKey.text.slice(0, 300));
  assert.equal(JSON.parse(noKey.body).error.type, 'authentication_error');
  assert.ok(noKey.closed, 'the server closes the connection of a body it will not read');
  const withKey = await post(keyed, '/tokenize', { content: 'a' }, { ...JSON_TYPE, Authorization: `Bearer ${KEY}` });
  assert.equal(withKey.status, 200);

  // A client that asks before it sends its body is told the refusal instead of "100 Continue".
  const expect = 'Expect: 100-continue\r\n';
  for (const [server, length, status] of [[keyed, 10 << 20, 401], [bodies, 40 << 20, 413]]) {
    const asked = await rawExchange(server.port, [head('/completion', length, expect)], { timeoutMs: 10000 });
    assert.equal(asked.status, status, asked.text.slice(0, 300));
    assert.ok(asked.closed);
  }
  const allowed = await rawExchange(keyed.port, [head('/tokenize', 2, `Authorization: Bearer ${KEY}\r\n${expect}`)],
                                    { timeoutMs: 1000 });
  assert.equal(allowed.status, 100, allowed.text.slice(0, 300));
});

test('the api_key query parameter never reaches the log', async () => {
  await request(bodies.base, '/health?api_key=SECRET-QUERY-1');
  await post(bodies, '/tokenize?api_key=SECRET-QUERY-2&x=1', { content: 'a' });
  await freshRequest(bodies.port, '/tokenize', {
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'api_key=SECRET-FORM-3',
  });
  await sleep(200);
  const log = bodies.log();
  assert.ok(log.includes('"api_key":"****"'), 'the parameter is logged masked');
  assert.ok(!log.includes('SECRET-'), 'a key appears in the log');
});

test('numbers out of range and values of the wrong type are 400; integers are clamped, not wrapped', async () => {
  const refused = [
    ['/tokenize', '{"content":1e999}'],
    ['/tokenize', '{"content":"a","add_special":-1e999}'],
    ['/detokenize', '{"tokens":"abc"}'],
    ['/detokenize', '{"tokens":[1e12]}'],
    ['/detokenize', '{"tokens":[4294967298]}'],  // its low 32 bits would name token 2
    ['/detokenize', '{"tokens":[[1]]}'],
    ['/embedding', '{"content":["a","b"]}'],
    ['/completion', '{"prompt":"a","n_predict":1e999}'],
  ];
  for (const [route, body] of refused) {
    const r = await post(bodies, route, body);
    assert.equal(r.status, 400, `${route} ${body}: ${r.text}`);
    assert.equal(r.data.error.type, 'invalid_request_error');
  }
  // The server allows 20 tokens: a request for more is lowered to 20, however large.
  for (const n_predict of [1e12, 4294967298, 2147483648]) {
    const r = await post(bodies, '/completion', { prompt: 'In the beginning', n_predict, ignore_eos: true });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.data.tokens_predicted, 20, `n_predict ${n_predict}`);
  }
  // -1 still asks for a random seed.
  const seeded = await post(bodies, '/completion', { prompt: 'a', n_predict: 1, seed: -1 });
  assert.equal(seeded.data.generation_settings.seed, 4294967295);
});

test('64 connections opened at once all get their headers within 300 ms', async () => {
  for (let round = 0; round < 3; round++) {
    const answers = await Promise.all(Array.from({ length: 64 }, () => freshRequest(bodies.port, '/health')));
    for (const a of answers) assert.equal(a.status, 200);
    const slowest = Math.max(...answers.map((a) => a.headerMs));
    assert.ok(slowest < 300, `round ${round}: a client waited ${slowest.toFixed(0)} ms for its headers`);
  }
});

// A request that generates until its client goes: resolves when it is sent; destroy() leaves.
function longRequest(server, body, route = '/completion') {
  const req = http.request({ host: '127.0.0.1', port: server.port, path: route, method: 'POST', agent: false,
                             headers: JSON_TYPE });
  req.on('error', () => {});
  req.on('response', (res) => res.resume());
  req.end(JSON.stringify({ n_predict: 2147483647, ignore_eos: true, ...body }));
  return req;
}

// The slots' states; none while the server is too busy to answer.
async function slotStates(server) {
  const r = await json(server.base, '/slots');
  return r.status === 200 ? r.data.map((s) => s.state) : [];
}

async function deferred(server) {
  const r = await request(server.base, '/metrics');
  return Number(r.text.match(/^vembakit:requests_deferred (\S+)$/m)[1]);
}

async function waitFor(what, condition, timeoutMs) {
  const t0 = performance.now();
  while (!(await condition())) {
    if (performance.now() - t0 > timeoutMs) assert.fail(`${what} after ${timeoutMs} ms`);
    await sleep(20);
  }
  return performance.now() - t0;
}

test('200 clients past the queue all get a 503 with "Connection: close" within 10 s', async () => {
  // One slot and two HTTP threads: one request generates, one waits for the slot, four wait for
  // a thread; everything past them is refused.
  const holders = [];
  for (let i = 0; i < 6; i++) {
    holders.push(longRequest(small, { prompt: `In the beginning ${i}` }));
    await sleep(100);
  }
  await sleep(500);
  try {
    const t0 = performance.now();
    const answers = await Promise.all(Array.from({ length: 200 }, () =>
      freshRequest(small.port, '/completion', { method: 'POST', headers: JSON_TYPE, body: '{"prompt":"a"}' })));
    const ms = performance.now() - t0;
    console.log(`200 refusals in ${ms.toFixed(0)} ms`);
    for (const a of answers) {
      assert.equal(a.status, 503, a.text);
      assert.equal(a.headers.connection, 'close');
      assert.equal(JSON.parse(a.text).error.type, 'unavailable_error');
    }
    assert.ok(ms < 10000, `the 503s took ${ms.toFixed(0)} ms`);
  } finally {
    for (const h of holders) h.destroy();
  }
  // The holders' work is cancelled as they go, and the server serves again.
  await waitFor('the slot is not free', async () => (await slotStates(small))[0] === 0, 10000);
  assert.equal((await post(small, '/tokenize', { content: 'a' })).status, 200);
});

test('a client that goes away while it waits frees its slot within 2 s, and a queued prompt goes too', async () => {
  const busy = async (n) => (await slotStates(gone)).filter((s) => s !== 0).length === n;
  // Two plain requests: both slots generate until their clients leave.
  const a = longRequest(gone, { prompt: 'In the beginning' });
  const b = longRequest(gone, { prompt: 'And God said' });
  await waitFor('the two slots do not start', () => busy(2), 10000);
  // A stream and a plain request wait for a slot; they leave first.
  const c = longRequest(gone, { prompt: 'Then Jesus', stream: true });
  const d = longRequest(gone, { prompt: 'Let there be light' });
  await waitFor('the requests are not deferred', async () => (await deferred(gone)) === 2, 10000);
  c.destroy();
  d.destroy();
  await waitFor('the deferred requests stay', async () => (await deferred(gone)) === 0, 2000);
  a.destroy();
  b.destroy();
  const ms = await waitFor('the slots stay busy', () => busy(0), 2000);
  console.log(`slots freed ${ms.toFixed(0)} ms after their clients left`);

  // Three prompts in one request on two slots: two generate, one is deferred; all of it ends.
  const multi = longRequest(gone, { prompt: ['In the beginning', 'And God said', 'Then Jesus'] });
  await waitFor('the prompts do not start', async () => (await busy(2)) && (await deferred(gone)) === 1, 10000);
  multi.destroy();
  await waitFor('the prompts go on', async () => (await busy(0)) && (await deferred(gone)) === 0, 2000);
  await sleep(1200);
  assert.ok(await busy(0), 'the deferred prompt started after its client left');
  assert.equal((await post(gone, '/completion', { prompt: 'a', n_predict: 2 })).status, 200);
});
