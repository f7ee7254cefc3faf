// Prints the grammar that the JSON Schema converter makes of a schema file, so that other
// converters can be compared with it. Usage: json_schema_print SCHEMA.json
// Exit status 0 with the grammar on standard output; 1 with the error on standard error.
#include "json_schema_to_grammar.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <fstream>

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SCHEMA.json\n", argv[0]);
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
        return 1;
    }
    try {
        const auto schema = nlohmann::ordered_json::parse(in);
        const std::string grammar = json_schema_to_grammar(schema);
        std::fwrite(grammar.data(), 1, grammar.size(), stdout);
    } catch (const std::exception & e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
