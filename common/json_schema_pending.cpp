// Stands in for the schema converter until it joins the library; the option parser's -j path
// reaches it. Remove this file from the source list when json_schema_to_grammar.cpp is added.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

std::string json_schema_to_grammar(const nlohmann::ordered_json & schema) {
    (void) schema;
    throw std::runtime_error("JSON schema conversion is not available in this build");
}
