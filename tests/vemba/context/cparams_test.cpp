// The derivation of a context's effective parameters from the caller's record and the model:
// padding, the unsigned minimum rules of the batch sizes, the RoPE and YaRN defaults, pooling and
// the cache geometry, each checked in the record and in the figures the derivation prints.
#include "context/cparams.h"
#include "model/model.h"
#include "vemba/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

using testing::HasSubstr;

namespace {

// A model record with the hyper-parameters the derivation reads; no weights.
std::unique_ptr<vemba_model> model_of(llm_arch arch) {
    // The values differ from one another and from the default request, so a result shows its
    // source: 4096 is the training length, 2048 the original YaRN context, 512 the requested
    // n_ctx.
    auto m = std::make_unique<vemba_model>();
    m->arch = arch;
    m->hparams.n_ctx_train = 4096;
    m->hparams.n_yarn_orig_ctx = 2048;
    m->hparams.rope_freq_base_train = 500000.0f;
    m->hparams.rope_freq_scale_train = 0.25f;
    // Linear rather than YaRN, so a case gets the YaRN extrapolation default only if its setup
    // asks for it.
    m->hparams.rope_scaling_type_train = VEMBA_ROPE_SCALING_TYPE_LINEAR;
    m->hparams.causal_attn = true;
    // With the request unspecified as well, the derivation must settle on no pooling, as most rows
    // of the table expect.
    m->hparams.pooling_type = VEMBA_POOLING_TYPE_UNSPECIFIED;
    return m;
}

// The figures the derivation logs.
struct printed {
    // These starting values remain when a line is absent from the log. No case expects a size of
    // 0, so a missing figure fails the comparison.
    unsigned n_ctx = 0, n_batch = 0, n_ubatch = 0;
    // Neither 0 nor 1, so a missing line cannot pass for a flag that is off.
    int flash_attn = -1;
    double freq_base = -1, freq_scale = -1;
};

// Picks each figure out by the text before it. The keys include the padding blanks of the log
// line, so a change in its alignment leaves the field at its starting value and fails the test.
printed parse(const std::string & log) {
    printed p;
    // Returns a pointer just behind the first match, or null. It points into log, which must
    // outlive the sscanf calls. The warning "n_batch is less than" is not mistaken for the figure,
    // since the key also needs the blanks and the equals sign.
    const auto find = [&](const char * key) -> const char * {
        const size_t at = log.find(key);
        return at == std::string::npos ? nullptr : log.c_str() + at + strlen(key);
    };
    if (const char * s = find("n_ctx      = ")) sscanf(s, "%u", &p.n_ctx);
    if (const char * s = find("n_batch    = ")) sscanf(s, "%u", &p.n_batch);
    if (const char * s = find("n_ubatch   = ")) sscanf(s, "%u", &p.n_ubatch);
    if (const char * s = find("flash_attn = ")) sscanf(s, "%d", &p.flash_attn);
    // "%lf" writes a double, which is why these fields are double while the derived record is
    // compared as float.
    if (const char * s = find("freq_base  = ")) sscanf(s, "%lf", &p.freq_base);
    if (const char * s = find("freq_scale = ")) sscanf(s, "%lf", &p.freq_scale);
    return p;
}

// One row of the table: setup changes the default request or the model before the derivation, and
// the fields from n_ctx to n_seq_max are what must come out.
struct derive_case {
    const char * name;
    llm_arch arch;
    // Receives both records by reference, so a case can alter the caller's side, the model's side
    // or both.
    std::function<void(vemba_context_params &, vemba_model &)> setup;
    uint32_t n_ctx, n_batch, n_ubatch;
    bool flash_attn;
    float freq_base, freq_scale, ext_factor;
    uint32_t orig_ctx;
    enum vemba_pooling_type pooling;
    uint32_t n_seq_max;
    const char * warning;  // a substring of the log, or null
};

// Unless a setup says otherwise, the request is n_ctx 512, n_batch 2048, n_ubatch 512. A context
// of 100 rounds up to 128, or to 256 with flash attention. A causal model then gets n_batch =
// min(128, 2048) = 128 and n_ubatch = min(128, 512) = 128. Grok loses flash attention before the
// padding, hence 128 and not 256. With n_batch 16 and n_ubatch 0 the batch rises to 32, while
// n_ubatch takes the 16 that was asked for.
const derive_case CASES[] = {
    { "n_ctx 0 takes the training length", LLM_ARCH_VEMBA, [](auto & p, auto &) { p.n_ctx = 0; },
      4096, 2048, 512, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "1000 pads to 1024", LLM_ARCH_VEMBA, [](auto & p, auto &) { p.n_ctx = 1000; },
      1024, 1024, 512, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "1000 pads to 1024 with flash attention", LLM_ARCH_VEMBA, [](auto & p, auto &) { p.n_ctx = 1000; p.flash_attn = true; },
      1024, 1024, 512, true, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "100 pads to 128", LLM_ARCH_VEMBA, [](auto & p, auto &) { p.n_ctx = 100; },
      128, 128, 128, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "100 pads to 256 with flash attention", LLM_ARCH_VEMBA, [](auto & p, auto &) { p.n_ctx = 100; p.flash_attn = true; },
      256, 256, 256, true, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "causal batch capped by n_ctx, n_ubatch 0 follows it", LLM_ARCH_VEMBA,
      [](auto & p, auto &) { p.n_ctx = 512; p.n_batch = 2048; p.n_ubatch = 0; },
      512, 512, 512, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "non-causal batch above n_ctx stays", LLM_ARCH_BERT,
      [](auto & p, auto & m) { p.n_ctx = 512; p.n_batch = 2048; m.hparams.causal_attn = false; },
      512, 2048, 512, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "n_batch 16 rises to 32", LLM_ARCH_VEMBA, [](auto & p, auto &) { p.n_batch = 16; },
      512, 32, 32, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1,
      "n_batch is less than TEZO_KQ_MASK_PAD - increasing to 32" },
    { "n_ubatch 0 stands for the requested n_batch", LLM_ARCH_VEMBA,
      [](auto & p, auto &) { p.n_batch = 16; p.n_ubatch = 0; },
      512, 32, 16, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "n_seq_max 0 behaves as 1", LLM_ARCH_VEMBA, [](auto & p, auto &) { p.n_seq_max = 0; },
      512, 512, 512, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "grok turns flash attention off", LLM_ARCH_GROK, [](auto & p, auto &) { p.n_ctx = 100; p.flash_attn = true; },
      128, 128, 128, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1,
      "flash_attn is not compatible with Grok - forcing off" },
    { "scaling none makes the scale 1", LLM_ARCH_VEMBA,
      [](auto & p, auto &) { p.rope_scaling_type = VEMBA_ROPE_SCALING_TYPE_NONE; p.rope_freq_scale = 0.5f; },
      512, 512, 512, false, 500000.0f, 1.0f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "yarn extrapolates fully by default", LLM_ARCH_VEMBA,
      [](auto & p, auto &) { p.rope_scaling_type = VEMBA_ROPE_SCALING_TYPE_YARN; p.rope_freq_base = 1000.0f; p.rope_freq_scale = 0.5f; },
      512, 512, 512, false, 1000.0f, 0.5f, 1.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "the model's yarn type counts too", LLM_ARCH_VEMBA,
      [](auto &, auto & m) { m.hparams.rope_scaling_type_train = VEMBA_ROPE_SCALING_TYPE_YARN; },
      512, 512, 512, false, 500000.0f, 0.25f, 1.0f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "an explicit extrapolation factor stays", LLM_ARCH_VEMBA,
      [](auto & p, auto &) { p.rope_scaling_type = VEMBA_ROPE_SCALING_TYPE_YARN; p.yarn_ext_factor = 0.25f; },
      512, 512, 512, false, 500000.0f, 0.25f, 0.25f, 2048, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "the requested original context wins", LLM_ARCH_VEMBA, [](auto & p, auto &) { p.yarn_orig_ctx = 777; },
      512, 512, 512, false, 500000.0f, 0.25f, 0.0f, 777, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "without the model's original context, the training length", LLM_ARCH_VEMBA,
      [](auto &, auto & m) { m.hparams.n_yarn_orig_ctx = 0; },
      512, 512, 512, false, 500000.0f, 0.25f, 0.0f, 4096, VEMBA_POOLING_TYPE_NONE, 1, nullptr },
    { "unspecified pooling takes the model's", LLM_ARCH_BERT,
      [](auto &, auto & m) { m.hparams.pooling_type = VEMBA_POOLING_TYPE_MEAN; },
      512, 512, 512, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_MEAN, 1, nullptr },
    { "requested pooling wins", LLM_ARCH_BERT,
      [](auto & p, auto & m) { p.pooling_type = VEMBA_POOLING_TYPE_CLS; m.hparams.pooling_type = VEMBA_POOLING_TYPE_MEAN; },
      512, 512, 512, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_CLS, 1, nullptr },
    { "several sequences", LLM_ARCH_VEMBA, [](auto & p, auto &) { p.n_seq_max = 4; },
      512, 512, 512, false, 500000.0f, 0.25f, 0.0f, 2048, VEMBA_POOLING_TYPE_NONE, 4, nullptr },
};

// Pins the defaults that the derivation table builds on; a changed default also shifts the
// expected figures of the rows that do not set that field.
TEST(ContextParams, DefaultsAreTheDocumentedOnes) {
    const vemba_context_params p = vemba_context_default_params();
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    EXPECT_EQ(p.n_ctx, 512u);
    EXPECT_EQ(p.n_batch, 2048u);
    EXPECT_EQ(p.n_ubatch, 512u);
    EXPECT_EQ(p.n_seq_max, 1u);
    EXPECT_EQ(p.n_threads, 4u);
    EXPECT_EQ(p.n_threads_batch, 4u);
    EXPECT_EQ(p.rope_scaling_type, VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED);
    EXPECT_EQ(p.pooling_type, VEMBA_POOLING_TYPE_UNSPECIFIED);
    // Zero asks for the model's own value: the table expects 500000 and 0.25 from the model when
    // base and scale are left alone.
    EXPECT_EQ(p.rope_freq_base, 0.0f);
    EXPECT_EQ(p.rope_freq_scale, 0.0f);
    // A negative factor means not requested. The derivation replaces it by 1 under YaRN and by 0
    // otherwise, while an explicit 0.25 is kept.
    EXPECT_EQ(p.yarn_ext_factor, -1.0f);
    EXPECT_EQ(p.yarn_attn_factor, 1.0f);
    EXPECT_EQ(p.yarn_beta_fast, 32.0f);
    EXPECT_EQ(p.yarn_beta_slow, 1.0f);
    EXPECT_EQ(p.yarn_orig_ctx, 0u);
    EXPECT_EQ(p.defrag_thold, -1.0f);
    EXPECT_EQ(p.cb_eval, nullptr);
    EXPECT_EQ(p.type_k, TEZO_TYPE_F16);
    EXPECT_EQ(p.type_v, TEZO_TYPE_F16);
    EXPECT_FALSE(p.logits_all);
    EXPECT_FALSE(p.embeddings);
    EXPECT_TRUE(p.offload_kqv);
    EXPECT_FALSE(p.flash_attn);
    EXPECT_EQ(p.abort_callback, nullptr);
}

// Checks each result twice, in the record and in the printed log, so the two cannot drift apart.
// Model, request and log capture are new for each row, which keeps one setup from affecting the
// next.
TEST(ContextParams, DerivationTableMatchesRecordAndPrintedFigures) {
    for (const derive_case & c : CASES) {
        SCOPED_TRACE(c.name);
        auto model = model_of(c.arch);
        vemba_context_params params = vemba_context_default_params();
        // Anything but all ones counts as explicit, so the check below can tell that the
        // derivation left it alone.
        params.seed = 7;
        c.setup(params, *model);
        vemba_cparams cp;
        // Has to exist before the derivation, which prints its figures while it runs.
        vk_test::log_capture logs;
        // A refusal here ends the whole test, as the comparisons below would read a record that
        // was not filled; the later EXPECT checks let the remaining rows run.
        ASSERT_TRUE(vemba_cparams_derive(model.get(), params, cp));

        EXPECT_EQ(cp.n_ctx, c.n_ctx);
        EXPECT_EQ(cp.n_batch, c.n_batch);
        EXPECT_EQ(cp.n_ubatch, c.n_ubatch);
        EXPECT_EQ(cp.flash_attn, c.flash_attn);
        // The derivation also writes to the request it is given: the Grok row passes true and must
        // read back false.
        EXPECT_EQ(params.flash_attn, c.flash_attn) << "the caller's copy follows the effective flag";
        // Exact comparison works because the expected values, such as 500000 and 0.25, have exact
        // float representations.
        EXPECT_EQ(cp.rope_freq_base, c.freq_base);
        EXPECT_EQ(cp.rope_freq_scale, c.freq_scale);
        EXPECT_EQ(cp.yarn_ext_factor, c.ext_factor);
        EXPECT_EQ(cp.n_yarn_orig_ctx, c.orig_ctx);
        EXPECT_EQ(cp.pooling_type, c.pooling);
        EXPECT_EQ(cp.n_seq_max, c.n_seq_max);
        EXPECT_EQ(cp.causal_attn, model->hparams.causal_attn);
        EXPECT_EQ(params.seed, 7u) << "an explicit seed is kept";

        const printed p = parse(logs.text());
        EXPECT_EQ(p.n_ctx, cp.n_ctx);
        EXPECT_EQ(p.n_batch, cp.n_batch);
        EXPECT_EQ(p.n_ubatch, cp.n_ubatch);
        EXPECT_EQ(p.flash_attn, cp.flash_attn ? 1 : 0);
        // The log holds rounded decimals, so these two need a tolerance: absolute for the base,
        // relative for the scale, where 0.25 allows a difference of 2.5e-6.
        EXPECT_NEAR(p.freq_base, cp.rope_freq_base, 0.05);
        EXPECT_NEAR(p.freq_scale, cp.rope_freq_scale, 1e-5 * cp.rope_freq_scale);
        // Null means the log is not checked for a warning, not that none is printed.
        if (c.warning != nullptr) {
            EXPECT_THAT(logs.text(), HasSubstr(c.warning));
        }
    }
}

// The default seed is all ones, so no setup is needed. The derivation stores the chosen seed in
// the caller's params, and it must lie between two clock readings, which still holds when the
// second changes in between.
TEST(ContextParams, SeedAllOnesTakesTheClock) {
    auto model = model_of(LLM_ARCH_VEMBA);
    vemba_context_params params = vemba_context_default_params();
    vemba_cparams cp;
    vk_test::log_capture logs;
    const uint32_t before = (uint32_t) time(nullptr);
    ASSERT_TRUE(vemba_cparams_derive(model.get(), params, cp));
    EXPECT_GE(params.seed, before);
    EXPECT_LE(params.seed, (uint32_t) time(nullptr));
}

// The derivation is called directly, yet its messages carry the name of the public function, and
// the expected text includes that prefix.
TEST(ContextParams, RefusalsNameTheRule) {
    struct refusal {
        std::function<void(vemba_context_params &, vemba_model &)> setup;
        const char * message;
    };
    // Each rule needs both values to be zero. An n_ctx of 0 alone is valid and takes the training
    // length, as the first row of the derivation table shows.
    const refusal cases[] = {
        { [](auto & p, auto &) { p.n_batch = 0; p.n_ubatch = 0; }, "n_batch and n_ubatch cannot both be zero" },
        { [](auto & p, auto & m) { p.n_ctx = 0; m.hparams.n_ctx_train = 0; },
          "n_ctx and model->hparams.n_ctx_train cannot both be zero" },
    };
    for (const refusal & r : cases) {
        auto model = model_of(LLM_ARCH_VEMBA);
        vemba_context_params params = vemba_context_default_params();
        r.setup(params, *model);
        vemba_cparams cp;
        vk_test::log_capture logs;
        EXPECT_FALSE(vemba_cparams_derive(model.get(), params, cp));
        EXPECT_THAT(logs.text(), HasSubstr(std::string("vemba_new_context_with_model: ") + r.message));
    }
    // The null model goes through the public function, not the derivation, and must give a null
    // context and a message. The captures of the loop have ended by now, so this one sees only its
    // own call.
    vemba_context_params params = vemba_context_default_params();
    vk_test::log_capture logs;
    EXPECT_EQ(vemba_new_context_with_model(nullptr, params), nullptr);
    EXPECT_THAT(logs.text(), HasSubstr("vemba_new_context_with_model: model cannot be NULL"));
}

// The geometry is worked out from the request and the derived record together, so the derivation
// has to succeed first.
TEST(ContextParams, CacheGeometryPerModelKind) {
    struct geometry_case {
        llm_arch arch;
        uint32_t n_seq_max;
        tezo_type type_k, type_v;
        uint32_t cells;
        tezo_type want_k, want_v;
        bool recurrent;
    };
    // An ordinary cache has one cell per context position, 512, and keeps the requested types. A
    // recurrent one has one cell per sequence, 3 for n_seq_max 3, and uses F32 for both types
    // whatever was asked. With n_seq_max 0 it still gets 1 cell, because the derivation raises 0
    // to 1.
    const geometry_case cases[] = {
        { LLM_ARCH_VEMBA, 3, TEZO_TYPE_Q8_0, TEZO_TYPE_F16, 512, TEZO_TYPE_Q8_0, TEZO_TYPE_F16, false },
        { LLM_ARCH_MAMBA, 3, TEZO_TYPE_Q8_0, TEZO_TYPE_F16, 3, TEZO_TYPE_F32, TEZO_TYPE_F32, true },
        { LLM_ARCH_MAMBA, 0, TEZO_TYPE_F16, TEZO_TYPE_F16, 1, TEZO_TYPE_F32, TEZO_TYPE_F32, true },
    };
    for (const geometry_case & c : cases) {
        auto model = model_of(c.arch);
        vemba_context_params params = vemba_context_default_params();
        params.n_seq_max = c.n_seq_max;
        params.type_k = c.type_k;
        params.type_v = c.type_v;
        vemba_cparams cp;
        vk_test::log_capture logs;
        ASSERT_TRUE(vemba_cparams_derive(model.get(), params, cp));
        const vemba_kv_geometry g = vemba_kv_cache_geometry(*model, params, cp);
        EXPECT_EQ(g.n_cells, c.cells);
        EXPECT_EQ(g.type_k, c.want_k);
        EXPECT_EQ(g.type_v, c.want_v);
        EXPECT_EQ(g.recurrent, c.recurrent);
    }
}

} // namespace
