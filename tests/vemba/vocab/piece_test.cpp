// Token pieces: what each kind renders as in each vocabulary type, the negative lengths of a
// buffer that is too small, and ids outside the table.
#include "model/model.h"
#include "vemba/vocab/vocab_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string M = "\xE2\x96\x81";

vk_test::model_ptr load(const vk_test::model_fixture & f) {
    auto r = vk_test::load_vocab(f);
    EXPECT_NE(r.model, nullptr) << r.log;
    return std::move(r.model);
}

// The piece of token with room for `room` bytes: (result, bytes written).
std::pair<int32_t, std::string> piece(const vemba_model * m, vemba_token t, int32_t room, bool special) {
    std::string buf(64, '#');
    const int32_t n = vemba_token_to_piece(m, t, buf.data(), room, special);
    return {n, buf.substr(0, n > 0 ? n : 0)};
}

struct piece_case {
    vemba_token token;
    bool        special;
    std::string expected;
};

void check(const vemba_model * m, const std::vector<piece_case> & cases) {
    for (const piece_case & c : cases) {
        SCOPED_TRACE("token " + std::to_string(c.token) + (c.special ? " special" : ""));
        const auto [n, text] = piece(m, c.token, 64, c.special);
        EXPECT_EQ(n, (int32_t) c.expected.size());
        EXPECT_EQ(text, c.expected);
        if (!c.expected.empty()) {
            // One byte too few: minus the length, nothing written.
            std::string buf(64, '#');
            EXPECT_EQ(vemba_token_to_piece(m, c.token, buf.data(), (int32_t) c.expected.size() - 1, c.special),
                      -(int32_t) c.expected.size());
            EXPECT_EQ(buf, std::string(64, '#'));
        }
    }
}

} // namespace

TEST(TokenPiece, ScoreMergingKinds) {
    vk_test::model_fixture f = vk_test::vocab_file(
        "vemba", {"<unk>", "<s>", "</s>", M + "hello" + M, "<user" + M + ">", "<0x0A>", "odd", "<0xZZ>", "\xC3\xA9"});
    f.set_arr_i32("tokenizer.tezo.token_type", {2, 3, 3, 1, 4, 6, 0, 6, 5});
    vk_test::model_ptr m = load(f);
    check(m.get(), {
        {0, false, "\xE2\x96\x85"},             // unknown
        {1, false, ""},                         // control, not asked for
        {1, true, "<s>"},                       // control, asked for
        {3, false, " hello "},                  // normal: markers become spaces
        {4, false, "<user" + M + ">"},          // user-defined: as it is
        {5, false, "\n"},                       // byte
        {6, true, ""},                          // kind 0
        {7, false, "<0xZZ>"},                   // a byte token naming no byte shows its text
        {8, true, ""},                          // kind 5
    });
    // An unknown token with a two-byte buffer asks for three.
    EXPECT_EQ(piece(m.get(), 0, 2, false).first, -3);
    // Ids outside the table render as nothing; a null buffer counts as no room.
    EXPECT_EQ(piece(m.get(), -1, 64, true).first, 0);
    EXPECT_EQ(piece(m.get(), 9, 64, true).first, 0);
    EXPECT_EQ(vemba_token_to_piece(m.get(), 3, nullptr, 64, false), -7);
    EXPECT_EQ(piece(m.get(), 3, -5, false).first, -7);

    // The byte helpers behind the byte pieces and the byte fallback.
    const vemba_vocab & v = m->vocab;
    EXPECT_EQ(vemba_token_to_byte(v, 5), 0x0A);
    EXPECT_THROW(vemba_token_to_byte(v, 3), std::invalid_argument);  // a normal token
    EXPECT_THROW(vemba_token_to_byte(v, 7), std::invalid_argument);  // names no byte
    EXPECT_THROW(vemba_token_to_byte(v, 9), std::out_of_range);
    EXPECT_EQ(vemba_byte_to_token(v, 0x0A), 5);
    EXPECT_THROW(vemba_byte_to_token(v, 0x0B), std::out_of_range);
}

TEST(TokenPiece, BytePairKinds) {
    const std::vector<std::string> bytes = vk_test::byte_level_texts();
    std::vector<std::string> t = bytes;
    t.push_back(bytes[' '] + "hello");   // 256
    t.push_back("<|endoftext|>");        // 257, control
    t.push_back("<user>");               // 258, user-defined
    t.push_back(" x\xE2\x82\xAC");       // 259, characters outside the byte map keep their bytes
    t.push_back(bytes[0xE2] + bytes[0x82] + bytes[0xAC]);  // 260, the euro sign's three bytes
    std::vector<int32_t> kinds(t.size(), 1);
    kinds[257] = 3;
    kinds[258] = 4;
    kinds[0] = 6;  // a byte kind in a byte-pair vocabulary renders as nothing
    vk_test::model_fixture f = vk_test::vocab_file("gpt2", t);
    f.set_arr_str("tokenizer.tezo.merges", {}).set_str("tokenizer.tezo.pre", "gpt-2").set_arr_i32("tokenizer.tezo.token_type", kinds);
    vk_test::model_ptr m = load(f);
    check(m.get(), {
        {' ', false, " "},
        {'A', false, "A"},
        {10, false, "\n"},
        {0xFF, false, "\xFF"},
        {256, false, " hello"},
        {257, false, ""},
        {257, true, "<|endoftext|>"},
        {258, false, "<user>"},
        {259, false, " x\xE2\x82\xAC"},
        {260, false, "\xE2\x82\xAC"},
        {0, true, ""},
    });
}

TEST(TokenPiece, WordPieceKinds) {
    std::vector<std::string> t = {"[PAD]", "[UNK]", "[CLS]", M + "hello", "llo", "\xC4\x80", "<0x41>"};
    vk_test::model_fixture f = vk_test::vocab_file("bert", t);
    f.set_arr_i32("tokenizer.tezo.token_type", {3, 2, 3, 1, 1, 6, 6})
        .set_u32("tokenizer.tezo.unknown_token_id", 1)
        .set_u32("tokenizer.tezo.cls_token_id", 2)
        .set_u32("tokenizer.tezo.seperator_token_id", 2)
        .set_u32("tokenizer.tezo.mask_token_id", 0);
    vk_test::model_ptr m = load(f);
    check(m.get(), {
        {0, false, ""},
        {0, true, "[PAD]"},
        {1, false, "\xE2\x96\x85"},
        {3, false, " hello"},
        {4, false, "llo"},
        {5, false, std::string(1, '\0')},  // the byte-map character of byte 0
        {6, false, "A"},
    });
}
