// The graphs a context builds: the node names the tensor callback gives, the inputs each graph
// has, the shapes of the worst case, and the nodes the callback pins to a backend.
#include "context/context.h"
#include "decode/decode.h"
#include "graph/build_context.h"
#include "graph/build_graph.h"
#include "model/model.h"
#include "vemba/context_fixture.h"
#include "vemba/graph/arch_cases.h"

#include "tezo-backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using testing::IsSupersetOf;
using testing::Not;
using testing::Contains;
using vk_test::context_ptr;
using vk_test::names_of;
using vk_test::tiny_model_spec;

namespace {

// Scans the nodes before the leaves and returns the first match, so a node wins over a leaf with
// the same name. A name that is absent gives nullptr, which is why callers assert on the result
// before they read through it.
const tezo_tensor * node_named(const tezo_cgraph * gf, const std::string & name) {
    for (int i = 0; i < gf->n_nodes; i++) {
        if (name == gf->nodes[i]->name) return gf->nodes[i];
    }
    for (int i = 0; i < gf->n_leafs; i++) {
        if (name == gf->leafs[i]->name) return gf->leafs[i];
    }
    return nullptr;
}

// A batch of n tokens (or embedding rows) at positions 0.. of sequence 0.
struct batch_of {
    // batch.token or batch.embd points into one of these vectors. The object must therefore
    // outlive each use of batch, and a copy of it would still point at the original's storage.
    std::vector<vemba_token> tokens;
    std::vector<float> embd;
    vemba_batch batch = {};
    // n_embd selects the kind of batch: 0 fills token and leaves embd null, a positive width does
    // the reverse. With n = 3 and n_embd = 8 the vector holds 24 zeros, three rows of eight.
    batch_of(int32_t n, int64_t n_embd = 0) {
        if (n_embd > 0) {
            embd.assign(n * n_embd, 0.0f);
            batch.embd = embd.data();
        } else {
            tokens.assign(n, 0);
            batch.token = tokens.data();
        }
        batch.n_tokens = n;
        // The position and sequence pointers stay null from the zero initialisation, so the
        // positions have to come from this step of 1 instead of an array.
        batch.all_pos_1 = 1;
    }
};

// Bare names of the tensors in one transformer block; suffixed() turns them into the names of a
// given layer. "norm" belongs here as "norm-0" and "norm-1", while the same word without a suffix
// is the norm after the last layer.
const std::vector<std::string> LAYER_NAMES = {
    "norm", "attn_norm", "Qcur", "Kcur", "Vcur", "k_cache_view", "v_cache_view", "q", "k", "v", "kq",
    "kq_soft_max_ext", "kqv", "kqv_merged", "kqv_merged_cont", "kqv_out", "ffn_inp", "ffn_norm", "ffn_up",
    "ffn_gate", "ffn_silu", "ffn_gate_par", "ffn_out", "l_out",
};

// Builds the layer form of each name in the given order: "Qcur" with il = 1 becomes "Qcur-1". This
// is the rule the last test of the file checks on vemba_graph_name_and_pin itself.
std::vector<std::string> suffixed(const std::vector<std::string> & names, int il) {
    std::vector<std::string> out;
    for (const auto & n : names) out.push_back(n + "-" + std::to_string(il));
    return out;
}

TEST(GraphNames, WorstCaseGraphCarriesTheBlockNames) {
    auto model = vk_test::load_tiny_model(tiny_model_spec{});
    ASSERT_NE(model, nullptr);
    context_ptr ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
    ASSERT_NE(ctx, nullptr);
    tezo_cgraph * gf = nullptr;
    ASSERT_TRUE(vemba_reserve_worst_case(*ctx, &gf));
    const std::vector<std::string> names = names_of(gf);
    // IsSupersetOf lets the graph hold further names, so a new intermediate tensor does not break
    // the test, while a renamed or dropped one does.
    EXPECT_THAT(names, IsSupersetOf({ "inp_tokens", "inp_embd", "inp_pos", "KQ_mask", "inp_out_ids", "norm",
                                      "result_norm", "result_output" }));
    EXPECT_THAT(names, IsSupersetOf(suffixed(LAYER_NAMES, 0)));
    EXPECT_THAT(names, IsSupersetOf(suffixed(LAYER_NAMES, 1)));
    // The place matters as well as the name: run_graph in the graph runner takes its result from
    // the last node, so a node added after this one would be read as the logits.
    EXPECT_STREQ(gf->nodes[gf->n_nodes - 1]->name, "result_output");
    EXPECT_THAT(names, Not(Contains("kqv_wo-0"))) << "no output bias in this model";

    // The inputs of this graph, and only those, sit in the context's slots.
    EXPECT_NE(ctx->inp_tokens, nullptr);
    // The name "inp_embd" was found in the graph above and the slot is still null. With token
    // input that name belongs to a tensor inside the graph and not to an input that decoding has
    // to fill.
    EXPECT_EQ(ctx->inp_embd, nullptr);
    EXPECT_EQ(ctx->inp_K_shift, nullptr);
    EXPECT_EQ(ctx->inp_mean, nullptr);
    EXPECT_EQ(ctx->inp_s_copy, nullptr);

    // The worst case: the whole cache as window, every token an output, the store ending at the
    // last cell.
    const int64_t n_tokens = ctx->cparams.n_ubatch, size = ctx->kv_self.size;
    // Floats that one token's keys take in a cache layer. With heads of width 4 and two key/value
    // heads this would be 8.
    const int64_t gqa = model->hparams.n_embd_head_k * model->hparams.n_head_kv;
    EXPECT_EQ(ctx->inp_KQ_mask->ne[0], size);
    // The mask has a row per token, rounded up to a multiple of 32: 40 tokens would give 64 rows,
    // and 32 stay 32.
    EXPECT_EQ(ctx->inp_KQ_mask->ne[1], TEZO_PAD(n_tokens, 32));
    EXPECT_EQ(ctx->inp_out_ids->ne[0], n_tokens);
    const tezo_tensor * store = node_named(gf, "k_cache_view-1");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->ne[0], n_tokens * gqa);
    // The view's byte offset plus its own size equals the size of the whole key tensor only if the
    // store begins n_tokens cells before the end. With 64 cells and 16 tokens that is cell 48; a
    // store at cell 0 would end too early and fail here.
    EXPECT_EQ(store->view_offs + tezo_nbytes(store), tezo_nbytes(ctx->kv_self.k_l[1]));
    const tezo_tensor * logits = gf->nodes[gf->n_nodes - 1];
    EXPECT_EQ(logits->ne[0], model->hparams.n_vocab);
    EXPECT_EQ(logits->ne[1], n_tokens);
}

// Each case changes either the model or the context parameters, reserves the worst-case graph
// again and compares its names. The absent lists matter as much as the present ones, since they
// show that the variant replaces the usual nodes and does not merely add to them.
TEST(GraphNames, VariantsOfTheBlocks) {
    struct variant {
        const char * name;
        std::function<void(tiny_model_spec &)> model;
        std::function<void(vemba_context_params &)> params;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Experts replace the plain feed-forward names with the ffn_moe ones. Flash attention drops
    // the chain from kq to kqv_merged_cont and keeps its two ends, the q, k and v inputs and
    // kqv_out.
    const variant cases[] = {
        { "experts", [](auto & s) { s.n_expert = 4; s.n_expert_used = 2; }, [](auto &) {},
          { "ffn_moe_logits-0", "ffn_moe_probs-0", "ffn_moe_argsort-0", "ffn_moe_topk-0", "ffn_moe_weights-0",
            "ffn_moe_weights_sum-0", "ffn_moe_weights_norm-0", "ffn_moe_up-0", "ffn_moe_gate-0", "ffn_moe_silu-0",
            "ffn_moe_gate_par-0", "ffn_moe_down-0", "ffn_moe_out-1" },
          { "ffn_gate_par-0", "ffn_up-0" } },
        { "biases", [](auto & s) { s.attn_biases = true; }, [](auto &) {}, { "kqv_wo-0", "kqv_wo-1" }, {} },
        { "flash attention", [](auto &) {}, [](auto & p) { p.flash_attn = true; }, { "q-0", "k-0", "v-0", "kqv_out-0" },
          { "kq-0", "kq_soft_max_ext-0", "kqv-0", "kqv_merged-0", "kqv_merged_cont-0" } },
    };
    for (const variant & v : cases) {
        SCOPED_TRACE(v.name);
        const auto mc = vk_test::tiny_context(v.model, v.params);
        ASSERT_NE(mc.ctx, nullptr);
        vemba_context * ctx = mc.ctx.get();
        tezo_cgraph * gf = nullptr;
        ASSERT_TRUE(vemba_reserve_worst_case(*ctx, &gf));
        const std::vector<std::string> names = names_of(gf);
        EXPECT_THAT(names, IsSupersetOf(v.present));
        // The names are tested one at a time because a negated IsSupersetOf over the list would
        // already pass when a single one of them was missing.
        for (const auto & n : v.absent) EXPECT_THAT(names, Not(Contains(n)));
        EXPECT_STREQ(gf->nodes[gf->n_nodes - 1]->name, "result_output");
        if (ctx->cparams.flash_attn) {
            EXPECT_EQ(ctx->inp_KQ_mask->type, TEZO_TYPE_F32) << "decoding fills the f32 slot";
            EXPECT_NE(node_named(gf, "KQ_mask (copy)"), nullptr) << "the graph reads its f16 copy";
        }
    }
}

TEST(GraphNames, EmbeddingInputAndSmallBatches) {
    auto model = vk_test::load_tiny_model(tiny_model_spec{});
    ASSERT_NE(model, nullptr);
    context_ptr ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
    ASSERT_NE(ctx, nullptr);

    batch_of rows(3, model->hparams.n_embd);
    ctx->n_outputs = 3;
    // A null token pointer together with a set embd pointer is what makes the build fill the other
    // input slot. The final argument asks for the worst-case shapes, so no cache slot has to be
    // found first.
    tezo_cgraph * gf = vemba_build_graph(*ctx, rows.batch, true);
    EXPECT_EQ(ctx->inp_tokens, nullptr);
    ASSERT_NE(ctx->inp_embd, nullptr);
    EXPECT_STREQ(ctx->inp_embd->name, "inp_embd") << "the input itself carries the name";
    EXPECT_EQ(node_named(gf, "inp_tokens"), nullptr);

    // Building again on the same context replaces the input slots, so the mask checked next
    // belongs to the one-token graph and not to the three-row one.
    batch_of one(1);
    vemba_build_graph(*ctx, one.batch, true);
    EXPECT_EQ(ctx->inp_KQ_mask->ne[1], 32) << "one row and 31 of padding";
    tezo_backend_sched_reset(ctx->sched);
}

TEST(GraphNames, TheCallbackPinsNodes) {
    struct pin_case {
        const char * name;
        int n_gpu_layers;
        bool offload_kqv;
        int32_t n_tokens;
        bool norm_pinned;
        bool kqv_pinned;
    };
    // Neighbouring cases isolate one condition each. The second differs from the first in the
    // batch size, 40 against 8, the third from the second in the offloaded layers, and the fourth
    // from the second in where the cache lives. 999 is larger than the layer count and so offloads
    // all of them.
    const pin_case cases[] = {
        { "small batch pins the layer norms", 0, true, 8, true, false },
        { "large batch pins nothing", 0, true, 40, false, false },
        { "every layer offloaded pins the norms of any batch", 999, true, 40, true, false },
        { "cache in host memory pins the merged attention", 0, false, 40, false, true },
    };
    for (const pin_case & c : cases) {
        SCOPED_TRACE(c.name);
        auto model = vk_test::load_tiny_model(tiny_model_spec{}, false, c.n_gpu_layers);
        ASSERT_NE(model, nullptr);
        vemba_context_params params = vk_test::small_context_params();
        params.offload_kqv = c.offload_kqv;
        context_ptr ctx = vk_test::new_quiet_context(model.get(), params);
        ASSERT_NE(ctx, nullptr);
        batch_of b(c.n_tokens);
        // Clears assignments left from creating the context. The graph is then built but not
        // allocated, so the backends read below are those set while the nodes were being named.
        tezo_backend_sched_reset(ctx->sched);
        tezo_cgraph * gf = vemba_build_graph(*ctx, b.batch, true);
        for (int il = 0; il < 2; il++) {
            // The lookup returns a const pointer and the scheduler's query takes a non-const one,
            // hence the cast; the tensor is only looked up.
            tezo_tensor * norm = (tezo_tensor *) node_named(gf, "norm-" + std::to_string(il));
            tezo_tensor * kqv = (tezo_tensor *) node_named(gf, "kqv_merged_cont-" + std::to_string(il));
            ASSERT_NE(norm, nullptr);
            ASSERT_NE(kqv, nullptr);
            // nullptr stands for a node without an assignment, so the same comparison also catches
            // a pin that should not be there.
            EXPECT_EQ(tezo_backend_sched_get_tensor_backend(ctx->sched, norm), c.norm_pinned ? ctx->backend_cpu : nullptr);
            EXPECT_EQ(tezo_backend_sched_get_tensor_backend(ctx->sched, kqv), c.kqv_pinned ? ctx->backend_cpu : nullptr);
        }
        // The name without a suffix finds the norm after the layers. It must stay unassigned even
        // in the first and third cases, where "norm-0" and "norm-1" are pinned.
        tezo_tensor * output_norm = (tezo_tensor *) node_named(gf, "norm");
        ASSERT_NE(output_norm, nullptr);
        EXPECT_EQ(tezo_backend_sched_get_tensor_backend(ctx->sched, output_norm), nullptr) << "never outside layers";
        tezo_backend_sched_reset(ctx->sched);
    }
}

TEST(GraphNames, NamesFollowTheLayerSuffixRule) {
    auto model = vk_test::load_tiny_model(tiny_model_spec{});
    ASSERT_NE(model, nullptr);
    context_ptr ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
    ASSERT_NE(ctx, nullptr);
    // Room for four tensor headers, with the last field turning off data allocation. The tensor is
    // there to carry a name, so its four floats get no memory.
    tezo_context * tc = tezo_init({ 4 * tezo_tensor_overhead(), nullptr, true });
    tezo_tensor * t = tezo_new_tensor_1d(tc, TEZO_TYPE_F32, 4);
    batch_of b(40);
    // The layer index goes straight into the suffix, giving "ffn_out-3". An index of -1 stands for
    // a tensor outside the layers and leaves the bare name, as the next call shows.
    vemba_graph_name_and_pin(*ctx, b.batch, t, "ffn_out", 3);
    EXPECT_STREQ(t->name, "ffn_out-3");
    vemba_graph_name_and_pin(*ctx, b.batch, t, "ffn_out", -1);
    EXPECT_STREQ(t->name, "ffn_out") << "a second name replaces the first";
    tezo_free(tc);
}

} // namespace
