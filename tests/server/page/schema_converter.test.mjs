// The page's JSON Schema converter: its rule texts and errors, and the same grammar as the
// toolkit's converter (the json_schema_print program, named by $VK_SCHEMA_PRINT) for the test
// schemas and a table of smaller ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { SchemaConverter } from '../../../examples/server/public/json-schema-to-grammar.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SCHEMA_DIR = process.env.VK_SCHEMA_DIR || path.resolve(here, '..', '..', 'common', 'schemas');

const Q = '"\\""';   // the literal of one double quote

async function convert(schema, options = {}) {
  const converter = new SchemaConverter(options);
  const resolved = await converter.resolveRefs(structuredClone(schema), 'input');
  converter.visit(resolved, '');
  return converter.formatGrammar();
}

function rulesOf(grammar) {
  const rules = new Map();
  for (const line of grammar.split('\n')) {
    if (line === '') continue;
    const at = line.indexOf(' ::= ');
    assert.notEqual(at, -1, `not a rule line: ${line}`);
    rules.set(line.slice(0, at), line.slice(at + 5));
  }
  return rules;
}

async function conversionError(schema, options = {}) {
  try {
    await convert(schema, options);
  } catch (e) {
    return e.message;
  }
  return '';
}

test('rule texts of the worked cases', async (t) => {
  await t.test('prop_order puts listed properties first, the rest in schema order', async () => {
    const schema = {
      properties: { c: { type: 'null' }, a: { type: 'null' }, b: { type: 'null' } },
      required: ['a', 'b', 'c'],
    };
    const rules = rulesOf(await convert(schema, { prop_order: { b: 0, a: 1 } }));
    assert.equal(rules.get('root'), '"{" space b-kv "," space a-kv "," space c-kv "}" space');
    const unordered = rulesOf(await convert(schema));
    assert.equal(unordered.get('root'), '"{" space c-kv "," space a-kv "," space b-kv "}" space');
  });

  await t.test('^ab+$', async () => {
    const rules = rulesOf(await convert({ type: 'string', pattern: '^ab+$' }));
    assert.equal(rules.get('root'), `${Q} "a" "b"+ ${Q} space`);
  });

  await t.test('a required and an optional property', async () => {
    const rules = rulesOf(await convert({
      properties: { a: { type: 'string' }, b: { type: 'integer' } },
      required: ['a'],
    }));
    assert.equal(rules.get('root'), '"{" space a-kv ( "," space ( b-kv ) )? "}" space');
    assert.equal(rules.get('a-kv'), '"\\"a\\"" space ":" space string');
    assert.equal(rules.get('b-kv'), '"\\"b\\"" space ":" space integer');
  });

  await t.test('the empty schema', async () => {
    const rules = rulesOf(await convert({}));
    assert.equal(rules.get('root'), 'object');
    assert.deepEqual([...rules.keys()].sort(), [
      'array', 'boolean', 'char', 'decimal-part', 'integral-part', 'null', 'number', 'object', 'root', 'space',
      'string', 'value',
    ]);
    assert.equal(rules.get('space'), '" "?');
    // raw control characters never stand in a JSON string
    assert.equal(rules.get('char'),
      '[^"\\\\\\x00-\\x1F] | "\\\\" (["\\\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F])');
  });

  await t.test('two bodies that want one name, and one body twice', async () => {
    const rules = rulesOf(await convert({ properties: { 'a b': { type: 'null' }, 'a-b': { type: 'null' } } }));
    assert.equal(rules.get('a-b-kv'), '"\\"a b\\"" space ":" space null');
    assert.equal(rules.get('a-b-kv0'), '"\\"a-b\\"" space ":" space null');
    const same = rulesOf(await convert({
      allOf: [{ properties: { x: { enum: [1] } } }, { properties: { x: { enum: [1] } } }],
    }));
    assert.equal(same.get('x'), '"1"');
    assert.equal(same.has('x0'), false);
    const third = rulesOf(await convert({
      properties: { p: { properties: { q: { enum: [1] } } }, 'p q': { enum: [2] }, 'p-q': { enum: [3] } },
    }));
    assert.deepEqual([third.get('p-q'), third.get('p-q0'), third.get('p-q1')], ['"1"', '"2"', '"3"']);
  });

  await t.test('counted repetitions of a class', async () => {
    const atLeast = rulesOf(await convert({ type: 'string', pattern: '^[0-9]{2,}$' }));
    assert.equal(atLeast.get('root'), `${Q} root-1 root-1 (root-1)* ${Q} space`);
    assert.equal(atLeast.get('root-1'), '[0-9]');
    const range = rulesOf(await convert({ type: 'string', pattern: '^[0-9]{2,4}$' }));
    assert.equal(range.get('root'), `${Q} root-1 root-1 (root-1 (root-1)?)? ${Q} space`);
  });

  await t.test('patterns match the JSON text of the string', async () => {
    const cases = [
      ['^a"b$', '"a\\\\\\"b"'],
      ['^ab|cd$', '("ab" | "cd")'],
      ['^[a"\\\\]$', '( [a] | "\\\\" ["\\\\] )'],
      ['^a\\.b$', '"a.b"'],
      ['^x{3}$', '"xxx"'],
    ];
    for (const [pattern, inside] of cases) {
      const rules = rulesOf(await convert({ type: 'string', pattern }));
      assert.equal(rules.get('root'), `${Q} ${inside} ${Q} space`, pattern);
    }
  });

  await t.test('literals escape what grammar text must', async () => {
    const rules = rulesOf(await convert({ const: 'a"b\\c\nd' }));
    assert.equal(rules.get('root'), '"\\"a\\\\\\"b\\\\\\\\c\\\\nd\\""');
  });

  await t.test('references', async () => {
    const rules = rulesOf(await convert({
      properties: { tree: { $ref: '#/$defs/node' } },
      $defs: { node: { properties: { kids: { items: { $ref: '#/$defs/node' } } } } },
    }));
    assert.equal(rules.get('tree'), 'node');
    assert.equal(rules.get('node-kids-item'), 'node');
    assert.equal(rules.get('node'), '"{" space  ( node-kids-kv )? "}" space');
  });

  await t.test('rules are listed in the locale order of their names', async () => {
    const grammar = await convert({ properties: { zeta: { type: 'null' }, Alpha: { type: 'null' } } });
    const names = grammar.trimEnd().split('\n').map((line) => line.slice(0, line.indexOf(' ::= ')));
    assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b)));
    assert.ok(grammar.endsWith('\n'));
  });
});

test('errors', async () => {
  const cases = [
    [{ type: 'date' }, {}, 'Unrecognized schema: {"type":"date"}'],
    [{ minLength: 3 }, {}, 'Unrecognized schema: {"minLength":3}'],
    [{ $ref: 'other.json#/x' }, {}, 'Unsupported ref other.json#/x'],
    [{ $ref: '#/definitions/missing', definitions: { a: {} } }, {},
      'Error resolving ref input#/definitions/missing: missing not in {"a":{}}'],
    [{ $ref: 'https://example.com/s.json' }, {}, 'Fetching remote schemas is not allowed'],
    [{ $ref: 'https://example.com/s.json' }, { allow_fetch: true },
      'Fetching remote schemas is not possible here: https://example.com/s.json'],
    [{ type: 'string', pattern: 'abc' }, {}, 'Pattern must start with "^" and end with "$"'],
    [{ type: 'string', pattern: '^a)b$' }, {}, 'Unbalanced parentheses'],
    [{ type: 'string', pattern: '^[ab$' }, {}, 'Unbalanced square brackets'],
    [{ type: 'string', pattern: '^a{2$' }, {}, 'Unbalanced curly brackets'],
    [{ type: 'string', pattern: '^a{1,2,3}$' }, {}, 'Wrong number of values in curly brackets'],
    [{ type: 'string', pattern: '^\\d+$' }, {}, 'Unsupported escape \\d in pattern'],
    [{ type: 'string', pattern: '^*a$' }, {}, 'Nothing to repeat before a quantifier'],
    [{ type: 'string', pattern: '^(a*)*$' }, {}, 'Unbounded repetition of a part of the pattern that can match nothing'],
    [{ type: 'string', pattern: '^a{1001}$' }, {}, 'Unsupported count in curly brackets: 1001 is above the limit of 1000'],
    [{ enum: [] }, {}, 'Schema admits no value: {"enum":[]}'],
    [{ type: 'string', minLength: 3, maxLength: 2 }, {}, 'Schema admits no value: maxLength 2 is below minLength 3'],
    [{ type: 'string', maxLength: 2.5 }, {}, 'Invalid maxLength: 2.5 (a non-negative integer is needed)'],
    [{ items: {}, maxItems: 1e300 }, {}, 'Unsupported maxItems: 1e+300 is above the limit of 1000'],
    [{ $ref: '#/definitions/a', definitions: { a: { $ref: '#/definitions/a' } } }, {},
      'Recursive ref input#/definitions/a refers back to itself outside any object or array'],
    [{ $ref: 5 }, {}, 'Invalid $ref (a string is needed): 5'],
    [{ anyOf: { a: {} } }, {}, 'Invalid anyOf (an array is needed): {"a":{}}'],
    [{ properties: 5 }, {}, 'Invalid properties (an object is needed): 5'],
  ];
  for (const [schema, options, message] of cases) {
    assert.equal(await conversionError(schema, options), message, JSON.stringify(schema));
  }
  const lookahead = await conversionError({ type: 'string', pattern: '^(?=a)b$' });
  assert.match(lookahead, /^Unsupported pattern syntax/);
});

test('a failed conversion leaves the converter without a partial grammar to return', async () => {
  const converter = new SchemaConverter();
  await assert.rejects(async () => {
    converter.visit({ properties: { a: { type: 'null' }, b: { type: 'nothing' } } }, '');
  }, /Unrecognized schema: {"type":"nothing"}/);
});

// ---- the same grammar as the toolkit's converter ----

const PRINTER = process.env.VK_SCHEMA_PRINT;

// The toolkit's grammar for schema, or null when it refuses the schema.
function toolkitGrammar(schemaText) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-schema-'));
  const file = path.join(dir, 'schema.json');
  fs.writeFileSync(file, schemaText);
  try {
    return execFileSync(PRINTER, [file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    if (e.status === 1) return null;
    throw e;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Both list their rules in name order, each under its own ordering of names: compared line by line.
const sortedLines = (grammar) => grammar.split('\n').filter((line) => line !== '').sort();

// Schemas that both converters translate by the same rules.
const SHARED = [
  '{}',
  '{"type": "string", "minLength": 1, "maxLength": 3}',
  '{"properties": {"a": {"type": "integer"}, "b": {}, "c": {}}, "required": ["a"]}',
  '{"properties": {"a": {}, "b": {}, "c": {}}, "required": ["c", "a"]}',
  '{"additionalProperties": {}}',
  '{"properties": {"b": {"type": "null"}}, "additionalProperties": {"type": "integer"}}',
  '{"properties": {"*": {"type": "null"}}, "additionalProperties": {"type": "null"}}',
  '{"type": ["string", "null"]}',
  '{"anyOf": [{"properties": {"a": {"type": "null"}}}, {"properties": {"b": {"type": "null"}}}]}',
  '{"properties": {"number": {"enum": [1, 2]}, "first name": {"enum": ["x"]}}}',
  '{"properties": {"decimal part": {"enum": [1]}, "n": {"type": "number"}}}',
  '{"properties": {"": {"enum": [1]}}}',
  '{"allOf": [{"properties": {"x": {"enum": [1]}}}, {"properties": {"x": {"enum": [2]}}}]}',
  '{"allOf": [{"properties": {"a": {"type": "null"}}}, {"anyOf": [{"properties": {"b": {"type": "null"}}}]}]}',
  '{"type": "array", "items": {"type": "null"}, "minItems": 2, "maxItems": 3}',
  '{"items": {"properties": {"a": {"type": "null"}}}, "maxItems": 1}',
  '{"prefixItems": [{"type": "integer"}, {"type": "string"}]}',
  '{"const": "a\\"b\\\\c\\nd\\u0001"}',
  '{"enum": [1, "x", null, {"k": [true]}]}',
  '{"properties": {"k\\"\\\\": {"type": "null"}}}',
  '{"properties": {"id": {"format": "uuid4"}, "t": {"type": "string", "format": "time"}}}',
  '{"type": "string", "format": "date-time"}',
  '{"$ref": "#/definitions/foo", "definitions": {"foo": {"type": "null"}}}',
  '{"properties": {"a": {"type": "string"}, "b": {"$ref": "#/definitions/string"}}, "definitions": {"string": {"type": "integer"}}}',
  '{"$ref": "#/definitions/my_node", "definitions": {"my_node": {"properties": {"next": {"$ref": "#/definitions/my_node"}}}}}',
  '{"type": "string", "pattern": "^(ab){2}[a-z]{1,2}$"}',
  '{"type": "string", "pattern": "^.*$"}',
  '{"type": "string", "pattern": "^a+?b{1,2}?$"}',
  '{"type": "string", "pattern": "^\\\\u00e9\\\\x41\\\\ud83d\\\\ude00\\\\u{1F600}$"}',
  '{"type": "string", "pattern": "^[^a]$"}',
  '{"type": "string", "pattern": "^[\\\\t ]$"}',
  '{"type": "string", "pattern": "^[\\\\-^\\\\]]$"}',
  '{"type": "string", "pattern": "^a$|^b$"}',
  '{"type": "string", "pattern": "^(a|)b$"}',
  '{"properties": {"code": {"type": "string", "pattern": "^[A-Z]{2}[0-9]{4}$"}, "dot": {"enum": [1]}, "p": {"type": "string", "pattern": "^.$"}}}',
  // Long bounded repetitions go on in chains of rules.
  '{"type": "string", "minLength": 1, "maxLength": 1000}',
  '{"items": {"type": "integer"}, "minItems": 2, "maxItems": 1000}',
  `{"type": "string", "pattern": "^${'('.repeat(128)}a{0,1000}[b-z]{3,90}${')'.repeat(128)}$"}`,
];

// Schemas both refuse.
const REFUSED = [
  '{"type": "date"}',
  'true',
  '{"$ref": "other.json#/x"}',
  '{"enum": []}',
  '{"items": {}, "minItems": 3, "maxItems": 2}',
  '{"type": "string", "maxLength": 1001}',
  `{"type": "string", "pattern": "^${'('.repeat(129)}a${')'.repeat(129)}$"}`,
  '{"type": "string", "pattern": "^a{3,2}$"}',
  '{"type": "string", "pattern": "^[z-a]$"}',
  '{"type": "string", "pattern": "^a^b$"}',
  '{"$ref": "#/definitions/a", "definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}}}',
];

test('the same grammar as the toolkit converter', { skip: !PRINTER && 'VK_SCHEMA_PRINT is not set' }, async (t) => {
  const fixtures = fs.readdirSync(SCHEMA_DIR).filter((name) => name.endsWith('.schema.json')).sort();
  assert.ok(fixtures.length >= 10, `schemas in ${SCHEMA_DIR}`);
  const inputs = [
    ...fixtures.map((name) => [name, fs.readFileSync(path.join(SCHEMA_DIR, name), 'utf8')]),
    ...SHARED.map((text) => [text, text]),
  ];
  for (const [label, text] of inputs) {
    await t.test(label, async () => {
      const expected = toolkitGrammar(text);
      assert.notEqual(expected, null, 'the toolkit converter refused it');
      const actual = await convert(JSON.parse(text));
      assert.deepEqual(sortedLines(actual), sortedLines(expected));
    });
  }
  await t.test('schemas both refuse', async () => {
    for (const text of REFUSED) {
      assert.equal(toolkitGrammar(text), null, text);
      assert.notEqual(await conversionError(JSON.parse(text)), '', text);
    }
  });
});
