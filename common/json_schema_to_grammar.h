// JSON Schema to grammar: turns a JSON Schema into grammar text whose start rule "root" admits
// JSON text of the shape the schema describes, and only valid JSON text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>

// The largest repetition count a schema may ask for: minItems, maxItems, minLength, maxLength and
// the counts of {m,n} in a pattern. A larger finite bound makes the conversion fail, because the
// grammar text grows with the bound and one request must not exhaust memory. The optional copies
// of a bounded repetition go on in a chain of rules every 32 copies, so that no rule nests them
// deeper.
constexpr int JSON_SCHEMA_REPETITION_LIMIT = 1000;

// The largest grammar text a conversion may produce, in bytes. Rule names grow with the nesting of
// the properties they belong to and repetitions copy their item, so the repetition limit alone
// does not bound the text.
constexpr size_t JSON_SCHEMA_GRAMMAR_LIMIT = 16u << 20;

// The deepest nesting of JSON values a schema may have, and of schemas inside one another (through
// references too); a deeper schema makes the conversion fail instead of exhausting the stack.
constexpr int JSON_SCHEMA_DEPTH_LIMIT = 256;

// The deepest groups may nest in a "pattern". With the repetitions inside them, every rule of the
// grammar nests its groups less deep than the grammar parser reads (grammar_parser::max_nesting),
// so the grammar always parses.
constexpr int JSON_SCHEMA_PATTERN_DEPTH_LIMIT = 128;

// Converts schema (objects in document order) into grammar text, one rule per line, "root" the
// start rule. Every problem the schema has is collected and reported together: throws
// std::runtime_error whose message starts with "JSON schema conversion failed:" and lists one
// error per line. A schema whose values have the wrong JSON type (a "$ref" that is not a string,
// say) throws the JSON library's type error. Warnings about parts only partly translated go to
// standard error and the grammar is returned. Never fetches anything: a reference to an
// https:// document stands for any JSON object. Safe to call from several threads at once.
std::string json_schema_to_grammar(const nlohmann::ordered_json & schema);
