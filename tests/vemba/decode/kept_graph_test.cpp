// The graph decoding keeps between micro-batches of one shape: a step that reuses it gives the
// same bits as a step that builds its graph afresh, across the window's growth, other sequences,
// fused attention and a cache edit; and it is reused, not rebuilt, while the shape holds.
#include "vemba/decode/decode_fixture.h"

#include <gtest/gtest.h>

namespace {

using vk_test::context_ptr;
using vk_test::logits_rows;
using vk_test::owned_batch;

// Forgets the kept graph, as every change of what a graph holds does.
void forget(vemba_context * ctx) {
    ctx->kept.graph = nullptr;
}

struct step {
    vemba_token token;
    int32_t pos, seq;
};

// The logits of every step decoded alone, each step's graph built afresh when rebuild is set.
logits_rows run(vemba_context * ctx, const std::vector<step> & steps, bool rebuild) {
    logits_rows rows;
    owned_batch b(1);
    for (const step & s : steps) {
        if (rebuild) forget(ctx);
        b.clear();
        b.add(s.token, s.pos, { s.seq }, true);
        const logits_rows r = vk_test::decode_rows(ctx, b.get());
        rows.insert(rows.end(), r.begin(), r.end());
    }
    return rows;
}

TEST(KeptGraph, ReusedStepsGiveTheBitsOfRebuiltOnes) {
    vk_test::tiny_model_spec spec;
    const vk_test::model_on_disk m(spec);
    ASSERT_NE(m.model, nullptr);
    const std::vector<vemba_token> toks = vk_test::random_tokens(80, spec.n_vocab, 31);
    // 40 steps of sequence 0 (the window grows past 32 cells), then steps alternating with
    // sequence 1, which starts later in the cache.
    std::vector<step> steps;
    for (int32_t i = 0; i < 40; i++) steps.push_back({ toks[i], i, 0 });
    for (int32_t i = 0; i < 20; i++) {
        steps.push_back({ toks[40 + i], i, 1 });
        steps.push_back({ toks[60 + i], 40 + i, 0 });
    }
    for (const bool flash : { false, true }) {
        SCOPED_TRACE(flash ? "fused attention" : "plain attention");
        vemba_context_params p = vk_test::small_context_params(512);
        p.n_seq_max = 2;
        p.flash_attn = flash;
        const context_ptr kept = vk_test::new_quiet_context(m.model.get(), p);
        const context_ptr fresh = vk_test::new_quiet_context(m.model.get(), p);
        ASSERT_NE(kept, nullptr);
        ASSERT_NE(fresh, nullptr);

        const uint64_t kept_builds = kept->n_graph_builds;
        const uint64_t fresh_builds = fresh->n_graph_builds;
        const logits_rows got = run(kept.get(), steps, false);
        const logits_rows want = run(fresh.get(), steps, true);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i], want[i]) << "step " << i;
        }
        // One build per window size and sequence change, not one per step.
        EXPECT_LT(kept->n_graph_builds - kept_builds, 48u);
        EXPECT_EQ(fresh->n_graph_builds - fresh_builds, steps.size());

        // A removed tail is decoded again at the same cells: the stores move back with the head.
        ASSERT_TRUE(vemba_kv_cache_seq_rm(kept.get(), 0, 50, -1));
        ASSERT_TRUE(vemba_kv_cache_seq_rm(fresh.get(), 0, 50, -1));
        const std::vector<step> again = { { toks[5], 50, 0 }, { toks[6], 51, 0 }, { toks[7], 52, 0 } };
        const logits_rows got2 = run(kept.get(), again, false);
        const logits_rows want2 = run(fresh.get(), again, true);
        for (size_t i = 0; i < again.size(); i++) {
            EXPECT_EQ(got2[i], want2[i]) << "step " << i << " after the removal";
        }
    }
}

} // namespace
