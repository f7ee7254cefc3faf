// The converted grammars as recognizers in the grammar engine: every valid instance of the
// fixture schemas is admitted and every invalid one refused, and the number rules take exactly
// the numbers they promise.
#include "grammar_recognizer.h"
#include "json_schema_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using grammar_test::recognizer;
using schema_test::instances_of;
using schema_test::lines_of;
using schema_test::read_schema;

const fs::path SCHEMAS = VK_SCHEMA_DIR;

// Keywords the converter leaves out of the grammar: a grammar may admit texts that break them.
// Instances that only break these are kept apart in NAME.ignored.jsonl.
const std::set<std::string> IGNORED_KEYWORDS = {"minimum", "maximum", "exclusiveMinimum", "multipleOf", "uniqueItems",
                                                "not"};

std::vector<fs::path> schema_files() {
    return schema_test::schema_files(SCHEMAS);
}

// The keywords a schema uses, not counting the names of its properties and definitions.
void collect_keywords(const nlohmann::ordered_json & schema, std::set<std::string> & out) {
    if (schema.is_array()) {
        for (const auto & item : schema) {
            collect_keywords(item, out);
        }
    } else if (schema.is_object()) {
        for (const auto & [key, value] : schema.items()) {
            out.insert(key);
            if ((key == "properties" || key == "definitions" || key == "$defs") && value.is_object()) {
                for (const auto & [name, sub] : value.items()) {
                    collect_keywords(sub, out);
                }
            } else {
                collect_keywords(value, out);
            }
        }
    }
}

TEST(JsonSchemaRecognizer, ValidInstancesPassAndInvalidOnesDoNot) {
    const std::vector<fs::path> files = schema_files();
    ASSERT_GE(files.size(), 10u);
    for (const fs::path & file : files) {
        SCOPED_TRACE(file.filename().string());
        const recognizer r(json_schema_to_grammar(read_schema(file)));
        const std::vector<std::string> valid = lines_of(instances_of(file, "valid"));
        EXPECT_FALSE(valid.empty());
        for (const std::string & line : valid) {
            EXPECT_TRUE(r.accepts(line)) << "valid, refused: " << line;
        }
        for (const std::string & line : lines_of(instances_of(file, "invalid"))) {
            EXPECT_FALSE(r.accepts(line)) << "invalid, admitted: " << line;
        }
        // NAME.ignored.jsonl is not counted: it breaks only keywords the grammar leaves out.
    }
}

TEST(JsonSchemaRecognizer, OnlyTheSchemasWithIgnoredInstancesUseIgnoredKeywords) {
    for (const fs::path & file : schema_files()) {
        std::set<std::string> keywords;
        collect_keywords(read_schema(file), keywords);
        std::vector<std::string> ignored;
        std::set_intersection(keywords.begin(), keywords.end(), IGNORED_KEYWORDS.begin(), IGNORED_KEYWORDS.end(),
                              std::back_inserter(ignored));
        EXPECT_EQ(!ignored.empty(), fs::exists(instances_of(file, "ignored")))
            << file.filename().string() << " uses " << ignored.size() << " ignored keywords";
    }
}

TEST(JsonSchemaRecognizer, NumbersAndIntegers) {
    struct row {
        const char * text;
        bool number;
        bool integer;
    };
    const row rows[] = {
        {"0", true, true},
        {"-0", true, true},
        {"12.5e-3", true, false},
        {"1E+5", true, false},
        {"1234567890123456", true, true},      // 16 digits
        {"-1234567890123456", true, true},
        {"12345678901234567", false, false},   // 17
        {"0.1234567890123456", true, false},   // 16 decimals
        {"0.12345678901234567", false, false},
        {"3 ", true, true},                    // one blank may follow a value
        {"3  ", false, false},
        {"01", false, false},
        {"1.", false, false},
        {".5", false, false},
        {"-", false, false},
        {"+1", false, false},
        {"1e", false, false},
        {"1.5", true, false},
    };
    const recognizer number(schema_test::convert(R"({"type": "number"})"));
    const recognizer integer(schema_test::convert(R"({"type": "integer"})"));
    for (const row & r : rows) {
        EXPECT_EQ(number.accepts(r.text), r.number) << "number " << r.text;
        EXPECT_EQ(integer.accepts(r.text), r.integer) << "integer " << r.text;
    }
}

}  // namespace
