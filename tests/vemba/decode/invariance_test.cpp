// What must not change the results: how a sequence is cut into decode calls and micro-batches,
// other sequences in the same batch, cache edits (removal, position shifts with their key
// re-rotation, defragmentation), the attention kernel, and how many outputs a batch asks for.
// Each holds for one model of every layout family (the reference architecture, ALiBi, partial
// rotary positions, the parallel residual, experts with a shared expert, an encoder, the
// state-space model); where an invariance does not apply to a family, the test says why.
#include "vemba/decode/decode_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vk_test::context_ptr;
using vk_test::logits_rows;
using vk_test::owned_batch;
using vk_test::tiny_model_spec;

// Keys re-rotated in an f16 cache are rounded once more than keys rotated afresh.
constexpr double TOL_F16 = 2e-3;

enum class layout {
    rotary,     // attention over the cache, keys rotated by their positions
    alibi,      // attention over the cache, distances in the mask, keys free of positions
    encoder,    // attention within the batch, no cache, pooled embeddings
    recurrent,  // one state per sequence, no attention
};

struct family {
    const char * name;
    layout kind;
    tiny_model_spec spec;
    void (*file)(vk_test::model_fixture &);  // edits of the factory's file, or null
    // Two evaluations of the same tokens through different kernel shapes (one row or many, cache
    // read back or just written) agree to the f32 rounding of their sums. GELU reads a table at
    // the input rounded to half precision: where rounding noise moves an input across a step, one
    // activation moves by 2^-11 of its value, and the result by up to a few 1e-4.
    double tol;

    bool causal() const { return kind != layout::encoder; }
    bool attends_cache() const { return kind == layout::rotary || kind == layout::alibi; }
};

tiny_model_spec spec_of(const char * arch) {
    tiny_model_spec s;
    s.arch = arch;
    return s;
}

const std::vector<family> & families() {
    static const std::vector<family> all = [] {
        tiny_model_spec moe = spec_of("qwen2moe");
        moe.n_expert = 4;
        moe.n_expert_used = 2;
        return std::vector<family>{
            { "vemba", layout::rotary, spec_of("vemba"), nullptr, 2e-5 },
            { "bloom (ALiBi)", layout::alibi, spec_of("bloom"), nullptr, 5e-4 },
            { "stablelm (8 of 16 dimensions rotated)", layout::rotary, spec_of("stablelm"),
              [](vk_test::model_fixture & f) { f.set_u32("stablelm.rope.dimension_count", 8); }, 2e-5 },
            { "falcon (parallel residual)", layout::rotary, spec_of("falcon"), nullptr, 5e-4 },
            { "qwen2moe (experts and a shared expert)", layout::rotary, moe, nullptr, 2e-5 },
            { "bert (encoder, mean pooling)", layout::encoder, spec_of("bert"), nullptr, 5e-4 },
            { "mamba (state space)", layout::recurrent, spec_of("mamba"), nullptr, 2e-5 },
        };
    }();
    return all;
}

// A family's model on disk, and contexts over it: F32 caches, embeddings for the encoder.
struct fixture {
    const family & f;
    std::unique_ptr<vk_test::model_on_disk> m;
    std::vector<vemba_token> tokens;

    explicit fixture(const family & fam) : f(fam) {
        vk_test::model_fixture file = vk_test::tiny_model(f.spec);
        if (f.file) f.file(file);
        m = std::make_unique<vk_test::model_on_disk>(file);
        tokens = vk_test::random_tokens(16, f.spec.n_vocab, 5);
    }
    bool loaded() const { return m->model != nullptr; }

    context_ptr context(void (*edit)(vemba_context_params &) = nullptr) const {
        vemba_context_params p = vk_test::small_context_params();
        p.type_k = p.type_v = TEZO_TYPE_F32;
        p.embeddings = !f.causal();
        if (edit) edit(p);
        context_ptr ctx = vk_test::new_quiet_context(m->model.get(), p);
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }
};

// Decodes toks[from, to) of one sequence at positions pos0.. in calls of step tokens, every token
// an output, and returns the rows.
logits_rows decode_in_steps(vemba_context * ctx, const std::vector<vemba_token> & toks, size_t from, size_t to,
                            int32_t pos0, int32_t seq, size_t step) {
    logits_rows rows;
    owned_batch b((int32_t) step);
    for (size_t i = from; i < to; i += step) {
        b.clear();
        const size_t end = std::min(to, i + step);
        b.add_run(toks, i, end, pos0 + (int32_t) (i - from), seq, true);
        const logits_rows r = vk_test::decode_rows(ctx, b.get());
        rows.insert(rows.end(), r.begin(), r.end());
    }
    return rows;
}

// The encoder's pooled embedding of toks[from, to) decoded alone as sequence seq.
std::vector<float> pooled_alone(vemba_context * ctx, const std::vector<vemba_token> & toks, size_t from, size_t to,
                                int32_t seq) {
    owned_batch b((int32_t) (to - from));
    b.add_run(toks, from, to, 0, seq, true);
    EXPECT_EQ(vemba_decode(ctx, b.get()), 0);
    return vk_test::read_pooled(ctx, seq);
}

TEST(DecodeInvariance, OneBatchEqualsTokenByTokenAndSlices) {
    for (const family & fam : families()) {
        SCOPED_TRACE(fam.name);
        // An encoder keeps nothing between decodes: a sequence cut into calls is another input,
        // and its one graph must hold the whole batch (no micro-batches).
        if (!fam.causal()) continue;
        const fixture f(fam);
        ASSERT_TRUE(f.loaded());
        const size_t n = 12;
        const logits_rows whole = decode_in_steps(f.context().get(), f.tokens, 0, n, 0, 0, n);
        ASSERT_EQ(whole.size(), n);

        vk_test::expect_rows_near(decode_in_steps(f.context().get(), f.tokens, 0, n, 0, 0, 1), whole, fam.tol,
                                  "token by token");
        vk_test::expect_rows_near(decode_in_steps(f.context().get(), f.tokens, 0, n, 0, 0, 3), whole, fam.tol,
                                  "calls of three tokens");
        // One call whose batch the context cuts into micro-batches of three.
        const context_ptr sliced = f.context([](vemba_context_params & p) { p.n_ubatch = 3; });
        ASSERT_EQ(vemba_n_ubatch(sliced.get()), 3u);
        vk_test::expect_rows_near(decode_in_steps(sliced.get(), f.tokens, 0, n, 0, 0, n), whole, fam.tol,
                                  "micro-batches of three");
    }
}

TEST(DecodeInvariance, InterleavedSequencesEqualEachAlone) {
    for (const family & fam : families()) {
        SCOPED_TRACE(fam.name);
        const fixture f(fam);
        ASSERT_TRUE(f.loaded());
        const std::vector<vemba_token> & a = f.tokens;
        const std::vector<vemba_token> b_tokens = vk_test::random_tokens(8, fam.spec.n_vocab, 99);
        const context_ptr ctx = f.context([](vemba_context_params & p) { p.n_seq_max = 4; });

        if (!fam.causal()) {
            // The pooled rows of two sequences decoded together (sequence ids 1 and 3) equal
            // each decoded alone as sequence 0: a sequence's tokens attend only each other.
            const std::vector<float> alone_a = pooled_alone(f.context().get(), a, 0, 6, 0);
            const std::vector<float> alone_b = pooled_alone(f.context().get(), b_tokens, 0, 5, 0);
            owned_batch b(11);
            for (int32_t i = 0; i < 6; i++) {
                b.add(a[i], i, { 1 }, true);
                if (i < 5) b.add(b_tokens[i], i, { 3 }, true);
            }
            ASSERT_EQ(vemba_decode(ctx.get(), b.get()), 0);
            vk_test::expect_rows_near({ vk_test::read_pooled(ctx.get(), 1) }, { alone_a }, fam.tol, "sequence 1");
            vk_test::expect_rows_near({ vk_test::read_pooled(ctx.get(), 3) }, { alone_b }, fam.tol, "sequence 3");
            continue;
        }

        const logits_rows alone_a = decode_in_steps(f.context().get(), a, 0, 7, 0, 0, 7);
        const logits_rows alone_b = decode_in_steps(f.context().get(), b_tokens, 0, 7, 0, 0, 7);

        // Six tokens of each sequence, alternating, then one more of each in a batch of two.
        owned_batch b(12);
        for (int32_t i = 0; i < 6; i++) {
            b.add(a[i], i, { 0 }, true).add(b_tokens[i], i, { 1 }, true);
        }
        const logits_rows mixed = vk_test::decode_rows(ctx.get(), b.get());
        b.clear();
        b.add(b_tokens[6], 6, { 1 }, true).add(a[6], 6, { 0 }, true);
        const logits_rows next = vk_test::decode_rows(ctx.get(), b.get());

        logits_rows got_a, got_b;
        for (int32_t i = 0; i < 6; i++) {
            got_a.push_back(mixed[2 * i]);
            got_b.push_back(mixed[2 * i + 1]);
        }
        got_a.push_back(next[1]);
        got_b.push_back(next[0]);
        vk_test::expect_rows_near(got_a, alone_a, fam.tol, "sequence 0");
        vk_test::expect_rows_near(got_b, alone_b, fam.tol, "sequence 1");
    }
}

// A sequence stored after another's cells is attended from its own first cell on (the window
// skips the run of cells before it), and its results are those of the sequence decoded alone.
// Flash attention pads its window to 256 cells, so there the other sequence is long enough to
// cover a whole padded run.
TEST(DecodeInvariance, WindowStartsAtTheBatchsOwnCells) {
    for (const family & fam : families()) {
        if (!fam.attends_cache()) {
            continue;  // no cache window
        }
        for (const bool flash : { false, true }) {
            SCOPED_TRACE(std::string(fam.name) + (flash ? " flash attention" : ""));
            const fixture f(fam);
            ASSERT_TRUE(f.loaded());
            const uint32_t pad = flash ? 256 : 32;
            const int32_t n_other = (int32_t) pad + 8;  // cells [0, pad + 8) are the other's
            const auto edit = flash ? +[](vemba_context_params & p) {
                p.n_seq_max = 2;
                p.n_ctx = 1024;
                p.n_batch = p.n_ubatch = 512;
                p.flash_attn = true;
            }
                                    : +[](vemba_context_params & p) {
                p.n_seq_max = 2;
                p.n_ctx = 1024;
                p.n_batch = p.n_ubatch = 512;
            };
            const context_ptr alone_ctx = f.context(edit);
            const logits_rows alone = decode_in_steps(alone_ctx.get(), f.tokens, 0, 7, 0, 1, 1);

            const context_ptr ctx = f.context(edit);
            const std::vector<vemba_token> other = vk_test::random_tokens(n_other, fam.spec.n_vocab, 17);
            owned_batch b(n_other);
            b.add_run(other, 0, other.size(), 0, 0, false);
            ASSERT_EQ(vemba_decode(ctx.get(), b.get()), 0);
            const logits_rows after = decode_in_steps(ctx.get(), f.tokens, 0, 7, 0, 1, 1);
            EXPECT_EQ(ctx->kv_self.window_start, pad) << "the run of the other sequence's cells is skipped";
            vk_test::expect_rows_near(after, alone, fam.tol, "sequence 1");

            // A batch with a token of the first sequence attends from cell 0 again.
            b.clear();
            b.add(other[0], n_other, { 0 }, true);
            ASSERT_EQ(vemba_decode(ctx.get(), b.get()), 0);
            EXPECT_EQ(ctx->kv_self.window_start, 0u);
        }
    }
}

// A prompt stored once for two sequences (each token in both) continues in each as if it had
// been decoded for that sequence alone.
TEST(DecodeInvariance, SharedPromptContinuesInEachSequence) {
    for (const family & fam : families()) {
        SCOPED_TRACE(fam.name);
        // An encoder stores nothing to share: a token of two sequences only widens what the
        // tokens of its first sequence attend.
        if (!fam.causal()) continue;
        const fixture f(fam);
        ASSERT_TRUE(f.loaded());
        const std::vector<vemba_token> & t = f.tokens;
        std::vector<vemba_token> seq0(t.begin(), t.begin() + 4), seq1 = seq0;
        seq0.insert(seq0.end(), { t[10], t[11] });
        seq1.insert(seq1.end(), { t[12], t[13] });
        const logits_rows alone0 = decode_in_steps(f.context().get(), seq0, 0, 6, 0, 0, 6);
        const logits_rows alone1 = decode_in_steps(f.context().get(), seq1, 0, 6, 0, 0, 6);

        const context_ptr ctx = f.context([](vemba_context_params & p) { p.n_seq_max = 2; });
        owned_batch b(4);
        for (int32_t i = 0; i < 4; i++) {
            b.add(t[i], i, { 0, 1 }, true);
        }
        const logits_rows prompt = vk_test::decode_rows(ctx.get(), b.get());
        if (fam.attends_cache()) {
            EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx.get()), 4);
            EXPECT_EQ(vemba_get_kv_cache_token_count(ctx.get()), 8);
        } else {
            EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx.get()), 2) << "one state per sequence";
        }
        b.clear();
        b.add(seq0[4], 4, { 0 }, true).add(seq1[4], 4, { 1 }, true).add(seq0[5], 5, { 0 }, true).add(seq1[5], 5, { 1 }, true);
        const logits_rows next = vk_test::decode_rows(ctx.get(), b.get());
        vk_test::expect_rows_near(prompt, logits_rows(alone0.begin(), alone0.begin() + 4), fam.tol, "prompt");
        vk_test::expect_rows_near({ next[0], next[2] }, logits_rows(alone0.begin() + 4, alone0.end()), fam.tol, "seq 0");
        vk_test::expect_rows_near({ next[1], next[3] }, logits_rows(alone1.begin() + 4, alone1.end()), fam.tol, "seq 1");
    }
}

TEST(DecodeInvariance, RemovedTailDecodesAfresh) {
    for (const family & fam : families()) {
        SCOPED_TRACE(fam.name);
        // An encoder keeps no cache to remove from.
        if (!fam.causal()) continue;
        const fixture f(fam);
        ASSERT_TRUE(f.loaded());
        std::vector<vemba_token> edited(f.tokens.begin(), f.tokens.begin() + 6);
        const std::vector<vemba_token> tail = vk_test::random_tokens(4, fam.spec.n_vocab, 42);
        edited.insert(edited.end(), tail.begin(), tail.end());
        const logits_rows want = decode_in_steps(f.context().get(), edited, 0, edited.size(), 0, 0, edited.size());

        const context_ptr ctx = f.context();
        if (fam.kind == layout::recurrent) {
            // A state holds its whole history: a tail cannot be cut from it, and the refused cut
            // leaves the state to continue as before; dropping the whole sequence starts afresh.
            decode_in_steps(ctx.get(), f.tokens, 0, 10, 0, 0, 10);
            EXPECT_FALSE(vemba_kv_cache_seq_rm(ctx.get(), 0, 6, -1));
            const logits_rows whole = decode_in_steps(f.context().get(), f.tokens, 0, 12, 0, 0, 12);
            vk_test::expect_rows_near(decode_in_steps(ctx.get(), f.tokens, 10, 12, 10, 0, 2),
                                      logits_rows(whole.begin() + 10, whole.end()), fam.tol, "after a refused cut");
            ASSERT_TRUE(vemba_kv_cache_seq_rm(ctx.get(), 0, -1, -1));
            vk_test::expect_rows_near(decode_in_steps(ctx.get(), edited, 0, edited.size(), 0, 0, 5), want, fam.tol,
                                      "after dropping the sequence");
            continue;
        }
        decode_in_steps(ctx.get(), f.tokens, 0, 10, 0, 0, 10);
        ASSERT_TRUE(vemba_kv_cache_seq_rm(ctx.get(), 0, 6, -1));
        EXPECT_EQ(vemba_kv_cache_seq_pos_max(ctx.get(), 0), 5);
        const logits_rows got = decode_in_steps(ctx.get(), edited, 6, edited.size(), 6, 0, 4);
        vk_test::expect_rows_near(got, logits_rows(want.begin() + 6, want.end()), fam.tol, "after removal");
    }
}

struct shift_case {
    const char * name;
    tezo_type    kv_type;
};

// Shifting cached positions re-rotates the keys of rotary models; under ALiBi it only moves the
// positions, whose distances are all the mask reads. Either way continuing then equals decoding
// at the shifted positions from the start, upwards and downwards. A cut out of the middle with
// the rest shifted down (what a full context does) continues the same whether or not the hole is
// defragmented first.
TEST(DecodeInvariance, ShiftedPositionsEqualDecodingThere) {
    const shift_case cases[] = {
        { "f32 cache", TEZO_TYPE_F32 },
        { "f16 cache", TEZO_TYPE_F16 },
    };
    // Besides the families: a model whose architecture names a rope type but whose 40-layer shape
    // takes ALiBi instead, so that its keys must not be rotated either.
    std::vector<family> models = families();
    tiny_model_spec alibi_shape = spec_of("baichuan");
    alibi_shape.n_layer = 40;
    models.push_back({ "baichuan (40-layer shape: ALiBi)", layout::alibi, alibi_shape, nullptr, 2e-5 });
    for (const family & fam : models) {
        SCOPED_TRACE(fam.name);
        // An encoder keeps no cache; the state-space model keeps no keys and reads no positions,
        // and its single state per sequence has no holes to close.
        if (!fam.attends_cache()) continue;
        const fixture f(fam);
        ASSERT_TRUE(f.loaded());
        const std::vector<vemba_token> & t = f.tokens;
        for (const shift_case & c : cases) {
            SCOPED_TRACE(c.name);
            const double tol = c.kv_type == TEZO_TYPE_F32 ? fam.tol : TOL_F16;
            vemba_context_params p = vk_test::small_context_params();
            p.type_k = p.type_v = c.kv_type;
            const auto make = [&] { return vk_test::new_quiet_context(f.m->model.get(), p); };

            struct move {
                int32_t from, delta;
            };
            for (const move m : { move{ 0, 5 }, move{ 10, -10 } }) {
                SCOPED_TRACE("eight tokens at " + std::to_string(m.from) + ".. moved by " + std::to_string(m.delta));
                const int32_t to = m.from + m.delta;
                const context_ptr want_ctx = make();
                decode_in_steps(want_ctx.get(), t, 0, 8, to, 0, 8);
                const logits_rows want = decode_in_steps(want_ctx.get(), t, 8, 10, to + 8, 0, 1);

                const context_ptr ctx = make();
                decode_in_steps(ctx.get(), t, 0, 8, m.from, 0, 8);
                vemba_kv_cache_seq_add(ctx.get(), 0, -1, -1, m.delta);
                EXPECT_EQ(vemba_kv_cache_seq_pos_max(ctx.get(), 0), to + 7);
                vk_test::expect_rows_near(decode_in_steps(ctx.get(), t, 8, 10, to + 8, 0, 1), want, tol, "continued");
                EXPECT_EQ(ctx->kv_self.has_shift, fam.kind == layout::alibi)
                    << "a shift re-rotates rotary keys only; ALiBi keeps its deltas recorded";
            }

            // Ten tokens; 2..4 dropped and 5..9 moved down by three; then four more at 7..10,
            // which the hole of three cells cannot hold.
            logits_rows continued[2];
            for (int defrag = 0; defrag < 2; defrag++) {
                const context_ptr ctx = make();
                decode_in_steps(ctx.get(), t, 0, 10, 0, 0, 10);
                ASSERT_TRUE(vemba_kv_cache_seq_rm(ctx.get(), 0, 2, 5));
                vemba_kv_cache_seq_add(ctx.get(), 0, 5, -1, -3);
                if (defrag) {
                    vemba_kv_cache_defrag(ctx.get());
                }
                continued[defrag] = decode_in_steps(ctx.get(), t, 10, 14, 7, 0, 4);
                EXPECT_FALSE(ctx->kv_self.do_defrag) << "the decode's maintenance pass served the request";
                EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx.get()), 11);
                EXPECT_EQ(vemba_kv_cache_cell_max(ctx->kv_self), defrag ? 11u : 14u);
            }
            vk_test::expect_rows_near(continued[1], continued[0], tol, "defragmented");
        }
    }
}

// A defragmentation queued by decoding itself (the window is mostly holes) leaves the logits
// as they were without it.
TEST(DecodeInvariance, ThresholdDefragmentationKeepsTheLogits) {
    for (const family & fam : families()) {
        SCOPED_TRACE(fam.name);
        // Only an attention cache has a window to fragment: an encoder keeps no cache, and the
        // state-space model keeps one cell per sequence.
        if (!fam.attends_cache()) continue;
        const fixture f(fam);
        ASSERT_TRUE(f.loaded());
        const std::vector<vemba_token> long_tokens = vk_test::random_tokens(200, fam.spec.n_vocab, 8);
        logits_rows results[2];
        for (int thold = 0; thold < 2; thold++) {
            vemba_context_params p = vk_test::small_context_params(256);
            p.type_k = p.type_v = TEZO_TYPE_F32;
            p.defrag_thold = thold == 0 ? -1.0f : 0.5f;
            const context_ptr ctx = vk_test::new_quiet_context(f.m->model.get(), p);
            ASSERT_NE(ctx, nullptr);
            // Sequence 1 fills cells 0..149 and sequence 0 cells 150..199; dropping sequence 1
            // leaves 50 used cells in a window of 224.
            decode_in_steps(ctx.get(), long_tokens, 0, 150, 0, 1, 150);
            decode_in_steps(ctx.get(), long_tokens, 150, 200, 0, 0, 50);
            ASSERT_TRUE(vemba_kv_cache_seq_rm(ctx.get(), 1, -1, -1));
            results[thold] = decode_in_steps(ctx.get(), long_tokens, 0, 1, 50, 0, 1);
            EXPECT_EQ(ctx->kv_self.do_defrag, thold == 1) << "1 - 51/224 > 0.5 queues a defragmentation";
            const logits_rows more = decode_in_steps(ctx.get(), long_tokens, 1, 3, 51, 0, 2);
            results[thold].insert(results[thold].end(), more.begin(), more.end());
            if (thold == 1) {
                EXPECT_EQ(vemba_kv_cache_cell_max(ctx->kv_self), 53u) << "the cells moved to the front";
            }
        }
        vk_test::expect_rows_near(results[1], results[0], fam.tol, "defragmented");
    }
}

TEST(DecodeInvariance, FlashAttentionEqualsPlainAttention) {
    for (const family & fam : families()) {
        SCOPED_TRACE(fam.name);
        // The fused kernel serves attention over the cache only: the encoder attends within its
        // batch by its own products, and the state-space model does not attend.
        if (!fam.attends_cache()) continue;
        const fixture f(fam);
        ASSERT_TRUE(f.loaded());
        for (const tezo_type kv : { TEZO_TYPE_F32, TEZO_TYPE_F16 }) {
            SCOPED_TRACE(tezo_type_name(kv));
            vemba_context_params p = vk_test::small_context_params();
            p.type_k = p.type_v = kv;
            const context_ptr plain = vk_test::new_quiet_context(f.m->model.get(), p);
            p.flash_attn = true;
            const context_ptr flash = vk_test::new_quiet_context(f.m->model.get(), p);
            ASSERT_NE(plain, nullptr);
            ASSERT_NE(flash, nullptr);
            const double tol = kv == TEZO_TYPE_F32 ? std::max(fam.tol, 1e-4) : TOL_F16;
            const logits_rows a = decode_in_steps(plain.get(), f.tokens, 0, 9, 0, 0, 9);
            const logits_rows b = decode_in_steps(flash.get(), f.tokens, 0, 9, 0, 0, 9);
            vk_test::expect_rows_near(b, a, tol, "prompt");
            vk_test::expect_rows_near(decode_in_steps(flash.get(), f.tokens, 9, 12, 9, 0, 1),
                                      decode_in_steps(plain.get(), f.tokens, 9, 12, 9, 0, 1), tol, "next tokens");
        }
    }
}

TEST(DecodeInvariance, OutputsAskedForEqualTheSameRowsOfAllOutputs) {
    for (const family & fam : families()) {
        SCOPED_TRACE(fam.name);
        const fixture f(fam);
        ASSERT_TRUE(f.loaded());
        // The encoder without pooling: its token embeddings are the outputs.
        const auto edit = fam.causal() ? nullptr : +[](vemba_context_params & p) {
            p.pooling_type = VEMBA_POOLING_TYPE_NONE;
        };
        const bool embd = !fam.causal();
        const context_ptr all_ctx = f.context(edit);
        owned_batch all(10);
        all.add_run(f.tokens, 0, 10, 0, 0, true);
        ASSERT_EQ(vemba_decode(all_ctx.get(), all.get()), 0);
        const logits_rows every = vk_test::read_outputs(all_ctx.get(), all.get(), embd);
        ASSERT_EQ(every.size(), 10u);

        const context_ptr ctx = f.context(edit);
        owned_batch b(10);
        for (int32_t i = 0; i < 10; i++) {
            b.add(f.tokens[i], i, { 0 }, i == 3 || i == 7);
        }
        ASSERT_EQ(vemba_decode(ctx.get(), b.get()), 0);
        EXPECT_EQ(ctx->output_ids[3], 0);
        EXPECT_EQ(ctx->output_ids[7], 1);
        EXPECT_EQ(ctx->n_outputs, 2);
        vk_test::expect_rows_near(vk_test::read_outputs(ctx.get(), b.get(), embd), { every[3], every[7] }, fam.tol,
                                  "rows 3 and 7");

        // The last row only, as a view batch asks for it.
        const context_ptr last = f.context(edit);
        vemba_batch one = vemba_batch_get_one(const_cast<vemba_token *>(f.tokens.data()), 10, 0, 0);
        ASSERT_EQ(vemba_decode(last.get(), one), 0);
        vk_test::expect_rows_near(vk_test::read_outputs(last.get(), one, embd), { every[9] }, fam.tol, "last row");
    }
}

} // namespace
