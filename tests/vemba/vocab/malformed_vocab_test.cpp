// Vocabularies that a file describes badly: each fails the load with a message that names the
// key, and nothing is read outside what the file holds.
#include "vemba/vocab/vocab_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using testing::HasSubstr;
using vk_test::model_fixture;

namespace {

// Expected messages are appended to this text, so a match also shows that the error came up
// through the vocabulary step of the load and not from somewhere else.
const std::string VOCAB_ERROR = "vemba_model_load: error loading model: error loading model vocabulary: ";

// Five tokens with scores and kinds, good enough to load.
model_fixture good_spm() {
    // Tokens, scores and kinds are parallel arrays of five entries. The fault rows call a setter
    // again for a key given here, which replaces its value and leaves the rest good.
    model_fixture f = vk_test::vocab_file("vemba", {"<unk>", "<s>", "</s>", "a", "b"});
    f.set_arr_f32("tokenizer.tezo.scores", {0, 0, 0, -1, -2}).set_arr_i32("tokenizer.tezo.token_type", {2, 3, 3, 1, 1});
    return f;
}

model_fixture good_bpe() {
    // The byte-level texts alone cover any input; "ab" is added so that the single merge "a b" has
    // a token as its result.
    std::vector<std::string> tokens = vk_test::byte_level_texts();
    tokens.push_back("ab");
    model_fixture f = vk_test::vocab_file("gpt2", tokens);
    f.set_arr_str("tokenizer.tezo.merges", {"a b"}).set_str("tokenizer.tezo.pre", "gpt-2");
    return f;
}

// The value's four bytes, lowest first: 1 becomes 01 00 00 00. It feeds set_raw, which stores a
// number under a type the key should not have.
std::vector<uint8_t> i32_bytes(int32_t v) {
    std::vector<uint8_t> b(4);
    for (int i = 0; i < 4; ++i) {
        b[i] = (uint8_t) (v >> (8 * i));
    }
    return b;
}

} // namespace

// The control for the table below: as these fixtures load, a failure there is caused by the one
// fault its row puts in.
TEST(MalformedVocab, GoodFixturesLoad) {
    for (const model_fixture & f : {good_spm(), good_bpe()}) {
        auto r = vk_test::load_vocab(f);
        EXPECT_NE(r.model, nullptr) << r.log;
    }
}

TEST(MalformedVocab, EachFaultFailsTheLoadNamingTheKey) {
    struct fault {
        const char *                         what;
        // A function and not a finished fixture, so each row starts from a fresh good one and no
        // change leaks into the next.
        std::function<model_fixture()>       make;
        std::string                          message;  // after the vocabulary prefix
    };
    // Rows sit close to the limits where they can. With five tokens the valid ids are 0 to 4, so
    // id 5 is the first bad one, and 0xFFFFFFFF must be reported as 4294967295, not as -1.
    // Positions in messages count from 0: in {"a b", "ab"} the bad entry is merge 1.
    const std::vector<fault> faults = {
        {"duplicate token text",
         [] { return good_spm().set_arr_str("tokenizer.tezo.tokens", {"<unk>", "<s>", "</s>", "a", "a"}); },
         "tokenizer.tezo.tokens: token 4 repeats the text of token 3: 'a'"},
        {"empty token text",
         [] { return good_spm().set_arr_str("tokenizer.tezo.tokens", {"<unk>", "<s>", "", "a", "b"}); },
         "tokenizer.tezo.tokens: token 2 is empty"},
        {"token text not UTF-8",
         [] { return good_spm().set_arr_str("tokenizer.tezo.tokens", {"<unk>", "<s>", "</s>", "a\xFF", "b"}); },
         "tokenizer.tezo.tokens: token 3 is not valid UTF-8"},
        {"tokens of the wrong element type",
         [] {
             return good_spm().set_arr_i32("tokenizer.tezo.tokens", {1, 2, 3, 4, 5}).set_u32("vemba.vocab_size", 5);
         },
         "tokenizer.tezo.tokens must be an array of str, not of i32"},
        {"tokens missing",
         [] { return good_spm().remove_key("tokenizer.tezo.tokens").set_u32("vemba.vocab_size", 5); },
         "cannot find tokenizer vocab in model file\n"},
        {"scores shorter than the tokens",
         [] { return good_spm().set_arr_f32("tokenizer.tezo.scores", {0, 0, 0, -1}); },
         "tokenizer.tezo.scores has 4 entries for 5 tokens"},
        {"scores of the wrong element type",
         [] { return good_spm().set_arr_i32("tokenizer.tezo.scores", {0, 0, 0, 1, 2}); },
         "tokenizer.tezo.scores must be an array of f32, not of i32"},
        {"scores not an array",
         [] { return good_spm().set_f32("tokenizer.tezo.scores", 1.0f); },
         "tokenizer.tezo.scores must be an array of f32, not a f32"},
        {"token types shorter than the tokens",
         [] { return good_spm().set_arr_i32("tokenizer.tezo.token_type", {2, 3}); },
         "tokenizer.tezo.token_type has 2 entries for 5 tokens"},
        {"token types of the wrong element type",
         [] { return good_spm().set_arr_f32("tokenizer.tezo.token_type", {2, 3, 3, 1, 1}); },
         "tokenizer.tezo.token_type must be an array of i32, not of f32"},
        {"special id outside the table",
         [] { return good_spm().set_u32("tokenizer.tezo.eos_token_id", 5); },
         "invalid model: tokenizer.tezo.eos_token_id = 5: outside the token table (5 tokens)"},
        {"special id far outside the table",
         [] { return good_spm().set_u32("tokenizer.tezo.cls_token_id", 0xFFFFFFFFu); },
         "invalid model: tokenizer.tezo.cls_token_id = 4294967295: outside the token table (5 tokens)"},
        {"special id of the wrong type",
         [] { return good_spm().set_raw("tokenizer.tezo.bos_token_id", 5, i32_bytes(1)); },
         "key tokenizer.tezo.bos_token_id has wrong type i32 but expected type u32"},
        {"space prefix flag not a bool",
         [] { return good_spm().set_u32("tokenizer.tezo.add_space_prefix", 1); },
         "tokenizer.tezo.add_space_prefix must be a bool, not a u32"},
        {"tokenizer name missing",
         [] { return good_spm().remove_key("tokenizer.tezo.model"); },
         "key not found in model: tokenizer.tezo.model"},
        {"merge without a space",
         [] { return good_bpe().set_arr_str("tokenizer.tezo.merges", {"a b", "ab"}); },
         "tokenizer.tezo.merges: merge 1 has no space between its two parts: 'ab'"},
        {"merge whose only space leads",
         [] { return good_bpe().set_arr_str("tokenizer.tezo.merges", {" ab"}); },
         "tokenizer.tezo.merges: merge 0 has no space between its two parts: ' ab'"},
        {"empty merge",
         [] { return good_bpe().set_arr_str("tokenizer.tezo.merges", {""}); },
         "tokenizer.tezo.merges: merge 0 is empty"},
        {"merges of the wrong element type",
         [] { return good_bpe().set_arr_i32("tokenizer.tezo.merges", {1}); },
         "tokenizer.tezo.merges must be an array of str, not of i32"},
        {"merges missing",
         [] { return good_bpe().remove_key("tokenizer.tezo.merges"); },
         "cannot find tokenizer merges in model file\n"},
        {"unknown pre-tokenizer",
         [] { return good_bpe().set_str("tokenizer.tezo.pre", "gpt-3"); },
         "unknown pre-tokenizer type: 'gpt-3'"},
    };
    // Non-fatal checks, so one failing row does not hide those after it; the trace names the row.
    for (const fault & c : faults) {
        SCOPED_TRACE(c.what);
        auto r = vk_test::load_vocab(c.make());
        EXPECT_EQ(r.model, nullptr);
        // Both the null model and the text are needed: a load that fails for another reason would
        // pass the first check alone. HasSubstr leaves room for other log lines around the
        // message.
        EXPECT_THAT(r.log, HasSubstr(VOCAB_ERROR + c.message));
    }
}

TEST(MalformedVocab, ByteLevelVocabularyWithoutTheLineFeedCharacter) {
    // Tokenizing "\n" finds no token for its byte: the step fails rather than guessing.
    std::vector<std::string> tokens = vk_test::byte_level_texts();
    // Byte 10 is the line feed. Its entry is replaced, not erased, so the table keeps its length
    // and the other bytes keep their ids.
    tokens[10] = "<lf>";
    model_fixture f = vk_test::vocab_file("gpt2", tokens);
    // The merge list is present but empty. Leaving the key out would stop the load earlier, with
    // the message about missing merges.
    f.set_arr_str("tokenizer.tezo.merges", {}).set_str("tokenizer.tezo.pre", "gpt-2");
    auto r = vk_test::load_vocab(f);
    // The load itself fails, so the line feed is tokenized while the vocabulary is being read and
    // not on a later call.
    EXPECT_EQ(r.model, nullptr);
    EXPECT_THAT(r.log, HasSubstr(VOCAB_ERROR + "ERROR: byte not found in vocab"));
}
