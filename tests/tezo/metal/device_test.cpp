// The device context: families and the pipeline slots they fill, the creation log, the kernel
// names of the embedded source, failures of the source compiler and of a pipeline, the log
// function, and which operations the backend takes.
#include "metal_test.h"
#include "metal/kernels/kernels_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace metal_test;

namespace {

// What a context must look like on one GPU family: how many kernel slots stay without a pipeline,
// and which of the two SIMD-group features it reports.
struct family_case {
    const char * family;
    int skipped;
    bool reduction;
    bool matrices;
};

class PipelineTable : public testing::TestWithParam<family_case> {};

} // namespace

// Checks one family from three sides that have to agree: the feature flags, the number of slots
// holding a pipeline, and the log, which has one "not supported" message for each slot left out.
TEST_P(PipelineTable, SkipsTheSlotsTheFamilyLacks) {
    const family_case & c = GetParam();
    scoped_standin standin(family(c.family));
    log_recorder log;
    tezo_metal_context * ctx = tezo_metal_init(4);
    ASSERT_NE(ctx, nullptr) << log.all();
    EXPECT_EQ(ctx->support_simdgroup_reduction, c.reduction);
    EXPECT_EQ(ctx->support_simdgroup_mm, c.matrices);

    int filled = 0;
    for (const tezo_metal_kernel & k : ctx->kernels) {
        // A slot left out is one whose pipeline is null; there is no separate flag for it.
        filled += k.pipeline != nullptr;
    }
    EXPECT_EQ(filled, TEZO_METAL_KERNEL_TYPE_COUNT - c.skipped);
    EXPECT_EQ(log.count(" (not supported)\n"), c.skipped);
    for (const log_line & l : log.lines) {
        if (l.text.find("skipping") != std::string::npos) {
            EXPECT_EQ(l.level, TEZO_LOG_LEVEL_WARN);
        }
    }
    // A slot of each kind: always there, only with reductions, only with matrices.
    EXPECT_NE(ctx->kernels[TEZO_METAL_KERNEL_TYPE_NORM].pipeline, nullptr);
    // Comparing presence with the flag covers both directions: the pipeline must exist with the
    // feature and must be missing without it.
    EXPECT_EQ(ctx->kernels[TEZO_METAL_KERNEL_TYPE_RMS_NORM].pipeline != nullptr, c.reduction);
    EXPECT_EQ(ctx->kernels[TEZO_METAL_KERNEL_TYPE_MUL_MM_Q4_0_F32].pipeline != nullptr, c.matrices);
    tezo_metal_free(ctx);
}

// The counts add up by feature: 48 slots need matrices, and a family with neither feature loses
// 101, so 53 need reductions alone. A new kernel that depends on a feature changes these numbers.
// The family also becomes the suffix of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Families, PipelineTable,
                         testing::Values(family_case{ "apple7", 0, true, true }, family_case{ "metal3", 48, true, false },
                                         family_case{ "none", 101, false, false }),
                         [](const testing::TestParamInfo<family_case> & i) { return std::string(i.param.family); });

// Pins the wording of the creation messages. Only the first and the last line have a fixed place;
// the rest are searched for in the joined text, so their order among themselves is free.
TEST(DeviceContext, CreationLog) {
    scoped_standin standin(family("apple7"));
    log_recorder log;
    tezo_metal_context * ctx = tezo_metal_init(4);
    ASSERT_NE(ctx, nullptr);
    const std::string all = log.all();
    EXPECT_EQ(log.lines.front().text, "tezo_metal_init: allocating\n");
    EXPECT_NE(all.find("tezo_metal_init: found device: "), std::string::npos);
    EXPECT_NE(all.find("tezo_metal_init: picking default device: "), std::string::npos);
    EXPECT_NE(all.find("tezo_metal_init: using embedded metal library\n"), std::string::npos);
    EXPECT_NE(all.find("tezo_metal_init: GPU name:   "), std::string::npos);
    // The family names are padded to a common width, hence two spaces before 1007 and 5001 but one
    // before 3003.
    EXPECT_NE(all.find("tezo_metal_init: GPU family: MTLGPUFamilyApple7  (1007)\n"), std::string::npos);
    EXPECT_NE(all.find("tezo_metal_init: GPU family: MTLGPUFamilyCommon3 (3003)\n"), std::string::npos);
    EXPECT_NE(all.find("tezo_metal_init: GPU family: MTLGPUFamilyMetal3  (5001)\n"), std::string::npos);
    EXPECT_NE(all.find("tezo_metal_init: simdgroup reduction support   = true\n"), std::string::npos);
    EXPECT_NE(all.find("tezo_metal_init: simdgroup matrix mul. support = true\n"), std::string::npos);
    EXPECT_NE(all.find("tezo_metal_init: hasUnifiedMemory              = true\n"), std::string::npos);
    EXPECT_NE(all.find("tezo_metal_init: recommendedMaxWorkingSetSize  = 17179.87 MB\n"), std::string::npos);
    // This family has both features, so no slot may be reported as skipped.
    EXPECT_EQ(log.count("skipping"), 0);
    EXPECT_FALSE(ctx->should_capture_next_compute);
    tezo_metal_free(ctx);
    // Read after the context is gone: freeing it logs as well, and that must be the last message.
    EXPECT_EQ(log.lines.back().text, "tezo_metal_free: deallocating\n");
}

TEST(DeviceContext, FamilyLinesNameTheHighestFamily) {
    {
        scoped_standin standin(family("apple9"));
        log_recorder log;
        tezo_metal_context * ctx = tezo_metal_init(4);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(log.count("GPU family: MTLGPUFamilyApple9  (1009)\n"), 1);
        // The shorter text matches a line for any Apple family, so a count of 1 shows that the
        // lower ones are not listed beside Apple9.
        EXPECT_EQ(log.count("MTLGPUFamilyApple"), 1);
        tezo_metal_free(ctx);
    }
    {
        // Neither an Apple family nor Metal 3: those lines are left out.
        scoped_standin standin(family("none"));
        log_recorder log;
        tezo_metal_context * ctx = tezo_metal_init(4);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(log.count("MTLGPUFamilyApple"), 0);
        EXPECT_EQ(log.count("MTLGPUFamilyMetal"), 0);
        // The common family is still reported, so the two zeros above do not come from an empty
        // log.
        EXPECT_EQ(log.count("MTLGPUFamilyCommon3 (3003)"), 1);
        tezo_metal_free(ctx);
    }
}

// Counts up to the limit are stored unchanged, with 64 itself as the boundary; 100 is lowered to
// 64 and creation still succeeds.
TEST(DeviceContext, CommandBufferCountIsCappedAt64) {
    scoped_standin standin;
    log_recorder log;
    for (const auto & [asked, stored] : { std::pair{ 4, 4 }, std::pair{ 64, 64 }, std::pair{ 100, 64 } }) {
        tezo_metal_context * ctx = tezo_metal_init(asked);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->n_cb, stored);
        tezo_metal_free(ctx);
    }
}

// Ties the table of slot names to the kernel source: a kernel renamed on one side alone would
// otherwise show up only when its pipeline is created.
TEST(DeviceContext, EverySlotNameIsAKernelOfTheSource) {
    // The text is delimited by two pointers, so the length comes from their difference and not
    // from a terminator.
    const std::string source(tezo_metallib_start, (size_t) (tezo_metallib_end - tezo_metallib_start));
    // With an empty or cut-off text each of the lookups below would fail; this stops at the cause
    // instead.
    ASSERT_GT(source.size(), 1000u);
    for (int i = 0; i < TEZO_METAL_KERNEL_TYPE_COUNT; i++) {
        const std::string name = tezo_metal_kernel_name((tezo_metal_kernel_type) i);
        // A kernel is defined either directly or through the TEZO_HOST_NAME macro. The bracket or
        // comma after the name makes the match end there, so a name that is merely the beginning
        // of a longer one does not count as found.
        const bool defined = source.find("kernel void " + name + "(") != std::string::npos ||
                             source.find("TEZO_HOST_NAME(" + name + ",") != std::string::npos;
        EXPECT_TRUE(defined) << name;
    }
    // The text is the source file itself: its first line opens with a comment.
    EXPECT_EQ(source.rfind("// ", 0), 0u);
}

// Creation must return null with the compiler's own message in the log, and that error has to be
// the last thing logged.
TEST(DeviceContext, SourceThatDoesNotCompile) {
    tezo::mtl::standin_config config;
    config.fail_library = true;
    scoped_standin standin(config);
    log_recorder log;
    EXPECT_EQ(tezo_metal_init(4), nullptr);
    ASSERT_EQ(log.count("tezo_metal_init: error: the source compiler is switched off\n"), 1) << log.all();
    EXPECT_EQ(log.lines.back().level, TEZO_LOG_LEVEL_ERROR);
}

TEST(DeviceContext, PipelineFailureReportsTheFirstInCreationOrder) {
    // The timestep embedding is created before arange, whatever their slots.
    tezo::mtl::standin_config config;
    // Both pipelines fail, and they are listed against the creation order, so the report cannot
    // simply follow this list.
    config.fail_pipelines = { "kernel_arange_f32", "kernel_timestep_embedding_f32" };
    scoped_standin standin(config);
    log_recorder log;
    EXPECT_EQ(tezo_metal_init(4), nullptr);
    EXPECT_EQ(log.count("tezo_metal_init: error: load pipeline error: kernel_timestep_embedding_f32"), 1) << log.all();
    // The later failure must not appear at all: one error is reported, not a list of them.
    EXPECT_EQ(log.count("kernel_arange_f32"), 0);
}

TEST(DeviceContext, WithoutDeviceThereIsNoContext) {
    if (getenv(tezo::mtl::standin_env_name) != nullptr) {
        GTEST_SKIP() << tezo::mtl::standin_env_name << " is set";
    }
    log_recorder log;
    EXPECT_EQ(tezo_metal_init(4), nullptr);
    EXPECT_EQ(log.count("tezo_metal_init: error: no GPU device"), 1) << log.all();
    // The backend built on the context has to pass the failure on as null too.
    EXPECT_EQ(tezo_backend_metal_init(), nullptr);
}

// The first message is far longer than the stack buffer, the second is the longest that fits: 127
// characters and the terminator. Neither may lose its end. The second half then replaces the
// recorder with a null callback.
TEST(MetalLog, LongMessagesArriveWholeAndNullSilences) {
    log_recorder log;
    const std::string long_text(300, 'x');
    tezo_metal_log(TEZO_LOG_LEVEL_INFO, "%s: %s\n", "f", long_text.c_str());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "f: " + long_text + "\n");
    EXPECT_EQ(log.lines[0].level, TEZO_LOG_LEVEL_INFO);
    tezo_metal_log(TEZO_LOG_LEVEL_WARN, "%s", std::string(127, 'y').c_str());  // exactly fills the stack buffer
    EXPECT_EQ(log.lines[1].text.size(), 127u);

    scoped_standin standin;
    tezo_backend_metal_log_set_callback(nullptr, nullptr);
    // Catches messages that would fall back to stderr once the callback is null; the recorder
    // alone would not notice them.
    testing::internal::CaptureStderr();
    tezo_metal_context * ctx = tezo_metal_init(4);
    // Reading the captured text also ends the capture, so it comes before the check of the
    // context, whose failure message should not be swallowed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(ctx, nullptr);
    tezo_metal_free(ctx);
    // Still the two messages from above: neither creating nor freeing the context reached the old
    // callback.
    EXPECT_EQ(log.lines.size(), 2u);
}

// ---- which operations the backend takes -------------------------------------------------------

namespace {

// Holds tensors that are described but never computed. The context allocates no data, which is
// enough here because the backend is only asked about types, shapes and strides. It has room for
// 64 tensors, shared by all cases of a test, with views and operation results counted as well.
struct op_graph {
    tezo_context * ctx = tezo_init({ 64 * tezo_tensor_overhead(), nullptr, true });
    ~op_graph() { tezo_free(ctx); }
    tezo_tensor * t(tezo_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return tezo_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    }
};

} // namespace

TEST(SupportsOp, FollowsTheTableAndTheFamily) {
    scoped_standin apple7(family("apple7"));
    log_recorder log;
    tezo_metal_context * full = tezo_metal_init(4);
    tezo::mtl::standin_config none_config = family("none");
    // The setter takes a pointer, so the configuration is a named local that lives until the end
    // of the test.
    tezo::mtl::standin_set_config(&none_config);
    tezo_metal_context * none = tezo_metal_init(4);
    tezo::mtl::standin_config metal3_config = family("metal3");
    tezo::mtl::standin_set_config(&metal3_config);
    tezo_metal_context * metal3 = tezo_metal_init(4);
    ASSERT_TRUE(full && none && metal3);

    op_graph g;
    tezo_tensor * f32 = g.t(TEZO_TYPE_F32, 64, 4);
    tezo_tensor * f16 = g.t(TEZO_TYPE_F16, 64, 4);
    tezo_tensor * ids = g.t(TEZO_TYPE_I32, 3);

    // One node with the answers expected from the family with both features and from the one with
    // neither.
    struct op_case {
        const char * what;
        tezo_tensor * node;
        bool full, none;
    };
    // Many refusals stand beside an accepted node that differs in one respect, which shows what
    // decides: an f16 activation is taken with f16 weights but not with f32 ones, and rows are
    // read from f16 but not from bf16. Cases that are true and then false depend on a SIMD-group
    // feature; those false twice are refused whatever the family.
    const op_case cases[] = {
        { "f16 weight, f16 activation", tezo_mul_mat(g.ctx, f16, f16), true, false },
        { "f32 weight, f16 activation", tezo_mul_mat(g.ctx, f32, f16), false, false },
        { "f32 weight, f32 activation", tezo_mul_mat(g.ctx, f32, f32), true, false },
        { "copy f32 to q4_K", tezo_cpy(g.ctx, g.t(TEZO_TYPE_F32, 256), g.t(TEZO_TYPE_Q4_K, 256)), false, false },
        { "copy f16 to q8_0", tezo_cpy(g.ctx, g.t(TEZO_TYPE_F16, 32), g.t(TEZO_TYPE_Q8_0, 32)), false, false },
        { "copy f32 to iq4_nl", tezo_cpy(g.ctx, g.t(TEZO_TYPE_F32, 32), g.t(TEZO_TYPE_IQ4_NL, 32)), true, true },
        { "copy f16 to f32", tezo_cpy(g.ctx, f16, f32), true, true },
        { "rows of bf16", tezo_get_rows(g.ctx, g.t(TEZO_TYPE_BF16, 8, 4), ids), false, false },
        { "rows of f16", tezo_get_rows(g.ctx, f16, ids), true, true },
        { "rows with ne3 2", tezo_get_rows(g.ctx, g.t(TEZO_TYPE_F32, 8, 4, 2, 2), g.t(TEZO_TYPE_I32, 3, 2, 2)), false, false },
        { "hardswish", tezo_hardswish(g.ctx, f32), false, false },
        { "gelu", tezo_gelu(g.ctx, f32), true, true },
        { "rms norm", tezo_rms_norm(g.ctx, f32, 1e-5f), true, false },
        { "soft max", tezo_soft_max(g.ctx, f32), true, false },
        { "sqrt", tezo_sqrt(g.ctx, f32), false, false },
        { "add", tezo_add(g.ctx, f32, f32), true, true },
        { "view", tezo_view_1d(g.ctx, f32, 8, 0), true, true },
        // The element-wise kernels read f32, and the flat ones need contiguous tensors.
        { "add of f16", tezo_add(g.ctx, f16, f16), false, false },
        { "gelu of a transposed view", tezo_gelu(g.ctx, tezo_transpose(g.ctx, f32)), false, false },
        { "scale of rows with gaps", tezo_scale(g.ctx, tezo_view_2d(g.ctx, f32, 32, 4, f32->nb[1], 0), 2.0f), false, false },
        { "add of a transposed view", tezo_add(g.ctx, tezo_transpose(g.ctx, f32), tezo_transpose(g.ctx, f32)), true, true },
    };
    for (const op_case & c : cases) {
        EXPECT_EQ(tezo_metal_supports_op(full, c.node), c.full) << c.what;
        EXPECT_EQ(tezo_metal_supports_op(none, c.node), c.none) << c.what;
    }
    // Fused attention needs SIMD-group matrices, which Metal 3 alone lacks.
    tezo_tensor * q = g.t(TEZO_TYPE_F32, 64, 1, 2);
    // One tensor serves as keys and values. The scale 0.125 is 1 / sqrt(64) for rows of 64, and
    // there is no mask.
    tezo_tensor * kv = g.t(TEZO_TYPE_F16, 64, 32, 2);
    tezo_tensor * fa = tezo_flash_attn_ext(g.ctx, q, kv, kv, nullptr, 0.125f, 0.0f);
    EXPECT_TRUE(tezo_metal_supports_op(full, fa));
    EXPECT_FALSE(tezo_metal_supports_op(metal3, fa));
    // The norm is accepted on the same context, so the refusal above comes from the missing
    // matrices and not from the reductions. The table cannot show this, as its second family lacks
    // both.
    EXPECT_TRUE(tezo_metal_supports_op(metal3, tezo_rms_norm(g.ctx, f32, 1e-5f)));

    tezo_metal_free(full);
    tezo_metal_free(none);
    tezo_metal_free(metal3);
}
