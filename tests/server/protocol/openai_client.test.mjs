// The server's OpenAI-compatible protocol driven by the official OpenAI client, unmodified, with
// an API key set: the model list, chat completions whole and streamed, the refusals, the errors
// that end a stream, and the native forms the server keeps (recorded deviations).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { requireReference, startServer, json, MODEL } from './server_harness.mjs';

const { OpenAI, AuthenticationError, BadRequestError, APIError } = requireReference('openai');

const KEY = 'test-key-0123';
const ID_PATTERN = /^chatcmpl-[0-9A-Za-z]{32}$/;
let server;
let client;

before(async () => {
  server = await startServer(['-np', '4', '--embeddings', '--api-key', KEY]);
  client = new OpenAI({ baseURL: `${server.base}/v1`, apiKey: KEY, maxRetries: 0, timeout: 20000 });
});

after(async () => {
  await server?.stop();
});

const messages = [{ role: 'user', content: 'In the beginning' }];

test('models.list answers the one loaded model', async () => {
  const page = await client.models.list();
  assert.equal(page.data.length, 1);
  const [model] = page.data;
  assert.equal(model.id, MODEL);
  assert.equal(model.object, 'model');
  assert.equal(model.owned_by, 'vembakit');
  assert.ok(Math.abs(model.created - Date.now() / 1000) < 60);
  assert.deepEqual(Object.keys(model.meta), ['vocab_type', 'n_vocab', 'n_ctx_train', 'n_embd', 'n_params', 'size']);
});

test('chat.completions.create: finish reasons "length" and "stop", usage adds up', async () => {
  const cases = [
    { body: { max_tokens: 6 }, finish: 'length', completion_tokens: 6 },
    // A stop word a greedy Bible text meets at once.
    { body: { max_tokens: 40, stop: ' ' }, finish: 'stop' },
    { body: { max_tokens: 40, stop: [' '] }, finish: 'stop' },
  ];
  for (const c of cases) {
    const r = await client.chat.completions.create({ model: 'kjv', messages, temperature: 0, ...c.body });
    assert.equal(r.object, 'chat.completion');
    assert.match(r.id, ID_PATTERN);
    assert.equal(r.model, 'kjv');
    assert.equal(r.choices.length, 1);
    assert.equal(r.choices[0].index, 0);
    assert.equal(r.choices[0].finish_reason, c.finish, JSON.stringify(c));
    assert.equal(r.choices[0].message.role, 'assistant');
    assert.equal(typeof r.choices[0].message.content, 'string');
    if (c.finish === 'stop') assert.ok(!r.choices[0].message.content.includes(' '));
    if (c.completion_tokens) assert.equal(r.usage.completion_tokens, c.completion_tokens);
    assert.ok(r.usage.prompt_tokens > 0);
    assert.equal(r.usage.total_tokens, r.usage.prompt_tokens + r.usage.completion_tokens);
  }
  // Without "model" the answer names "unknown".
  const r = await client.chat.completions.create({ messages, max_tokens: 1 });
  assert.equal(r.model, 'unknown');
});

test('chat.completions.create streamed: role chunk first, one id, finish reason and usage last', async () => {
  const whole = await client.chat.completions.create({ messages, temperature: 0, max_tokens: 8 });
  const stream = await client.chat.completions.create({ messages, temperature: 0, max_tokens: 8, stream: true });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);

  assert.ok(chunks.length >= 3, JSON.stringify(chunks));
  assert.deepEqual(chunks[0].choices[0].delta, { role: 'assistant' });
  const ids = new Set(chunks.map((c) => c.id));
  assert.equal(ids.size, 1);
  assert.match(chunks[0].id, ID_PATTERN);
  assert.notEqual(chunks[0].id, whole.id);
  for (const c of chunks) {
    assert.equal(c.object, 'chat.completion.chunk');
    assert.equal(c.choices.length, 1);
    assert.equal(c.choices[0].index, 0);
  }
  const last = chunks.at(-1);
  assert.equal(last.choices[0].finish_reason, 'length');
  assert.deepEqual(last.choices[0].delta, {});
  assert.deepEqual(last.usage, whole.usage);
  for (const c of chunks.slice(0, -1)) {
    assert.equal(c.choices[0].finish_reason, null);
    assert.equal(c.usage, undefined);
  }
  // The content deltas make the same text as the whole answer (greedy sampling).
  const text = chunks.map((c) => c.choices[0].delta.content ?? '').join('');
  assert.equal(text, whole.choices[0].message.content);

  const stopped = await client.chat.completions.create({ messages, temperature: 0, max_tokens: 40, stop: [' '], stream: true });
  const reasons = [];
  for await (const chunk of stopped) reasons.push(chunk.choices[0].finish_reason);
  assert.equal(reasons.at(-1), 'stop');
});

test('refusals are BadRequestError with the server message; a wrong key is AuthenticationError', async () => {
  const refusals = [
    [{ n: 2 }, 'Only one completion choice is allowed'],
    [{ tools: [] }, 'Unsupported param: tools'],
    [{ tools: [], tool_choice: 'auto' }, 'Unsupported param: tools'],
    [{ tool_choice: 'none' }, 'Unsupported param: tool_choice'],
    [{ top_logprobs: 5 }, 'top_logprobs requires logprobs to be set to true'],
    [{ response_format: { type: 'json_schema' } },
     'response_format type must be one of "text" or "json_object", but got: json_schema'],
  ];
  for (const [extra, message] of refusals) {
    await assert.rejects(client.chat.completions.create({ messages, max_tokens: 1, ...extra }), (e) => {
      assert.ok(e instanceof BadRequestError, `${JSON.stringify(extra)}: ${e}`);
      assert.equal(e.status, 400);
      assert.equal(e.error.message, message);
      assert.equal(e.error.type, 'invalid_request_error');
      return true;
    });
  }
  for (const accepted of [{ n: 1 }, { response_format: { type: 'text' } }, { response_format: { type: 'json_object' } }]) {
    const r = await client.chat.completions.create({ messages, max_tokens: 2, ...accepted });
    assert.equal(r.object, 'chat.completion');
  }

  const wrong = new OpenAI({ baseURL: `${server.base}/v1`, apiKey: 'not-the-key', maxRetries: 0 });
  await assert.rejects(wrong.chat.completions.create({ messages, max_tokens: 1 }), AuthenticationError);
  await assert.rejects(wrong.completions.create({ prompt: 'a', max_tokens: 1 }), AuthenticationError);
  // The model list is open.
  assert.equal((await wrong.models.list()).data.length, 1);
});

test('bodies that are not chat requests are 400 invalid_request_error', async () => {
  const auth = { Authorization: `Bearer ${KEY}` };
  const cases = [
    ['{"messages": [', /parse error/],
    ['{}', /"messages" must be an array/],
    ['{"messages": "hello"}', /"messages" must be an array/],
    ['[1, 2]', /"messages" must be an array/],
  ];
  for (const [body, message] of cases) {
    const r = await json(server.base, '/v1/chat/completions', { method: 'POST', headers: auth, body });
    assert.equal(r.status, 400, body);
    assert.equal(r.data.error.type, 'invalid_request_error');
    assert.match(r.data.error.message, message);
  }
  // Content given as parts counts as empty; the request is still served.
  const parts = await json(server.base, '/chat/completions', {
    method: 'POST', headers: auth,
    body: JSON.stringify({ messages: [{ role: 'user', content: [{ type: 'text', text: 'x' }] }], max_tokens: 1 }),
  });
  assert.equal(parts.status, 200);
});

test('completions.create answers the native form, whole and streamed (recorded deviation)', async () => {
  // Deviation: the native request keys, so "n_predict" and not "max_tokens" limits the length; the
  // answer is the native completion object, without "choices".
  const whole = await client.completions.create({ model: 'kjv', prompt: 'In the beginning', n_predict: 4, temperature: 0 });
  assert.equal(whole.choices, undefined);
  assert.equal(typeof whole.content, 'string');
  assert.equal(whole.stop, true);
  assert.equal(whole.tokens_predicted, 4);

  const stream = await client.completions.create({ prompt: 'In the beginning', n_predict: 4, temperature: 0, stream: true });
  const events = [];
  for await (const e of stream) events.push(e);  // ends with the body: there is no "[DONE]" marker
  assert.equal(events.at(-1).stop, true);
  assert.ok(events.slice(0, -1).every((e) => e.stop === false && typeof e.content === 'string'));
  assert.equal(events.map((e) => e.content).join(''), whole.content);
});

test('embeddings.create with encoding_format "float": order, index, usage', async () => {
  const input = ['In the beginning', 'God created', 'In the beginning'];
  const r = await client.embeddings.create({ model: 'kjv', input, encoding_format: 'float' });
  assert.equal(r.object, 'list');
  assert.equal(r.model, 'kjv');
  assert.equal(r.data.length, 3);
  r.data.forEach((d, i) => {
    assert.equal(d.index, i);
    assert.equal(d.object, 'embedding');
    assert.equal(d.embedding.length, 256);
  });
  assert.deepEqual(r.data[0].embedding, r.data[2].embedding);
  assert.notDeepEqual(r.data[0].embedding, r.data[1].embedding);
  assert.ok(r.usage.prompt_tokens > 0);
  assert.equal(r.usage.total_tokens, r.usage.prompt_tokens);
});

test('recorded deviations: an OpenAI-style logit_bias object is ignored; probabilities at the top level', async () => {
  const plain = await client.chat.completions.create({ messages, temperature: 0, max_tokens: 4 });
  const tokens = await json(server.base, '/tokenize', {
    method: 'POST', headers: { Authorization: `Bearer ${KEY}` },
    body: JSON.stringify({ content: plain.choices[0].message.content }),
  });
  const first = tokens.data.tokens[0];
  const biased = await client.chat.completions.create({
    messages, temperature: 0, max_tokens: 4, logit_bias: { [String(first)]: -100 },
  });
  assert.equal(biased.choices[0].message.content, plain.choices[0].message.content);

  const withProbs = await client.chat.completions.create({ messages, temperature: 0, max_tokens: 3, logprobs: true, top_logprobs: 2 });
  assert.equal(withProbs.choices[0].logprobs, undefined);
  assert.equal(withProbs.completion_probabilities.length, 3);
  for (const p of withProbs.completion_probabilities) assert.equal(p.probs.length, 2);
  // "logprobs": false still asks for them, with "top_logprobs" or its default of 20.
  const falseProbs = await client.chat.completions.create({ messages, max_tokens: 1, logprobs: false });
  assert.equal(falseProbs.completion_probabilities[0].probs.length, 20);
});

test('a stream the engine ends with an error raises in the iterator with the server message', async () => {
  const bad = await client.chat.completions.create({ messages, max_tokens: 4, stream: true, grammar: 'root ::= undefined-rule' });
  await assert.rejects(async () => {
    for await (const chunk of bad) assert.fail(`no chunk expected: ${JSON.stringify(chunk)}`);
  }, (e) => {
    assert.ok(e instanceof APIError, String(e));
    assert.match(e.message, /Failed to parse grammar/);
    return true;
  });

  // Another client's system prompt stops the stream mid-way.
  const long = await client.chat.completions.create({ messages, max_tokens: 400, stream: true, ignore_eos: true });
  let seen = 0;
  await assert.rejects(async () => {
    for await (const chunk of long) {
      seen++;
      if (seen === 3) {
        const other = await json(server.base, '/completion', {
          method: 'POST', headers: { Authorization: `Bearer ${KEY}` },
          body: JSON.stringify({ prompt: 'a', n_predict: 1, system_prompt: 'Hear, O Israel' }),
        });
        assert.equal(other.status, 200);
      }
      assert.ok(chunk.choices[0].finish_reason === null, 'the stream must not finish normally');
    }
  }, (e) => {
    assert.ok(e instanceof APIError, String(e));
    assert.match(e.message, /system prompt was changed/);
    return true;
  });
  assert.ok(seen >= 3);
});
