// Writes the seed corpora of the grammar fuzz targets: grammar texts for the parser and element
// arrays with token texts for the engine.
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool write(const std::string & path, const std::string & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    fwrite(bytes.data(), 1, bytes.size(), f);
    return fclose(f) == 0;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s parser-corpus-dir engine-corpus-dir\n", argv[0]);
        return 1;
    }
    const std::vector<std::string> texts = {
        "root ::= \"ab\" [x-z]*\n",
        "root ::= (\"a\" | \"b\")? c+\nc ::= [^0-9\\u00e9-\\U0001F600]\n",
        "# a list\r\nroot ::= item (\",\" ws item)*\r\nitem ::= [a-z]+ | \"\\\"\" [^\"]* \"\\\"\"\r\nws ::= [ \\t\\n]*\r\n",
        "root ::= object\nobject ::= \"{\" ws ( pair ( \",\" ws pair )* )? \"}\" ws\npair ::= string \":\" ws value\n"
        "value ::= object | string | [0-9]+ ws\nstring ::= \"\\\"\" [^\"\\\\]* \"\\\"\" ws\nws ::= [ \\t\\n]*\n",
        "root ::= a\na ::= \"x\" a \"y\" | \"x\" a \"z\" | \"x\"\n",
        "root ::= b root \"a\" | \"c\"\nb ::= d\nd ::= \"e\" |\n",
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!write(std::string(argv[1]) + "/seed-" + std::to_string(i), texts[i])) {
            return 1;
        }
    }
    // Engine inputs: rule count, start, (type, value) pairs, 0xFF, pieces split by 0xFE.
    using bytes = std::vector<unsigned char>;
    const std::vector<bytes> engine_bytes = {
        // 0: "a" r0 |
        { 1, 0, 3, 0, 2, 0, 1, 0, 0xFF, 'a', 0xFE, 'b', 0xFE, 'a', 'b' },
        // 0: "a" r1 "b"   1: [^c-d] | (empty)
        { 2, 0, 3, 0, 2, 1, 3, 1, 0, 0, 4, 2, 5, 3, 1, 0, 0xFF, 0xC3, 0xFE, 0xA9, 0xFE, 'c' },
        // 1 is the start: 0: r1 "a"   1: r2 | "b"   2: (empty) | "c"
        { 3, 1, 2, 1, 3, 0, 0, 0, 2, 2, 1, 0, 3, 1, 0, 0, 1, 0, 3, 2, 0xFF, 'a', 'a', 0xFE, 'c' },
    };
    std::vector<std::string> engine;
    for (const bytes & b : engine_bytes) {
        engine.emplace_back(b.begin(), b.end());
    }
    for (size_t i = 0; i < engine.size(); ++i) {
        if (!write(std::string(argv[2]) + "/seed-" + std::to_string(i), engine[i])) {
            return 1;
        }
    }
    return 0;
}
