// Token vectors and text over factory models of each vocabulary family: the vector forms against
// the library's own call (the second call when the first guess is short, the refusal of text the
// model cannot tokenize), the two detokenizers around a leading space, the begin-token rule, and
// batches filled token by token.
#include "common.h"

#include "support/tiny_model.h"
#include "vemba/context_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vk_test::tiny_model_spec;
using vk_test::tiny_vocab;

// The Detokenize test looks up ids in a 256-entry token list, so the size chosen here for spm has
// to match the one it passes to tiny_vocab_tokens.
vk_test::model_handle load_vocab_model(tiny_vocab kind) {
    tiny_model_spec spec;
    spec.vocab = kind;
    spec.n_vocab = kind == tiny_vocab::bpe ? 300 : 256;
    return vk_test::load_tiny_model(spec);
}

// The library's answer with room for every token.
std::vector<vemba_token> library_tokens(const vemba_model * model, const std::string & text, bool add_special,
                                        bool parse_special) {
    // Four slots a byte plus eight leaves room for added tokens even when the text is empty: "the
    // word" has 8 bytes and gets 40 slots.
    std::vector<vemba_token> out(text.size() * 4 + 8);
    const int32_t n = vemba_tokenize(model, text.data(), (int32_t) text.size(), out.data(), (int32_t) out.size(),
                                     add_special, parse_special);
    EXPECT_GE(n, 0);
    // A negative count has already failed the expectation above, which does not stop the test.
    // Clamping it to zero keeps the cast from turning it into an enormous size.
    out.resize((size_t) std::max(n, 0));
    return out;
}

TEST(TokenVectors, MatchTheLibraryAndRetryWhenTheGuessIsShort) {
    struct row {
        std::string text;
        bool        add_special;
        bool        parse_special;
    };
    // The rows pair the same text with and without parse_special, and include empty text both with
    // and without special tokens.
    const std::vector<row> rows = {
        { "", false, false }, { "", true, false }, { "the word", true, false }, { "a", false, false },
        { " ", false, false }, { "  x", true, false },
        { "x y z", false, false }, { "one</s>two", true, true }, { "one</s>two", true, false },
        { "\n\n new\nline", true, false }, { "<|endoftext|>the end", false, true },
    };
    for (const tiny_vocab kind : { tiny_vocab::spm, tiny_vocab::bpe, tiny_vocab::wpm }) {
        vk_test::model_handle model = load_vocab_model(kind);
        ASSERT_NE(model, nullptr);
        // The context is declared after the model and is therefore destroyed before it. It is
        // needed for the second overload, which takes a context in place of a model.
        vk_test::context_ptr ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
        ASSERT_NE(ctx, nullptr);
        // Reset for each vocabulary, so that a long result from another one cannot satisfy the spm
        // check.
        bool retried = false;
        for (const row & r : rows) {
            SCOPED_TRACE(testing::Message() << "vocabulary " << (int) kind << ", text \"" << r.text << "\"");
            const std::vector<vemba_token> want = library_tokens(model.get(), r.text, r.add_special, r.parse_special);
            EXPECT_EQ(vemba_tokenize(model.get(), r.text, r.add_special, r.parse_special), want);
            EXPECT_EQ(vemba_tokenize(ctx.get(), r.text, r.add_special, r.parse_special), want);
            // The retry is inferred from lengths, not observed. The bound is the byte count, plus
            // two with special tokens: "the word" with them allows 10, while "a" without them
            // allows 1, so two tokens for "a" already count as a retry.
            retried |= want.size() > r.text.size() + (r.add_special ? 2 : 0);
        }
        // Spaces are word markers of their own there: some texts need more tokens than bytes.
        if (kind == tiny_vocab::spm) {
            EXPECT_TRUE(retried);
        }
    }
}

TEST(TokenVectors, TextTheModelCannotTokenizeIsAnError) {
    vk_test::model_handle model = load_vocab_model(tiny_vocab::none);
    ASSERT_NE(model, nullptr);
    vemba_log_set(vk_test::quiet_log, nullptr);
    // A try block is used because the message is compared as well as the type. ADD_FAILURE does
    // not leave the test, so both outcomes reach the log reset below.
    try {
        vemba_tokenize(model.get(), "some text", true);
        ADD_FAILURE() << "a model without a vocabulary tokenized";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "vemba_tokenize: the model cannot tokenize the text");
    }
    vemba_log_set(nullptr, nullptr);
}

// A token's id is its position in the list, and the first match wins. A missing text fails the
// expectation yet still returns the list's size, one past the last valid id.
vemba_token id_of(const std::vector<std::string> & tokens, const std::string & text) {
    const auto it = std::find(tokens.begin(), tokens.end(), text);
    EXPECT_NE(it, tokens.end()) << text;
    return (vemba_token) (it - tokens.begin());
}

TEST(Detokenize, OnlyTheSentencePieceFormDropsTheLeadingSpace) {
    vk_test::model_handle model = load_vocab_model(tiny_vocab::spm);
    ASSERT_NE(model, nullptr);
    vk_test::context_ptr ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::string> vocab = vk_test::tiny_vocab_tokens(tiny_vocab::spm, 256);
    const vemba_token bos = vemba_token_bos(model.get());
    // These three bytes are U+2581, the mark SentencePiece uses for a space; the assertion below
    // confirms that its piece is a plain space before the rows depend on it.
    const vemba_token space = id_of(vocab, "\xE2\x96\x81");
    // The capital H is spelled by its byte token, 0x48, and the other letters by their own
    // entries, so the pieces join to "Hello".
    const std::vector<vemba_token> hello = { id_of(vocab, "<0x48>"), id_of(vocab, "e"), id_of(vocab, "l"),
                                             id_of(vocab, "l"), id_of(vocab, "o") };
    // The head is taken by value, so each row extends its own copy and the shared letters stay
    // unchanged.
    const auto with = [&](std::vector<vemba_token> head) {
        head.insert(head.end(), hello.begin(), hello.end());
        return head;
    };
    ASSERT_EQ(vemba_token_to_piece(ctx.get(), space), " ");
    const std::string bos_piece = vemba_token_to_piece(ctx.get(), bos);
    EXPECT_EQ(bos_piece, "<s>");

    struct row {
        std::vector<vemba_token> tokens;
        std::string              spm, bpe;
    };
    // The BPE form joins the pieces as they are. The SentencePiece form drops one space at the
    // start of the text, also when the begin token comes first, and changes nothing when no space
    // is there.
    const row rows[] = {
        { with({ bos, space }), bos_piece + "Hello", bos_piece + " Hello" },
        { with({ space }), "Hello", " Hello" },
        { with({ bos }), bos_piece + "Hello", bos_piece + "Hello" },
        { with({ space, space }), " Hello", "  Hello" },  // one space only
        { { bos }, bos_piece, bos_piece },
        { {}, "", "" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.tokens));
        EXPECT_EQ(vemba_detokenize_spm(ctx.get(), r.tokens), r.spm);
        EXPECT_EQ(vemba_detokenize_bpe(ctx.get(), r.tokens), r.bpe);
    }
    // A text tokenized with its space prefix comes back as it was.
    const std::vector<vemba_token> tokens = vemba_tokenize(ctx.get(), "the word was", true);
    EXPECT_EQ(vemba_detokenize_spm(ctx.get(), tokens), bos_piece + "the word was");
}

TEST(ShouldAddBos, TheFileDecidesElseOnlySentencePieceAddsIt) {
    struct row {
        tiny_vocab kind;
        int        setting;  // -1: the file does not say
        bool       add;
    };
    const row rows[] = {
        { tiny_vocab::spm, 1, true },   { tiny_vocab::spm, 0, false }, { tiny_vocab::spm, -1, true },
        { tiny_vocab::bpe, 1, true },   { tiny_vocab::bpe, 0, false }, { tiny_vocab::bpe, -1, false },
        { tiny_vocab::wpm, -1, false }, { tiny_vocab::wpm, 1, true },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(testing::Message() << "vocabulary " << (int) r.kind << ", setting " << r.setting);
        tiny_model_spec spec;
        spec.vocab = r.kind;
        spec.n_vocab = r.kind == tiny_vocab::bpe ? 300 : 256;
        vk_test::model_fixture f = vk_test::tiny_model(spec);
        // An absent key is how the file leaves the choice open, so -1 removes it instead of
        // storing a value. The fixture has to be edited before it is loaded.
        if (r.setting < 0) {
            f.remove_key("tokenizer.tezo.add_bos_token");
        } else {
            f.set_bool("tokenizer.tezo.add_bos_token", r.setting != 0);
        }
        vk_test::model_handle model = vk_test::load_model_fixture(f, true);
        ASSERT_NE(model, nullptr);
        // The raw setting is checked first, so a wrong answer below points to the rule and not to
        // a fixture edit that failed to reach the model.
        ASSERT_EQ(vemba_add_bos_token(model.get()), r.setting);
        EXPECT_EQ(vemba_should_add_bos_token(model.get()), r.add);
    }
}

TEST(BatchFill, AddedTokensDecodeAsTheOneSequenceView) {
    vk_test::model_handle model = load_vocab_model(tiny_vocab::spm);
    ASSERT_NE(model, nullptr);
    vk_test::context_ptr ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
    ASSERT_NE(ctx, nullptr);
    const int32_t n_vocab = vemba_n_vocab(model.get());

    // Room for four tokens, with up to two sequence ids each; the second id is used only by the
    // shared token near the end.
    vemba_batch batch = vemba_batch_init(4, 0, 2);
    // This stray token gives the clear something to discard. The adds that follow must start again
    // at slot 0, or the count would be 5 and the slots would not match.
    vemba_batch_add(batch, 99, 0, { 0 }, false);
    vemba_batch_clear(batch);
    EXPECT_EQ(batch.n_tokens, 0);
    std::vector<vemba_token> tokens = { 1, 40, 41, 42 };
    for (int32_t i = 0; i < 4; i++) {
        // Only the last token asks for logits, which is why row 3 is the one read after decoding.
        vemba_batch_add(batch, tokens[i], i, { 0 }, i == 3);
    }
    ASSERT_EQ(batch.n_tokens, 4);
    for (int32_t i = 0; i < 4; i++) {
        EXPECT_EQ(batch.token[i], tokens[i]);
        EXPECT_EQ(batch.pos[i], i);
        EXPECT_EQ(batch.n_seq_id[i], 1);
        EXPECT_EQ(batch.seq_id[i][0], 0);
        EXPECT_EQ(batch.logits[i], i == 3 ? 1 : 0);
    }
    ASSERT_EQ(vemba_decode(ctx.get(), batch), 0);
    const float * row = vemba_get_logits_ith(ctx.get(), 3);
    // The row points into memory owned by the context, so it is copied before the next decode can
    // overwrite it.
    const std::vector<float> filled(row, row + n_vocab);

    // The same four positions are decoded again, so the cache is emptied first; otherwise the
    // second run would also see the cells left by the first.
    vemba_kv_cache_clear(ctx.get());
    ASSERT_EQ(vemba_decode(ctx.get(), vemba_batch_get_one(tokens.data(), 4, 0, 0)), 0);
    // Index -1 means the last row of logits, which belongs to the same final token. The values are
    // compared exactly, because both batches describe the same work.
    row = vemba_get_logits_ith(ctx.get(), -1);
    EXPECT_EQ(filled, std::vector<float>(row, row + n_vocab));

    // A token shared by two sequences, after a clear: both ids land, and decoding takes it.
    vemba_kv_cache_clear(ctx.get());
    vemba_batch_clear(batch);
    vemba_batch_add(batch, 1, 0, { 0, 1 }, true);
    EXPECT_EQ(batch.n_tokens, 1);
    EXPECT_EQ(batch.n_seq_id[0], 2);
    EXPECT_EQ(batch.seq_id[0][0], 0);
    EXPECT_EQ(batch.seq_id[0][1], 1);
    // The shared token uses sequence id 1, so it is decoded in a context that allows two
    // sequences. The lambda runs at once and adjusts a copy of the usual parameters.
    vk_test::context_ptr two = vk_test::new_quiet_context(model.get(), [] {
        vemba_context_params p = vk_test::small_context_params();
        p.n_seq_max = 2;
        return p;
    }());
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(vemba_decode(two.get(), batch), 0);
    // The count goes by sequence membership: one token held by two sequences counts as 2.
    EXPECT_EQ(vemba_get_kv_cache_token_count(two.get()), 2);
    // Only the batch from vemba_batch_init is freed; the one-sequence batch merely points at the
    // tokens vector.
    vemba_batch_free(batch);
}

} // namespace
