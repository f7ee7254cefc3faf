// Helpers shared by the schema converter tests.
#pragma once

#include "json_schema_to_grammar.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// The fixture schemas (NAME.schema.json in dir), in name order.
inline std::vector<std::filesystem::path> schema_files(const std::filesystem::path & dir) {
    std::vector<std::filesystem::path> files;
    for (const auto & entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 12 && name.compare(name.size() - 12, 12, ".schema.json") == 0) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// NAME.kind.jsonl beside NAME.schema.json (kind: valid, invalid or ignored).
inline std::filesystem::path instances_of(const std::filesystem::path & schema, const std::string & kind) {
    std::string name = schema.filename().string();
    name.resize(name.size() - 12);
    return schema.parent_path() / (name + "." + kind + ".jsonl");
}

// The lines of a file, without their line ends.
inline std::vector<std::string> lines_of(const std::filesystem::path & file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline nlohmann::ordered_json read_schema(const std::filesystem::path & file) {
    std::ifstream in(file);
    return nlohmann::ordered_json::parse(in);
}

inline bool have_node() {
    return std::system("command -v node >/dev/null 2>&1") == 0;
}

// The line numbers (from 1) of the texts in the file texts, one per line, that ajv with
// ajv-formats finds invalid under the schema in the file schema (tests/reference/validate_json.mjs).
// Fails the test when the script does not run.
inline std::set<size_t> ajv_invalid_lines(const std::filesystem::path & schema, const std::filesystem::path & texts) {
    const std::string command = "node '" + (std::filesystem::path(VK_REFERENCE_DIR) / "validate_json.mjs").string() +
                                "' '" + schema.string() + "' '" + texts.string() + "'";
    std::set<size_t> lines;
    FILE * p = popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) {
        out.append(buf, n);
    }
    EXPECT_EQ(pclose(p), 0) << command;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.insert(std::stoul(line.substr(0, line.find('\t'))));
    }
    return lines;
}

// The same for texts in memory (none may hold a line feed; JSON text from the grammars never does).
inline std::set<size_t> ajv_invalid_lines(const std::filesystem::path & schema, const std::vector<std::string> & texts) {
    const std::filesystem::path file =
        std::filesystem::path(testing::TempDir()) / ("schema_texts_" + std::to_string(getpid()) + ".jsonl");
    {
        std::ofstream out(file, std::ios::binary);
        for (const std::string & text : texts) {
            out << text << '\n';
        }
    }
    std::set<size_t> lines = ajv_invalid_lines(schema, file);
    std::filesystem::remove(file);
    return lines;
}

}  // namespace schema_test
