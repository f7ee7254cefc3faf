// The converter behind json_schema_to_grammar: one object per conversion, used by one thread.
#pragma once

#include "json_schema_rules.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class SchemaConverter {
public:
    using json = nlohmann::ordered_json;
    using fetch_function = std::function<json(const std::string & url)>;

    // fetch returns the document of an https:// reference; dotall makes "." in patterns match
    // line ends too.
    SchemaConverter(fetch_function fetch, bool dotall);

    // Records an error when schema nests deeper than JSON_SCHEMA_DEPTH_LIMIT; returns false then.
    // Everything else recurses over the schema, so this runs first.
    bool check_nesting(const json & schema);

    // Gives every local reference ("#/...") of schema the base url and notes the target of every
    // reference, so that visit can find it. The targets are kept as pointers into schema: it must
    // stay unchanged and alive until the visits are done.
    void resolve_refs(json & schema, const std::string & url);

    // Adds the rules that match schema and returns the name of the one for schema itself (empty
    // after an error); name is the suggested rule name, empty for the root.
    std::string visit(const json & schema, const std::string & name);

    // Throws std::runtime_error listing every recorded error; otherwise prints the warnings.
    void check_errors();

    // One line per rule, in name order.
    std::string format_grammar() const;

    const std::vector<std::string> & errors() const { return _errors; }
    const std::vector<std::string> & warnings() const { return _warnings; }

private:
    struct pending_ref {
        std::string rule;   // the name its rule will have; a reference back to it names this
        int progress;       // _progress when its visit began
        bool used;          // a reference back to it was met
    };

    // A translated piece of a pattern: grammar text (or the inside of a literal) and whether it
    // can match the empty string.
    struct pattern_item {
        std::string text;
        bool literal;
        bool nullable;
        bool quantified;
    };
    struct pattern_state;

    std::string _visit(const json & schema, const std::string & name, bool owns_name);
    std::string _add_rule(const std::string & name, const std::string & body);
    std::string _claim_rule(const std::string & name, const std::string & body);
    std::string _resolve_ref(const std::string & ref);
    std::string _generate_union_rule(const std::string & name, const json & alternatives);
    std::string _build_object_rule(const std::vector<std::pair<std::string, const json *>> & properties,
                                   const std::unordered_set<std::string> & required, const std::string & name,
                                   const json & additional_properties);
    std::string _build_array_rule(const json & schema, const std::string & name);
    std::string _build_merged_object_rule(const json & all_of, const std::string & name);
    void _collect_all_of(const json & component, bool is_required,
                         std::vector<std::pair<std::string, const json *>> & properties,
                         std::unordered_set<std::string> & required);
    std::string _add_primitive(const std::string & name, const BuiltinRule & rule);
    std::string _visit_pattern(const std::string & pattern, const std::string & name);
    pattern_item _translate_group(pattern_state & st, bool outermost);
    pattern_item _translate_class(pattern_state & st);
    bool _read_bound(const json & schema, const char * key, int fallback, int & value);
    bool _read_bounds(const json & schema, const char * min_key, const char * max_key, int & min, int & max);
    bool _repetition_fits(size_t item_size, size_t separator_size, int min, int max, size_t pending = 0);
    // Defines the rules a long bounded repetition of an item goes on in, named after base.
    repetition_rule_definer _repetition_rules(const std::string & base);
    void _collect_refs(json & node, std::vector<json *> & out);
    void _walk_to_target(const json & document, const std::string & ref);

    fetch_function _fetch_schema;
    bool _dotall;
    std::map<std::string, std::string> _rules;
    std::unordered_map<std::string, const json *> _refs;   // reference -> its target
    std::unordered_map<std::string, json> _documents;       // fetched documents by url
    std::unordered_map<std::string, pending_ref> _refs_being_resolved;
    std::vector<std::string> _errors;
    std::vector<std::string> _warnings;

    std::unordered_map<std::string, std::string> _ref_rules;   // resolved reference -> its rule
    std::unordered_set<std::string> _reserved;                 // rule names held for pending references
    std::unordered_set<std::string> _refs_being_collected;      // allOf references being merged
    size_t _grammar_size = 0;   // bytes of the rules stored so far
    bool _too_large = false;    // the grammar passed JSON_SCHEMA_GRAMMAR_LIMIT; the visit stops
    int _depth = 0;      // schemas being visited inside one another
    int _progress = 0;   // of those, how many sit inside an object member or an array element
};
