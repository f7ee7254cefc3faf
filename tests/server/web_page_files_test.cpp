// The web page's files built into the program hold exactly the bytes of the files in the source
// tree, with their lengths, and a zero byte after them.
#include "web_page_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The name serves twice: as the file name under VK_PUBLIC_DIR and as the trace label of a failing
// case.
struct embedded_file {
    const char * name;
    const unsigned char * bytes;
    unsigned int length;
};

std::string read_file(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    // A function that returns a value cannot use ASSERT, so a failed open is recorded here and an
    // empty string comes back, which the caller's size check then stops.
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebPageFiles, EmbeddedBytesEqualTheFiles) {
    const std::vector<embedded_file> files = {
        {"index.html", index_html, index_html_len},
        {"index.js", index_js, index_js_len},
        {"completion.js", completion_js, completion_js_len},
        {"json-schema-to-grammar.mjs", json_schema_to_grammar_mjs, json_schema_to_grammar_mjs_len},
    };
    for (const embedded_file & f : files) {
        SCOPED_TRACE(f.name);
        const std::string expected = read_file(std::filesystem::path(VK_PUBLIC_DIR) / f.name);
        ASSERT_GT(expected.size(), 100u);
        // This has to be fatal: the lines below read f.length bytes and the one after them, which
        // holds only if the length is right.
        ASSERT_EQ(f.length, expected.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.bytes), f.length), expected);
        // The terminator lies at index f.length because the length does not count it.
        EXPECT_EQ(f.bytes[f.length], 0);
    }
}

TEST(WebPageFiles, ThePageImportsItsModulesByRelativePath) {
    const std::string page(reinterpret_cast<const char *>(index_html), index_html_len);
    // The quotes are part of the search text, so only a complete quoted specifier matches.
    for (const char * module : {"'./index.js'", "'./completion.js'", "'./json-schema-to-grammar.mjs'"}) {
        EXPECT_NE(page.find(module), std::string::npos) << module;
    }
}

}  // namespace
