// Helpers shared by the schema converter tests.
#pragma once

#include "json_schema_to_grammar.h"

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace schema_test {

// The grammar's rules by name, from its text.
inline std::map<std::string, std::string> rules_of(const std::string & grammar) {
    std::map<std::string, std::string> rules;
    std::istringstream in(grammar);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(" ::= ");
        if (at == std::string::npos) {
            throw std::runtime_error("not a rule line: " + line);
        }
        rules[line.substr(0, at)] = line.substr(at + 5);
    }
    return rules;
}

inline std::string convert(const std::string & schema_text) {
    return json_schema_to_grammar(nlohmann::ordered_json::parse(schema_text));
}

// The message of the conversion's failure, or "" when it succeeded.
inline std::string conversion_error(const std::string & schema_text) {
    try {
        convert(schema_text);
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

}  // namespace schema_test
