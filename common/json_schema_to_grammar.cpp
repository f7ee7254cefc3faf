/*
 * Turns a JSON schema into grammar text by visiting it recursively and storing named rules for its
 * parts. The steps run in a fixed order: check the nesting, resolve references, visit, check
 * errors, and only then format the rules. Resolution records pointers into the documents, so these
 * must stay alive and unchanged until the visit ends. Problems the code detects itself are
 * collected in a shared list, and a method that hits one may return empty text, which check_errors
 * keeps out of the result. Shared counters bound recursion depth and grammar size.
 */
#include "json_schema_to_grammar.h"

#include "grammar_parser.h"
#include "json_schema_converter.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

using json = nlohmann::ordered_json;

// A pattern's groups, a class inside them and a chain of repetitions at its deepest, with room for
// the groups of the rules around them.
static_assert(JSON_SCHEMA_PATTERN_DEPTH_LIMIT + REPETITION_NESTING_LIMIT + 8 <= grammar_parser::max_nesting,
              "every grammar the converter writes must parse");

namespace {

// Counts one level of nesting for as long as it lives.
struct nesting {
    explicit nesting(int & level) : level(level) { ++level; }
    ~nesting() { --level; }
    nesting(const nesting &) = delete;
    nesting & operator=(const nesting &) = delete;
    int & level;
};

const json & null_json() {
    static const json value;
    return value;
}

bool is_uuid_format(const std::string & format) {
    return format == "uuid" || (format.size() == 5 && format.compare(0, 4, "uuid") == 0 && format[4] >= '1' &&
                                format[4] <= '5');
}

std::string grammar_size_error() {
    return "The grammar for this schema would be larger than " + std::to_string(JSON_SCHEMA_GRAMMAR_LIMIT >> 20) +
           " MiB";
}

std::string depth_error() {
    return "Schema nesting is deeper than " + std::to_string(JSON_SCHEMA_DEPTH_LIMIT) + " levels";
}

}  // namespace

SchemaConverter::SchemaConverter(fetch_function fetch, bool dotall) : _fetch_schema(std::move(fetch)), _dotall(dotall) {
    // The rule space is stored up front because the built-in bodies use it without listing it in
    // their deps.
    _rules["space"] = SPACE_RULE;
}

// Walks with a stack of its own rather than by recursion, so a schema nested far too deep is
// reported here instead of exhausting the call stack. The root is level 1, and a value exactly at
// the limit passes. The recursive steps that follow depend on this having returned true.
bool SchemaConverter::check_nesting(const json & schema) {
    std::vector<std::pair<const json *, int>> stack = {{&schema, 1}};
    while (!stack.empty()) {
        const auto [value, level] = stack.back();
        stack.pop_back();
        if (level > JSON_SCHEMA_DEPTH_LIMIT) {
            _errors.push_back(depth_error());
            return false;
        }
        if (value->is_structured()) {
            for (const json & child : *value) {
                stack.emplace_back(&child, level + 1);
            }
        }
    }
    return true;
}

// Collects pointers to the objects that hold a $ref. They stay valid while resolve_refs rewrites
// the strings, because replacing an existing member's value moves no node.
void SchemaConverter::_collect_refs(json & node, std::vector<json *> & out) {
    if (node.is_array()) {
        for (json & element : node) {
            _collect_refs(element, out);
        }
    } else if (node.is_object()) {
        if (node.contains("$ref")) {
            out.push_back(&node);
        }
        // The members beside a "$ref" are walked too: definitions often sit beside a root
        // reference, and their own references must be resolved like any other.
        for (auto & [key, member] : node.items()) {
            if (key != "$ref") {
                _collect_refs(member, out);
            }
        }
    }
}

// Follows the part after # one object member at a time and stores a pointer to the target, not a
// copy. In input#/definitions/a the pieces are an empty one, definitions and a, so the loop starts
// at 1 to skip the empty one.
void SchemaConverter::_walk_to_target(const json & document, const std::string & ref) {
    const std::vector<std::string> pieces = split(ref.substr(ref.find('#') + 1), "/");
    const json * current = &document;
    for (size_t k = 1; k < pieces.size(); ++k) {
        if (!current->is_object() || !current->contains(pieces[k])) {
            _errors.push_back("Error resolving ref " + ref + ": " + pieces[k] + " not in " + current->dump());
            return;
        }
        current = &current->at(pieces[k]);
    }
    _refs[ref] = current;
}

// Fills _refs, the map _resolve_ref later reads. Local references get the document's url in front,
// so #/definitions/a in two documents becomes two different keys. Remote documents are fetched
// once per base url and resolved in turn, each under its own base.
void SchemaConverter::resolve_refs(json & schema, const std::string & url) {
    std::vector<json *> holders;
    _collect_refs(schema, holders);

    // Local references take the document's url everywhere before any target is copied, so that
    // the references inside the copies read as the keys they are stored under.
    std::vector<bool> local(holders.size(), false);
    for (size_t k = 0; k < holders.size(); ++k) {
        const std::string ref = holders[k]->at("$ref").get<std::string>();
        if (ref.compare(0, 2, "#/") == 0) {
            (*holders[k])["$ref"] = url + ref;
            local[k] = true;
        }
    }

    for (size_t k = 0; k < holders.size(); ++k) {
        const std::string ref = holders[k]->at("$ref").get<std::string>();
        if (_refs.count(ref) != 0) {
            continue;
        }
        if (local[k]) {
            _walk_to_target(schema, ref);
        } else if (ref.compare(0, 8, "https://") == 0) {
            const size_t hash = ref.find('#');
            const std::string base = ref.substr(0, hash);
            // Values of the map keep their address when it grows; iterators do not.
            json * document = nullptr;
            if (const auto found = _documents.find(base); found != _documents.end()) {
                document = &found->second;
            } else {
                // Counts how many documents deep the resolution is, since each new one can refer
                // to yet another and recurse from here.
                nesting level(_depth);
                if (_depth > JSON_SCHEMA_DEPTH_LIMIT) {
                    _errors.push_back(depth_error());
                    return;
                }
                // Stored before its own references are resolved, so that a document that
                // refers to itself finds itself instead of being fetched again.
                document = &_documents.emplace(base, _fetch_schema(ref)).first->second;
                _refs[base] = document;
                if (!check_nesting(*document)) {
                    *document = json();
                    continue;
                }
                resolve_refs(*document, base);
            }
            if (hash == std::string::npos || hash + 1 == ref.size()) {
                continue;
            }
            _walk_to_target(*document, ref);
        } else {
            _errors.push_back("Unsupported ref: " + ref);
        }
    }
}

// Stores body under name and returns the name actually used, which callers must put into their
// text. A name that is held or has a different body gets a number: a, then a0, then a1. Equal
// bodies under one name share a rule, so adding the same rule twice costs nothing.
std::string SchemaConverter::_add_rule(const std::string & name, const std::string & body) {
    std::string esc = sanitize_rule_name(name);
    if (esc.empty()) {
        esc = "rule";
    }
    const auto takes = [&](const std::string & candidate) {
        if (_reserved.count(candidate) != 0) {
            return false;
        }
        const auto it = _rules.find(candidate);
        return it == _rules.end() || it->second == body;
    };
    std::string chosen = esc;
    for (int i = 0; !takes(chosen); ++i) {
        chosen = esc + std::to_string(i);
    }
    auto [it, added] = _rules.try_emplace(chosen, body);
    if (added) {
        // The 6 counts what format_grammar writes around the two: five characters for ::= with its
        // blanks, and a line break.
        _grammar_size += chosen.size() + body.size() + 6;
        if (_grammar_size > JSON_SCHEMA_GRAMMAR_LIMIT && !_too_large) {
            _too_large = true;
            _errors.push_back(grammar_size_error());
        }
    }
    return chosen;
}

// Whether min to max copies of an item still fit into the grammar, with pending bytes of text
// built but not stored yet.
bool SchemaConverter::_repetition_fits(size_t item_size, size_t separator_size, int min, int max, size_t pending) {
    // Without a maximum the text holds min copies and one starred copy, hence min + 1. The
    // estimate is made before build_repetition runs, so an oversized text is refused before memory
    // is spent on it: 1000 copies of char are counted as 1000 * (4 + 0 + 8) = 12000 bytes.
    const size_t copies = static_cast<size_t>(max == REPETITION_UNBOUNDED ? min + 1 : max);
    if (_grammar_size + pending + copies * (item_size + separator_size + 8) <= JSON_SCHEMA_GRAMMAR_LIMIT) {
        return true;
    }
    if (!_too_large) {
        _too_large = true;
        _errors.push_back(grammar_size_error());
    }
    return false;
}

repetition_rule_definer SchemaConverter::_repetition_rules(const std::string & base) {
    return [this, base](int copies, const std::string & body) {
        return _add_rule(base + "-up-to-" + std::to_string(copies), body);
    };
}

// Ends the hold first, because _add_rule refuses held names. While held, the name was kept from
// other rules, so body is stored under exactly this name.
std::string SchemaConverter::_claim_rule(const std::string & name, const std::string & body) {
    _reserved.erase(name);
    return _add_rule(name, body);
}

std::string SchemaConverter::_add_primitive(const std::string & name, const BuiltinRule & rule) {
    // Stored before the deps are followed, so a cycle such as object, value, object ends at the
    // count test below. The deps are added under their table names, which the bodies spell out;
    // schema-derived names that equal one get a dash to stay clear of them.
    const std::string stored = _add_rule(name, rule.content);
    for (const std::string & dep : rule.deps) {
        const BuiltinRule * dep_rule = nullptr;
        if (const auto it = PRIMITIVE_RULES.find(dep); it != PRIMITIVE_RULES.end()) {
            dep_rule = &it->second;
        } else if (const auto it2 = STRING_FORMAT_RULES.find(dep); it2 != STRING_FORMAT_RULES.end()) {
            dep_rule = &it2->second;
        }
        if (dep_rule == nullptr) {
            _errors.push_back("Rule " + dep + " not known");
            continue;
        }
        if (_rules.count(dep) == 0) {
            _add_primitive(dep, *dep_rule);
        }
    }
    return stored;
}

// Gives the rule for a reference's target, visiting the target only the first time. A finished
// reference comes from _ref_rules; one still being visited returns its held name, which closes the
// loop of a recursive schema.
std::string SchemaConverter::_resolve_ref(const std::string & ref) {
    if (const auto done = _ref_rules.find(ref); done != _ref_rules.end()) {
        return done->second;
    }
    if (const auto pending = _refs_being_resolved.find(ref); pending != _refs_being_resolved.end()) {
        // Met again while its target is visited: the rule being built refers to itself. That is
        // a recursive structure when an object or array lies between, else a rule that
        // would only ever expand into itself.
        if (pending->second.progress == _progress) {
            _errors.push_back("Recursive ref " + ref + " refers back to itself outside any object or array");
        }
        pending->second.used = true;
        return pending->second.rule;
    }

    std::string ref_name = ref.substr(ref.rfind('/') + 1);
    if (ref_name.empty()) {
        ref_name = "ref";
    }
    std::string base = sanitize_rule_name(ref_name);
    if (is_reserved_rule_name(base)) {
        base += "-";
    }
    // The target's rule gets this name, held free until the target's visit stores it, so that a
    // reference back to the target can name the rule before it exists.
    std::string rule = base;
    for (int i = 0; _rules.count(rule) != 0 || _reserved.count(rule) != 0; ++i) {
        rule = base + std::to_string(i);
    }
    // The hold keeps _add_rule from giving the name to another rule during the visit. Without it,
    // a property named like the definition could store its own rule there, and inner references
    // would point at the wrong one.
    _reserved.insert(rule);
    _refs_being_resolved[ref] = {rule, _progress, false};

    const auto target = _refs.find(ref);
    std::string result = _visit(target == _refs.end() ? null_json() : *target->second, rule, true);

    // Read before the entry is erased. An alias is needed only if an inner reference used the
    // name; otherwise the visit's own answer is returned, which may be a shared rule such as
    // string.
    const bool used = _refs_being_resolved[ref].used;
    _refs_being_resolved.erase(ref);
    _reserved.erase(rule);
    if (used && result != rule) {
        // The target's visit answered with another rule (a built-in one, say): the name the
        // inner references used becomes an alias of it.
        _rules[rule] = result;
        result = rule;
    }
    _ref_rules[ref] = result;
    return result;
}

// Visits the alternatives and joins their rule names; for the type list string and null the body
// is string | null. A value that is not an array throws from get_ref, and callers turn away an
// empty one, which would give an empty body.
std::string SchemaConverter::_generate_union_rule(const std::string & name, const json & alternatives) {
    const auto & list = alternatives.get_ref<const json::array_t &>();
    std::vector<std::string> names;
    names.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        names.push_back(
            _visit(list[i], name.empty() ? "alternative-" + std::to_string(i) : name + "-" + std::to_string(i), false));
    }
    return join(names.begin(), names.end(), " | ");
}

// Members come out in a fixed order: the required ones, then the optional ones, then additional
// ones. A null or false additional_properties adds no part for unlisted keys, so the object is
// closed unless the schema asks otherwise.
std::string SchemaConverter::_build_object_rule(const std::vector<std::pair<std::string, const json *>> & properties,
                                                const std::unordered_set<std::string> & required,
                                                const std::string & name, const json & additional_properties) {
    const std::string p = name.empty() ? "" : name + "-";

    struct member {
        bool additional;
        std::string key;
    };
    std::vector<std::string> required_kvs;
    std::vector<member> optional;
    std::unordered_map<std::string, std::string> kv_of;
    for (const auto & [key, sub_schema] : properties) {
        std::string prop;
        {
            // Marks that a value inside an object is being visited, which makes a reference back
            // to an enclosing schema legitimate recursion in _resolve_ref.
            nesting inside(_progress);
            // An empty key at the top level must not take the name of the root.
            prop = _visit(*sub_schema, p.empty() && key.empty() ? "empty-key" : p + key, false);
        }
        kv_of[key] =
            _add_rule(p + key + "-kv", format_literal(json(key).dump()) + " space \":\" space " + prop);
        if (required.count(key) != 0) {
            required_kvs.push_back(key);
        } else {
            optional.push_back({false, key});
        }
    }
    // Keys listed twice use the rule of their last listing.
    for (std::string & key : required_kvs) {
        key = kv_of[key];
    }

    std::string additional_kv;
    if (additional_properties.is_object() || additional_properties == json(true)) {
        const std::string s = p + "additional";
        std::string value;
        {
            nesting inside(_progress);
            value = _visit(additional_properties.is_object() ? additional_properties : json::object(), s + "-value",
                           false);
        }
        additional_kv =
            _add_rule(s + "-kv", _add_primitive("string", PRIMITIVE_RULES.at("string")) + " \":\" space " + value);
        optional.push_back({true, ""});
    }

    std::string body = "\"{\" space " + join(required_kvs.begin(), required_kvs.end(), " \",\" space ");
    if (!optional.empty()) {
        // The optional members may appear in any subset, in their listed order, each after a
        // comma; the rule named rest[i] holds what may follow member i.
        const size_t n = optional.size();
        const auto head = [&](size_t i, bool first_is_optional) {
            if (optional[i].additional) {
                const std::string kvs =
                    _add_rule(p + "additional-kvs", additional_kv + " ( \",\" space " + additional_kv + " )*");
                return first_is_optional ? "( \",\" space " + kvs + " )?" : kvs;
            }
            const std::string & kv = kv_of[optional[i].key];
            return first_is_optional ? "( \",\" space " + kv + " )?" : kv;
        };
        std::vector<std::string> rest(n);
        // Built from the end, since each rest rule names the one after it. For a, b and c: b-rest
        // is ( "," space c-kv )?, a-rest is ( "," space b-kv )? b-rest, and the body offers a-kv
        // a-rest | b-kv b-rest | c-kv. The text grows linearly with the members instead of listing
        // each subset.
        std::string tail_after = head(n - 1, true);
        for (size_t i = n - 1; i-- > 0;) {
            rest[i] = _add_rule(p + optional[i].key + "-rest", tail_after);
            tail_after = head(i, true) + " " + rest[i];
        }
        body += " ( ";
        // After required members the comma belongs to the optional part, so it is present only
        // when an optional member follows.
        if (!required_kvs.empty()) {
            body += "\",\" space ( ";
        }
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) {
                body += " | ";
            }
            body += head(i, false);
            if (i + 1 < n) {
                body += " " + rest[i];
            }
        }
        if (!required_kvs.empty()) {
            body += " )";
        }
        body += " )?";
    }
    body += " \"}\" space";
    return body;
}

// Gathers properties through references. is_required decides for the whole component: it marks
// each of its properties as required or leaves them optional. The stored pointers lead into the
// schema documents, not into copies.
void SchemaConverter::_collect_all_of(const json & component, bool is_required,
                                      std::vector<std::pair<std::string, const json *>> & properties,
                                      std::unordered_set<std::string> & required) {
    if (component.is_object() && component.contains("$ref")) {
        const std::string ref = component.at("$ref").get<std::string>();
        if (_refs_being_collected.count(ref) != 0) {
            _errors.push_back("Recursive ref " + ref + " in allOf refers back to itself");
            return;
        }
        const auto target = _refs.find(ref);
        if (target == _refs.end()) {
            return;
        }
        nesting level(_depth);
        if (_depth > JSON_SCHEMA_DEPTH_LIMIT) {
            _errors.push_back(depth_error());
            return;
        }
        _refs_being_collected.insert(ref);
        _collect_all_of(*target->second, is_required, properties, required);
        _refs_being_collected.erase(ref);
    } else if (component.is_object() && component.contains("properties")) {
        const json & props = component.at("properties");
        if (!props.is_object()) {
            _errors.push_back("Invalid properties (an object is needed): " + props.dump());
            return;
        }
        for (const auto & [key, sub_schema] : props.items()) {
            properties.emplace_back(key, &sub_schema);
            if (is_required) {
                required.insert(key);
            }
        }
    }
}

std::string SchemaConverter::_build_merged_object_rule(const json & all_of, const std::string & name) {
    std::vector<std::pair<std::string, const json *>> properties;
    std::unordered_set<std::string> required;
    for (const json & component : all_of.get_ref<const json::array_t &>()) {
        // Properties of a plain component become required and those of an anyOf alternative
        // optional, so one object rule covers whichever alternatives are chosen.
        if (component.is_object() && component.contains("anyOf")) {
            for (const json & alternative : component.at("anyOf").get_ref<const json::array_t &>()) {
                _collect_all_of(alternative, false, properties, required);
            }
        } else {
            _collect_all_of(component, true, properties, required);
        }
    }
    return _build_object_rule(properties, required, name, null_json());
}

// Leaves value at fallback when the key is absent or on an error, and returns false only on an
// error. The number goes through double so that integers and floats such as 3.0 share the same
// checks.
bool SchemaConverter::_read_bound(const json & schema, const char * key, int fallback, int & value) {
    value = fallback;
    if (!schema.contains(key)) {
        return true;
    }
    const json & v = schema.at(key);
    double number = -1;
    // Asked before is_number_integer, which is true for unsigned numbers as well.
    if (v.is_number_unsigned()) {
        number = static_cast<double>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
        number = static_cast<double>(v.get<int64_t>());
    } else if (v.is_number_float()) {
        number = v.get<double>();
    }
    // A float with no fraction is an integer too (3.0 means 3).
    if (!v.is_number() || !std::isfinite(number) || number < 0 || std::floor(number) != number) {
        _errors.push_back(std::string("Invalid ") + key + ": " + v.dump() + " (a non-negative integer is needed)");
        return false;
    }
    // Tested before the cast, as converting a double outside the range of int is undefined
    // behaviour.
    if (number > JSON_SCHEMA_REPETITION_LIMIT) {
        _errors.push_back(std::string("Unsupported ") + key + ": " + v.dump() + " is above the limit of " +
                          std::to_string(JSON_SCHEMA_REPETITION_LIMIT));
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

// The repetition bounds of min_key and max_key (0 and no maximum when absent); false after an
// error.
bool SchemaConverter::_read_bounds(const json & schema, const char * min_key, const char * max_key, int & min,
                                   int & max) {
    // The first result is kept instead of returning at once, so that a faulty minimum and a faulty
    // maximum are both reported.
    const bool min_ok = _read_bound(schema, min_key, 0, min);
    if (!_read_bound(schema, max_key, REPETITION_UNBOUNDED, max) || !min_ok) {
        return false;
    }
    if (max < min) {
        _errors.push_back(std::string("Schema admits no value: ") + max_key + " " + std::to_string(max) +
                          " is below " + min_key + " " + std::to_string(min));
        return false;
    }
    return true;
}

// An array under items or prefixItems gives a tuple with exactly those entries; a single schema
// gives a repetition within minItems and maxItems. With integer items and bounds 2 and 3 the
// middle is integer "," space integer ("," space integer)?.
std::string SchemaConverter::_build_array_rule(const json & schema, const std::string & name) {
    const json & items = schema.contains("items") ? schema.at("items") : schema.at("prefixItems");
    const std::string p = name.empty() ? "" : name + "-";
    if (items.is_array()) {
        std::string body = "\"[\" space ";
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0) {
                body += " \",\" space ";
            }
            nesting inside(_progress);
            body += _visit(items[i], p + "tuple-" + std::to_string(i), false);
        }
        return body + " \"]\" space";
    }
    std::string item;
    {
        nesting inside(_progress);
        item = _visit(items, p + "item", false);
    }
    int min = 0;
    int max = REPETITION_UNBOUNDED;
    if (!_read_bounds(schema, "minItems", "maxItems", min, max) || !_repetition_fits(item.size(), 10, min, max)) {
        return "";
    }
    return "\"[\" space " + build_repetition(item, min, max, "\",\" space", false, _repetition_rules(item)) +
           " \"]\" space";
}

std::string SchemaConverter::visit(const json & schema, const std::string & name) {
    return _visit(schema, name, false);
}

// Picks the first matching form in a fixed order, so a $ref outweighs the keywords beside it, and
// anyOf outweighs properties. Returns the name of a rule, which may be a shared built-in one
// instead of rule_name. owns_name is set by _resolve_ref, which holds the name until add claims
// it.
std::string SchemaConverter::_visit(const json & schema, const std::string & name, bool owns_name) {
    nesting level(_depth);
    if (_too_large) {
        return "";
    }
    if (_depth > JSON_SCHEMA_DEPTH_LIMIT) {
        if (_errors.empty() || _errors.back() != depth_error()) {
            _errors.push_back(depth_error());
        }
        return "";
    }

    const bool is_object = schema.is_object();
    const auto has = [&](const char * key) { return is_object && schema.contains(key); };
    const json & type = has("type") ? schema.at("type") : null_json();
    const std::string format = has("format") ? schema.at("format").get<std::string>() : "";
    const auto type_is = [&](const char * word) { return type.is_string() && type.get_ref<const std::string &>() == word; };

    std::string rule_name;
    // The top-level visit passes an empty name. A property called number gets the rule number-,
    // because built-in bodies refer to number by name.
    if (name.empty()) {
        rule_name = "root";
    } else if (const std::string esc = sanitize_rule_name(name); is_reserved_rule_name(esc)) {
        rule_name = esc + "-";
    } else {
        rule_name = name;
    }
    // The rule for schema itself; under the held name when a reference's resolution owns it.
    const auto add = [&](const std::string & body) {
        return owns_name ? _claim_rule(rule_name, body) : _add_rule(rule_name, body);
    };
    const auto admits_nothing = [&]() {
        _errors.push_back("Schema admits no value: " + schema.dump());
        return std::string();
    };

    if (has("$ref")) {
        return add(_resolve_ref(schema.at("$ref").get<std::string>()));
    }
    if (has("oneOf") || has("anyOf")) {
        const json & alternatives = schema.at(has("oneOf") ? "oneOf" : "anyOf");
        if (alternatives.is_array() && alternatives.empty()) {
            return admits_nothing();
        }
        return add(_generate_union_rule(name, alternatives));
    }
    if (type.is_array()) {
        if (type.empty()) {
            return admits_nothing();
        }
        json alternatives = json::array();
        for (const json & t : type) {
            alternatives.push_back(json::object({{"type", t}}));
        }
        return add(_generate_union_rule(name, alternatives));
    }
    if (has("const")) {
        return add(format_literal(schema.at("const").dump()));
    }
    if (has("enum")) {
        const json & values = schema.at("enum");
        std::vector<std::string> literals;
        if (values.is_structured()) {
            for (const json & v : values) {
                literals.push_back(format_literal(v.dump()));
            }
        } else if (!values.is_null()) {
            literals.push_back(format_literal(values.dump()));
        }
        if (literals.empty()) {
            return admits_nothing();
        }
        return add(join(literals.begin(), literals.end(), " | "));
    }

    const bool object_like = type.is_null() || type_is("object");
    if (object_like && (has("properties") || (has("additionalProperties") && schema.at("additionalProperties") != json(true)))) {
        std::vector<std::pair<std::string, const json *>> properties;
        if (has("properties")) {
            const json & props = schema.at("properties");
            if (!props.is_object()) {
                _errors.push_back("Invalid properties (an object is needed): " + props.dump());
                return "";
            }
            for (const auto & [key, sub_schema] : props.items()) {
                properties.emplace_back(key, &sub_schema);
            }
        }
        std::unordered_set<std::string> required;
        if (has("required") && schema.at("required").is_array()) {
            for (const json & key : schema.at("required")) {
                if (key.is_string()) {
                    required.insert(key.get<std::string>());
                }
            }
        }
        const json & additional = has("additionalProperties") ? schema.at("additionalProperties") : null_json();
        return add(_build_object_rule(properties, required, name, additional));
    }
    if (object_like && has("allOf")) {
        return add(_build_merged_object_rule(schema.at("allOf"), name));
    }
    if ((type.is_null() || type_is("array")) && (has("items") || has("prefixItems"))) {
        return add(_build_array_rule(schema, name));
    }

    const bool string_like = type.is_null() || type_is("string");
    if (string_like && has("pattern")) {
        // This path bypasses add, and _visit_pattern is not told about the hold, so it ends here;
        // a held name would be refused by _add_rule.
        if (owns_name) {
            _reserved.erase(rule_name);
        }
        return _visit_pattern(schema.at("pattern").get<std::string>(), rule_name);
    }
    if (string_like && is_uuid_format(format)) {
        // The shared rule is returned without an alias, except at the root, where the body itself
        // has to be stored as root.
        return _add_primitive(rule_name == "root" ? "root" : format, PRIMITIVE_RULES.at("uuid"));
    }
    if (string_like && STRING_FORMAT_RULES.count(format + "-string") != 0) {
        const std::string rule = format + "-string";
        return add(_add_primitive(rule, STRING_FORMAT_RULES.at(rule)));
    }
    if (type_is("string") && (has("minLength") || has("maxLength"))) {
        int min = 0;
        int max = REPETITION_UNBOUNDED;
        if (!_read_bounds(schema, "minLength", "maxLength", min, max)) {
            return "";
        }
        const std::string c = _add_primitive("char", PRIMITIVE_RULES.at("char"));
        if (!_repetition_fits(c.size(), 0, min, max)) {
            return "";
        }
        // Lengths count char matches, so an escape such as \n counts as one. minLength 2 alone
        // gives char char (char)* between the quotes.
        return add("\"\\\"\" " + build_repetition(c, min, max, "", false, _repetition_rules(c)) + " \"\\\"\" space");
    }
    // empty() is true for null as well as for {}, so both end here and admit any object.
    if (schema.empty() || type_is("object")) {
        return add(_add_primitive("object", PRIMITIVE_RULES.at("object")));
    }
    if (type.is_string() && PRIMITIVE_RULES.count(type.get<std::string>()) != 0) {
        const std::string t = type.get<std::string>();
        return _add_primitive(rule_name == "root" ? "root" : t, PRIMITIVE_RULES.at(t));
    }
    _errors.push_back("Unrecognized schema: " + schema.dump());
    return "";
}

// Reports the collected errors together in one exception; it has to run before format_grammar, as
// rules stored after an error can have empty bodies.
void SchemaConverter::check_errors() {
    if (!_errors.empty()) {
        throw std::runtime_error("JSON schema conversion failed:\n" + join(_errors.begin(), _errors.end(), "\n"));
    }
    if (!_warnings.empty()) {
        std::fprintf(stderr, "WARNING: JSON schema conversion was incomplete: %s\n",
                     join(_warnings.begin(), _warnings.end(), "; ").c_str());
    }
}

std::string SchemaConverter::format_grammar() const {
    std::string out;
    for (const auto & [name, body] : _rules) {
        out += name + " ::= " + body + "\n";
    }
    return out;
}

std::string json_schema_to_grammar(const json & schema) {
    // The fetcher answers each url with an empty object, so nothing is downloaded and a reference
    // to a whole https document admits any object.
    SchemaConverter converter([](const std::string &) { return json::object(); }, false);
    // Checked before the copy: copying, like everything after it, recurses over the schema.
    if (converter.check_nesting(schema)) {
        // References are rewritten in place, hence the copy; it has to stay alive during the
        // visit, because _refs points into it. The url input only serves as the prefix of local
        // keys, as in input#/definitions/a.
        json copy = schema;
        converter.resolve_refs(copy, "input");
        converter.visit(copy, "");
    }
    converter.check_errors();
    const std::string grammar = converter.format_grammar();
    // The first test covers root as the first line, where no line break precedes it; the second
    // covers any later line, and its line break keeps names that merely end in root from matching.
    if (grammar.compare(0, 5, "root ") != 0 && grammar.find("\nroot ::= ") == std::string::npos) {
        throw std::runtime_error("JSON schema conversion failed:\nno root rule was made");
    }
    return grammar;
}
