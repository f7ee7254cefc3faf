// Requests whose next token cannot be chosen, sent to the server program while three other
// clients stream: each such request gets its own error and the three streams go on as if it had
// not been sent (the same tokens as when each ran alone, no error event). And "ignore_eos" on a
// model that has no end-of-sequence token (a factory model written by VK_NO_EOS_MODEL_WRITE).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startServer, json } from './server_harness.mjs';

let server;
let noEos;
let noEosDir;

before(async () => {
  noEosDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-no-eos-'));
  const model = path.join(noEosDir, 'no_eos.zekt');
  execFileSync(process.env.VK_NO_EOS_MODEL_WRITE, [model]);
  // Three streams and up to four faulty requests at once, 512 tokens of context each.
  [server, noEos] = await Promise.all([startServer(['-np', '7', '-c', '3584']), startServer(['-np', '1'], { model })]);
});

after(async () => {
  // Each server waits a while for its idle connections to close: both at once.
  await Promise.all([server?.stop(), noEos?.stop()]);
  if (noEosDir) fs.rmSync(noEosDir, { recursive: true, force: true });
});

const post = (pathname, body) => json(server.base, pathname, { method: 'POST', body: JSON.stringify(body) });

// The events of one streamed request, with a callback after each; the text, the token count of
// the final event and the error events.
async function runStream(base, pathname, body, onEvent = () => {}) {
  const r = await fetch(base + pathname, { method: 'POST', body: JSON.stringify({ ...body, stream: true }) });
  assert.equal(r.status, 200);
  const decoder = new TextDecoder();
  let buffered = '';
  const out = { text: '', events: 0, tokensPredicted: undefined, errors: [], stopped: false };
  for await (const chunk of r.body) {
    buffered += decoder.decode(chunk, { stream: true });
    let end;
    while ((end = buffered.indexOf('\n\n')) >= 0) {
      const event = buffered.slice(0, end);
      buffered = buffered.slice(end + 2);
      assert.ok(event.startsWith('data: '), event);
      const data = JSON.parse(event.slice(6));
      out.events++;
      if (data.error) {
        out.errors.push(data.error);
      } else {
        out.text += data.content;
        if (data.stop) {
          out.stopped = true;
          out.tokensPredicted = data.tokens_predicted;
        }
      }
      onEvent(out);
    }
  }
  return out;
}

const STREAMS = [
  { prompt: 'In the beginning God created', seed: 11 },
  { prompt: 'And the LORD spake unto Moses', seed: 22 },
  { prompt: 'Blessed is the man that walketh', seed: 33 },
].map((s) => ({ ...s, n_predict: 160, temperature: 0, ignore_eos: true }));

// Each faulty request and what its answer must be: the HTTP status (200 for a stream, whose error
// comes as an event) and a part of the error message.
const FAULTS = [
  {
    name: 'a grammar that admits no first token',
    path: '/completion',
    body: { prompt: 'In the beginning', n_predict: 8, grammar: 'root ::= [\\x00]' },
    status: 400,
    message: /admits none of the model's tokens as the first token/,
  },
  {
    name: 'a grammar at a dead end after " the", streamed',
    path: '/completion',
    body: { prompt: 'In the beginning', n_predict: 8, temperature: 0, grammar: 'root ::= " the" [\\x00]', stream: true },
    status: 200,
    message: /after 1 token/,
    streamedText: ' the',
  },
  {
    name: 'a schema whose grammar is too ambiguous to follow',
    path: '/completion',
    body: { prompt: 'In the beginning', n_predict: 8, json_schema: { type: 'string', pattern: '^((a?){1000}){5}b$' } },
    status: 400,
    message: /too ambiguous/,
  },
  {
    name: 'an infill on a model without fill-in-the-middle tokens',
    path: '/infill',
    body: { prompt: '', input_prefix: 'In the', input_suffix: 'earth', n_predict: 8 },
    status: 501,
    message: /fill-in-the-middle/,
  },
];

async function sendFault(fault) {
  if (fault.body.stream) {
    const s = await runStream(server.base, fault.path, fault.body);
    return { status: 200, error: s.errors[0], text: s.text, errors: s.errors.length, stopped: s.stopped };
  }
  const r = await post(fault.path, fault.body);
  return { status: r.status, error: r.data?.error };
}

test('faulty requests end alone while three streams go on with all their tokens', async () => {
  const alone = [];
  for (const body of STREAMS) alone.push(await runStream(server.base, '/completion', body));
  for (const a of alone) {
    assert.deepEqual(a.errors, []);
    assert.equal(a.tokensPredicted, 160);
  }

  // The faults are sent once every stream has its first token, and answered while they run.
  let started = 0;
  let releaseFaults;
  const allStarted = new Promise((resolve) => { releaseFaults = resolve; });
  const streamsDone = [false, false, false];
  const streams = STREAMS.map((body, i) => runStream(server.base, '/completion', body, (s) => {
    if (s.events === 1 && ++started === STREAMS.length) releaseFaults();
  }).then((s) => { streamsDone[i] = true; return s; }));

  await allStarted;
  const answers = await Promise.all(FAULTS.map(async (f) => {
    const a = await sendFault(f);
    return { ...a, whileStreaming: streamsDone.every((d) => !d) };
  }));
  const together = await Promise.all(streams);

  FAULTS.forEach((f, i) => {
    const a = answers[i];
    assert.equal(a.status, f.status, `${f.name}: ${JSON.stringify(a)}`);
    assert.ok(a.error, `${f.name}: an error`);
    assert.match(a.error.message, f.message, f.name);
    assert.equal(a.error.code, f.status === 200 ? 400 : f.status, f.name);
    if (f.streamedText !== undefined) {
      assert.equal(a.text, f.streamedText, `${f.name}: the text before the error`);
      assert.equal(a.errors, 1);
      assert.equal(a.stopped, false);
    }
    assert.ok(a.whileStreaming, `${f.name} was answered while the streams ran`);
  });
  together.forEach((t, i) => {
    assert.deepEqual(t.errors, [], `stream ${i} sees no error event`);
    assert.equal(t.tokensPredicted, 160, `stream ${i}`);
    assert.equal(t.text, alone[i].text, `stream ${i} has the tokens it had alone`);
  });

  // The slots of the faulty requests serve again.
  const next = await post('/completion', { prompt: 'a', n_predict: 2, ignore_eos: true });
  assert.equal(next.status, 200);
  assert.equal(next.data.tokens_predicted, 2);
});

test('"ignore_eos" on a model without an end-of-sequence token generates', async () => {
  const whole = await json(noEos.base, '/completion', {
    method: 'POST', body: JSON.stringify({ prompt: 'a b c', n_predict: 6, ignore_eos: true }),
  });
  assert.equal(whole.status, 200, whole.text);
  assert.equal(whole.data.tokens_predicted, 6);
  const streamed = await runStream(noEos.base, '/completion', { prompt: 'a b c', n_predict: 6, ignore_eos: true });
  assert.deepEqual(streamed.errors, []);
  assert.equal(streamed.tokensPredicted, 6);
});
