// Validates JSON texts against a JSON Schema with ajv and ajv-formats (full format checks, so
// a date must exist in the calendar) and prints the texts that are not valid.
//
//   node validate_json.mjs <schema.json> [texts]
//
// texts (standard input when absent) holds one JSON text per line. For each invalid line the
// script prints "<line number>\t<reason>" (lines counted from 1), where the reason is "not UTF-8"
// (JSON text must be well-formed UTF-8, so bytes that are not are never replaced), "not JSON: ..."
// or ajv's error text. Exit status 0 when every line was checked, valid or not; 2 when the
// arguments are wrong or ajv cannot compile the schema.
//
// Formats ajv-formats does not know (uuid1 to uuid5) are ignored, as ajv ignores unknown formats
// outside strict mode.
import { readFileSync } from "node:fs";
import Ajv from "ajv";
import addFormats from "ajv-formats";

function fail(message) {
    process.stderr.write(`validate_json: ${message}\n`);
    process.exit(2);
}

const args = process.argv.slice(2);
if (args.length < 1 || args.length > 2) {
    fail("usage: node validate_json.mjs <schema.json> [texts]");
}

let validate;
try {
    const schema = JSON.parse(readFileSync(args[0], "utf8"));
    const ajv = new Ajv({ strict: false, allErrors: true, logger: false });
    addFormats(ajv);
    validate = ajv.compile(schema);
} catch (e) {
    fail(`${args[0]}: ${e.message}`);
}

let bytes;
try {
    bytes = readFileSync(args.length === 2 ? args[1] : 0);
} catch (e) {
    fail(e.message);
}
const lines = [];
for (let start = 0; start < bytes.length; ) {
    let end = bytes.indexOf(0x0a, start);
    if (end < 0) {
        end = bytes.length;
    }
    lines.push(bytes.subarray(start, end));
    start = end + 1;
}
const utf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

const out = [];
lines.forEach((raw, index) => {
    let line;
    try {
        line = utf8.decode(raw);
    } catch (e) {
        out.push(`${index + 1}\tnot UTF-8`);
        return;
    }
    let value;
    try {
        value = JSON.parse(line);
    } catch (e) {
        out.push(`${index + 1}\tnot JSON: ${e.message}`);
        return;
    }
    if (!validate(value)) {
        out.push(`${index + 1}\t${validate.errors.map((err) => `${err.instancePath || "/"} ${err.message}`).join("; ")}`);
    }
});
process.stdout.write(out.map((l) => `${l}\n`).join(""));
