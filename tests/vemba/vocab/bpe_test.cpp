// The byte-pair tokenizer: the words of every pre-tokenizer type, merge order, the whole-word
// shortcut, pieces that are no token, the refusal of malformed text, and the round trip
// of random text through a byte-level vocabulary.
#include "model/model.h"
#include "support/rng.h"
#include "unicode/unicode.h"
#include "vemba/log_capture.h"
#include "vemba/vocab/vocab_fixture.h"
#include "vocab/pre_tokenize.h"
#include "vocab/pre_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using testing::HasSubstr;
using tokens = std::vector<vemba_token>;

namespace {

const std::vector<std::string> & B() {
    static const std::vector<std::string> texts = vk_test::byte_level_texts();
    return texts;
}

// A raw text in byte-level form.
std::string mapped(const std::string & raw) {
    std::string out;
    for (unsigned char c : raw) {
        out += B()[c];
    }
    return out;
}

// A byte-level vocabulary: ids 0-255 the bytes, then `extra` raw texts (stored mapped) from 256,
// with merges given as raw (left, right) pairs.
vk_test::model_ptr bpe(const std::vector<std::string> & extra, const std::vector<std::pair<std::string, std::string>> & merges,
                       const std::string & pre = "gpt-2") {
    std::vector<std::string> t = B();
    for (const std::string & e : extra) {
        t.push_back(mapped(e));
    }
    std::vector<std::string> m;
    for (const auto & [l, r] : merges) {
        m.push_back(mapped(l) + " " + mapped(r));
    }
    vk_test::model_fixture f = vk_test::vocab_file("gpt2", t);
    f.set_arr_str("tokenizer.tezo.merges", m).set_str("tokenizer.tezo.pre", pre);
    auto r = vk_test::load_vocab(f);
    EXPECT_NE(r.model, nullptr) << r.log;
    return std::move(r.model);
}



} // namespace

TEST(BpeTokenizer, WordsOfEveryPreTokenizerType) {
    struct words_case {
        int                      type;
        std::string              text;
        std::vector<std::string> words;  // raw
    };
    const std::string cjk = "\xE4\xB8\x96\xE7\x95\x8C";  // two ideographs
    const words_case cases[] = {
        // Punctuation runs, then the GPT-2 words, then digit runs cut into threes.
        {0, "Hi, 12345 <=>x", {"Hi", ",", " ", "123", "45", " ", "<=>", "x"}},
        // Contractions in any case, line breaks together, digits in threes.
        {1, "I'M here\r\n\r\n  12345abc", {"I", "'M", " here", "\r\n\r\n", " ", " ", "123", "45", "abc"}},
        {2, "Hello " + cjk + "!123\n", {"Hello", " ", cjk, "!", "123", "\n"}},
        // Line ends apart, letters, punctuation, CJK runs and single digits before any merge.
        {3, "ab\r\ncd, " + cjk + " 123", {"ab", "\r", "\n", "cd", ",", " ", cjk, " ", "1", "2", "3"}},
        {4, "x+y = 12345", {"x", "+", "y", " ", "=", " ", "123", "45"}},
        {5, "Hi there, you!", {"Hi", " there", ",", " you", "!"}},
        {6, "a123 b", {"a", "1", "2", "3", " b"}},
        // Contractions in lower case only; a run of spaces leaves one to the next word.
        {7, "I'M don't  12345", {"I", "'", "M", " don", "'t", " ", " 12345"}},
        {8, "a123 b", {"a", "1", "2", "3", " b"}},
        {9, "a123 b", {"a", "1", "2", "3", " b"}},
        {10, "12345 abc", {"1", "2", "3", "4", "5", " abc"}},
        {11, "12345 abc", {"1", "2", "3", "4", "5", " abc"}},
        {12, "I'M don't  12345", {"I", "'", "M", " don", "'t", " ", " 12345"}},
        {13, "I'M here\r\n\r\n  12345abc", {"I", "'M", " here", "\r\n\r\n", " ", " ", "123", "45", "abc"}},
        {99, "Hi, 12345 <=>x", {"Hi", ",", " ", "123", "45", " ", "<=>", "x"}},  // outside the table: default
    };
    for (const words_case & c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        std::vector<std::string> expected;
        for (const std::string & w : c.words) {
            expected.push_back(mapped(w));
        }
        EXPECT_EQ(unicode_regex_split(c.text, vemba_pre_tokenizer_patterns((vemba_pre_tokenizer_type) c.type)),
                  expected);
    }
    // The expressions with characters outside ASCII have the byte lengths they are known by.
    EXPECT_EQ(vemba_pre_tokenizer_patterns(VEMBA_VOCAB_PRE_TYPE_DEEPSEEK_LLM)[1].size(), 499u);
    EXPECT_EQ(vemba_pre_tokenizer_patterns(VEMBA_VOCAB_PRE_TYPE_DEEPSEEK_LLM)[2].size(), 40u);
    EXPECT_EQ(vemba_pre_tokenizer_patterns(VEMBA_VOCAB_PRE_TYPE_DEEPSEEK_LLM)[4].size(), 24u);
}

TEST(BpeTokenizer, ByteLevelCuttingAgreesWithTheSplitter) {
    // The byte-level rules of the two common expressions against the general splitter, on text
    // dense in the characters their alternatives turn on.
    const std::vector<std::string> alphabet = {
        "a", "Z", "s", "t", "d", "m", "r", "e", "v", "l", "S", "T", "R", "E", "L", "'", " ", "  ", "\t", "\n", "\r",
        "\r\n", "7", "42", "!", ".", "-", std::string(1, '\0'), vk_test::utf8(0xA0), vk_test::utf8(0x3000),
        vk_test::utf8(0x2028), vk_test::utf8(0xE9), vk_test::utf8(0x301), vk_test::utf8(0x4E2D), vk_test::utf8(0x661),
        vk_test::utf8(0x1F600), vk_test::utf8(0x10400), vk_test::utf8(0x212A), vk_test::utf8(0x17F), vk_test::utf8(0x85)};
    std::mt19937 rng(7);
    std::vector<std::string_view> fast;
    std::vector<std::string_view> general;
    for (vemba_pre_tokenizer_type type : {VEMBA_VOCAB_PRE_TYPE_GPT2, VEMBA_VOCAB_PRE_TYPE_VEMBA3}) {
        for (int i = 0; i < 4000; ++i) {
            std::string text;
            const int n = std::uniform_int_distribution<int>(1, 24)(rng);
            for (int k = 0; k < n; ++k) {
                text += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
            }
            vemba_pre_tokenize(text, type, fast);
            vemba_pre_tokenize_general(text, type, general);
            ASSERT_EQ(fast, general) << "type " << type << ": " << testing::PrintToString(text);
        }
    }
}

TEST(BpeTokenizer, WordsAreMergedApart) {
    // The merges would join across the space, but the words are cut first.
    vk_test::model_ptr m = bpe({"ab", "ab "}, {{"a", "b"}, {"ab", " "}});
    EXPECT_EQ(vk_test::tokenize(m.get(), "ab ab"), (tokens{256, ' ', 256}));
}

TEST(BpeTokenizer, MergeOrder) {
    struct merge_case {
        const char *                                     what;
        std::vector<std::string>                         extra;  // ids from 256
        std::vector<std::pair<std::string, std::string>> merges;
        std::string                                      text;
        tokens                                           expected;
    };
    const std::vector<merge_case> cases = {
        {"the lower rank first", {"ab", "bc"}, {{"b", "c"}, {"a", "b"}}, "abc", {'a', 257}},
        {"equal ranks: the pair further left", {"aa"}, {{"a", "a"}}, "aaa", {256, 'a'}},
        // "bc" first; the queued "ab" no longer matches its text and is skipped.
        {"an outdated pair is skipped", {"bc", "ab", "abc"}, {{"b", "c"}, {"a", "b"}, {"a", "bc"}}, "abc", {258}},
        {"merges climb", {"he", "hel", "hell", "hello"}, {{"h", "e"}, {"he", "l"}, {"hel", "l"}, {"hell", "o"}}, "hello",
         {259}},
        // Long words merge through the queue rather than by scanning: the same rules.
        {"a long word, equal ranks from the left", {"aa"}, {{"a", "a"}}, std::string(101, 'a'),
         [] {
             tokens t(50, 256);
             t.push_back('a');
             return t;
         }()},
        {"a long word, the lower rank first", {"ab", "bc"}, {{"b", "c"}, {"a", "b"}}, "x" + std::string(60, 'y') + "abc",
         [] {
             tokens t(61, 'y');
             t[0] = 'x';
             t.push_back('a');
             t.push_back(257);
             return t;
         }()},
        {"a long word, outdated pairs skipped", {"bc", "ab", "abc"}, {{"b", "c"}, {"a", "b"}, {"a", "bc"}},
         std::string(60, 'q') + "abc", [] {
             tokens t(60, 'q');
             t.push_back(258);
             return t;
         }()},
        // A merge result that is no token goes out one character at a time.
        {"a piece that is no token", {}, {{"x", "y"}}, "xy", {'x', 'y'}},
    };
    for (const merge_case & c : cases) {
        SCOPED_TRACE(c.what);
        vk_test::model_ptr m = bpe(c.extra, c.merges);
        EXPECT_EQ(vk_test::tokenize(m.get(), c.text), c.expected);
    }
}

TEST(BpeTokenizer, WholeWordShortcutOfTheVemba3Type) {
    // "abc" is a token, but the merges end at "ab" + "c".
    const std::vector<std::string> extra = {"ab", "abc"};
    const std::vector<std::pair<std::string, std::string>> merges = {{"a", "b"}};
    vk_test::model_ptr v3 = bpe(extra, merges, "vemba-bpe");
    vk_test::model_ptr dbrx = bpe(extra, merges, "dbrx");
    EXPECT_EQ(vk_test::tokenize(v3.get(), "abc"), (tokens{257}));
    EXPECT_EQ(vk_test::tokenize(dbrx.get(), "abc"), (tokens{256, 'c'}));
}

TEST(BpeTokenizer, MissingByteCharacterFails) {
    // A vocabulary without the space's character cannot express a space.
    std::vector<std::string> t = B();
    t[' '] = "<space>";
    vk_test::model_fixture f = vk_test::vocab_file("gpt2", t);
    f.set_arr_str("tokenizer.tezo.merges", {}).set_str("tokenizer.tezo.pre", "gpt-2");
    auto r = vk_test::load_vocab(f);
    ASSERT_NE(r.model, nullptr) << r.log;
    vemba_token out[8];
    vk_test::log_capture logs;
    EXPECT_EQ(vemba_tokenize(r.model.get(), "a b", 3, out, 8, false, false), VEMBA_TOKENIZE_FAILED);
    EXPECT_THAT(logs.text(), HasSubstr("vemba_tokenize: cannot tokenize the text: ERROR: byte not found in vocab"));
    EXPECT_EQ(vemba_tokenize(r.model.get(), "ab", 2, out, 8, false, false), 2);
}

// Text that is not well-formed UTF-8 cannot be cut into words: the call fails with the decoder's
// reason, whatever the pre-tokenizer, wherever the bad bytes stand, and also when special texts
// are cut out first.
TEST(BpeTokenizer, MalformedTextEndsTheCall) {
    struct bad_case {
        std::string text;
        const char * reason;
    };
    const bad_case cases[] = {
        {"ab\xFF" "ab", "failed to convert utf8 to codepoint"},  // a byte that is never UTF-8
        {"\xF8\x88\x80\x80\x80", "failed to convert utf8 to codepoint"},  // a five-byte lead
        {"\x80" "ab", "invalid character"},               // a stray continuation byte
        {"a\xBF", "invalid character"},
        {"ab\xE2\x82", "invalid character"},             // cut short at the end
        {"\xE2\x82" "ab", "invalid character"},          // a missing continuation byte
        {"x\xF0\x9F\x98", "invalid character"},
        {"\xF4\x90\x80\x80", "invalid codepoint"},      // past U+10FFFF
        {"ok \xF7\xBF\xBF\xBF", "invalid codepoint"},
        {"\xC0\x80", "invalid character"},               // an overlong form
        {"\xED\xA0\x80", "invalid character"},          // an encoded surrogate
    };
    const char * const types[] = {"default", "vemba3", "deepseek-llm", "deepseek-coder", "falcon", "mpt",
                                  "starcoder", "gpt-2", "refact", "command-r", "stablelm2", "qwen2", "olmo", "dbrx"};
    for (const char * type : types) {
        vk_test::model_ptr m = bpe({"ab"}, {{"a", "b"}}, type);
        ASSERT_NE(m, nullptr);
        for (const bad_case & c : cases) {
            for (bool parse_special : {false, true}) {
                SCOPED_TRACE(std::string(type) + " " + testing::PrintToString(c.text));
                vemba_token out[16];
                vk_test::log_capture logs;
                EXPECT_EQ(vemba_tokenize(m.get(), c.text.data(), (int32_t) c.text.size(), out, 16, true, parse_special),
                          VEMBA_TOKENIZE_FAILED);
                EXPECT_THAT(logs.text(),
                            HasSubstr(std::string("vemba_tokenize: cannot tokenize the text: ") + c.reason));
            }
        }
        // Well-formed text around the same characters still goes through.
        EXPECT_EQ(vk_test::tokenize(m.get(), "ab\xE2\x82\xAC"), (tokens{256, 0xE2, 0x82, 0xAC}));
    }
}

TEST(BpeTokenizer, BosAndEosAsTheVocabularyAsks) {
    vk_test::model_ptr m = bpe({}, {});
    EXPECT_EQ(vk_test::tokenize(m.get(), "a", true), (tokens{11, 'a'}));
}

// Random well-formed UTF-8 of every length class, weighted towards text that looks like text.
std::string random_utf8(std::mt19937 & rng, size_t n_cpts) {
    std::string s;
    std::uniform_int_distribution<int> kind(0, 9);
    for (size_t i = 0; i < n_cpts; ++i) {
        uint32_t c;
        switch (kind(rng)) {
            case 0: c = std::uniform_int_distribution<uint32_t>(0, 0x7F)(rng); break;
            case 1: c = std::uniform_int_distribution<uint32_t>(0x80, 0x7FF)(rng); break;
            case 2: c = std::uniform_int_distribution<uint32_t>(0x800, 0xFFFF)(rng); break;
            case 3: c = std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)(rng); break;
            case 4: c = " \t\n\r"[std::uniform_int_distribution<int>(0, 3)(rng)]; break;
            case 5: c = "0123456789"[std::uniform_int_distribution<int>(0, 9)(rng)]; break;
            case 6: c = "'.,!?-"[std::uniform_int_distribution<int>(0, 5)(rng)]; break;
            default: c = std::uniform_int_distribution<uint32_t>('a', 'z')(rng); break;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        s += vk_test::utf8(c);
    }
    return s;
}

TEST(BpeTokenizer, ByteLevelRoundTripOnRandomText) {
    // Merges of frequent pairs, so the round trip goes through merged tokens as well as bytes.
    const std::vector<std::string> extra = {" t", "he", " the", "in", " a", "12", "\xC3\xA9", "\n\n", "e "};
    const std::vector<std::pair<std::string, std::string>> merges = {
        {" ", "t"}, {"h", "e"}, {" t", "he"}, {"i", "n"}, {" ", "a"}, {"1", "2"}, {"\xC3", "\xA9"}, {"\n", "\n"}, {"e", " "}};
    std::mt19937 rng(19);
    for (const char * pre : {"default", "vemba3", "deepseek-llm", "deepseek-coder", "falcon", "mpt", "starcoder",
                             "gpt-2", "refact", "command-r", "stablelm2", "qwen2", "olmo", "dbrx"}) {
        SCOPED_TRACE(pre);
        vk_test::model_ptr m = bpe(extra, merges, pre);
        for (int round = 0; round < 30; ++round) {
            const std::string text = random_utf8(rng, 1 + round * 7) + " the theine 12\xC3\xA9\n\n";
            const tokens got = vk_test::tokenize(m.get(), text);
            ASSERT_EQ(vk_test::detokenize(m.get(), got), text) << testing::PrintToString(text);
        }
    }
}
