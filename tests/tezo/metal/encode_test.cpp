// The graph encoding: how the node list is cut into command buffers, which nodes dispatch
// nothing, the kernel and dispatch shape the encoder picks for each operation's cases, what
// the operation-support test keeps away from the device, and a refused node that reaches the
// encoder anyway.
#include "graph-harness.h"
#include "metal/encode.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace metal_test;

namespace {

// Records the stand-in's dispatches for its life.
struct dispatch_log {
    std::mutex mutex;
    std::vector<tezo::mtl::dispatch_record> records;  // guarded by mutex

    dispatch_log() {
        tezo::mtl::standin_set_dispatch_observer([this](const tezo::mtl::dispatch_record & r) {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(r);
        });
    }
    ~dispatch_log() { tezo::mtl::standin_set_dispatch_observer({}); }
    dispatch_log(const dispatch_log &) = delete;
    dispatch_log & operator=(const dispatch_log &) = delete;
};

class Encoding : public GraphTest {};

} // namespace

TEST(EncodingRanges, ConsecutiveRangesOfTheRoundedUpShare) {
    struct range_case {
        int n_nodes, n_cb;
        std::vector<std::pair<int, int>> ranges;
    };
    const range_case cases[] = {
        { 5, 4, { { 0, 2 }, { 2, 4 }, { 4, 5 }, { 6, 5 } } },  // the fourth is empty
        { 10, 3, { { 0, 4 }, { 4, 8 }, { 8, 10 } } },
        { 0, 4, { { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 } } },
        { 3, 1, { { 0, 3 } } },
    };
    for (const range_case & c : cases) {
        for (int i = 0; i < c.n_cb; i++) {
            int first, end;
            tezo_metal_node_range(c.n_nodes, c.n_cb, i, &first, &end);
            EXPECT_EQ(first, c.ranges[(size_t) i].first) << c.n_nodes << "/" << c.n_cb << " buffer " << i;
            EXPECT_EQ(end, c.ranges[(size_t) i].second) << c.n_nodes << "/" << c.n_cb << " buffer " << i;
        }
    }
}

TEST_F(Encoding, AnEmptyGraphAndNodesThatOnlyReinterpretDispatchNothing) {
    dispatch_log log;
    {
        tezo_context * ctx = tezo_init({ 4 * tezo_tensor_overhead() + tezo_graph_overhead(), nullptr, true });
        tezo_cgraph * gf = tezo_new_graph(ctx);
        EXPECT_EQ(tezo_backend_graph_compute(metal_, gf), TEZO_STATUS_SUCCESS);
        tezo_free(ctx);
    }
    EXPECT_TRUE(log.records.empty());

    graph_harness h;
    tezo_tensor * x = h.input(8, 6);
    tezo_tensor * v = tezo_transpose(h.ctx(), tezo_permute(h.ctx(), tezo_reshape_3d(h.ctx(), x, 4, 2, 6), 0, 2, 1, 3));
    h.add(tezo_scale(h.ctx(), tezo_cont(h.ctx(), tezo_view_1d(h.ctx(), v, 8, 0)), 2.0f), "views, then a copy and a scale");
    tezo_tensor * empty = tezo_new_tensor_2d(h.ctx(), TEZO_TYPE_F32, 0, 3);
    h.add(tezo_scale(h.ctx(), empty, 2.0f), "no elements");
    const std::vector<std::vector<uint8_t>> out = run_gpu(h);
    ASSERT_EQ(out.size(), 2u);
    std::vector<std::string> kernels;
    for (const tezo::mtl::dispatch_record & r : log.records) {
        kernels.push_back(r.kernel);
    }
    // Three runs (1, 2 and 4 command buffers) of the copy and the scale.
    const std::vector<std::string> one_run = { "kernel_cpy_f32_f32", "kernel_scale_4" };
    std::vector<std::string> want;
    for (int i = 0; i < 3; i++) {
        want.insert(want.end(), one_run.begin(), one_run.end());
    }
    EXPECT_EQ(kernels, want);
}

namespace {

struct dispatch_case {
    const char * what;
    std::function<tezo_tensor *(graph_harness &)> build;
    const char * kernel;
    tezo::mtl::size3 grid;
    tezo::mtl::size3 threads;
    uint64_t threadgroup_memory;
};

bool operator==(const tezo::mtl::size3 & a, const tezo::mtl::size3 & b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

std::string str(const tezo::mtl::size3 & s) {
    return "(" + std::to_string(s.x) + ", " + std::to_string(s.y) + ", " + std::to_string(s.z) + ")";
}

tezo_tensor * rope(graph_harness & h, int64_t ne0, int mode) {
    tezo_tensor * x = h.input(ne0, 3, 2);
    return tezo_rope_custom(h.ctx(), x, h.input(TEZO_TYPE_I32, 2), 32, mode, 0, 512, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f,
                            1.0f);
}

} // namespace

TEST_F(Encoding, EachOperationPicksItsKernelAndDispatchShape) {
    using g = graph_harness;
    const dispatch_case cases[] = {
        { "SCALE of 12 values", [](g & h) { return tezo_scale(h.ctx(), h.input(12), 2.0f); }, "kernel_scale_4", { 3, 1, 1 }, { 1, 1, 1 }, 0 },
        { "SCALE of 10 values", [](g & h) { return tezo_scale(h.ctx(), h.input(10), 2.0f); }, "kernel_scale", { 10, 1, 1 }, { 1, 1, 1 }, 0 },
        { "ADD of a 4096 x 8 matrix and a row", [](g & h) { return tezo_add(h.ctx(), h.input(4096, 8), h.input(4096)); },
          "kernel_add_row", { 8192, 1, 1 }, { 1, 1, 1 }, 0 },
        { "SOFT_MAX of one row of 4096", [](g & h) { return tezo_soft_max(h.ctx(), h.input(4096)); },
          "kernel_soft_max_f32_4", { 1, 1, 1 }, { 256, 1, 1 }, 128 },
        { "SOFT_MAX of 16 rows of 10", [](g & h) { return tezo_soft_max(h.ctx(), h.input(10, 16)); },
          "kernel_soft_max_f32", { 16, 1, 1 }, { 32, 1, 1 }, 128 },
        { "SOFT_MAX of 2 x 3 rows of 256 with an f16 mask",
          [](g & h) { return tezo_soft_max_ext(h.ctx(), h.input(256, 2, 3), h.input(TEZO_TYPE_F16, 256, 8), 1.0f, 0.0f); },
          "kernel_soft_max_f16_4", { 6, 1, 1 }, { 64, 1, 1 }, 128 },
        { "SOFT_MAX of one row of 1001 with an f32 mask",
          [](g & h) { return tezo_soft_max_ext(h.ctx(), h.input(1001), h.input(1001), 1.0f, 0.0f); },
          "kernel_soft_max_f32", { 1, 1, 1 }, { 256, 1, 1 }, 128 },
        { "RMS_NORM of 4096", [](g & h) { return tezo_rms_norm(h.ctx(), h.input(4096, 2), 1e-5f); },
          "kernel_rms_norm", { 2, 1, 1 }, { 1024, 1, 1 }, 128 },
        { "RMS_NORM of 2048", [](g & h) { return tezo_rms_norm(h.ctx(), h.input(2048), 1e-5f); },
          "kernel_rms_norm", { 1, 1, 1 }, { 512, 1, 1 }, 128 },
        { "RMS_NORM of 64", [](g & h) { return tezo_rms_norm(h.ctx(), h.input(64, 3, 2), 1e-5f); },
          "kernel_rms_norm", { 6, 1, 1 }, { 32, 1, 1 }, 128 },
        { "NORM of 100", [](g & h) { return tezo_norm(h.ctx(), h.input(100, 3), 1e-5f); },
          "kernel_norm", { 3, 1, 1 }, { 100, 1, 1 }, 400 },
        { "NORM of 1000", [](g & h) { return tezo_norm(h.ctx(), h.input(1000), 1e-5f); },
          "kernel_norm", { 1, 1, 1 }, { 256, 1, 1 }, 1024 },
        { "NORM of 3", [](g & h) { return tezo_norm(h.ctx(), h.input(3), 1e-5f); },
          "kernel_norm", { 1, 1, 1 }, { 3, 1, 1 }, 16 },
        { "GROUP_NORM in 3 groups", [](g & h) { return tezo_group_norm(h.ctx(), h.input(8, 2, 6), 3); },
          "kernel_group_norm", { 3, 1, 1 }, { 32, 1, 1 }, 128 },
        { "DIAG_MASK_INF of rows of 16", [](g & h) { return tezo_diag_mask_inf(h.ctx(), h.input(16, 5, 3), 0); },
          "kernel_diag_mask_inf_8", { 30, 1, 1 }, { 1, 1, 1 }, 0 },
        { "DIAG_MASK_INF of rows of 10", [](g & h) { return tezo_diag_mask_inf(h.ctx(), h.input(10, 6, 2), 0); },
          "kernel_diag_mask_inf", { 10, 6, 2 }, { 1, 1, 1 }, 0 },
        { "ROPE of rows of 64", [](g & h) { return rope(h, 64, 0); }, "kernel_rope_f32", { 3, 2, 1 }, { 64, 1, 1 }, 0 },
        { "ROPE of rows of 2304", [](g & h) { return rope(h, 2304, 2); }, "kernel_rope_f32", { 3, 2, 1 }, { 1024, 1, 1 }, 0 },
        { "ROPE of f16 rows",
          [](g & h) {
              return tezo_rope(h.ctx(), h.input(TEZO_TYPE_F16, 16, 2, 3), h.input(TEZO_TYPE_I32, 3), 16, 0, 0);
          },
          "kernel_rope_f16", { 2, 3, 1 }, { 16, 1, 1 }, 0 },
        { "IM2COL 2-D",
          [](g & h) {
              return tezo_im2col(h.ctx(), h.input(TEZO_TYPE_F16, 3, 2, 4, 5), h.input(9, 7, 4, 2), 2, 1, 1, 0, 1, 1, true,
                                 TEZO_TYPE_F16);
          },
          "kernel_im2col_f16", { 4, 6, 5 }, { 2, 2, 3 }, 0 },
        { "IM2COL 1-D",
          [](g & h) {
              return tezo_im2col(h.ctx(), h.input(TEZO_TYPE_F16, 3, 2, 5), h.input(10, 2, 3), 1, 0, 0, 0, 1, 0, false,
                                 TEZO_TYPE_F32);
          },
          "kernel_im2col_f32", { 2, 1, 8 }, { 3, 1, 3 }, 0 },
        { "UPSCALE", [](g & h) { return tezo_upscale(h.ctx(), h.input(700, 2, 3), 2); },
          "kernel_upscale_f32", { 4, 3, 1 }, { 1024, 1, 1 }, 0 },
        { "PAD", [](g & h) { return tezo_pad(h.ctx(), h.input(5, 2, 3), 3, 1, 0, 2); },
          "kernel_pad_f32", { 3, 3, 3 }, { 8, 1, 1 }, 0 },
        { "ARANGE of 2000", [](g & h) { return tezo_arange(h.ctx(), 0.0f, 2000.0f, 1.0f); },
          "kernel_arange_f32", { 1, 1, 1 }, { 1024, 1, 1 }, 0 },
        { "TIMESTEP_EMBEDDING of dim 5",
          [](g & h) { return tezo_timestep_embedding(h.ctx(), h.input(6), 5, 10000); },
          "kernel_timestep_embedding_f32", { 6, 1, 1 }, { 2, 1, 1 }, 0 },
        { "TIMESTEP_EMBEDDING of dim 1",
          [](g & h) { return tezo_timestep_embedding(h.ctx(), h.input(2), 1, 10000); },
          "kernel_timestep_embedding_f32", { 2, 1, 1 }, { 1, 1, 1 }, 0 },
        { "ARGSORT of rows of 5", [](g & h) { return tezo_argsort(h.ctx(), h.input(5, 3, 2), TEZO_SORT_ORDER_DESC); },
          "kernel_argsort_f32_i32_desc", { 1, 6, 1 }, { 8, 1, 1 }, 32 },
        { "ARGSORT of rows of 1", [](g & h) { return tezo_argsort(h.ctx(), h.input(1, 4), TEZO_SORT_ORDER_ASC); },
          "kernel_argsort_f32_i32_asc", { 1, 4, 1 }, { 1, 1, 1 }, 16 },
        { "CONCAT", [](g & h) { return tezo_concat(h.ctx(), h.input(2000, 2, 1), h.input(2000, 2, 3)); },
          "kernel_concat", { 2, 4, 1 }, { 1024, 1, 1 }, 0 },
        { "LEAKY_RELU", [](g & h) { return tezo_leaky_relu(h.ctx(), h.input(7, 3), 0.1f, false); },
          "kernel_leaky_relu_f32", { 21, 1, 1 }, { 1, 1, 1 }, 0 },
        { "SUM_ROWS", [](g & h) { return tezo_sum_rows(h.ctx(), h.input(7, 3, 2)); },
          "kernel_sum_rows", { 3, 2, 1 }, { 1, 1, 1 }, 0 },
    };
    tezo_backend_metal_set_n_cb(metal_, 1);
    for (const dispatch_case & c : cases) {
        SCOPED_TRACE(c.what);
        graph_harness h;
        h.add(c.build(h), c.what);
        ASSERT_TRUE(h.place());
        dispatch_log log;
        tezo_status status;
        h.run(metal_, &status);
        EXPECT_EQ(status, TEZO_STATUS_SUCCESS);
        ASSERT_EQ(log.records.size(), 1u);
        const tezo::mtl::dispatch_record & r = log.records[0];
        EXPECT_EQ(r.kernel, c.kernel);
        EXPECT_TRUE(r.grid == c.grid) << str(r.grid);
        EXPECT_TRUE(r.threads == c.threads) << str(r.threads);
        EXPECT_EQ(r.threadgroup_memory, c.threadgroup_memory);
    }
    tezo_backend_metal_set_n_cb(metal_, 4);
}

TEST_F(Encoding, SupportsOpKeepsLayoutsTheKernelsAreNotWrittenFor) {
    graph_harness h;
    tezo_context * ctx = h.ctx();
    tezo_tensor * f32 = h.input(64, 4, 2);
    tezo_tensor * pos = h.input(TEZO_TYPE_I32, 2);
    struct refusal {
        const char * what;
        tezo_tensor * node;
        bool supported;
    };
    tezo_tensor * xpos = tezo_rope_xpos_inplace(ctx, h.input(64, 4, 2), pos, 64, 512.0f, false);
    const refusal cases[] = {
        { "rope", tezo_rope(ctx, f32, pos, 64, 2, 0), true },
        { "rope of the GLM layout", tezo_rope(ctx, f32, pos, 32, 4, 0), false },
        { "rope with the xPos decay", xpos, false },
        { "rms norm of rows of 62", tezo_rms_norm(ctx, h.input(62, 2), 1e-5f), false },
        { "rms norm of rows 4 bytes into their tensor", tezo_rms_norm(ctx, tezo_view_2d(ctx, f32, 32, 4, f32->nb[1], 4), 1e-5f), false },
        { "rms norm of a transposed view", tezo_rms_norm(ctx, tezo_transpose(ctx, h.input(16, 16)), 1e-5f), false },
        { "norm of rows with gaps", tezo_norm(ctx, tezo_view_2d(ctx, f32, 32, 4, f32->nb[1], 0), 1e-5f), true },
        { "norm of planes with gaps", tezo_norm(ctx, tezo_view_3d(ctx, f32, 64, 3, 2, f32->nb[1], f32->nb[2], 0), 1e-5f), false },
        { "group norm of two volumes", tezo_group_norm(ctx, h.input(8, 2, 4, 2), 2), false },
        { "group norm of rows of 6", tezo_group_norm(ctx, h.input(6, 2, 4), 2), false },
        { "argsort of 1024 values", tezo_argsort(ctx, h.input(1024), TEZO_SORT_ORDER_ASC), true },
        { "argsort of 1025 values", tezo_argsort(ctx, h.input(1025), TEZO_SORT_ORDER_ASC), false },
        { "im2col of 1024 threads",
          tezo_im2col(ctx, h.input(TEZO_TYPE_F16, 32, 32, 1), h.input(40, 40, 1, 1), 1, 1, 0, 0, 1, 1, true, TEZO_TYPE_F32), true },
        { "im2col of 2048 threads",
          tezo_im2col(ctx, h.input(TEZO_TYPE_F16, 32, 32, 1), h.input(40, 40, 1, 2), 1, 1, 0, 0, 1, 1, true, TEZO_TYPE_F32), false },
        { "im2col of an f32 kernel",
          tezo_im2col(ctx, h.input(3, 3, 1), h.input(8, 8, 1, 1), 1, 1, 0, 0, 1, 1, true, TEZO_TYPE_F32), false },
        { "concat of i32", tezo_concat(ctx, h.input(TEZO_TYPE_I32, 4, 2, 1), h.input(TEZO_TYPE_I32, 4, 2, 1)), false },
        { "causal mask of f16", tezo_diag_mask_inf(ctx, tezo_cpy(ctx, f32, h.input(TEZO_TYPE_F16, 64, 4, 2)), 0), false },
        { "soft max with an f32 mask", tezo_soft_max_ext(ctx, f32, h.input(64, 4), 1.0f, 0.0f), true },
    };
    for (const refusal & c : cases) {
        EXPECT_EQ(tezo_backend_supports_op(metal_, c.node), c.supported) << c.what;
    }
}

TEST_F(Encoding, ARefusedNodeThatReachesTheEncoderFailsTheComputation) {
    log_recorder log;
    graph_harness h;
    tezo_tensor * ok = tezo_scale(h.ctx(), h.input(8), 2.0f);
    h.add(ok, "a supported node first");
    h.add(tezo_group_norm(h.ctx(), h.input(8, 2, 4, 2), 2), "group norm of two volumes");
    ASSERT_TRUE(h.place());
    tezo_status status;
    EXPECT_TRUE(h.run(metal_, &status).empty());
    EXPECT_EQ(status, TEZO_STATUS_FAILED);
    EXPECT_EQ(log.count("tezo_metal_graph_compute: error: unsupported op 'GROUP_NORM'\n"), 1) << log.all();
}
