#!/usr/bin/env node
// A stand-in for the server while the page is tested without a model: it serves the page's
// files with the server's content types and answers POST /completion with a short event
// stream of made-up tokens, shaped as the server's stream is. Usage:
//   node static_server.mjs --host 127.0.0.1 --port PORT [--api-key KEY] [--path DIR]
// What it streams depends on the request:
//   - a grammar of one literal (root ::= "text") makes the reply exactly that text;
//   - a grammar that does not start with such a rule ends the stream with an error record;
//   - "n_predict" above 1000 gives a long, slow stream (to be stopped);
//   - otherwise a few tokens, the first two in one network write.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const PUBLIC_DIR = path.resolve(here, '..', '..', '..', 'examples', 'server', 'public');

const FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/index.js': ['index.js', 'text/javascript; charset=utf-8'],
  '/completion.js': ['completion.js', 'text/javascript; charset=utf-8'],
  '/json-schema-to-grammar.mjs': ['json-schema-to-grammar.mjs', 'text/javascript; charset=utf-8'],
};

function parseArgs(argv) {
  const options = { host: '127.0.0.1', port: 8080, apiKey: '', path: '' };
  for (let i = 0; i < argv.length; i += 2) {
    const [flag, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value after ${flag}`);
    if (flag === '--host') options.host = value;
    else if (flag === '--port') options.port = Number(value);
    else if (flag === '--api-key') options.apiKey = value;
    else if (flag === '--path') options.path = value;
    else throw new Error(`unknown argument: ${flag}`);
  }
  return options;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function sendJson(res, status, body, contentType = 'application/json; charset=utf-8') {
  res.writeHead(status, { 'Content-Type': contentType, Server: 'vembakit' });
  res.end(JSON.stringify(body));
}

function sendError(res, status, message, type) {
  sendJson(res, status, { error: { code: status, message, type } });
}

// The text a grammar of one literal rule forces, or null.
function forcedText(grammar) {
  const m = /^root ::= "((?:[^"\\]|\\.)*)"\s*$/.exec(grammar.trim());
  if (!m) return null;
  return m[1].replace(/\\(.)/g, (_, c) => ({ n: '\n', r: '\r', t: '\t' })[c] ?? c);
}

function split(text, size) {
  const pieces = [];
  for (let i = 0; i < text.length; i += size) pieces.push(text.slice(i, i + size));
  return pieces;
}

function partial(content, body) {
  const record = { content, stop: false, id_slot: 0, multimodal: false };
  if (body.n_probs > 0) {
    record.completion_probabilities = [{
      content,
      probs: [{ tok_str: content, prob: 0.75 }, { tok_str: '<alt>', prob: 0.25 }].slice(0, body.n_probs),
    }];
  }
  return record;
}

function final(body, tokens) {
  const prompt = String(body.prompt ?? '');
  const promptTokens = Math.max(1, Math.ceil(prompt.length / 4));
  return {
    content: '',
    id_slot: 0,
    stop: true,
    model: 'stand-in',
    tokens_predicted: tokens,
    tokens_evaluated: promptTokens,
    generation_settings: { temperature: body.temperature ?? 0.8, n_predict: body.n_predict ?? -1 },
    prompt,
    truncated: false,
    stopped_eos: true,
    stopped_word: false,
    stopped_limit: false,
    stopping_word: '',
    tokens_cached: promptTokens + tokens,
    timings: {
      prompt_n: promptTokens,
      prompt_ms: 5.0,
      prompt_per_token_ms: 5.0 / promptTokens,
      prompt_per_second: (1000 / 5.0) * promptTokens,
      predicted_n: tokens,
      predicted_ms: 25.0 * tokens,
      predicted_per_token_ms: 25.0,
      predicted_per_second: 40.0,
    },
  };
}

const event = (data) => `data: ${JSON.stringify(data)}\n\n`;

export function createServer(options) {
  let streaming = 0;   // streams in progress: the one slot is busy while one runs

  const authorized = (req) => !options.apiKey || req.headers.authorization === `Bearer ${options.apiKey}`;

  async function completion(req, res, body) {
    const grammar = typeof body.grammar === 'string' ? body.grammar : '';
    const forced = grammar ? forcedText(grammar) : null;
    const failing = grammar !== '' && forced === null;
    const long = Number(body.n_predict) > 1000;
    const chat = /\nVemba:$/.test(String(body.prompt ?? ''));
    let tokens;
    if (forced !== null) tokens = split(forced, 5);
    else if (failing) tokens = [' Sorry', ','];
    else if (long) tokens = Array.from({ length: 1000 }, (_, i) => ` word${i}`);
    else if (chat) tokens = [' Hello', ' there', '!', ' How', ' can', ' I', ' help', '?'];
    else tokens = [' and', ' they', ' lived', ' happily', '.'];
    if (Number.isInteger(body.n_predict) && body.n_predict >= 0) tokens = tokens.slice(0, body.n_predict);

    let closed = false;
    res.on('close', () => { closed = true; });
    ++streaming;
    try {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', Server: 'vembakit' });
      if (!body.stream) {
        res.end(JSON.stringify({ ...final(body, tokens.length), content: tokens.join('') }));
        return;
      }
      // Two events in one write: the client must split them.
      let i = 0;
      if (tokens.length >= 2) {
        res.write(event(partial(tokens[0], body)) + event(partial(tokens[1], body)));
        i = 2;
      }
      for (; i < tokens.length && !closed; ++i) {
        await sleep(long ? 20 : 25);
        if (!closed) res.write(event(partial(tokens[i], body)));
      }
      if (closed) return;
      await sleep(10);
      if (failing) {
        res.end(event({ error: { code: 400, message: 'failed to parse grammar', type: 'invalid_request_error' } }));
      } else {
        res.end(event(final(body, tokens.length)));
      }
    } finally {
      --streaming;
    }
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const route = url.pathname;

    if (req.method === 'GET' && options.path) {
      const file = path.join(options.path, route.endsWith('/') ? `${route}index.html` : route);
      if (file.startsWith(path.resolve(options.path)) && fs.existsSync(file) && fs.statSync(file).isFile()) {
        res.writeHead(200, { 'Content-Type': 'text/html', Server: 'vembakit' });
        res.end(fs.readFileSync(file));
        return;
      }
    }
    if (req.method === 'GET' && Object.prototype.hasOwnProperty.call(FILES, route)) {
      const [name, type] = FILES[route];
      res.writeHead(200, { 'Content-Type': type, Server: 'vembakit' });
      res.end(fs.readFileSync(path.join(PUBLIC_DIR, name)));
      return;
    }
    if (req.method === 'GET' && route === '/health') {
      const idle = streaming > 0 ? 0 : 1;
      sendJson(res, 200, { status: idle ? 'ok' : 'no slot available', slots_idle: idle, slots_processing: 1 - idle },
               'application/json');
      return;
    }
    if (req.method === 'GET' && route === '/props') {
      if (!authorized(req)) return sendError(res, 401, 'Invalid API Key', 'authentication_error');
      sendJson(res, 200, { system_prompt: '', default_generation_settings: { temperature: 0.8 }, total_slots: 1 });
      return;
    }
    if (req.method === 'POST' && route === '/completion') {
      if (!authorized(req)) return sendError(res, 401, 'Invalid API Key', 'authentication_error');
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        let body;
        try {
          body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        } catch (e) {
          sendError(res, 400, e.message, 'invalid_request_error');
          return;
        }
        completion(req, res, body).catch((e) => {
          console.error(e);
          res.destroy();
        });
      });
      return;
    }
    sendError(res, 404, 'File Not Found', 'not_found_error');
  });
  return server;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const options = parseArgs(process.argv.slice(2));
  const server = createServer(options);
  server.listen(options.port, options.host, () => {
    console.log(`stand-in server listening on http://${options.host}:${options.port}/`);
  });
  const stop = () => {
    server.closeAllConnections();
    server.close(() => process.exit(0));
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
