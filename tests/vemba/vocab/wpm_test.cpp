// The word-piece tokenizer: normalisation, punctuation and CJK words, longest matches, the
// unknown token, CLS and SEP.
#include "model/model.h"
#include "vemba/log_capture.h"
#include "vemba/vocab/vocab_fixture.h"
#include "vocab/tokenizers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing::HasSubstr;
using tokens = std::vector<vemba_token>;

namespace {

const std::string M = "\xE2\x96\x81";

// [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, then the texts given, from id 4.
vk_test::model_ptr wpm(const std::vector<std::string> & texts) {
    std::vector<std::string> t = {"[PAD]", "[UNK]", "[CLS]", "[SEP]"};
    t.insert(t.end(), texts.begin(), texts.end());
    auto r = vk_test::load_vocab(vk_test::wpm_file(t));
    EXPECT_NE(r.model, nullptr) << r.log;
    return std::move(r.model);
}

} // namespace

TEST(WpmTokenizer, Preprocess) {
    vk_test::model_ptr m = wpm({"x"});
    llm_tokenizer_wpm t(m->vocab);
    struct words_case {
        std::string              text;
        std::vector<std::string> words;
    };
    const std::vector<words_case> cases = {
        {"Hello, World!", {"hello", ",", "world", "!"}},
        {"caf\xC3\xA9 cafe\xCC\x81", {"cafe", "cafe"}},                    // accents go, precomposed or not
        {"\xE4\xB8\xAD\xE6\x96\x87", {"\xE4\xB8\xAD", "\xE6\x96\x87"}},    // two CJK characters, two words
        {"one\ntwo\tthree\rfour", {"onetwothreefour"}},                    // control characters vanish
        {"one two\xE3\x80\x80three", {"one", "two", "three"}},             // a space or U+3000 separates
        {"a\xC2\xA0" "b", {"a", "b"}},                                     // a separator becomes a space
        {"\xC3\x84PFEL", {"apfel"}},
        {"x$y", {"x", "$", "y"}},                                          // ASCII symbols count as punctuation
        {"  ", {}},
    };
    for (const words_case & c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(t.preprocess(c.text), c.words);
    }
}

TEST(WpmTokenizer, LongestMatchesAndTheUnknownToken) {
    vk_test::model_ptr m = wpm({M + "hello", M + ",", M + "world", M + "!", M + "he", "llo", "ll", "o", M + "\xE4\xB8\xAD"});
    const vemba_model * v = m.get();
    struct match_case {
        const char * text;
        tokens       expected;
    };
    const match_case cases[] = {
        {"Hello, World!", {4, 5, 6, 7}},
        {"hello", {4}},           // the longest match, not "▁he" + "llo"
        {"hellozo", {4, 11}},     // "z" matches nothing and is dropped, "o" still matches
        {"helloz", {4}},          // the unmatched end leaves no unknown token
        {"zzz", {1}},             // nothing matched: one unknown token
        {"zzz hello", {1, 4}},
        {"\xE4\xB8\xAD", {12}},
    };
    for (const match_case & c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vk_test::tokenize(v, c.text), c.expected);
    }
    // CLS first and SEP last, whatever the add flags say.
    EXPECT_EQ(vk_test::tokenize(v, "hello", true), (tokens{2, 4, 3}));
}

TEST(WpmTokenizer, AddFlagsPlayNoPart) {
    std::vector<std::string> t = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", M + "a"};
    vk_test::model_fixture f = vk_test::vocab_file("bert", t);
    f.set_u32("tokenizer.tezo.unknown_token_id", 1)
        .set_u32("tokenizer.tezo.cls_token_id", 2)
        .set_u32("tokenizer.tezo.seperator_token_id", 3)
        .set_u32("tokenizer.tezo.mask_token_id", 0)
        .set_bool("tokenizer.tezo.add_bos_token", false)
        .set_bool("tokenizer.tezo.add_eos_token", false);
    auto r = vk_test::load_vocab(f);
    ASSERT_NE(r.model, nullptr) << r.log;
    EXPECT_EQ(vk_test::tokenize(r.model.get(), "a", true), (tokens{2, 4, 3}));
}

TEST(WpmTokenizer, LongWordsStayLinear) {
    // A 20,000-letter word: matching tries no candidate longer than the longest token.
    vk_test::model_ptr m = wpm({M + "a", "aaa", "a"});
    const std::string word(20000, 'a');
    const tokens got = vk_test::tokenize(m.get(), word);
    // "▁a", then "aaa" as long as three letters are left, then "a".
    ASSERT_EQ(got.size(), 1 + 19999 / 3 + 19999 % 3);
    EXPECT_EQ(got.front(), 4);
    EXPECT_EQ(got[1], 5);
    EXPECT_EQ(got.back(), 6);
}

// As on the byte-pair path, text that is not well-formed UTF-8 ends the call with the decoder's
// reason, even where the vocabulary has the byte-map character of the bad byte.
TEST(WpmTokenizer, MalformedTextEndsTheCall) {
    vk_test::model_ptr m = wpm({M + "a", "\xC3\xBF"});  // the byte-map character of 0xFF
    const std::pair<std::string, const char *> cases[] = {
        {"a\xFF" "a", "failed to convert utf8 to codepoint"},
        {"a\xFE", "failed to convert utf8 to codepoint"},
        {"\x80" "a", "invalid character"},
        {"a\xE2\x82", "invalid character"},
        {"\xF4\x90\x80\x80", "invalid codepoint"},
    };
    for (const auto & [text, reason] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        vemba_token out[8];
        vk_test::log_capture logs;
        EXPECT_EQ(vemba_tokenize(m.get(), text.data(), (int32_t) text.size(), out, 8, false, false),
                  VEMBA_TOKENIZE_FAILED);
        EXPECT_THAT(logs.text(), HasSubstr(std::string("vemba_tokenize: cannot tokenize the text: ") + reason));
    }
}
