// Token ids of the gpt-tokenizer package's own encoder, for the tokenizer reference tests:
//   node bpe_reference_tokens.js <encoding> <special|plain> <file of hex-encoded texts>
// prints one line per text: its ids separated by spaces. "special" takes the encoding's special
// texts as their tokens, "plain" tokenizes them as ordinary text.
'use strict';
const fs = require('fs');

const [encoding, mode, file] = process.argv.slice(2);
const { encode } = require(`gpt-tokenizer/cjs/encoding/${encoding}`);
const options = mode === 'special' ? { allowedSpecial: 'all' } : { disallowedSpecial: new Set() };
const out = [];
for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
  if (!line) continue;
  const text = Buffer.from(line === '-' ? '' : line, 'hex').toString('utf8');
  out.push(encode(text, options).join(' '));
}
process.stdout.write(out.join('\n') + '\n');
