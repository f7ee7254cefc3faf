// The realistic schemas of tests/common/schemas: each converts into a grammar the grammar parser
// reads, with a rule "root", and ajv (with ajv-formats) agrees that their instance files hold
// what their names say: *.valid.jsonl only valid texts, *.invalid.jsonl and *.ignored.jsonl only
// invalid ones.
#include "grammar_recognizer.h"
#include "json_schema_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using schema_test::ajv_invalid_lines;
using schema_test::have_node;
using schema_test::instances_of;

const fs::path SCHEMAS = VK_SCHEMA_DIR;
const fs::path REFERENCE = VK_REFERENCE_DIR;

std::vector<fs::path> schema_files() {
    return schema_test::schema_files(SCHEMAS);
}

size_t line_count(const fs::path & file) {
    return schema_test::lines_of(file).size();
}

TEST(JsonSchemaFixtures, EverySchemaConverts) {
    const std::vector<fs::path> files = schema_files();
    ASSERT_GE(files.size(), 10u);
    for (const fs::path & file : files) {
        const auto schema = schema_test::read_schema(file);
        std::string grammar;
        EXPECT_NO_THROW(grammar = json_schema_to_grammar(schema)) << file;
        EXPECT_NE(grammar.find("\nroot ::= "), std::string::npos) << file;
        EXPECT_NO_THROW(grammar_test::recognizer{grammar}) << file;
    }
}

TEST(JsonSchemaFixtures, AjvAgreesWithTheInstanceFiles) {
    if (!have_node()) {
        GTEST_SKIP() << "node not installed";
    }
    ASSERT_TRUE(fs::exists(REFERENCE / "node_modules" / "ajv-formats")) << "run scripts/setup.sh";
    for (const fs::path & schema : schema_files()) {
        SCOPED_TRACE(schema.filename().string());
        const fs::path valid = instances_of(schema, "valid");
        ASSERT_TRUE(fs::exists(valid));
        EXPECT_GT(line_count(valid), 0u);
        EXPECT_EQ(ajv_invalid_lines(schema, valid), std::set<size_t>{}) << "valid instances that ajv rejects";
        for (const char * kind : {"invalid", "ignored"}) {
            const fs::path file = instances_of(schema, kind);
            if (!fs::exists(file)) {
                continue;
            }
            std::set<size_t> all;
            for (size_t i = 1; i <= line_count(file); ++i) {
                all.insert(i);
            }
            EXPECT_EQ(ajv_invalid_lines(schema, file), all) << kind << " instances that ajv accepts";
        }
    }
}

TEST(JsonSchemaFixtures, ValidationScriptReportsTextsThatAreNotJson) {
    if (!have_node()) {
        GTEST_SKIP() << "node not installed";
    }
    // Bytes that are not UTF-8 (an encoded surrogate, a character cut short) are never replaced.
    const std::vector<std::string> texts = {R"({"note": "ok"})", R"({"note": "unterminated})", "", "[1]",
                                            "{\"note\": \"\xED\xA0\x80\"}", "{\"note\": \"\xC3\"}",
                                            "{\"note\": \"\xC3\xA9\"}"};
    EXPECT_EQ(ajv_invalid_lines(SCHEMAS / "free_text.schema.json", texts), (std::set<size_t>{2, 3, 4, 5, 6}));
}

}  // namespace
