// The ONNX Runtime side of the prompt and decoding benchmark (bench/onnx_compare_bench.cpp): one
// model in one session on the CPU, driven by requests on standard input, one JSON object a line,
// each answered by one JSON line on standard output.
//
//   node ort_run.js MODEL.onnx THREADS
//   {"prompt": [ids], "chunk": 512, "decode": 64, "logits": "FILE"}
//     the prompt through the model in pieces of at most `chunk` tokens, each piece against the
//     keys and values of those before it, then `decode` greedy steps of one token each against
//     the cache. Answers {"prompt_s": seconds, "steps_s": [seconds per step], "tokens": [ids]};
//     with "logits", the prompt's last logits and those of the first step are written to FILE
//     (little-endian float32, one row after the other).
//
// The session runs with ONNX Runtime's own thread pool of THREADS threads, every graph
// optimisation on, sequential execution of the nodes, and otherwise its defaults.
'use strict';

const fs = require('fs');
const readline = require('readline');
const ort = require('onnxruntime-node');

async function main() {
  const [modelPath, threadsText] = process.argv.slice(2);
  const threads = Number(threadsText);
  const session = await ort.InferenceSession.create(modelPath, {
    executionProviders: ['cpu'],
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const pastNames = session.inputNames.filter((n) => n.startsWith('past_'));
  const meta = pastNames.map((n) => session.inputMetadata.find((m) => m.name === n));
  const kvShape = (m) => m.shape.map((d, i) => (i === 1 ? 0 : d));

  const emptyCache = () => {
    const feeds = {};
    pastNames.forEach((n, i) => {
      const shape = kvShape(meta[i]);
      feeds[n] = new ort.Tensor('float32', new Float32Array(0), shape);
    });
    return feeds;
  };
  const presentOf = (name) => name.replace('past_', 'present_');

  // One piece of tokens at positions from pos against the cache; the new cache and the logits.
  const step = async (cache, ids, pos) => {
    const feeds = Object.assign({}, cache);
    feeds.input_ids = new ort.Tensor('int64', BigInt64Array.from(ids.map(BigInt)), [ids.length]);
    feeds.positions = new ort.Tensor('int64', BigInt64Array.from(ids.map((_, i) => BigInt(pos + i))), [ids.length]);
    const out = await session.run(feeds);
    const next = {};
    for (const n of pastNames) next[n] = out[presentOf(n)];
    return { cache: next, logits: out.logits.data };
  };

  const argmax = (v) => {
    let best = 0;
    for (let i = 1; i < v.length; i++) if (v[i] > v[best]) best = i;
    return best;
  };

  const rl = readline.createInterface({ input: process.stdin });
  process.stdout.write(JSON.stringify({ ready: true, threads }) + '\n');
  for await (const line of rl) {
    if (!line.trim()) continue;
    const req = JSON.parse(line);
    const chunk = req.chunk || 512;
    let cache = emptyCache();
    let logits = null;
    const t0 = process.hrtime.bigint();
    for (let at = 0; at < req.prompt.length; at += chunk) {
      const r = await step(cache, req.prompt.slice(at, at + chunk), at);
      cache = r.cache;
      logits = r.logits;
    }
    const promptS = Number(process.hrtime.bigint() - t0) * 1e-9;
    const rows = [Float32Array.from(logits)];
    const stepsS = [];
    const tokens = [];
    let pos = req.prompt.length;
    for (let s = 0; s < (req.decode || 0); s++) {
      const token = argmax(logits);
      tokens.push(token);
      const ts = process.hrtime.bigint();
      const r = await step(cache, [token], pos++);
      cache = r.cache;
      logits = r.logits;
      stepsS.push(Number(process.hrtime.bigint() - ts) * 1e-9);
      if (s === 0) rows.push(Float32Array.from(logits));
    }
    if (req.logits) {
      const bytes = Buffer.concat(rows.map((r) => Buffer.from(r.buffer, r.byteOffset, r.byteLength)));
      fs.writeFileSync(req.logits, bytes);
    }
    process.stdout.write(JSON.stringify({ prompt_s: promptS, steps_s: stepsS, tokens }) + '\n');
  }
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
