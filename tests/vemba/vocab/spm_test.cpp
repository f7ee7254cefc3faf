// The SPM (score-merging) tokenizer: merging by score, ties, outdated pairs, the space prefix and
// the byte fallback.
#include "model/model.h"
#include "vemba/vocab/vocab_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tokens = std::vector<vemba_token>;

namespace {

const std::string M = "\xE2\x96\x81";

struct scored {
    std::string text;
    float       score;
};

// Ids 0-2 unk, BOS, EOS; 3 the marker; then the given pieces from id 4; then, when asked, the
// 256 byte tokens (byte b at 4 + pieces + b).
vk_test::model_ptr spm(const std::vector<scored> & pieces, bool byte_tokens, bool space_prefix = false) {
    std::vector<std::string> t = {"<unk>", "<s>", "</s>", M};
    std::vector<float> scores = {0, 0, 0, -10};
    std::vector<int32_t> kinds = {2, 3, 3, 1};
    for (const scored & p : pieces) {
        t.push_back(p.text);
        scores.push_back(p.score);
        kinds.push_back(1);
    }
    if (byte_tokens) {
        for (const std::string & b : vk_test::byte_token_texts()) {
            t.push_back(b);
            scores.push_back(0);
            kinds.push_back(6);
        }
    }
    vk_test::model_fixture f = vk_test::vocab_file("vemba", t);
    f.set_arr_f32("tokenizer.tezo.scores", scores)
        .set_arr_i32("tokenizer.tezo.token_type", kinds)
        .set_bool("tokenizer.tezo.add_space_prefix", space_prefix);
    auto r = vk_test::load_vocab(f);
    EXPECT_NE(r.model, nullptr) << r.log;
    return std::move(r.model);
}

vemba_token byte_token(size_t n_pieces, uint8_t b) {
    return (vemba_token) (4 + n_pieces + b);
}

} // namespace

TEST(SpmTokenizer, MergeOrder) {
    struct merge_case {
        const char *        what;
        std::vector<scored> pieces;  // ids from 4
        std::string         text;
        tokens              expected;
    };
    const std::vector<merge_case> cases = {
        {"characters that are tokens but pairs that are not", {{"a", -1}, {"b", -1}, {"c", -1}}, "abc", {4, 5, 6}},
        {"the higher score first", {{"a", -1}, {"b", -1}, {"c", -1}, {"ab", -3}, {"bc", -2}}, "abc", {4, 8}},
        {"equal scores: the pair further left", {{"a", -1}, {"aa", -2}}, "aaa", {5, 4}},
        // "bc" merges first; the queued "ab" is outdated and skipped, "abc" is queued anew.
        {"an outdated pair is skipped and new neighbours queued",
         {{"a", -1}, {"b", -1}, {"c", -1}, {"d", -1}, {"bc", -1}, {"ab", -2}, {"abc", -3}},
         "abcd", {10, 7}},
        {"the merges climb to a long piece", {{"h", -1}, {"e", -1}, {"he", -1}, {"hel", -1}, {"l", -1}}, "hel", {7}},
        {"spaces become markers", {{"a", -1}, {M + "a", -1}}, " a a", {5, 5}},
    };
    for (const merge_case & c : cases) {
        SCOPED_TRACE(c.what);
        vk_test::model_ptr m = spm(c.pieces, true);
        EXPECT_EQ(vk_test::tokenize(m.get(), c.text), c.expected);
    }
}

TEST(SpmTokenizer, ByteFallback) {
    const std::vector<scored> pieces = {{"a", -1}};
    vk_test::model_ptr m = spm(pieces, true);
    auto b = [&](uint8_t x) { return byte_token(pieces.size(), x); };
    // A character not in the table: one byte token per UTF-8 byte, in order.
    EXPECT_EQ(vk_test::tokenize(m.get(), "a\xE2\x82\xAC"), (tokens{4, b(0xE2), b(0x82), b(0xAC)}));
    // Malformed text is cut by lead bytes: a lone continuation byte and a sequence cut short.
    EXPECT_EQ(vk_test::tokenize(m.get(), "\x80" "a\xE2\x82"), (tokens{b(0x80), 4, b(0xE2), b(0x82)}));
    EXPECT_EQ(vk_test::tokenize(m.get(), "\xF0\x9F\x98"), (tokens{b(0xF0), b(0x9F), b(0x98)}));
    // The byte tokens round-trip through the pieces.
    EXPECT_EQ(vk_test::detokenize(m.get(), vk_test::tokenize(m.get(), "a\xE2\x82\xAC\x80")), "a\xE2\x82\xAC\x80");

}

TEST(SpmTokenizer, SpacePrefix) {
    const std::vector<scored> pieces = {{M + "hi", -1}, {"h", -1}, {"i", -1}, {"hi", -2}};
    vk_test::model_ptr with = spm(pieces, true, true);
    vk_test::model_ptr without = spm(pieces, true, false);
    // BOS, then the word with its marker.
    EXPECT_EQ(vk_test::tokenize(with.get(), "hi", true), (tokens{1, 4}));
    EXPECT_EQ(vk_test::tokenize(with.get(), "hi", false), (tokens{4}));
    EXPECT_EQ(vk_test::tokenize(without.get(), "hi", true), (tokens{1, 7}));
    EXPECT_EQ(vk_test::detokenize(with.get(), {1, 4}), " hi");
}
