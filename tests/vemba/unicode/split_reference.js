// Splits texts the way the pre-tokenizer does, with the engine's own Unicode regular expressions,
// for the cross-check in crosscheck_test.cpp. Arguments: a file of hex-encoded expressions and a
// file of hex-encoded texts, one per line. Prints, per text and expression, one line of the
// hex-encoded pieces ("-" for an empty piece): the matches and the gaps between them.
'use strict';
const fs = require('fs');

const hexLines = (file) => fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.length > 0);
const decode = (hex) => Buffer.from(hex === '-' ? '' : hex, 'hex').toString('utf8');
const encode = (s) => (s.length ? Buffer.from(s, 'utf8').toString('hex') : '-');

const exprs = hexLines(process.argv[2]).map(decode);
const out = [];
for (const line of hexLines(process.argv[3])) {
  const text = decode(line);
  for (const expr of exprs) {
    const pieces = [];
    let last = 0;
    for (const m of text.matchAll(new RegExp(expr, 'gu'))) {
      if (m.index > last) pieces.push(text.slice(last, m.index));
      pieces.push(m[0]);
      last = m.index + m[0].length;
    }
    if (last < text.length) pieces.push(text.slice(last));
    out.push(pieces.map(encode).join(' '));
  }
}
process.stdout.write(out.join('\n') + '\n');
