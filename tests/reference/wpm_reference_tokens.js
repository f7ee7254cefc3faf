// Token ids of the @huggingface/tokenizers package configured as a word-piece tokenizer (its
// own normaliser, pre-tokenizer, model and post-processor for that family) over a hand-made
// vocabulary, for the word-piece reference test:
//   node wpm_reference_tokens.js <vocabulary, one token per line> <file of hex-encoded texts>
// prints one line per text: its ids (with the classification and separator tokens around them)
// separated by spaces.
'use strict';
const fs = require('fs');
const { Tokenizer } = require('@huggingface/tokenizers');

const [vocabFile, file] = process.argv.slice(2);
const vocab = {};
fs.readFileSync(vocabFile, 'utf8').split('\n').filter((t) => t.length > 0).forEach((t, i) => { vocab[t] = i; });
const special = ['[PAD]', '[UNK]', '[CLS]', '[SEP]', '[MASK]'];
const tokenizer = new Tokenizer({
  added_tokens: special.map((t) => ({ id: vocab[t], content: t, single_word: false, lstrip: false, rstrip: false,
                                      normalized: false, special: true })),
  normalizer: { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: true, strip_accents: true, lowercase: true },
  pre_tokenizer: { type: 'BertPreTokenizer' },
  post_processor: { type: 'BertProcessing', sep: ['[SEP]', vocab['[SEP]']], cls: ['[CLS]', vocab['[CLS]']] },
  decoder: { type: 'WordPiece', prefix: '##' },
  model: { type: 'WordPiece', unk_token: '[UNK]', continuing_subword_prefix: '##', max_input_chars_per_word: 100, vocab },
}, { do_lower_case: true });
const out = [];
for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
  if (!line) continue;
  const text = Buffer.from(line === '-' ? '' : line, 'hex').toString('utf8');
  out.push(tokenizer.encode(text).ids.join(' '));
}
process.stdout.write(out.join('\n') + '\n');
