// The graphs of every architecture: each factory model (and the variants of arch_cases) creates a
// context and reserves its worst case with the inputs and node names its family has; models whose
// graph cannot be built are refused when the context is created. What the graphs compute is
// checked through decoding in arch_reference_test.cpp.
#include "context/context.h"
#include "decode/decode.h"
#include "graph/build_graph.h"
#include "model/model.h"
#include "vemba/context_fixture.h"
#include "vemba/graph/arch_cases.h"
#include "vemba/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using testing::Contains;
using testing::IsSupersetOf;
using testing::Not;
using vk_test::arch_case;

namespace {

bool is_mamba(const arch_case & c) { return c.spec.arch == "mamba"; }

// Reserves the worst case for each case in turn and reads the result from two places: the node
// names from the returned graph, and the inputs from the pointers the context keeps. An input that
// a family does not use is expected to be null.
TEST(Builders, WorstCaseGraphOfEveryArchitecture) {
    for (const arch_case & c : vk_test::arch_cases()) {
        SCOPED_TRACE(c.label);
        auto m = vk_test::open_case(c);
        ASSERT_NE(m->ctx, nullptr);
        vemba_context & ctx = *m->ctx;
        tezo_cgraph * gf = nullptr;
        ASSERT_TRUE(vemba_reserve_worst_case(ctx, &gf));
        ASSERT_LE(gf->n_nodes, 8192);
        EXPECT_EQ(gf->nodes[gf->n_nodes - 1]->name, c.last);

        const std::vector<std::string> names = vk_test::names_of(gf);
        EXPECT_THAT(names, IsSupersetOf(c.present));
        for (const std::string & n : c.absent) EXPECT_THAT(names, Not(Contains(n)));

        // The inputs of the family, with the worst case's shapes.
        const int64_t n_tokens = ctx.cparams.n_ubatch, n_seq = ctx.cparams.n_seq_max;
        // Pointers are asserted before their extents are read, since an EXPECT would go on and
        // dereference null.
        ASSERT_NE(ctx.inp_tokens, nullptr);
        EXPECT_EQ(ctx.inp_tokens->ne[0], n_tokens);
        // A state-space model has no attention mask. Its state mask has one value per state cell,
        // and its sequence input has one row per token with room for n_seq ids.
        if (is_mamba(c)) {
            EXPECT_EQ(ctx.inp_KQ_mask, nullptr);
            ASSERT_NE(ctx.inp_s_mask, nullptr);
            ASSERT_NE(ctx.inp_s_seq, nullptr);
            EXPECT_EQ(ctx.inp_s_mask->ne[0], 1);
            EXPECT_EQ(ctx.inp_s_mask->ne[1], n_seq) << "every state cell of the cache";
            EXPECT_EQ(ctx.inp_s_seq->ne[0], n_seq);
            EXPECT_EQ(ctx.inp_s_seq->ne[1], n_tokens);
        } else if (vk_test::is_encoder(c)) {
            ASSERT_NE(ctx.inp_KQ_mask, nullptr);
            EXPECT_EQ(ctx.inp_KQ_mask->ne[0], n_tokens) << "the batch attends itself";
            ASSERT_NE(ctx.inp_mean, nullptr);
            ASSERT_NE(ctx.inp_cls, nullptr);
            EXPECT_EQ(ctx.inp_mean->ne[0], n_tokens);
            EXPECT_EQ(ctx.inp_mean->ne[1], n_seq) << "a pooled row per sequence id";
            EXPECT_EQ(ctx.inp_cls->ne[0], n_seq);
            // Comparing two booleans checks both directions: the output selection exists when the
            // result is token embeddings, and is absent when the result is pooled.
            EXPECT_EQ(ctx.inp_out_ids != nullptr, c.last == "result_embd");
            EXPECT_EQ(ctx.inp_s_mask, nullptr);
        } else {
            ASSERT_NE(ctx.inp_KQ_mask, nullptr);
            // In the worst case the window is the whole cache and every token is an output. The
            // mask's rows are padded to a multiple of 32, so 33 tokens would take 64 rows.
            EXPECT_EQ(ctx.inp_KQ_mask->ne[0], ctx.kv_self.size);
            EXPECT_EQ(ctx.inp_KQ_mask->ne[1], TEZO_PAD(n_tokens, 32));
            ASSERT_NE(ctx.inp_out_ids, nullptr);
            EXPECT_EQ(ctx.inp_out_ids->ne[0], n_tokens);
            EXPECT_EQ(ctx.inp_mean, nullptr);
            EXPECT_EQ(ctx.inp_s_mask, nullptr);
        }
        tezo_backend_sched_reset(ctx.sched);
    }
}

// Models that load but whose graph cannot be built: context creation refuses them with the
// reason instead of stopping the program in the builder.
TEST(Builders, ModelsWithoutAGraphAreRefusedAtContextCreation) {
    // Here spec edits the model's description, file optionally edits the fixture built from it,
    // and reason is text the log must contain.
    struct refusal {
        const char * label;
        std::function<void(vk_test::tiny_model_spec &)> spec;
        std::function<void(vk_test::model_fixture &, const vk_test::tiny_model_spec &)> file;
        const char * reason;
    };
    // In the qwen case, 192 rows are three full widths of 64, while grouped heads need 64 for
    // queries and 32 each for keys and values, 128 in all.
    const refusal cases[] = {
        { "baichuan of 24 layers", [](auto & s) { s.arch = "baichuan"; s.n_layer = 24; }, nullptr,
          "only the shapes of 32 and 40 layers have a graph, not 24 layers" },
        { "qwen with grouped key heads", [](auto & s) { s.arch = "qwen"; }, nullptr,
          "a fused projection of 192 rows where the heads take 128" },
        { "qwen2 rotating part of each head", [](auto & s) { s.arch = "qwen2"; },
          [](auto & f, const auto &) { f.set_u32("qwen2.rope.dimension_count", 8); },
          "a rotary width of 8 in heads of 16" },
        { "minicpm with experts", [](auto & s) { s.arch = "minicpm"; },
          [](vk_test::model_fixture & f, const vk_test::tiny_model_spec & s) {
              // Turns the dense feed-forward network into two experts: the counts are declared,
              // each layer's dense tensors are dropped, and a router with one output per expert is
              // added beside each expert's own matrices.
              f.set_u32("minicpm.expert_count", 2).set_u32("minicpm.expert_used_count", 1);
              for (uint32_t il = 0; il < s.n_layer; il++) {
                  const std::string b = "blk." + std::to_string(il) + ".";
                  f.drop(b + "ffn_gate.weight").drop(b + "ffn_down.weight").drop(b + "ffn_up.weight");
                  f.add(b + "ffn_gate_inp.weight", { s.n_embd, 2 }, TEZO_TYPE_F32);
                  for (int e = 0; e < 2; e++) {
                      const std::string x = "." + std::to_string(e) + ".weight";
                      f.add(b + "ffn_gate" + x, { s.n_embd, s.n_ff }, TEZO_TYPE_F32);
                      // The extents are swapped against gate and up, because this matrix maps back
                      // from n_ff to n_embd.
                      f.add(b + "ffn_down" + x, { s.n_ff, s.n_embd }, TEZO_TYPE_F32);
                      f.add(b + "ffn_up" + x, { s.n_embd, s.n_ff }, TEZO_TYPE_F32);
                  }
              }
          },
          "no graph for expert layers" },
    };
    for (const refusal & c : cases) {
        SCOPED_TRACE(c.label);
        arch_case ac;
        c.spec(ac.spec);
        ac.label = c.label;
        // A null entry becomes an empty std::function, and calling one throws, so it is tested
        // here and again before the call.
        if (c.file) ac.file = c.file;
        // Declared before the model and the context, so the directory is destroyed after both.
        vk_test::temp_dir dir;
        vk_test::model_fixture f = vk_test::tiny_model(ac.spec);
        if (ac.file) ac.file(f, ac.spec);
        const std::string path = f.write(dir, "model.zekt");
        vemba_model_params mp = vemba_model_default_params();
        mp.progress_callback = vk_test::quiet_progress;
        vemba_log_set(vk_test::quiet_log, nullptr);
        vk_test::model_handle model(vemba_load_model_from_file(path.c_str(), mp));
        // Loading is kept quiet and the logger restored afterwards. The capture below starts only
        // then, so the reason it finds was logged during context creation and not while loading.
        vemba_log_set(nullptr, nullptr);
        // Without this check, a file refused by the loader could not be told from a model refused
        // for its graph.
        ASSERT_NE(model, nullptr) << "the model loads";

        vk_test::log_capture log;
        vk_test::context_ptr ctx(vemba_new_context_with_model(model.get(), vk_test::small_context_params()));
        EXPECT_EQ(ctx, nullptr);
        EXPECT_THAT(log.text(), testing::HasSubstr(c.reason));
    }
}


} // namespace
