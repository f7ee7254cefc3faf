// The page's completion client against a local HTTP server that writes chosen bytes: how it
// builds the request, splits the event stream, and ends it on the server's error forms.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import {
  vemba, vembaEventTarget, vembaModelInfo, vembaPromise,
} from '../../../examples/server/public/completion.js';

let server;
let api_url;
let respond;            // (req, res, body) => void, set by each test
const requests = [];    // {headers, body} of every request
let reports;            // what the client wrote with console.error
const consoleError = console.error;

before(async () => {
  server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      requests.push({ url: req.url, headers: req.headers, body: text ? JSON.parse(text) : null });
      respond(req, res);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  api_url = `http://127.0.0.1:${server.address().port}`;
});

after(() => new Promise((resolve) => {
  server.closeAllConnections();
  server.close(resolve);
}));

beforeEach(() => {
  requests.length = 0;
  reports = [];
  console.error = (...args) => reports.push(args.map(String).join(''));
});

afterEach(() => {
  console.error = consoleError;
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Answers with a stream written as the given pieces (strings or byte buffers), one write each.
function streamOf(pieces, { status = 200, type = 'text/event-stream' } = {}) {
  return async (req, res) => {
    res.writeHead(status, { 'Content-Type': type });
    for (const piece of pieces) {
      res.write(piece);
      await sleep(5);
    }
    res.end();
  };
}

const event = (data) => `data: ${JSON.stringify(data)}\n\n`;

async function collect(prompt, params = {}, config = {}) {
  const records = [];
  const generator = vemba(prompt, params, { api_url, ...config });
  for (;;) {
    const { value, done } = await generator.next();
    if (done) return { records, content: value };
    records.push(value);
  }
}

test('the request: defaults under the params, the key only as a header', async () => {
  respond = streamOf([event({ content: '', stop: true })]);
  await collect('Hi', { n_predict: 5, api_key: 'k-123', grammar: 'root ::= "x"' });
  assert.equal(requests.length, 1);
  const { url, headers, body } = requests[0];
  assert.equal(url, '/completion');
  assert.deepEqual(body, { stream: true, n_predict: 5, temperature: 0.2, stop: ['</s>'], grammar: 'root ::= "x"', prompt: 'Hi' });
  assert.equal(headers.authorization, 'Bearer k-123');
  assert.equal(headers['content-type'], 'application/json');
  assert.equal(headers.accept, 'text/event-stream');

  await collect('Hi', { api_key: '' });
  assert.equal(requests[1].headers.authorization, undefined);
  assert.equal('api_key' in requests[1].body, false);
});

test('events are read whole, however the stream is cut', async () => {
  const euro = Buffer.from(event({ content: ' 5 €', stop: false }));
  const cut = euro.indexOf(0xe2) + 1;   // inside the three bytes of the euro sign
  respond = streamOf([
    event({ content: 'A', stop: false }) + event({ content: 'b', stop: false }),   // two in one write
    'data: {"content":"c",',                                                      // one line in two
    '"stop":false}\n',
    '\n',
    euro.subarray(0, cut),
    euro.subarray(cut),
    ': a comment line\n\n',
    `data: ${JSON.stringify({ content: '', stop: true, generation_settings: { seed: 7 }, timings: { predicted_n: 4 } })}`,
  ]);
  const { records, content } = await collect('x');
  assert.deepEqual(records.map((r) => r.data.content), ['A', 'b', 'c', ' 5 €', '']);
  assert.equal(content, 'Abc 5 €');
  assert.equal(records[4].data.stop, true);
  assert.deepEqual(reports, []);
  // The settings of the finished stream answer without asking the server.
  const before = requests.length;
  assert.deepEqual(await vembaModelInfo({ api_url }), { seed: 7 });
  assert.equal(requests.length, before);
});

test('the stream ends at the record whose data has "stop" true', async () => {
  respond = streamOf([event({ content: 'a', stop: false }), event({ content: '', stop: true }),
    event({ content: 'late', stop: false })]);
  const { records } = await collect('x');
  assert.deepEqual(records.map((r) => r.data.content), ['a', '']);
});

test('the server\'s error forms end the stream and are reported', async (t) => {
  const cases = [
    ['a data record holding the error',
      [event({ content: 'a', stop: false }), event({ error: { code: 500, message: 'boom', type: 'server_error' } }),
        event({ content: 'late', stop: false })],
      'vembakit error [500 - server_error]: boom'],
    ['an error field',
      [event({ content: 'a', stop: false }),
        `error: ${JSON.stringify({ code: 503, message: 'busy', type: 'unavailable_error' })}\n\n`,
        event({ content: 'late', stop: false })],
      'vembakit error [503 - unavailable_error]: busy'],
    ['an error field that is not JSON', [event({ content: 'a', stop: false }), 'error: it broke\n\n'],
      'vembakit error it broke'],
  ];
  for (const [name, pieces, report] of cases) {
    await t.test(name, async () => {
      reports = [];
      respond = streamOf(pieces);
      const { records, content } = await collect('x');
      assert.deepEqual(records.map((r) => r.data.content), ['a']);
      assert.equal(content, 'a');
      assert.deepEqual(reports, [report]);
    });
  }
});

test('a refused request is reported, not taken for an empty reply', async () => {
  respond = streamOf([JSON.stringify({ error: { code: 401, message: 'Invalid API Key', type: 'authentication_error' } })],
    { status: 401, type: 'application/json; charset=utf-8' });
  const { records } = await collect('x', { api_key: 'wrong' });
  assert.deepEqual(records, []);
  assert.deepEqual(reports, ['vembakit error [401 - authentication_error]: Invalid API Key']);
});

test('an abort ends the stream quietly and closes the connection', async () => {
  let closed;
  const closedPromise = new Promise((resolve) => { closed = resolve; });
  respond = async (req, res) => {
    res.on('close', closed);
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    for (let i = 0; i < 500 && !res.destroyed; ++i) {
      res.write(event({ content: `w${i} `, stop: false }));
      await sleep(10);
    }
    res.end();
  };
  const controller = new AbortController();
  const records = [];
  for await (const record of vemba('x', {}, { api_url, controller })) {
    records.push(record);
    if (records.length === 3) controller.abort();
  }
  assert.equal(records.length, 3);
  await closedPromise;
  assert.deepEqual(reports, []);
});

test('a broken connection is reported and raised', async () => {
  respond = (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write(event({ content: 'a', stop: false }));
    setTimeout(() => res.socket.destroy(), 20);
  };
  await assert.rejects(vembaPromise('x', {}, { api_url }));
  assert.equal(reports.length, 1);
  assert.match(reports[0], /^vemba error: /);
});

test('the event target dispatches each record, the settings, the timings and the end', async () => {
  respond = streamOf([event({ content: 'a', stop: false }),
    event({ content: 'b', stop: true, generation_settings: { seed: 1 }, timings: { predicted_n: 2 } })]);
  const target = vembaEventTarget('x', {}, { api_url });
  const seen = [];
  for (const name of ['message', 'generation_settings', 'timings']) {
    target.addEventListener(name, (e) => seen.push([name, e.detail]));
  }
  const done = await new Promise((resolve) => target.addEventListener('done', (e) => resolve(e.detail)));
  assert.deepEqual(done, { content: 'ab' });
  assert.deepEqual(seen.map(([name]) => name), ['message', 'message', 'generation_settings', 'timings']);
  assert.deepEqual(seen[3][1], { predicted_n: 2 });
  assert.equal(await vembaPromise('x', {}, { api_url }), 'ab');
});
