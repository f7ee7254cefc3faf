// JSON Schema to grammar, for the web page: turns a schema into grammar text whose start rule
// "root" admits JSON text of the shape the schema describes, and only valid JSON text. It
// follows the same rules as the server's own converter, so a schema converted here or there
// gives the same rules.

const SPACE_RULE = '" "?';

// The largest repetition count a schema may ask for (minItems, maxItems, minLength, maxLength
// and the counts of {m,n} in a pattern): the grammar grows with the count, and a larger one
// would only stall the page.
const REPETITION_LIMIT = 1000;

// The deepest the optional copies of a bounded repetition nest in one rule when buildRepetition
// may define rules: the copies past it go on in a rule of their own, so that the server's grammar
// parser, which reads groups nested 256 deep, reads every grammar made here.
const REPETITION_NESTING_LIMIT = 32;

// The deepest groups may nest in a "pattern".
const PATTERN_DEPTH_LIMIT = 128;

// Grammar text for min to max repetitions of item (max Infinity: no maximum), separated by
// separator when it is not empty. itemIsLiteral says item is one quoted literal, whose fixed
// copies are then merged into one literal. defineRule(copies, body), when given, stores body (up
// to copies further items, each after the separator) as a rule and returns its name; optional
// copies then nest at most REPETITION_NESTING_LIMIT deep and go on in such rules.
function buildRepetition(item, min, max, separator = "", itemIsLiteral = false, defineRule = null) {
  const hasMax = max !== Infinity;
  if (!separator) {
    if (min === 0 && max === 1) {
      return `${item}?`;
    }
    if (min === 1 && !hasMax) {
      return `${item}+`;
    }
  }

  let result = "";
  if (min > 0) {
    if (itemIsLiteral && !separator && item.length >= 2) {
      result = `"${item.slice(1, -1).repeat(min)}"`;
    } else {
      const between = separator ? ` ${separator} ` : " ";
      result = Array(min).fill(item).join(between);
    }
  }
  if (min > 0 && max !== min) {
    result += " ";
  }

  if (hasMax) {
    // Up to n more copies, each optional and nested in the one before, so that only a prefix
    // of them can be present; prefix says a separator goes before the first copy.
    const content = (withSep) => (withSep && separator ? `${separator} ${item}` : item);
    const nested = (count, withSep) => {
      const open = `(${content(withSep)} `;
      return open.repeat(count).slice(0, -1) + ")?".repeat(count);
    };
    const opt = (n, prefix) => {
      if (n === 0) {
        return "";
      }
      if (n === 1) {
        return `(${content(prefix)})?`;
      }
      if (defineRule && n > REPETITION_NESTING_LIMIT) {
        // The innermost copy is followed by a rule that holds the rest.
        const more = n - REPETITION_NESTING_LIMIT;
        const rest = defineRule(more, opt(more, true));
        let out = "";
        for (let k = 0; k < REPETITION_NESTING_LIMIT; ++k) {
          out += `(${content(k === 0 ? prefix : true)} `;
        }
        return out + rest + ")?".repeat(REPETITION_NESTING_LIMIT);
      }
      if (separator && !prefix) {
        return `(${content(false)} ${n - 1 === 1 ? `(${content(true)})?` : nested(n - 1, true)})?`;
      }
      return nested(n, prefix);
    };
    result += opt(max - min, min > 0);
  } else {
    const more = separator ? `(${separator} ${item})` : `(${item})`;
    if (min === 0 && separator) {
      result = `(${item} ${more}*)?`;
    } else {
      result += `${more}*`;
    }
  }
  return result;
}

const UP_TO_15_DIGITS = buildRepetition("[0-9]", 0, 15);
const HEX = "[0-9a-fA-F]";

const PRIMITIVE_RULES = {
  boolean: { content: '("true" | "false") space', deps: [] },
  "decimal-part": { content: `[0-9] ${UP_TO_15_DIGITS}`, deps: [] },
  "integral-part": { content: `[0-9] | [1-9] ${UP_TO_15_DIGITS}`, deps: [] },
  number: {
    content: '("-"? integral-part) ("." decimal-part)? ([eE] [-+]? integral-part)? space',
    deps: ["integral-part", "decimal-part"],
  },
  integer: { content: '("-"? integral-part) space', deps: ["integral-part"] },
  value: {
    content: "object | array | string | number | boolean | null",
    deps: ["object", "array", "string", "number", "boolean", "null"],
  },
  object: {
    content: '"{" space ( string ":" space value ("," space string ":" space value)* )? "}" space',
    deps: ["string", "value"],
  },
  array: { content: '"[" space ( value ("," space value)* )? "]" space', deps: ["value"] },
  uuid: {
    content: `"\\"" ${HEX.repeat(8)} "-" ${HEX.repeat(4)} "-" ${HEX.repeat(4)} "-" ${HEX.repeat(4)} "-" ` +
      `${HEX.repeat(12)} "\\"" space`,
    deps: [],
  },
  // Raw control characters are not allowed inside a JSON string; they come only as escapes.
  char: {
    content: `[^"\\\\\\x00-\\x1F] | "\\\\" (["\\\\/bfnrt] | "u" ${HEX} ${HEX} ${HEX} ${HEX})`,
    deps: [],
  },
  string: { content: '"\\"" char* "\\"" space', deps: ["char"] },
  null: { content: '"null" space', deps: [] },
};

const STRING_FORMAT_RULES = {
  // Calendar dates only: each month has its own last day, and February 29 needs a leap year
  // (a multiple of 4 that is not a century, or a multiple of 400).
  date: {
    content:
      '[0-9] [0-9] [0-9] [0-9] "-" ( ( "0" [13578] | "1" [02] ) "-" ( "0" [1-9] | [1-2] [0-9] | "3" [0-1] ) ' +
      '| ( "0" [469] | "11" ) "-" ( "0" [1-9] | [1-2] [0-9] | "30" ) ' +
      '| "02-" ( "0" [1-9] | "1" [0-9] | "2" [0-8] ) ) ' +
      '| ( [0-9] [0-9] ( "0" [48] | [2468] [048] | [13579] [26] ) ' +
      '| ( "0" [048] | [2468] [048] | [13579] [26] ) "00" ) "-02-29"',
    deps: [],
  },
  time: {
    content:
      '([01] [0-9] | "2" [0-3]) ":" [0-5] [0-9] ":" [0-5] [0-9] ( "." [0-9] [0-9] [0-9] )? ' +
      '( "Z" | ( "+" | "-" ) ( [01] [0-9] | "2" [0-3] ) ":" [0-5] [0-9] )',
    deps: [],
  },
  "date-time": { content: 'date "T" time', deps: ["date", "time"] },
  "date-string": { content: '"\\"" date "\\"" space', deps: ["date"] },
  "time-string": { content: '"\\"" time "\\"" space', deps: ["time"] },
  "date-time-string": { content: '"\\"" date-time "\\"" space', deps: ["date-time"] },
};

const RESERVED_NAMES = new Set(["root", ...Object.keys(PRIMITIVE_RULES), ...Object.keys(STRING_FORMAT_RULES)]);

// The characters a literal run of a pattern does not take as plain characters.
const NON_LITERAL_SET = new Set("|.()[]{}*+?");

const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const isEmpty = (value) =>
  value === null || (typeof value === "object" && (Array.isArray(value) ? value.length : Object.keys(value).length) === 0);

function sanitizeRuleName(name) {
  return name.replace(/[^a-zA-Z0-9-]+/g, "-");
}

function hex2(n) {
  return n.toString(16).toUpperCase().padStart(2, "0");
}

// Appends text with the characters a grammar literal cannot hold as they are escaped.
function escapeLiteral(text) {
  let out = "";
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === "\\") out += "\\\\";
    else if (ch === "\r") out += "\\r";
    else if (ch === "\n") out += "\\n";
    else if (ch === "\t") out += "\\t";
    else if (c < 0x20) out += `\\x${hex2(c)}`;
    else out += ch;
  }
  return out;
}

// The grammar literal that matches text exactly.
function formatLiteral(text) {
  return `"${escapeLiteral(text)}"`;
}

// The inside of a grammar literal that matches the JSON string encoding of the character cp.
function jsonCharLiteral(cp) {
  const short = { 0x22: '\\"', 0x5c: "\\\\", 0x08: "\\b", 0x0c: "\\f", 0x0a: "\\n", 0x0d: "\\r", 0x09: "\\t" };
  let encoded;
  if (hasOwn(short, cp)) {
    encoded = short[cp];
  } else if (cp < 0x20) {
    encoded = `\\u00${cp.toString(16).padStart(2, "0")}`;
  } else {
    encoded = String.fromCodePoint(cp);
  }
  return escapeLiteral(encoded);
}

// Sets of code points as sorted ranges [lo, hi].
const MAX_CODE_POINT = 0x10ffff;

function normalizeRanges(ranges) {
  const sorted = ranges.map((r) => [r[0], r[1]]).sort((a, b) => a[0] - b[0]);
  const out = [];
  for (const r of sorted) {
    if (out.length && r[0] <= out[out.length - 1][1] + 1) {
      out[out.length - 1][1] = Math.max(out[out.length - 1][1], r[1]);
    } else {
      out.push(r);
    }
  }
  return out;
}

function complementRanges(set) {
  const out = [];
  let next = 0;
  for (const [lo, hi] of set) {
    if (lo > next) {
      out.push([next, lo - 1]);
    }
    next = hi + 1;
  }
  if (next <= MAX_CODE_POINT) {
    out.push([next, MAX_CODE_POINT]);
  }
  return out;
}

function subtractRanges(set, minus) {
  const keep = complementRanges(normalizeRanges(minus));
  const out = [];
  let a = 0;
  let b = 0;
  while (a < set.length && b < keep.length) {
    const lo = Math.max(set[a][0], keep[b][0]);
    const hi = Math.min(set[a][1], keep[b][1]);
    if (lo <= hi) {
      out.push([lo, hi]);
    }
    if (set[a][1] < keep[b][1]) {
      ++a;
    } else {
      ++b;
    }
  }
  return out;
}

const setHas = (set, cp) => set.some(([lo, hi]) => lo <= cp && cp <= hi);

// One character inside a bracket class of grammar text.
function classChar(cp) {
  if (cp === 0x5c || cp === 0x5d) {
    return `\\${String.fromCodePoint(cp)}`;
  }
  if (cp >= 0x20 && cp < 0x7f && cp !== 0x2d && cp !== 0x5e) {
    return String.fromCodePoint(cp);
  }
  const digits = cp.toString(16).toUpperCase();
  if (cp < 0x100) return `\\x${digits.padStart(2, "0")}`;
  if (cp < 0x10000) return `\\u${digits.padStart(4, "0")}`;
  return `\\U${digits.padStart(8, "0")}`;
}

function classItems(set) {
  let out = "";
  for (const [lo, hi] of set) {
    out += classChar(lo);
    if (hi > lo + 1) out += "-";
    if (hi > lo) out += classChar(hi);
  }
  return out;
}

// A bracket class of the hexadecimal digits whose values (0 to 15) digits marks.
function hexDigitClass(digits) {
  const runs = (from, to, symbols) => {
    let out = "";
    for (let d = from; d < to; ) {
      if (!digits[d]) {
        ++d;
        continue;
      }
      let end = d;
      while (end + 1 < to && digits[end + 1]) ++end;
      out += symbols[d - from];
      if (end - d >= 2) out += "-";
      if (end > d) out += symbols[end - from];
      d = end + 1;
    }
    return out;
  };
  return `[${runs(0, 10, "0123456789")}${runs(10, 16, "abcdef")}${runs(10, 16, "ABCDEF")}]`;
}

// Alternatives of grammar text that together match the JSON text of any one character of set
// (normalized, not empty).
function jsonStringCharAlternatives(set) {
  const alternatives = [];
  const plain = subtractRanges(set, [[0x00, 0x1f], [0x22, 0x22], [0x5c, 0x5c]]);
  if (plain.length) {
    const others = complementRanges(plain);
    alternatives.push(others.length <= plain.length ? `[^${classItems(others)}]` : `[${classItems(plain)}]`);
  }
  let letters = "";
  for (const [cp, letter] of [[0x22, '"'], [0x5c, "\\\\"], [0x08, "b"], [0x0c, "f"], [0x0a, "n"], [0x0d, "r"], [0x09, "t"]]) {
    if (setHas(set, cp)) letters += letter;
  }
  if (letters) {
    alternatives.push(`"\\\\" [${letters}]`);
  }
  const low = [Array(16).fill(false), Array(16).fill(false)];
  const any = [false, false];
  for (let cp = 0; cp < 0x20; ++cp) {
    if (setHas(set, cp)) {
      low[cp >> 4][cp & 0xf] = true;
      any[cp >> 4] = true;
    }
  }
  if (low[0].every(Boolean) && low[1].every(Boolean)) {
    alternatives.push('"\\\\u00" [01] [0-9a-fA-F]');
  } else if (any[0] && any[1]) {
    alternatives.push(`"\\\\u00" ( "0" ${hexDigitClass(low[0])} | "1" ${hexDigitClass(low[1])} )`);
  } else if (any[0] || any[1]) {
    const hi = any[0] ? 0 : 1;
    alternatives.push(`"\\\\u00${hi}" ${hexDigitClass(low[hi])}`);
  }
  return alternatives;
}

const isHexDigit = (c) => (c >= 0x30 && c <= 0x39) || (c >= 0x61 && c <= 0x66) || (c >= 0x41 && c <= 0x46);
const isAlnum = (c) => (c >= 0x30 && c <= 0x39) || (c >= 0x61 && c <= 0x7a) || (c >= 0x41 && c <= 0x5a);

function readHex(cps, at, count) {
  if (at + count > cps.length) return -1;
  let value = 0;
  for (let k = 0; k < count; ++k) {
    if (!isHexDigit(cps[at + k])) return -1;
    value = value * 16 + parseInt(String.fromCodePoint(cps[at + k]), 16);
  }
  return value;
}

// The character of the escape that starts with the backslash at cps[i]: {cp, next}. Escapes
// that stand for a set of characters (\d, \w, \s and their negations), assertions and
// back-references are refused.
function readEscape(cps, i, inClass) {
  if (i + 1 >= cps.length) {
    throw new Error("Pattern ends with a lone backslash");
  }
  const e = cps[i + 1];
  if (!isAlnum(e)) {
    return { cp: e, next: i + 2 };   // an escaped symbol stands for itself
  }
  const simple = { 0x6e: 0x0a, 0x72: 0x0d, 0x74: 0x09, 0x66: 0x0c, 0x76: 0x0b };
  if (hasOwn(simple, e)) {
    return { cp: simple[e], next: i + 2 };
  }
  if (e === 0x62 && inClass) {
    return { cp: 0x08, next: i + 2 };
  }
  if (e === 0x30 && (i + 2 >= cps.length || cps[i + 2] < 0x30 || cps[i + 2] > 0x39)) {
    return { cp: 0, next: i + 2 };
  }
  if (e === 0x78) {
    const v = readHex(cps, i + 2, 2);
    if (v < 0) throw new Error("Invalid escape \\x in pattern");
    return { cp: v, next: i + 4 };
  }
  if (e === 0x75) {
    let v;
    let next;
    if (i + 2 < cps.length && cps[i + 2] === 0x7b) {
      let k = i + 3;
      v = 0;
      while (k < cps.length && isHexDigit(cps[k]) && v <= MAX_CODE_POINT) {
        v = v * 16 + parseInt(String.fromCodePoint(cps[k]), 16);
        ++k;
      }
      if (k === i + 3 || k >= cps.length || cps[k] !== 0x7d || v > MAX_CODE_POINT) {
        throw new Error("Invalid escape \\u in pattern");
      }
      next = k + 1;
    } else {
      v = readHex(cps, i + 2, 4);
      if (v < 0) throw new Error("Invalid escape \\u in pattern");
      next = i + 6;
      if (v >= 0xd800 && v <= 0xdbff && next + 1 < cps.length && cps[next] === 0x5c && cps[next + 1] === 0x75) {
        const low = readHex(cps, next + 2, 4);
        if (low >= 0xdc00 && low <= 0xdfff) {
          v = 0x10000 + ((v - 0xd800) << 10) + (low - 0xdc00);
          next += 6;
        }
      }
    }
    if (v >= 0xd800 && v <= 0xdfff) {
      throw new Error("Unpaired surrogate escape in pattern");
    }
    return { cp: v, next };
  }
  throw new Error(`Unsupported escape \\${String.fromCodePoint(e)} in pattern`);
}

const ruleForm = (text, literal) => (literal ? `"${text}"` : text);

export class SchemaConverter {
  // options.prop_order: property name -> position, for the order of object members;
  // options.allow_fetch: whether references to https:// documents may be fetched;
  // options.dotall: whether "." in patterns matches line ends too.
  constructor(options = {}) {
    this._propOrder = options.prop_order || {};
    this._allowFetch = options.allow_fetch || false;
    this._dotall = options.dotall || false;
    this._rules = new Map([["space", SPACE_RULE]]);
    this._refs = new Map();               // reference -> its target
    this._refsBeingResolved = new Map();  // reference -> {rule, progress, used}
    this._refRules = new Map();           // resolved reference -> its rule
    this._reserved = new Set();           // rule names held for pending references
    this._refsBeingCollected = new Set(); // allOf references being merged
    this._progress = 0;                   // visits inside an object member or an array element
  }

  _addRule(name, body) {
    const esc = sanitizeRuleName(name) || "rule";
    const takes = (candidate) =>
      !this._reserved.has(candidate) && (!this._rules.has(candidate) || this._rules.get(candidate) === body);
    let chosen = esc;
    for (let i = 0; !takes(chosen); ++i) {
      chosen = `${esc}${i}`;
    }
    if (!this._rules.has(chosen)) {
      this._rules.set(chosen, body);
    }
    return chosen;
  }

  // Defines the rules a long bounded repetition of an item goes on in, named after base.
  _repetitionRules(base) {
    return (copies, body) => this._addRule(`${base}-up-to-${copies}`, body);
  }

  _claimRule(name, body) {
    this._reserved.delete(name);
    return this._addRule(name, body);
  }

  _addPrimitive(name, rule) {
    const stored = this._addRule(name, rule.content);
    for (const dep of rule.deps) {
      const depRule = PRIMITIVE_RULES[dep] || STRING_FORMAT_RULES[dep];
      if (!this._rules.has(dep)) {
        this._addPrimitive(dep, depRule);
      }
    }
    return stored;
  }

  // Gives every local reference ("#/...") the base url and notes the target of every
  // reference, so that visit can find it. Returns schema, whose references are rewritten in
  // place.
  async resolveRefs(schema, url) {
    const holders = [];
    const collect = (node) => {
      if (Array.isArray(node)) {
        node.forEach(collect);
      } else if (isObject(node)) {
        if (hasOwn(node, "$ref")) {
          if (typeof node.$ref !== "string") {
            throw new Error(`Invalid $ref (a string is needed): ${JSON.stringify(node.$ref)}`);
          }
          holders.push(node);
        }
        // The members beside a "$ref" are walked too: definitions often sit beside a root
        // reference.
        for (const [key, member] of Object.entries(node)) {
          if (key !== "$ref") collect(member);
        }
      }
    };
    collect(schema);

    // Local references take the document's url everywhere before any target is looked up, so
    // that the references inside the targets read as the keys they are stored under.
    const local = holders.map((node) => {
      if (node.$ref.startsWith("#/")) {
        node.$ref = url + node.$ref;
        return true;
      }
      return false;
    });

    holders.forEach((node, k) => {
      const ref = node.$ref;
      if (this._refs.has(ref)) {
        return;
      }
      if (local[k]) {
        const pieces = ref.slice(ref.indexOf("#") + 1).split("/");
        let target = schema;
        for (const piece of pieces.slice(1)) {
          if (!isObject(target) || !hasOwn(target, piece)) {
            throw new Error(`Error resolving ref ${ref}: ${piece} not in ${JSON.stringify(target)}`);
          }
          target = target[piece];
        }
        this._refs.set(ref, target);
      } else if (ref.startsWith("https://")) {
        if (!this._allowFetch) {
          throw new Error("Fetching remote schemas is not allowed");
        }
        // The page has no way to fetch a document for the converter.
        throw new Error(`Fetching remote schemas is not possible here: ${ref}`);
      } else {
        throw new Error(`Unsupported ref ${ref}`);
      }
    });
    return schema;
  }

  _resolveRef(ref) {
    if (this._refRules.has(ref)) {
      return this._refRules.get(ref);
    }
    const pending = this._refsBeingResolved.get(ref);
    if (pending) {
      // Met again while its target is visited: the rule being built refers to itself. That is
      // a recursive structure when an object or array lies between, else a rule that would
      // only ever expand into itself.
      if (pending.progress === this._progress) {
        throw new Error(`Recursive ref ${ref} refers back to itself outside any object or array`);
      }
      pending.used = true;
      return pending.rule;
    }
    if (!this._refs.has(ref)) {
      throw new Error(`Unresolved ref ${ref}: resolveRefs must run first`);
    }

    let refName = ref.slice(ref.lastIndexOf("/") + 1) || "ref";
    let base = sanitizeRuleName(refName);
    if (RESERVED_NAMES.has(base)) {
      base += "-";
    }
    // The target's rule gets this name, held free until the target's visit stores it, so
    // that a reference back to the target can name the rule before it exists.
    let rule = base;
    for (let i = 0; this._rules.has(rule) || this._reserved.has(rule); ++i) {
      rule = `${base}${i}`;
    }
    this._reserved.add(rule);
    const entry = { rule, progress: this._progress, used: false };
    this._refsBeingResolved.set(ref, entry);
    let result = this._visitInner(this._refs.get(ref), rule, true);
    this._refsBeingResolved.delete(ref);
    this._reserved.delete(rule);
    if (entry.used && result !== rule) {
      // The target's visit answered with another rule (a built-in one, say): the name the
      // inner references used becomes an alias of it.
      this._rules.set(rule, result);
      result = rule;
    }
    this._refRules.set(ref, result);
    return result;
  }

  _generateUnionRule(name, alternatives) {
    return alternatives
      .map((alt, i) => this._visitInner(alt, name ? `${name}-${i}` : `alternative-${i}`, false))
      .join(" | ");
  }

  // One member visit, counted as being inside an object or array.
  _visitNested(schema, name) {
    ++this._progress;
    try {
      return this._visitInner(schema, name, false);
    } finally {
      --this._progress;
    }
  }

  _buildObjectRule(properties, required, name, additionalProperties) {
    const p = name ? `${name}-` : "";
    const rank = (key) => (hasOwn(this._propOrder, key) ? Number(this._propOrder[key]) : Infinity);
    const ordered = properties
      .map((entry, index) => ({ entry, index, rank: rank(entry[0]) }))
      .sort((a, b) => (a.rank !== b.rank ? (a.rank < b.rank ? -1 : 1) : a.index - b.index))
      .map((x) => x.entry);

    let requiredKvs = [];
    const optional = [];
    const kvOf = new Map();
    for (const [key, subSchema] of ordered) {
      // An empty key at the top level must not take the name of the root.
      const prop = this._visitNested(subSchema, !p && key === "" ? "empty-key" : p + key);
      kvOf.set(key, this._addRule(`${p}${key}-kv`, `${formatLiteral(JSON.stringify(key))} space ":" space ${prop}`));
      if (required.has(key)) {
        requiredKvs.push(key);
      } else {
        optional.push({ additional: false, key });
      }
    }
    // Keys listed twice use the rule of their last listing.
    requiredKvs = requiredKvs.map((key) => kvOf.get(key));

    let additionalKv = "";
    if (isObject(additionalProperties) || additionalProperties === true) {
      const s = `${p}additional`;
      const value = this._visitNested(isObject(additionalProperties) ? additionalProperties : {}, `${s}-value`);
      additionalKv = this._addRule(`${s}-kv`, `${this._addPrimitive("string", PRIMITIVE_RULES.string)} ":" space ${value}`);
      optional.push({ additional: true, key: "" });
    }

    let body = `"{" space ${requiredKvs.join(' "," space ')}`;
    if (optional.length) {
      // The optional members may appear in any subset, in their listed order, each after a
      // comma; the rule rest[i] holds what may follow member i.
      const n = optional.length;
      const head = (i, firstIsOptional) => {
        let kv;
        if (optional[i].additional) {
          kv = this._addRule(`${p}additional-kvs`, `${additionalKv} ( "," space ${additionalKv} )*`);
        } else {
          kv = kvOf.get(optional[i].key);
        }
        return firstIsOptional ? `( "," space ${kv} )?` : kv;
      };
      const rest = Array(n);
      let tailAfter = head(n - 1, true);
      for (let i = n - 1; i-- > 0; ) {
        rest[i] = this._addRule(`${p}${optional[i].key}-rest`, tailAfter);
        tailAfter = `${head(i, true)} ${rest[i]}`;
      }
      body += " ( ";
      if (requiredKvs.length) body += '"," space ( ';
      for (let i = 0; i < n; ++i) {
        if (i > 0) body += " | ";
        body += head(i, false);
        if (i + 1 < n) body += ` ${rest[i]}`;
      }
      if (requiredKvs.length) body += " )";
      body += " )?";
    }
    return `${body} "}" space`;
  }

  _collectAllOf(component, isRequired, properties, required) {
    if (isObject(component) && hasOwn(component, "$ref")) {
      const ref = component.$ref;
      if (this._refsBeingCollected.has(ref)) {
        throw new Error(`Recursive ref ${ref} in allOf refers back to itself`);
      }
      if (!this._refs.has(ref)) {
        return;
      }
      this._refsBeingCollected.add(ref);
      this._collectAllOf(this._refs.get(ref), isRequired, properties, required);
      this._refsBeingCollected.delete(ref);
    } else if (isObject(component) && hasOwn(component, "properties")) {
      const props = component.properties;
      if (!isObject(props)) {
        throw new Error(`Invalid properties (an object is needed): ${JSON.stringify(props)}`);
      }
      for (const [key, subSchema] of Object.entries(props)) {
        properties.push([key, subSchema]);
        if (isRequired) required.add(key);
      }
    }
  }

  _buildMergedObjectRule(allOf, name) {
    const properties = [];
    const required = new Set();
    for (const component of allOf) {
      if (isObject(component) && hasOwn(component, "anyOf")) {
        for (const alternative of this._listOf(component, "anyOf")) {
          this._collectAllOf(alternative, false, properties, required);
        }
      } else {
        this._collectAllOf(component, true, properties, required);
      }
    }
    return this._buildObjectRule(properties, required, name, null);
  }

  // The bound under key: a non-negative integer (fallback when absent).
  _readBound(schema, key, fallback) {
    if (!hasOwn(schema, key)) {
      return fallback;
    }
    const v = schema[key];
    if (typeof v !== "number" || !Number.isInteger(v) || v < 0) {
      throw new Error(`Invalid ${key}: ${JSON.stringify(v)} (a non-negative integer is needed)`);
    }
    if (v > REPETITION_LIMIT) {
      throw new Error(`Unsupported ${key}: ${JSON.stringify(v)} is above the limit of ${REPETITION_LIMIT}`);
    }
    return v;
  }

  _readBounds(schema, minKey, maxKey) {
    const min = this._readBound(schema, minKey, 0);
    const max = this._readBound(schema, maxKey, Infinity);
    if (max < min) {
      throw new Error(`Schema admits no value: ${maxKey} ${max} is below ${minKey} ${min}`);
    }
    return [min, max];
  }

  _buildArrayRule(schema, name) {
    const items = hasOwn(schema, "items") ? schema.items : schema.prefixItems;
    const p = name ? `${name}-` : "";
    if (Array.isArray(items)) {
      const parts = items.map((item, i) => this._visitNested(item, `${p}tuple-${i}`));
      return `"[" space ${parts.join(' "," space ')} "]" space`;
    }
    const item = this._visitNested(items, `${p}item`);
    const [min, max] = this._readBounds(schema, "minItems", "maxItems");
    return `"[" space ${buildRepetition(item, min, max, '"," space', false, this._repetitionRules(item))} "]" space`;
  }

  _listOf(schema, key) {
    const value = schema[key];
    if (!Array.isArray(value)) {
      throw new Error(`Invalid ${key} (an array is needed): ${JSON.stringify(value)}`);
    }
    return value;
  }

  _stringOf(schema, key) {
    const value = schema[key];
    if (typeof value !== "string") {
      throw new Error(`Invalid ${key} (a string is needed): ${JSON.stringify(value)}`);
    }
    return value;
  }

  // Adds the rules that match schema and returns the name of the one for schema itself; name
  // is the suggested rule name, empty for the root.
  visit(schema, name) {
    return this._visitInner(schema, name, false);
  }

  _visitInner(schema, name, ownsName) {
    const obj = isObject(schema);
    const has = (key) => obj && hasOwn(schema, key);
    const type = has("type") && schema.type !== null ? schema.type : null;
    const format = has("format") ? this._stringOf(schema, "format") : "";
    const typeIs = (word) => type === word;

    let ruleName;
    if (!name) {
      ruleName = "root";
    } else {
      const esc = sanitizeRuleName(name);
      ruleName = RESERVED_NAMES.has(esc) ? `${esc}-` : name;
    }
    const add = (body) => (ownsName ? this._claimRule(ruleName, body) : this._addRule(ruleName, body));
    const admitsNothing = () => {
      throw new Error(`Schema admits no value: ${JSON.stringify(schema)}`);
    };

    if (has("$ref")) {
      return add(this._resolveRef(this._stringOf(schema, "$ref")));
    }
    if (has("oneOf") || has("anyOf")) {
      const alternatives = this._listOf(schema, has("oneOf") ? "oneOf" : "anyOf");
      if (!alternatives.length) admitsNothing();
      return add(this._generateUnionRule(name, alternatives));
    }
    if (Array.isArray(type)) {
      if (!type.length) admitsNothing();
      return add(this._generateUnionRule(name, type.map((t) => ({ type: t }))));
    }
    if (has("const")) {
      return add(formatLiteral(JSON.stringify(schema.const)));
    }
    if (has("enum")) {
      const values = schema.enum;
      let literals = [];
      if (values !== null && typeof values === "object") {
        literals = Object.values(values).map((v) => formatLiteral(JSON.stringify(v)));
      } else if (values !== null) {
        literals = [formatLiteral(JSON.stringify(values))];
      }
      if (!literals.length) admitsNothing();
      return add(literals.join(" | "));
    }

    const objectLike = type === null || typeIs("object");
    if (objectLike && (has("properties") || (has("additionalProperties") && schema.additionalProperties !== true))) {
      const properties = [];
      if (has("properties")) {
        if (!isObject(schema.properties)) {
          throw new Error(`Invalid properties (an object is needed): ${JSON.stringify(schema.properties)}`);
        }
        properties.push(...Object.entries(schema.properties));
      }
      const required = new Set(
        Array.isArray(schema.required) ? schema.required.filter((key) => typeof key === "string") : []);
      const additional = has("additionalProperties") ? schema.additionalProperties : null;
      return add(this._buildObjectRule(properties, required, name, additional));
    }
    if (objectLike && has("allOf")) {
      return add(this._buildMergedObjectRule(this._listOf(schema, "allOf"), name));
    }
    if ((type === null || typeIs("array")) && (has("items") || has("prefixItems"))) {
      return add(this._buildArrayRule(schema, name));
    }

    const stringLike = type === null || typeIs("string");
    if (stringLike && has("pattern")) {
      const pattern = this._stringOf(schema, "pattern");
      if (ownsName) {
        this._reserved.delete(ruleName);
      }
      return this._visitPattern(pattern, ruleName);
    }
    if (stringLike && /^uuid[1-5]?$/.test(format)) {
      return this._addPrimitive(ruleName === "root" ? "root" : format, PRIMITIVE_RULES.uuid);
    }
    if (stringLike && hasOwn(STRING_FORMAT_RULES, `${format}-string`)) {
      const rule = `${format}-string`;
      return add(this._addPrimitive(rule, STRING_FORMAT_RULES[rule]));
    }
    if (typeIs("string") && (has("minLength") || has("maxLength"))) {
      const [min, max] = this._readBounds(schema, "minLength", "maxLength");
      const c = this._addPrimitive("char", PRIMITIVE_RULES.char);
      return add(`"\\"" ${buildRepetition(c, min, max, "", false, this._repetitionRules(c))} "\\"" space`);
    }
    if (isEmpty(schema) || typeIs("object")) {
      return add(this._addPrimitive("object", PRIMITIVE_RULES.object));
    }
    if (typeof type === "string" && hasOwn(PRIMITIVE_RULES, type)) {
      return this._addPrimitive(ruleName === "root" ? "root" : type, PRIMITIVE_RULES[type]);
    }
    throw new Error(`Unrecognized schema: ${JSON.stringify(schema)}`);
  }

  // The rule of a string whose characters match pattern (anchored with ^ and $). The rule
  // matches the JSON text of such a string, so characters that JSON must escape ('"', '\' and
  // control characters) are matched in their escaped form.
  _visitPattern(pattern, name) {
    if (pattern.length < 2 || !pattern.startsWith("^") || !pattern.endsWith("$")) {
      throw new Error('Pattern must start with "^" and end with "$"');
    }
    const cps = Array.from(pattern.slice(1, -1), (ch) => ch.codePointAt(0));
    if (cps.some((c) => c >= 0xd800 && c <= 0xdfff)) {
      throw new Error("Pattern holds a lone surrogate");
    }
    const st = { cps, i: 0, name, repeatRules: new Map(), topAlternation: false, groups: 0 };
    const t = this._translateGroup(st, true);
    // An alternation of the whole pattern is one item between the quotes.
    const inside = st.topAlternation ? `(${t.text})` : t.text;
    return this._addRule(name, `"\\"" ${inside} "\\"" space`);
  }

  _translateClass(st) {
    const { cps } = st;
    const n = cps.length;
    ++st.i;
    let negated = false;
    if (st.i < n && cps[st.i] === 0x5e) {
      negated = true;
      ++st.i;
    }
    const readMember = () => {
      if (cps[st.i] !== 0x5c) {
        return cps[st.i++];
      }
      const e = readEscape(cps, st.i, true);
      st.i = e.next;
      return e.cp;
    };
    const members = [];
    let closed = false;
    while (st.i < n) {
      if (cps[st.i] === 0x5d) {
        closed = true;
        ++st.i;
        break;
      }
      const lo = readMember();
      let hi = lo;
      if (st.i + 1 < n && cps[st.i] === 0x2d && cps[st.i + 1] !== 0x5d) {
        ++st.i;
        hi = readMember();
        if (hi < lo) {
          throw new Error("Invalid range in square brackets");
        }
      }
      members.push([lo, hi]);
    }
    if (!closed) {
      throw new Error("Unbalanced square brackets");
    }
    let set = normalizeRanges(members);
    if (negated) {
      set = complementRanges(set);
    }
    if (!set.length) {
      throw new Error("Character class in pattern matches nothing");
    }
    const alternatives = jsonStringCharAlternatives(set);
    const text = alternatives.length === 1 ? alternatives[0] : `( ${alternatives.join(" | ")} )`;
    return { text, literal: false, nullable: false, quantified: false };
  }

  _translateGroup(st, outermost) {
    const { cps } = st;
    const n = cps.length;
    const seq = [];
    const isBar = (item) => !item.literal && item.text === "|";

    // Adjacent literals merge into one; the group can match nothing when one of its
    // alternatives consists of items that all can.
    const joined = () => {
      const forms = [];
      let literal = "";
      let inLiteral = false;
      let nullable = false;
      let alternativeNullable = true;
      for (const item of seq) {
        if (item.literal) {
          literal += item.text;
          inLiteral = true;
          alternativeNullable = false;
          continue;
        }
        if (inLiteral) {
          forms.push(ruleForm(literal, true));
          literal = "";
          inLiteral = false;
        }
        forms.push(item.text);
        if (isBar(item)) {
          nullable = nullable || alternativeNullable;
          alternativeNullable = true;
        } else {
          alternativeNullable = alternativeNullable && item.nullable;
        }
      }
      if (inLiteral) {
        forms.push(ruleForm(literal, true));
      }
      return { text: forms.join(" "), literal: false, nullable: nullable || alternativeNullable, quantified: false };
    };
    // The item a quantifier applies to.
    const quantifiable = () => {
      const last = seq[seq.length - 1];
      if (!last || isBar(last) || last.quantified) {
        throw new Error("Nothing to repeat before a quantifier");
      }
      return last;
    };
    // A lazy quantifier matches the same strings as the greedy one.
    const skipLazy = () => {
      if (st.i < n && cps[st.i] === 0x3f) ++st.i;
    };
    // The grammar engine refuses a loop whose body can match nothing.
    const refuseEmptyLoop = (item) => {
      if (item.nullable && item.text) {
        throw new Error("Unbounded repetition of a part of the pattern that can match nothing");
      }
    };
    const isSpecial = (c) => c < 0x80 && NON_LITERAL_SET.has(String.fromCharCode(c));

    while (st.i < n) {
      const c = cps[st.i];
      if (c === 0x2e) {   // .
        let chars = [[0, MAX_CODE_POINT]];
        if (!this._dotall) {
          chars = subtractRanges(chars, [[0x0a, 0x0a], [0x0d, 0x0d]]);
        }
        seq.push({ text: this._addRule("dot", jsonStringCharAlternatives(chars).join(" | ")), literal: false,
                   nullable: false, quantified: false });
        ++st.i;
      } else if (c === 0x28) {   // (
        ++st.i;
        if (++st.groups > PATTERN_DEPTH_LIMIT) {
          throw new Error(`Pattern groups nest deeper than ${PATTERN_DEPTH_LIMIT} levels`);
        }
        if (st.i < n && cps[st.i] === 0x3f) {
          throw new Error(`Unsupported pattern syntax: a group opening with "(?" at position ${st.i + 1}`);
        }
        const group = this._translateGroup(st, false);
        --st.groups;
        seq.push({ text: `(${group.text})`, literal: false, nullable: group.nullable, quantified: false });
      } else if (c === 0x29) {   // )
        ++st.i;
        if (outermost) {
          throw new Error("Unbalanced parentheses");
        }
        return joined();
      } else if (c === 0x5b) {   // [
        seq.push(this._translateClass(st));
      } else if (c === 0x7c) {   // |
        seq.push({ text: "|", literal: false, nullable: false, quantified: false });
        st.topAlternation = st.topAlternation || outermost;
        ++st.i;
      } else if (c === 0x2a || c === 0x2b || c === 0x3f) {   // * + ?
        ++st.i;
        const last = quantifiable();
        if (!last.literal && !last.text) {
          last.quantified = true;   // a repeated empty part stays empty
        } else {
          if (c !== 0x3f) refuseEmptyLoop(last);
          const q = String.fromCharCode(c);
          Object.assign(last, { text: ruleForm(last.text, last.literal) + q, literal: false,
                                nullable: q !== "+" || last.nullable, quantified: true });
        }
        skipLazy();
      } else if (c === 0x7b) {   // {
        let text = "";
        ++st.i;
        while (st.i < n && cps[st.i] !== 0x7d) {
          text += String.fromCodePoint(cps[st.i]);
          ++st.i;
        }
        if (st.i >= n) {
          throw new Error("Unbalanced curly brackets");
        }
        ++st.i;
        // A count: a decimal number after optional blanks; what follows its digits is ignored.
        const readCount = (piece) => {
          const m = /^[ \t\n\v\f\r]*\+?([0-9]+)/.exec(piece);
          if (!m) {
            throw new Error("Invalid number in curly brackets");
          }
          const v = Number(m[1]);
          if (v > REPETITION_LIMIT) {
            throw new Error(`Unsupported count in curly brackets: ${piece} is above the limit of ${REPETITION_LIMIT}`);
          }
          return v;
        };
        const pieces = text.split(",");
        let min = 0;
        let max = Infinity;
        if (pieces.length === 1) {
          min = readCount(pieces[0]);
          max = min;
        } else if (pieces.length === 2) {
          if (pieces[0]) min = readCount(pieces[0]);
          if (pieces[1]) max = readCount(pieces[1]);
        } else {
          throw new Error("Wrong number of values in curly brackets");
        }
        if (max < min) {
          throw new Error("Numbers out of order in curly brackets");
        }
        const last = quantifiable();
        // A literal is copied; anything else is named by a rule of its own.
        if (last.literal) {
          Object.assign(last, { text: buildRepetition(ruleForm(last.text, true), min, max, "", true,
                                                      this._repetitionRules(st.name)),
                                literal: false, nullable: min === 0, quantified: true });
        } else if (!last.text) {
          last.quantified = true;
        } else {
          if (max === Infinity) refuseEmptyLoop(last);
          let rule = st.repeatRules.get(last.text);
          if (rule === undefined) {
            rule = this._addRule(`${st.name}-${st.repeatRules.size + 1}`, last.text);
            st.repeatRules.set(last.text, rule);
          }
          Object.assign(last, { text: buildRepetition(rule, min, max, "", false, this._repetitionRules(rule)),
                                literal: false, nullable: min === 0 || last.nullable, quantified: true });
        }
        skipLazy();
      } else if (c === 0x5d || c === 0x7d) {   // ] }
        throw new Error(c === 0x5d ? "Unbalanced square brackets" : "Unbalanced curly brackets");
      } else if (c === 0x5e || c === 0x24) {   // ^ $
        // Only an anchor at either end of a whole alternative of the pattern has a meaning
        // here: it holds there anyway.
        const atEdge = c === 0x5e ? !seq.length || isBar(seq[seq.length - 1]) : st.i + 1 === n || cps[st.i + 1] === 0x7c;
        if (!outermost || !atEdge) {
          throw new Error(`Unsupported '${String.fromCharCode(c)}' inside the pattern`);
        }
        ++st.i;
      } else {
        // A literal run. A character directly followed by a quantifier (or another character
        // with a meaning of its own, but '.') ends the run untaken, so that the quantifier
        // applies to it alone.
        let run = "";
        let any = false;
        while (st.i < n) {
          const ch = cps[st.i];
          let cp = ch;
          let next = st.i + 1;
          if (ch === 0x5c) {
            const e = readEscape(cps, st.i, false);
            cp = e.cp;
            next = e.next;
          } else if (ch === 0x5e || ch === 0x24 || isSpecial(ch)) {
            break;
          }
          if (any && next < n && cps[next] !== 0x2e && isSpecial(cps[next])) {
            break;
          }
          run += jsonCharLiteral(cp);
          any = true;
          st.i = next;
        }
        if (any) {
          seq.push({ text: run, literal: true, nullable: false, quantified: false });
        }
      }
    }
    return joined();
  }

  // The grammar text: one line per rule, in name order.
  formatGrammar() {
    return [...this._rules.keys()]
      .sort((a, b) => a.localeCompare(b))
      .map((name) => `${name} ::= ${this._rules.get(name)}\n`)
      .join("");
  }
}
