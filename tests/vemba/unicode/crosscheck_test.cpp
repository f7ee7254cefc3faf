// Cross-checks against independent Unicode implementations on the machine: Python's unicodedata
// for the tables, Node's Unicode regular expressions for the hand-written splitters. Each test
// skips when its tool is missing.
#include "support/run_command.h"
#include "unicode/unicode_data.h"
#include "unicode/unicode.h"
#include "vemba/unicode/split_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace unicode_test;

bool have_tool(const std::string & name) {
    // The shell reports status 0 when it can find the tool; both output streams are discarded to
    // keep them out of the test log.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command and returns its standard output; fails the test on a non-zero status.
std::string run(const std::string & command) {
    std::string out;
    // This is EXPECT because ASSERT can only be used in functions returning void. After a failure
    // the caller therefore goes on with whatever output there was and has to cope with an empty
    // string.
    EXPECT_TRUE(vk_test::run_command(command, out)) << command;
    return out;
}

const std::string DIR = VK_UNICODE_TEST_DIR;
const std::string ROOT = VK_SOURCE_ROOT;

uint16_t category_flag_of(const std::string & cat) {
    // Only the first letter of the category counts, so Lu and Ll both give 0x04. An unknown letter
    // makes at() throw.
    static const std::map<char, uint16_t> major = {{'N', 0x02}, {'L', 0x04}, {'Z', 0x08}, {'M', 0x10},
                                                   {'P', 0x20}, {'S', 0x40}, {'C', 0x80}};
    return major.at(cat[0]);
}

// Case pairs that Unicode 14.0 added; the maps here stop at 13.0, so a newer database has them.
bool case_pair_added_after_13(uint32_t c) {
    return c == 0x2C2F || c == 0x2C5F || (c >= 0xA7C0 && c <= 0xA7C1) || (c >= 0xA7D0 && c <= 0xA7D9) ||
           (c >= 0x10570 && c <= 0x105BC);
}

// The script's dump is read into maps first, and then every code point known to Python is compared
// with our decomposition, lower-case and upper-case results. Categories are checked while reading.
TEST(UnicodeCrossCheck, TablesAgreeWithPython) {
    if (!have_tool("python3")) {
        GTEST_SKIP() << "python3 not installed";
    }
    std::istringstream in(run("python3 '" + DIR + "/ucd_dump.py'"));
    std::vector<bool> assigned(0x110000, false);
    std::map<uint32_t, uint32_t> nfd, lower, upper;
    std::string kind, version;
    size_t category_mismatches = 0;
    // Each record starts with its kind: V is followed by a version, C by a first and last code
    // point and a category, and the others by two hexadecimal numbers, from and to.
    while (in >> kind) {
        if (kind == "V") {
            in >> version;
        } else if (kind == "C") {
            std::string first, last, cat;
            in >> first >> last >> cat;
            if (cat == "Cn") {
                continue;  // unknown to Python's database: compare only what both know
            }
            // The range includes its last code point. Marking the code points as assigned here is
            // what admits them to the comparison loop further down.
            for (uint32_t c = std::stoul(first, nullptr, 16); c <= std::stoul(last, nullptr, 16); ++c) {
                assigned[c] = true;
                if (unicode_cpt_flags(c).category_flag() != category_flag_of(cat)) {
                    ++category_mismatches;
                    ADD_FAILURE() << "category of " << std::hex << c << ": Python says " << cat;
                }
            }
        } else {
            std::string a, b;
            in >> a >> b;
            // D fills the decompositions and L the lower-case map; any other kind lands in the
            // upper-case map, so a new record kind needs its own branch before this one.
            auto & m = kind == "D" ? nfd : kind == "L" ? lower : upper;
            m[std::stoul(a, nullptr, 16)] = std::stoul(b, nullptr, 16);
        }
    }
    // If the script printed nothing, the version is empty and the test stops here with a clear
    // cause.
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(category_mismatches, 0u);
    // The dump need not list code points that map to themselves: a missing entry means no change,
    // which is also how our functions answer.
    auto expected = [](const std::map<uint32_t, uint32_t> & m, uint32_t c) {
        auto it = m.find(c);
        return it == m.end() ? c : it->second;
    };
    size_t compared = 0;
    for (uint32_t c = 0; c < 0x110000; ++c) {
        if (!assigned[c]) {
            continue;
        }
        ++compared;
        ASSERT_EQ(unicode_cpts_normalize_nfd({c})[0], expected(nfd, c)) << std::hex << c;
        const uint32_t low = unicode_tolower(c);
        // The upper-case table is read directly, and count() guards at(), which would throw for a
        // code point without an entry.
        const uint32_t up = unicode_map_uppercase.count(c) ? unicode_map_uppercase.at(c) : c;
        if (!case_pair_added_after_13(c)) {
            ASSERT_EQ(low, expected(lower, c)) << std::hex << c;
            ASSERT_EQ(up, expected(upper, c)) << std::hex << c;
        } else {
            // For the newer pairs Python's answer is ignored and ours must be no mapping at all,
            // so this branch has to change when the tables move to a later Unicode version.
            EXPECT_EQ(low, c);
            EXPECT_EQ(up, c);
        }
    }
    // This lower limit keeps a truncated dump from passing merely because little was compared.
    EXPECT_GT(compared, 280000u) << "Python's Unicode " << version;
}

// The committed tables are what the generator writes from the machine's Unicode data.
TEST(UnicodeCrossCheck, CommittedTablesMatchTheGenerator) {
    if (!have_tool("python3") || std::system("test -r /usr/share/unicode/UnicodeData.txt") != 0) {
        GTEST_SKIP() << "python3 or the Unicode data files are missing";
    }
    // The status of a pipeline is that of its last command, here cmp, which reads the generator's
    // output from standard input. If the generator fails and prints nothing, cmp still sees a
    // difference and the test fails.
    EXPECT_EQ(std::system(("python3 '" + ROOT + "/scripts/gen-unicode-tables.py' | cmp -s - '" + ROOT +
                           "/vemba/src/unicode/unicode_data.cpp'")
                              .c_str()),
              0);
}

std::string hex(const std::string & s) {
    if (s.empty()) {
        // The dash keeps an empty string visible in files and lines that are split at white space.
        return "-";
    }
    static const char * digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the
    // digits.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct corpus_text {
    std::string text;
    // Null means both sides must agree. Otherwise the text is shown if the expected difference
    // disappears.
    const char * divergence = nullptr;  // why the splitters and the expression part ways, if they do
};

// The order of the entries matters, since the reference output is matched to them by position. The
// entry with U+0000 is put together from parts because a literal would end at that character.
const std::vector<corpus_text> CORPUS = {
    {"The quick brown fox jumps over the lazy dog. It's 4:30pm; we'll see."},
    {"I'm sure they've said you'd go, but he's not; they're here, I'll stay."},
    {"DON'T SHOUT: WE'RE HERE, YOU'LL SEE, SHE'D KNOW, IT'S 'LL 'Ve"},
    {"int main(int argc, char **argv) {\n    return argc > 1 ? 0 : -1;\n}\n"},
    {"def f(x):\r\n\treturn x**2  # square\r\n\r\n"},
    {"    indented\n\n\n        more    spaces   \t\t end   "},
    {"3.14159 1,000,000 2024-01-31 0x1F600 12345678901234567890 -42 +7 1e10"},
    {"caf\u00E9 na\u00EFve r\u00E9sum\u00E9 cafe\u0301 Stra\u00DFe \u00C5ngstr\u00F6m \u0130stanbul"},
    {"\u4F60\u597D\uFF0C\u4E16\u754C\uFF01\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\u3002 \u4E2D\u6587abc123"},
    {"\uD55C\uAD6D\uC5B4 \uD14D\uC2A4\uD2B8\uC785\uB2C8\uB2E4. \u1100\u1161\u11A8"},
    {"emoji \U0001F600\U0001F601 \U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F44D\U0001F3FD \U0001F1EF\U0001F1F5 \u2764\uFE0F!"},
    {"\u0627\u0644\u0639\u0631\u0628\u064A\u0629 \u0661\u0662\u0663 \u0939\u093F\u0928\u094D\u0926\u0940 \u0967\u0968"},
    {"\u00BFQu\u00E9? \u00A1S\u00ED! \u201Cquoted\u201D \u2018single\u2019 \u2014 dash \u2026 \u00AB\u00BB"},
    {"tabs\tand\u00A0nbsp\u3000ideographic\u2003em\u2028line\u2029para"},
    {"x\n\n\ny \r\r\n z\n \n"},
    {"$100 \u20AC50 \u00A330 5% a+b=c a<b>c ~home |pipe| ^caret `tick` @at #hash"},
    {"\u00BD \u00B2 \u2460 \u216B roman \u2167"},
    {"e\u0301\u0302 a\u0308b n\u0303"},
    {"a  " + std::string(1, '\0') + "b",
     "U+0000 after a whitespace run reads like the end of the piece, so the run is not shortened"},
    {"line \u0085next", "U+0085 has the White_Space property but is not \\s in the expression engine"},
    {"zero \uFEFF\uFEFFx", "U+FEFF is \\s in the expression engine but has no White_Space property"},
};

TEST(UnicodeCrossCheck, SplittersAgreeWithNodeRegularExpressions) {
    if (!have_tool("node")) {
        GTEST_SKIP() << "node not installed";
    }
    const std::vector<std::string> exprs = {EXPR_GPT2, EXPR_VEMBA3};
    // The process id keeps test runs that happen at the same time from overwriting each other's
    // files.
    const std::string base = testing::TempDir() + "vemba_split_" + std::to_string(getpid());
    {
        // The streams live in their own block so that they are flushed and closed before node
        // reads the files. Hex keeps line breaks and zero bytes inside a text from upsetting the
        // format of one item per line.
        std::ofstream e(base + ".exprs"), t(base + ".texts");
        for (const std::string & x : exprs) {
            e << hex(x) << '\n';
        }
        for (const corpus_text & c : CORPUS) {
            t << hex(c.text) << '\n';
        }
    }
    std::istringstream in(run("node '" + DIR + "/split_reference.js' '" + base + ".exprs' '" + base + ".texts'"));
    // run() has already collected the whole output, so the input files can go before the
    // comparison starts.
    std::remove((base + ".exprs").c_str());
    std::remove((base + ".texts").c_str());
    // The reference gives one line for each pair, with the text in the outer loop and the
    // expression in the inner one. Swapping the loops would compare unrelated lines.
    for (const corpus_text & c : CORPUS) {
        for (const std::string & expr : exprs) {
            SCOPED_TRACE(testing::PrintToString(c.text) + " under " + expr);
            std::string node_line;
            ASSERT_TRUE(std::getline(in, node_line));
            std::string ours;
            for (const std::string & piece : split_plain(c.text, {expr})) {
                // Pieces are joined by spaces in hex, so "a" and " b" become "61 2062" and a cut
                // in another place gives another line.
                ours += (ours.empty() ? "" : " ") + hex(piece);
            }
            if (c.divergence == nullptr) {
                EXPECT_EQ(ours, node_line);
            } else if (expr == EXPR_GPT2) {
                // Under the GPT-2 expression a listed difference must still be there, which keeps
                // the notes in the corpus from going stale. Under the other expression these texts
                // are not compared.
                EXPECT_NE(ours, node_line) << "listed divergence no longer diverges: " << c.divergence;
            }
        }
    }
}

}  // namespace
