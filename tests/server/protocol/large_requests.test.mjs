// Requests that bring long lists (stop words, samplers, prompts) to the server program: each costs
// the engine work in proportion to its size, never per token times its size, and memory a small
// multiple of its body; the server and its other clients go on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { startServer, json, request } from './server_harness.mjs';

let server;

before(async () => {
  server = await startServer(['-np', '2']);
});

after(async () => {
  await server?.stop();
});

// The peak resident size of a process in MiB, or null where the system does not say.
function peakMiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+)/);
    return m ? Number(m[1]) / 1024 : null;
  } catch {
    return null;
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// A streamed completion: the milliseconds between its token events, its text and its last event.
// Events are cut from the raw bytes: the last one holds the settings, megabytes of them.
async function streamed(body) {
  const text = typeof body === 'string' ? body : JSON.stringify({ ...body, stream: true });
  const r = await fetch(server.base + '/completion', { method: 'POST', body: text });
  assert.equal(r.status, 200);
  const out = { gaps: [], text: '', last: null, errors: [] };
  let parts = [];  // the bytes of the event being received
  let at = null;
  const onEvent = (bytes) => {
    const data = JSON.parse(bytes.toString('utf8', 6));
    const now = performance.now();
    if (at !== null && !data.stop) out.gaps.push(now - at);
    at = now;
    if (data.error) out.errors.push(data.error);
    else out.text += data.content;
    out.last = data;
  };
  for await (const chunk of r.body) {
    let buf = Buffer.from(chunk);
    let end;
    // An event ends with a blank line, which may straddle two chunks.
    const prev = parts.length ? parts[parts.length - 1] : null;
    if (prev && prev[prev.length - 1] === 0x0a && buf[0] === 0x0a) {
      onEvent(Buffer.concat(parts));
      parts = [];
      buf = buf.subarray(1);
    }
    while ((end = buf.indexOf('\n\n')) >= 0) {
      parts.push(buf.subarray(0, end));
      onEvent(Buffer.concat(parts));
      parts = [];
      buf = buf.subarray(end + 2);
    }
    if (buf.length) parts.push(buf);
  }
  return out;
}

test('a stop list of 26 MiB costs a token what a request without one costs, and memory a small multiple of its body', async () => {
  const base = { prompt: 'In the beginning', n_predict: 48, temperature: 0, ignore_eos: true };
  const plain = await streamed(base);
  assert.deepEqual(plain.errors, []);

  // Three-byte words that the text never holds, 4.5 million of them (3,364 different ones over
  // and over), written straight as JSON.
  const n_words = 3364 * 1338;
  const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz012345';
  let period = '';
  for (let i = 0; i < 3364; i++) period += `"#${letters[i % 58]}${letters[Math.floor(i / 58)]}",`;
  const stopText = `[${period.repeat(1338).slice(0, -1)}]`;
  const bodyText = `{"prompt":"In the beginning","n_predict":48,"temperature":0,"ignore_eos":true,"stream":true,"stop":${stopText}}`;
  const bodyMiB = bodyText.length / (1 << 20);
  const peakBefore = peakMiB(server.pid);
  const long = await streamed(bodyText);
  const peakAfter = peakMiB(server.pid);

  assert.deepEqual(long.errors, []);
  assert.equal(long.text, plain.text, 'the same tokens');
  assert.equal(long.last.tokens_predicted, 48);
  assert.equal(long.last.generation_settings.stop.length, n_words, 'every stop word kept');
  const gPlain = median(plain.gaps), gLong = median(long.gaps);
  assert.ok(gLong < 3 * gPlain + 5, `a token costs ${gLong.toFixed(1)} ms with the list, ${gPlain.toFixed(1)} ms without`);
  if (peakBefore !== null) {
    const grown = peakAfter - peakBefore;
    assert.ok(grown < 32 * bodyMiB, `the peak grew by ${grown.toFixed(0)} MiB for a body of ${bodyMiB.toFixed(1)} MiB`);
  }

  // The slot keeps the list; a health check does not copy it.
  const t0 = performance.now();
  assert.equal((await request(server.base, '/health')).status, 200);
  assert.ok(performance.now() - t0 < 500, 'the health check copies no slot data');
});

test('a request writes at most a bounded part of itself to the log, however many of its fields are wrong', async () => {
  const numeric = ['n_predict', 'top_k', 'top_p', 'min_p', 'tfs_z', 'typical_p', 'temperature', 'dynatemp_range',
                   'dynatemp_exponent', 'repeat_last_n', 'repeat_penalty', 'frequency_penalty', 'presence_penalty',
                   'mirostat', 'mirostat_tau', 'mirostat_eta', 'n_keep', 'n_discard', 'seed', 'n_probs', 'min_keep'];
  const body = { prompt: 'In the beginning', pad: 'p'.repeat(1 << 20) };
  for (const key of numeric) body[key] = 'wrong';
  const before = server.log().length;
  const served = await json(server.base, '/completion', { method: 'POST', body: JSON.stringify(body) });
  assert.equal(served.status, 200, served.text.slice(0, 300));
  // A launch that fails logs the request too.
  const refused = await json(server.base, '/completion', { method: 'POST', body: JSON.stringify({ ...body, stop: [7] }) });
  assert.equal(refused.status, 400);
  const written = server.log().length - before;
  assert.ok(written < 64 * 1024, `${written} bytes of log for two requests of 1 MiB`);
  assert.match(server.log(), /"msg":"error while launching slot","request":"\{/);
});

test('the prompts of one request share the rest of it, and an answer that would repeat long settings for each is refused', async () => {
  const prompts = Array.from({ length: 500 }, (_, i) => [`${i} a`]);
  const stop = Array.from({ length: 200 }, (_, i) => `#${i}`);
  const many = await json(server.base, '/completion', {
    method: 'POST', body: JSON.stringify({ prompt: prompts, n_predict: 1, temperature: 0, stop }),
  });
  assert.equal(many.status, 200, many.text.slice(0, 300));
  assert.equal(many.data.results.length, 500);
  for (const r of many.data.results) assert.equal(r.generation_settings.stop.length, 200);

  // A thousand results of 200,000 stop words each would be a 1.4 GB answer.
  const long = Array.from({ length: 200000 }, (_, i) => `#${i}`);
  const t0 = performance.now();
  const refused = await json(server.base, '/completion', {
    method: 'POST', body: JSON.stringify({ prompt: Array.from({ length: 1000 }, () => ['a']), stop: long }),
  });
  assert.equal(refused.status, 400, refused.text.slice(0, 300));
  assert.match(refused.data.error.message, /too many prompts .* 1000 prompts/);
  assert.ok(performance.now() - t0 < 5000, 'refused before any prompt runs');
  assert.equal((await request(server.base, '/health')).status, 200);
});
