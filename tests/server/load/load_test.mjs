// A bounded load test of the server program on 127.0.0.1: for N = 1, 2, 4 and 8 clients a server
// with -np N serves N streamed completions at once (fixed prompts, temperature 0, 64 tokens
// each). It records aggregate tokens/s, time to first token and the inter-token gaps (p50, p95),
// then shows that streams keep producing while another slot loads a 2,000-token prompt. For each
// N it also sends 20 bursts of N streams, each on a connection opened at once, and records how
// long each client waited for its response headers: no wait may reach the bound (100 ms, or
// VK_HEADER_BOUND_MS), far under the kernel's one-second retry of a connection its listen queue
// dropped. While the bursts run, other requests tokenize and detokenize on the HTTP threads.
//
// Usage: node load_test.mjs SERVER MODEL [REPORT.json]. Other times are recorded, never
// asserted: the machines are shared. Every request has a deadline, and the whole run ends by
// itself.
import http from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import assert from 'node:assert/strict';

import { serverCommand, startServer as start } from '../support/start_server.mjs';

const [server, model, report] = process.argv.slice(2);
const N_PREDICT = 64;
const PROMPTS = [
  'In the beginning', 'And God said', 'The lord is my shepherd', 'And it came to pass',
  'Blessed are the meek', 'Then Jesus', 'And the earth was', 'Let there be light',
];
const deadline = setTimeout(() => { console.error('load test over its time bound'); process.exit(1); }, 150_000);

// The server on 127.0.0.1 with two compute threads and args.
const startServer = (args) => start(serverCommand(server, model, ['-t', '2', ...args]));

async function stopServer(srv) {
  assert.equal((await srv.stop()).code, 0, 'the server exits 0 on SIGTERM');
}

// One streamed completion: the arrival time of every token event, relative to the post.
async function stream(base, body) {
  const t0 = performance.now();
  const res = await fetch(`${base}/completion`, {
    method: 'POST', body: JSON.stringify({ ...body, stream: true }), signal: AbortSignal.timeout(60_000),
  });
  assert.equal(res.status, 200);
  const times = [];
  let buffer = '';
  let last = null;
  const decoder = new TextDecoder();
  for await (const chunk of res.body) {
    buffer += decoder.decode(chunk, { stream: true });
    let end;
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const event = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      assert.ok(event.startsWith('data: '), event);
      last = JSON.parse(event.slice(6));
      assert.ok(!last.error, JSON.stringify(last));
      if (!last.stop) times.push(performance.now() - t0);
    }
  }
  assert.equal(last?.stop, true, 'the last event has "stop" true');
  return { times, final: last };
}

// One streamed completion on a connection of its own: the milliseconds until its headers came.
function headerWait(base, body) {
  return new Promise((resolve, reject) => {
    const { hostname, port } = new URL(base);
    const t0 = performance.now();
    const req = http.request({ host: hostname, port, path: '/completion', method: 'POST', agent: false,
                               headers: { 'Content-Type': 'application/json' } }, (res) => {
      const ms = performance.now() - t0;
      assert.equal(res.statusCode, 200);
      res.resume();
      res.on('end', () => resolve(ms));
      res.on('error', reject);
    });
    req.setTimeout(30_000, () => req.destroy(new Error('no answer within 30 s')));
    req.on('error', reject);
    req.end(JSON.stringify({ ...body, stream: true }));
  });
}

async function tokenizeUntil(base, done) {
  let finished = false;
  done.then(() => { finished = true; }, () => { finished = true; });
  const post = async (route, body) => {
    const r = await fetch(`${base}${route}`, { method: 'POST', body: JSON.stringify(body), signal: AbortSignal.timeout(30_000) });
    assert.equal(r.status, 200);
    return r.json();
  };
  const text = PROMPTS.join(' ');
  const { tokens } = await post('/tokenize', { content: text });
  while (!finished) {
    const [again, back] = await Promise.all([post('/tokenize', { content: text }), post('/detokenize', { tokens })]);
    assert.deepEqual(again.tokens, tokens);
    assert.ok(back.content.includes('In the beginning'), back.content);
  }
}

const HEADER_BOUND_MS = Number(process.env.VK_HEADER_BOUND_MS ?? 100);
const N_BURSTS = 20;

const pct = (xs, p) => {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const round = (x) => Math.round(x * 10) / 10;

const results = { generation: [], long_prompt: null };

for (const n of [1, 2, 4, 8]) {
  const srv = await startServer(['-np', String(n), '-c', String(512 * n), '--threads-http', String(n + 2)]);
  try {
    const body = (i) => ({ prompt: PROMPTS[i], temperature: 0, n_predict: N_PREDICT, ignore_eos: true });
    await stream(srv.base, body(0));  // warm-up
    const t0 = performance.now();
    const runs = await Promise.all(Array.from({ length: n }, (_, i) => stream(srv.base, body(i))));
    const wall = (performance.now() - t0) / 1000;
    const ttft = runs.map((r) => r.times[0]);
    const gaps = runs.flatMap((r) => r.times.slice(1).map((t, k) => t - r.times[k]));
    for (const r of runs) assert.equal(r.final.tokens_predicted, N_PREDICT);
    const tokens = runs.reduce((a, r) => a + r.final.tokens_predicted, 0);
    const waits = [];
    const bursts = (async () => {
      for (let b = 0; b < N_BURSTS; b++) {
        const burst = { prompt: PROMPTS[b % PROMPTS.length], temperature: 0, n_predict: 4 };
        waits.push(...await Promise.all(Array.from({ length: n }, () => headerWait(srv.base, burst))));
      }
    })();
    // The HTTP threads tokenize and detokenize while the engine decodes, with the same answers.
    await Promise.all([bursts, tokenizeUntil(srv.base, bursts)]);
    results.generation.push({
      clients: n, tokens_per_s: round(tokens / wall),
      ttft_p50_ms: round(pct(ttft, 50)), ttft_p95_ms: round(pct(ttft, 95)),
      inter_token_p50_ms: round(pct(gaps, 50)), inter_token_p95_ms: round(pct(gaps, 95)),
      header_wait_max_ms: round(Math.max(...waits)),
    });
    assert.ok(Math.max(...waits) < HEADER_BOUND_MS,
              `${n} clients: a client waited ${round(Math.max(...waits))} ms for its headers`);
  } finally {
    await stopServer(srv);
  }
}

// A 2,000-token prompt loads over several turns (batch 256) while another slot streams: the
// stream must get tokens between the long request's post and its first token.
{
  const srv = await startServer(['-np', '2', '-c', '8192', '-b', '256', '-ub', '256', '--threads-http', '4']);
  try {
    const longPrompt = Array.from({ length: 2000 }, (_, i) => 100 + (i % 1000));
    const t0 = performance.now();
    const running = stream(srv.base, { prompt: PROMPTS[0], temperature: 0, n_predict: 400, ignore_eos: true });
    await new Promise((r) => setTimeout(r, 100));
    const tPost = performance.now() - t0;
    const long = await stream(srv.base, { prompt: longPrompt, temperature: 0, n_predict: 4 });
    const tLongFirst = tPost + long.times[0];
    const streaming = await running;
    const during = streaming.times.filter((t) => t > tPost && t < tLongFirst).length;
    results.long_prompt = {
      prompt_tokens: long.final.tokens_evaluated, load_ms: round(long.times[0]),
      stream_tokens_during_load: during,
    };
    assert.equal(long.final.tokens_evaluated, 2000);
    assert.ok(during >= 2, `the stream produced ${during} tokens while the long prompt loaded`);
  } finally {
    await stopServer(srv);
  }
}

clearTimeout(deadline);
console.table(results.generation);
console.log('long prompt:', results.long_prompt);
if (report) {
  mkdirSync(dirname(report), { recursive: true });
  writeFileSync(report, JSON.stringify(results, null, 2) + '\n');
}
