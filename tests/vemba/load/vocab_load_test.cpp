// The vocabulary step: types and their defaults, the pre-tokenizer names, the merges, the
// special ids from metadata and from texts, the line-feed token and the special-token cache.
#include "model/model.h"
#include "vemba/vocab/vocab_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing::HasSubstr;
using testing::Not;
using vk_test::load_vocab;
using vk_test::vocab_file;

namespace {

// n distinct texts "t0", "t1", ...
std::vector<std::string> numbered(size_t n) {
    std::vector<std::string> t;
    // The index is also the token id, so a test picks n to decide which default ids exist in the
    // table.
    for (size_t i = 0; i < n; ++i) {
        t.push_back("t" + std::to_string(i));
    }
    return t;
}

// A byte-level table (ids 0-255 the bytes) with extra texts after it.
std::vector<std::string> byte_level_plus(const std::vector<std::string> & extra) {
    std::vector<std::string> t = vk_test::byte_level_texts();
    // The first extra text gets id 256, right after the bytes.
    t.insert(t.end(), extra.begin(), extra.end());
    return t;
}

} // namespace

TEST(VocabLoad, NoVocabHasNoTokensAndNoSpecialIds) {
    vk_test::model_fixture f;
    // There is no token list to count here, so the size 7 can only come from the vocab_size key.
    f.set_str("general.architecture", "vemba").set_str("tokenizer.tezo.model", "no_vocab").set_u32("vemba.vocab_size", 7);
    auto r = load_vocab(f);
    ASSERT_NE(r.model, nullptr) << r.log;
    const vemba_model * m = r.model.get();
    EXPECT_EQ(vemba_vocab_type(m), VEMBA_VOCAB_TYPE_NONE);
    EXPECT_EQ(vemba_n_vocab(m), 7);  // the size check does not apply
    EXPECT_TRUE(m->vocab.id_to_token.empty());
    // In these tests -1 stands for "no such token". All eight ids must hold it, because with an
    // empty table any other value would point at a token that does not exist.
    for (vemba_token id : {m->vocab.special_bos_id, m->vocab.special_eos_id, m->vocab.special_unk_id,
                           m->vocab.special_sep_id, m->vocab.special_pad_id, m->vocab.special_cls_id,
                           m->vocab.special_mask_id, m->vocab.linefeed_id}) {
        EXPECT_EQ(id, -1);
    }
    // A null buffer of length 0 is acceptable because the piece is empty: the result is 0
    // characters even for id 3, which is below the reported size of 7 but has no entry in
    // id_to_token.
    EXPECT_EQ(vemba_token_to_piece(m, 3, nullptr, 0, true), 0);
    vemba_token out[4];
    EXPECT_EQ(vemba_tokenize(m, "abc", 3, out, 4, false, false), VEMBA_TOKENIZE_FAILED);
}

// Each block loads a file that names no special ids, so the values checked are the built-in
// defaults of that vocabulary type. The three types differ in nearly all of them, and a change to
// one default must not leak into another type.
TEST(VocabLoad, DefaultsOfEachTypeAndTheirGetters) {
    {
        auto r = load_vocab(vocab_file("vemba", {"<unk>", "<s>", "</s>", "a"}));
        ASSERT_NE(r.model, nullptr) << r.log;
        const vemba_model * m = r.model.get();
        EXPECT_EQ(vemba_vocab_type(m), VEMBA_VOCAB_TYPE_SPM);
        EXPECT_EQ(vemba_token_bos(m), 1);
        EXPECT_EQ(vemba_token_eos(m), 2);
        EXPECT_EQ(m->vocab.special_unk_id, 0);
        // These getters have three states: -1 when the file does not say, 0 for false and 1 for
        // true. A caller that treats the result as a plain bool would read -1 as true.
        EXPECT_EQ(vemba_add_bos_token(m), -1);
        EXPECT_EQ(vemba_add_eos_token(m), -1);
        EXPECT_TRUE(m->vocab.add_space_prefix);
        EXPECT_STREQ(vemba_token_get_text(m, 3), "a");
        EXPECT_EQ(vemba_token_get_score(m, 3), 0.0f);
        EXPECT_EQ(vemba_token_get_type(m, 3), VEMBA_TOKEN_KIND_NORMAL);
        EXPECT_TRUE(vemba_token_is_eog(m, 2));
        EXPECT_FALSE(vemba_token_is_eog(m, 1));
        // An absent end-of-turn id is stored as -1, so a bare comparison with it would make the
        // invalid token -1 count as an end of generation.
        EXPECT_FALSE(vemba_token_is_eog(m, -1));  // the end-of-turn id is -1 here
    }
    {
        // The highest default of this type is the mask id 103, so 104 texts is the smallest table
        // in which every default survives the check against the table size.
        auto r = load_vocab(vocab_file("bert", numbered(104)));
        ASSERT_NE(r.model, nullptr) << r.log;
        const vemba_model * m = r.model.get();
        EXPECT_EQ(vemba_vocab_type(m), VEMBA_VOCAB_TYPE_WPM);
        EXPECT_EQ(vemba_token_bos(m), -1);
        EXPECT_EQ(vemba_token_eos(m), -1);
        EXPECT_EQ(m->vocab.special_unk_id, 100);
        EXPECT_EQ(vemba_token_sep(m), 102);
        EXPECT_EQ(m->vocab.special_pad_id, 0);
        EXPECT_EQ(vemba_token_cls(m), 101);
        EXPECT_EQ(m->vocab.special_mask_id, 103);
        EXPECT_FALSE(m->vocab.add_space_prefix);
    }
    {
        vk_test::model_fixture f = vocab_file("gpt2", byte_level_plus({}));
        f.set_arr_str("tokenizer.tezo.merges", {}).set_str("tokenizer.tezo.pre", "gpt-2");
        auto r = load_vocab(f);
        ASSERT_NE(r.model, nullptr) << r.log;
        const vemba_model * m = r.model.get();
        EXPECT_EQ(vemba_vocab_type(m), VEMBA_VOCAB_TYPE_BPE);
        EXPECT_EQ(m->vocab.type_pre, VEMBA_VOCAB_PRE_TYPE_GPT2);
        // BOS and EOS share the default id 11, which lies inside the 256 byte entries and so needs
        // no extra text in the table.
        EXPECT_EQ(vemba_token_bos(m), 11);
        EXPECT_EQ(vemba_token_eos(m), 11);
        EXPECT_EQ(m->vocab.special_unk_id, -1);
        // The line feed is what tokenizing "\n" gives: the byte-level character of byte 10.
        EXPECT_EQ(vemba_token_nl(m), 10);
    }
}

// A default id is kept only if the table has it. With two tokens the valid ids are 0 and 1, so BOS
// 1 stays while EOS 2 is replaced by -1 and reported in the log.
TEST(VocabLoad, DefaultIdsTheTableLacksBecomeNone) {
    auto r = load_vocab(vocab_file("vemba", {"<unk>", "<s>"}));
    ASSERT_NE(r.model, nullptr) << r.log;
    EXPECT_EQ(vemba_token_bos(r.model.get()), 1);
    EXPECT_EQ(vemba_token_eos(r.model.get()), -1);
    EXPECT_THAT(r.log, HasSubstr("llm_load_vocab: the default EOS token id 2 is not in the vocabulary (2 tokens)"));
    // With no EOS, adding special tokens adds only BOS, whatever the file wants.
    vk_test::model_fixture f = vocab_file("vemba", {"<unk>", "<s>"});
    f.set_bool("tokenizer.tezo.add_eos_token", true);
    auto r2 = load_vocab(f);
    ASSERT_NE(r2.model, nullptr) << r2.log;
    EXPECT_EQ(vemba_token_eos(r2.model.get()), -1);
    // The text is empty, so the result holds special tokens only. Were the -1 of the missing EOS
    // appended because add_eos_token is true, the list would be 1, -1.
    EXPECT_EQ(vk_test::tokenize(r2.model.get(), "", true), (std::vector<vemba_token>{1}));
}

// These defaults depend on both the architecture and the model name: the name must contain "code"
// in any letter case, and the architecture must be one that has such ids. Either condition alone
// leaves all four at -1.
TEST(VocabLoad, FillInTheMiddleDefaultsOfCodeModels) {
    struct code_case {
        const char * arch;
        const char * name;
        size_t       n_tokens;
        vemba_token  prefix, suffix, middle, eot;
    };
    // The table sizes are the smallest that hold the highest default: 32011 for id 32010 and 108
    // for id 107. For gemma the middle id 68 comes before the suffix id 69, the reverse of the
    // vemba order. The last row has a large enough table, so only its name keeps the ids at -1.
    const code_case cases[] = {
        {"vemba", "CodeVemba 7B", 32011, 32007, 32008, 32009, 32010},
        {"vemba", "tiny cODe", 32011, 32007, 32008, 32009, 32010},
        {"gemma", "Gemma Code", 108, 67, 69, 68, 107},
        {"falcon", "code falcon", 108, -1, -1, -1, -1},
        {"vemba", "plain", 32011, -1, -1, -1, -1},
    };
    for (const code_case & c : cases) {
        SCOPED_TRACE(std::string(c.arch) + " / " + c.name);
        vk_test::model_fixture f = vocab_file("vemba", numbered(c.n_tokens), c.arch);
        f.set_str("general.name", c.name);
        auto r = load_vocab(f);
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(vemba_token_prefix(r.model.get()), c.prefix);
        EXPECT_EQ(vemba_token_suffix(r.model.get()), c.suffix);
        EXPECT_EQ(vemba_token_middle(r.model.get()), c.middle);
        EXPECT_EQ(vemba_token_eot(r.model.get()), c.eot);
    }
    // Metadata ids replace the defaults.
    vk_test::model_fixture f = vocab_file("vemba", numbered(108), "gemma");
    // Only prefix and end-of-turn are given, so the suffix must keep its default 69. This shows
    // that metadata replaces ids one by one and does not switch off the whole set.
    f.set_str("general.name", "Code").set_u32("tokenizer.tezo.prefix_token_id", 5).set_u32("tokenizer.tezo.eot_token_id", 6);
    auto r = load_vocab(f);
    ASSERT_NE(r.model, nullptr) << r.log;
    EXPECT_EQ(vemba_token_prefix(r.model.get()), 5);
    EXPECT_EQ(vemba_token_suffix(r.model.get()), 69);
    EXPECT_EQ(vemba_token_eot(r.model.get()), 6);
}

TEST(VocabLoad, SpecialIdsAndFlagsFromMetadata) {
    vk_test::model_fixture f = vocab_file("vemba", numbered(20));
    // Every key gets a different id, so two keys swapped in the loader would show up below. The
    // prefix key is left out on purpose and must stay -1. The spelling "seperator" is the one the
    // loader looks for.
    f.set_u32("tokenizer.tezo.bos_token_id", 10)
        .set_u32("tokenizer.tezo.eos_token_id", 11)
        .set_u32("tokenizer.tezo.unknown_token_id", 12)
        .set_u32("tokenizer.tezo.seperator_token_id", 13)
        .set_u32("tokenizer.tezo.padding_token_id", 14)
        .set_u32("tokenizer.tezo.cls_token_id", 15)
        .set_u32("tokenizer.tezo.mask_token_id", 16)
        .set_u32("tokenizer.tezo.suffix_token_id", 17)
        .set_u32("tokenizer.tezo.middle_token_id", 18)
        .set_u32("tokenizer.tezo.eot_token_id", 19)
        .set_bool("tokenizer.tezo.add_bos_token", false)
        .set_bool("tokenizer.tezo.add_eos_token", true)
        .set_bool("tokenizer.tezo.add_space_prefix", false);
    auto r = load_vocab(f);
    ASSERT_NE(r.model, nullptr) << r.log;
    const vemba_model * m = r.model.get();
    EXPECT_EQ(vemba_token_bos(m), 10);
    EXPECT_EQ(vemba_token_eos(m), 11);
    EXPECT_EQ(m->vocab.special_unk_id, 12);
    EXPECT_EQ(vemba_token_sep(m), 13);
    EXPECT_EQ(m->vocab.special_pad_id, 14);
    EXPECT_EQ(vemba_token_cls(m), 15);
    EXPECT_EQ(m->vocab.special_mask_id, 16);
    EXPECT_EQ(vemba_token_prefix(m), -1);
    EXPECT_EQ(vemba_token_suffix(m), 17);
    EXPECT_EQ(vemba_token_middle(m), 18);
    EXPECT_EQ(vemba_token_eot(m), 19);
    // End of generation covers the end-of-turn token as well as EOS: 19 passes although EOS is 11.
    EXPECT_TRUE(vemba_token_is_eog(m, 19));
    EXPECT_EQ(vemba_add_bos_token(m), 0);
    EXPECT_EQ(vemba_add_eos_token(m), 1);
    EXPECT_FALSE(m->vocab.add_space_prefix);
}

// Names are compared exactly, including case, and several names may share one type. An unknown
// name makes the load fail, whereas a missing or empty one falls back to type 0 with a loud
// warning.
TEST(VocabLoad, PreTokenizerNames) {
    struct pre_case {
        const char * name;  // null: no key
        int          type;  // -1: refused
        bool         banner;
    };
    const pre_case cases[] = {
        {nullptr, 0, true},      {"", 0, true},          {"default", 0, false},  {"vemba3", 1, false},
        {"vemba-v3", 1, false},  {"vemba-bpe", 1, false}, {"deepseek-llm", 2, false}, {"deepseek-coder", 3, false},
        {"falcon", 4, false},    {"mpt", 5, false},      {"starcoder", 6, false}, {"gpt-2", 7, false},
        {"jina-es", 7, false},   {"jina-de", 7, false},  {"jina-v2-es", 7, false}, {"jina-v2-de", 7, false},
        {"refact", 8, false},    {"command-r", 9, false}, {"stablelm2", 10, false}, {"qwen2", 11, false},
        {"olmo", 12, false},     {"dbrx", 13, false},    {"gpt2", -1, false},    {"Default", -1, false},
    };
    for (const pre_case & c : cases) {
        SCOPED_TRACE(c.name == nullptr ? "(no key)" : c.name);
        vk_test::model_fixture f = vocab_file("gpt2", byte_level_plus({}));
        f.set_arr_str("tokenizer.tezo.merges", {});
        // A null name leaves the key out altogether. That case and the empty string must both
        // print the banner, while an explicit "default" gives the same type 0 silently.
        if (c.name != nullptr) {
            f.set_str("tokenizer.tezo.pre", c.name);
        }
        auto r = load_vocab(f);
        // The row with a null name has type 0, so c.name is never null when the message is built
        // here. A refused load has no model, hence the continue before anything reads it.
        if (c.type < 0) {
            EXPECT_EQ(r.model, nullptr);
            EXPECT_THAT(r.log, HasSubstr(std::string("error loading model vocabulary: unknown pre-tokenizer type: '") +
                                         c.name + "'"));
            continue;
        }
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(r.model->vocab.type_pre, c.type);
        // The banner is matched as one string, so the order of its lines and their trailing spaces
        // count too.
        const std::string banner = "llm_load_vocab: missing pre-tokenizer type, using: 'default'\n"
                                   "llm_load_vocab:                                             \n"
                                   "llm_load_vocab: ************************************        \n"
                                   "llm_load_vocab: GENERATION QUALITY WILL BE DEGRADED!        \n"
                                   "llm_load_vocab: CONSIDER REGENERATING THE MODEL             \n"
                                   "llm_load_vocab: ************************************        \n"
                                   "llm_load_vocab:                                             \n";
        if (c.banner) {
            EXPECT_THAT(r.log, HasSubstr(banner));
        } else {
            EXPECT_THAT(r.log, Not(HasSubstr("missing pre-tokenizer type")));
        }
    }
    // Other vocabulary types ignore the name, even one that is not in the table.
    vk_test::model_fixture f = vocab_file("vemba", {"<unk>", "<s>", "</s>"});
    f.set_str("tokenizer.tezo.pre", "gpt2");
    auto r = load_vocab(f);
    ASSERT_NE(r.model, nullptr) << r.log;
    EXPECT_EQ(r.model->vocab.type_pre, 0);
}

TEST(VocabLoad, MergesSplitAtTheFirstSpaceAfterTheFirstByte) {
    vk_test::model_fixture f = vocab_file("gpt2", byte_level_plus({}));
    // A merge's rank is its position in the list. The fifth entry repeats the first, so the map
    // ends up with four entries, and the pair must keep rank 0 rather than take the later 4.
    f.set_arr_str("tokenizer.tezo.merges", {"a b c", " x y", "a b", "p q", "a b c"}).set_str("tokenizer.tezo.pre", "gpt-2");
    auto r = load_vocab(f);
    ASSERT_NE(r.model, nullptr) << r.log;
    const vemba_vocab & v = r.model->vocab;
    EXPECT_EQ(v.bpe_ranks.size(), 4u);
    EXPECT_EQ(v.find_bpe_rank("a", "b c"), 0);  // the rest keeps its space
    EXPECT_EQ(v.find_bpe_rank(" x", "y"), 1);   // a leading space is never the cut
    EXPECT_EQ(v.find_bpe_rank("a", "b"), 2);
    EXPECT_EQ(v.find_bpe_rank("p", "q"), 3);
    // The pair is ordered: "a b" is listed but "b a" is not, and a pair without a rank gives -1.
    EXPECT_EQ(v.find_bpe_rank("b", "a"), -1);
}

// Without an end-of-turn id in the metadata, the loader looks for known texts in the table. The
// blocks cover one match, several matches and an explicit id.
TEST(VocabLoad, EndOfTurnFromItsText) {
    {
        auto r = load_vocab(vocab_file("vemba", {"<unk>", "<s>", "</s>", "<|im_end|>"}));
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(vemba_token_eot(r.model.get()), 3);
        EXPECT_TRUE(vemba_token_is_eog(r.model.get(), 3));
    }
    {
        // Several candidates: the first of the fixed list wins.
        auto r = load_vocab(vocab_file("vemba", {"<unk>", "<s>", "</s>", "<|endoftext|>", "<|end|>", "<|eot_id|>"}));
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(vemba_token_eot(r.model.get()), 5);
    }
    {
        vk_test::model_fixture f = vocab_file("vemba", {"<unk>", "<s>", "</s>", "<|im_end|>", "x"});
        // Token 3 has a text that the search would accept, yet the id from the metadata wins
        // because it is already set.
        f.set_u32("tokenizer.tezo.eot_token_id", 4);
        auto r = load_vocab(f);
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(vemba_token_eot(r.model.get()), 4);
    }
}

TEST(VocabLoad, LineFeedToken) {
    {
        // The byte token for 0x0A sits at id 4, away from any special default, so the result can
        // only come from finding its text.
        auto r = load_vocab(vocab_file("vemba", {"<unk>", "<s>", "</s>", "x", "<0x0A>"}));
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(vemba_token_nl(r.model.get()), 4);
    }
    {
        auto r = load_vocab(vocab_file("vemba", {"<unk>", "<s>", "</s>", "\n"}));
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(vemba_token_nl(r.model.get()), 3);
    }
    {
        // Neither form: a warning and the padding id, which is none.
        vk_test::model_fixture f = vocab_file("vemba", {"<unk>", "<s>", "</s>", "x"});
        // Padding is set to 3 here, but the line feed still comes out as -1: the fallback copies
        // the padding id before the metadata replaces it. Moving the metadata step earlier would
        // change this result to 3.
        f.set_u32("tokenizer.tezo.padding_token_id", 3);
        auto r = load_vocab(f);
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(vemba_token_nl(r.model.get()), -1);
        EXPECT_THAT(r.log, HasSubstr("llm_load_vocab: SPM vocabulary, but newline token not found: "));
        EXPECT_THAT(r.log, HasSubstr("! Using special_pad_id instead."));
    }
    {
        // Word-piece takes the padding default before metadata ids are read.
        vk_test::model_fixture f = vocab_file("bert", numbered(104));
        f.set_u32("tokenizer.tezo.padding_token_id", 7);
        auto r = load_vocab(f);
        ASSERT_NE(r.model, nullptr) << r.log;
        // The two values differ on purpose. Padding ends as 7 from the metadata, while the line
        // feed keeps the 0 that was the padding default when it was copied.
        EXPECT_EQ(r.model->vocab.special_pad_id, 7);
        EXPECT_EQ(vemba_token_nl(r.model.get()), 0);
    }
    {
        // A byte-level vocabulary whose merges join the line feed's character with itself still
        // takes the token of a single line feed.
        const std::string lf = vk_test::byte_level_texts()[10];
        // The doubled text gets id 256. The line feed must still be 10, the entry of the single
        // byte, even though a merge for two of them exists.
        vk_test::model_fixture f = vocab_file("gpt2", byte_level_plus({lf + lf}));
        f.set_arr_str("tokenizer.tezo.merges", {lf + " " + lf}).set_str("tokenizer.tezo.pre", "gpt-2");
        auto r = load_vocab(f);
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(vemba_token_nl(r.model.get()), 10);
    }
}

TEST(VocabLoad, SpecialTokenCache) {
    // "ab" splits into two tokens; "abc" has no cut into two tokens; "é" is one character of two
    // bytes; "<|x|>" is a control token.
    vk_test::model_fixture f = vocab_file("vemba", {"<unk>", "<s>", "</s>", "a", "b", "ab", "abc", "\xC3\xA9", "<|x|>"});
    // In this array 1 is a normal token, 2 the unknown token and 3 a control token. Four entries
    // are not 1, which is the 4/9 in the log message below.
    f.set_arr_i32("tokenizer.tezo.token_type", {2, 3, 3, 1, 1, 1, 1, 1, 3});
    auto r = load_vocab(f);
    ASSERT_NE(r.model, nullptr) << r.log;
    const vemba_vocab & v = r.model->vocab;
    EXPECT_EQ(v.special_tokens_cache.count("ab"), 0u);
    // The possible cuts are "a" + "bc" and "ab" + "c", and neither "bc" nor "c" is in the table,
    // so the text is cached although its type is normal. For "ab" both halves exist, so it is left
    // out.
    EXPECT_EQ(v.special_tokens_cache.count("abc"), 1u);
    // Cuts are made between characters, not bytes. Counting bytes would find a cut inside this
    // text, see that the halves are not tokens and cache it by mistake.
    EXPECT_EQ(v.special_tokens_cache.count("\xC3\xA9"), 0u);
    EXPECT_EQ(v.special_tokens_cache.count("<|x|>"), 1u);
    EXPECT_EQ(v.special_tokens_cache.count("<s>"), 1u);
    EXPECT_EQ(v.special_tokens_cache.count("<unk>"), 1u);
    // Four non-normal tokens, five cached texts, one of them normal ("abc"): a mismatch, and the
    // cache is used as built.
    EXPECT_THAT(r.log, HasSubstr("llm_load_vocab: mismatch in special tokens definition ( 5/9 vs 4/9 ).\n"));
    ASSERT_EQ(v.special_tokens_ordered.size(), 5u);
    // "<unk>" and "<|x|>" are both five bytes long, so this line also fixes which of two equally
    // long texts comes first.
    EXPECT_EQ(v.special_tokens_ordered[0].first, "<unk>");  // longest first

    vk_test::model_fixture ok = vocab_file("vemba", {"<unk>", "<s>", "</s>", "a", "b", "ab"});
    // Here the two counts agree: three entries are not normal, and the same three texts are
    // cached, because "ab" splits into "a" and "b" and single characters have no cut. That gives
    // 3/6 and the success message.
    ok.set_arr_i32("tokenizer.tezo.token_type", {2, 3, 3, 1, 1, 1});
    auto r2 = load_vocab(ok);
    ASSERT_NE(r2.model, nullptr) << r2.log;
    EXPECT_THAT(r2.log, HasSubstr("llm_load_vocab: special tokens definition check successful ( 3/6 ).\n"));
}

// An unknown tokenizer name is not refused on the spot. The loader logs that it uses the default,
// goes on, and the load then fails at the vocabulary size check, so all three messages must
// appear.
TEST(VocabLoad, UnknownTokenizerFailsTheSizeCheck) {
    auto r = load_vocab(vocab_file("morse", {"a", "b"}));
    EXPECT_EQ(r.model, nullptr);
    EXPECT_THAT(r.log, HasSubstr("llm_load_vocab: unknown tokenizer: 'morse'"));
    EXPECT_THAT(r.log, HasSubstr("llm_load_vocab: using default tokenizer: 'vemba'"));
    EXPECT_THAT(r.log, HasSubstr("vocab size mismatch"));
}
