// Validates JSON texts against a JSON Schema with ajv and ajv-formats (full format checks, so
// a date must exist in the calendar) and prints the texts that are not valid.
//
//   node validate_json.mjs <schema.json> [texts]
//
// texts (standard input when absent) holds one JSON text per line. For each invalid line the
// script prints "<line number>\t<reason>" (lines counted from 1), where the reason is "not JSON:
// ..." or ajv's error text. Exit status 0 when every line was checked, valid or not; 2 when the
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

let texts;
try {
    texts = readFileSync(args.length === 2 ? args[1] : 0, "utf8");
} catch (e) {
    fail(e.message);
}
const lines = texts.split("\n");
if (lines.length > 0 && lines[lines.length - 1] === "") {
    lines.pop();
}

const out = [];
lines.forEach((line, index) => {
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
