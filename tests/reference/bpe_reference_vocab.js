// Converts the two byte-pair encodings of the gpt-tokenizer package into vocabulary-only model
// files for the tokenizer reference tests and the tokenizer benchmark:
//   node bpe_reference_vocab.js <output folder>
// writes r50k_base.zekt (pre-tokenizer "gpt-2") and cl100k_base.zekt (pre-tokenizer "vemba3").
// Token texts are the encoding's byte strings in byte-level form, ids are the ranks, the special
// tokens keep the ids the package gives them (ids no token uses hold unused placeholders), and
// the merges are rebuilt from the ranks: a token of rank r is the pair that merging its bytes
// with the ranks below r ends with.
'use strict';
const fs = require('fs');
const path = require('path');

// Bytes that print as themselves keep their code point; the others take 256 and up in byte order.
function byteLevelTexts() {
  const texts = new Array(256);
  let next = 256;
  for (let b = 0; b < 256; b++) {
    const printable = (b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
    texts[b] = String.fromCodePoint(printable ? b : next++);
  }
  return texts;
}

function readRanks(encoding) {
  const dataDir = path.join(path.dirname(require.resolve('gpt-tokenizer/package.json')), 'data');
  const name = fs.readdirSync(dataDir).find((f) => f.startsWith(`${encoding}.`));
  if (!name) throw new Error(`${encoding}: no rank file in ${dataDir}`);
  const file = path.join(dataDir, name);
  const ranks = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (!line) continue;
    const [b64, rank] = line.split(' ');
    ranks[Number(rank)] = Buffer.from(b64, 'base64');
  }
  for (let i = 0; i < ranks.length; i++) {
    if (!ranks[i]) throw new Error(`${encoding}: rank ${i} is missing`);
  }
  return ranks;
}

// The special tokens of an encoding: the package's special texts that it encodes as one id.
function specialTokens(encoding, nRanks) {
  const mod = require(`gpt-tokenizer/cjs/encoding/${encoding}`);
  const specials = new Map();
  for (const [name, value] of Object.entries(mod)) {
    if (typeof value !== 'string' || !/^[A-Z]/.test(name) || !value.startsWith('<|')) continue;
    let ids;
    try {
      ids = mod.encode(value, { allowedSpecial: 'all' });
    } catch (e) {
      continue;
    }
    if (ids.length === 1 && ids[0] >= nRanks) specials.set(ids[0], value);
  }
  return specials;
}

// The two parts that byte-pair merging under ranks below `rank` leaves of `bytes`, or null.
function lastMerge(bytes, rank, rankOf) {
  let parts = Array.from(bytes, (b) => Buffer.from([b]));
  for (;;) {
    let best = -1;
    let bestRank = rank;
    for (let i = 0; i + 1 < parts.length; i++) {
      const r = rankOf.get(Buffer.concat([parts[i], parts[i + 1]]).toString('latin1'));
      if (r !== undefined && r < bestRank) {
        bestRank = r;
        best = i;
      }
    }
    if (best < 0) break;
    parts.splice(best, 2, Buffer.concat([parts[best], parts[best + 1]]));
  }
  return parts.length === 2 ? parts : null;
}

// --- A vocabulary-only model file: the header, the metadata and no tensors.
class ZektWriter {
  constructor() {
    this.chunks = [];
    this.nKv = 0;
  }
  u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v); this.chunks.push(b); }
  u64(v) { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); this.chunks.push(b); }
  str(s) { const b = Buffer.from(s, 'utf8'); this.u64(b.length); this.chunks.push(b); }
  key(k, type) { this.nKv++; this.str(k); this.u32(type); }
  setStr(k, v) { this.key(k, 8); this.str(v); }
  setU32(k, v) { this.key(k, 4); this.u32(v); }
  setArrStr(k, values) { this.key(k, 9); this.u32(8); this.u64(values.length); values.forEach((v) => this.str(v)); }
  setArrI32(k, values) {
    this.key(k, 9); this.u32(5); this.u64(values.length);
    const b = Buffer.alloc(4 * values.length);
    values.forEach((v, i) => b.writeInt32LE(v, 4 * i));
    this.chunks.push(b);
  }
  bytes() {
    const header = Buffer.alloc(24);
    header.write('ZEKT', 0, 'latin1');
    header.writeUInt32LE(3, 4);
    header.writeBigUInt64LE(0n, 8);
    header.writeBigUInt64LE(BigInt(this.nKv), 16);
    const body = Buffer.concat([header, ...this.chunks]);
    const pad = (32 - (body.length % 32)) % 32;
    return Buffer.concat([body, Buffer.alloc(pad)]);
  }
}

function convert(encoding, pre, outDir) {
  const ranks = readRanks(encoding);
  const specials = specialTokens(encoding, ranks.length);
  const nTokens = Math.max(ranks.length, ...specials.keys()) + 1;
  const bl = byteLevelTexts();
  const mapped = (bytes) => Array.from(bytes, (b) => bl[b]).join('');

  const rankOf = new Map(ranks.map((bytes, r) => [bytes.toString('latin1'), r]));
  const tokens = [];
  const kinds = [];
  for (let id = 0; id < nTokens; id++) {
    if (id < ranks.length) {
      tokens.push(mapped(ranks[id]));
      kinds.push(1);
    } else if (specials.has(id)) {
      tokens.push(specials.get(id));
      kinds.push(3);
    } else {
      tokens.push(`<|unused id ${id}|>`);
      kinds.push(5);
    }
  }
  const merges = [];
  let unreachable = 0;
  for (let r = 0; r < ranks.length; r++) {
    if (ranks[r].length < 2) continue;
    const parts = lastMerge(ranks[r], r, rankOf);
    if (parts === null) {
      unreachable++;
      continue;
    }
    merges.push(`${mapped(parts[0])} ${mapped(parts[1])}`);
  }

  const eot = [...specials.entries()].find(([, text]) => text === '<|endoftext|>')[0];
  const w = new ZektWriter();
  w.setStr('general.architecture', 'gpt2');
  w.setStr('general.name', `reference vocabulary ${encoding}`);
  w.setStr('tokenizer.tezo.model', 'gpt2');
  w.setStr('tokenizer.tezo.pre', pre);
  w.setArrStr('tokenizer.tezo.tokens', tokens);
  w.setArrI32('tokenizer.tezo.token_type', kinds);
  w.setArrStr('tokenizer.tezo.merges', merges);
  w.setU32('tokenizer.tezo.bos_token_id', eot);
  w.setU32('tokenizer.tezo.eos_token_id', eot);
  const file = path.join(outDir, `${encoding}.zekt`);
  fs.writeFileSync(`${file}.tmp`, w.bytes());
  fs.renameSync(`${file}.tmp`, file);
  process.stdout.write(`${file}: ${nTokens} tokens, ${merges.length} merges, ${specials.size} special, ` +
                      `${unreachable} tokens no single merge reaches\n`);
}

const outDir = process.argv[2];
if (!outDir) {
  process.stderr.write('usage: node bpe_reference_vocab.js <output folder>\n');
  process.exit(2);
}
fs.mkdirSync(outDir, { recursive: true });
convert('r50k_base', 'gpt-2', outDir);
convert('cl100k_base', 'vemba3', outDir);
