// Throughput of the gpt-tokenizer package's own encoder on a text file, for the tokenizer
// benchmark:
//   node bpe_reference_speed.js <encoding> <text file> <runs>
// prints the bytes per second of the median run and the token count. The encoder's cache of
// merged words is cleared before every run, so each run starts as cold as a single call.
'use strict';
const fs = require('fs');

const [encoding, file, runsArg] = process.argv.slice(2);
const api = require(`gpt-tokenizer/cjs/encoding/${encoding}`);
const text = fs.readFileSync(file, 'utf8');
const bytes = Buffer.byteLength(text, 'utf8');
const runs = Math.max(1, Number(runsArg) || 5);
let tokens = 0;
api.encode(text.slice(0, 1000));  // load the ranks outside the timing
const seconds = [];
for (let i = 0; i < runs; i++) {
  api.clearMergeCache();
  const t0 = process.hrtime.bigint();
  tokens = api.encode(text, { disallowedSpecial: new Set() }).length;
  seconds.push(Number(process.hrtime.bigint() - t0) / 1e9);
}
seconds.sort((a, b) => a - b);
process.stdout.write(`${bytes / seconds[Math.floor(runs / 2)]} ${tokens}\n`);
