// The graph encoding: how the node list is cut into command buffers, which nodes dispatch
// nothing, the kernel and dispatch shape the encoder picks for each operation's cases, what
// the operation-support test keeps away from the device, and a refused node that reaches the
// encoder anyway.
#include "graph_harness.h"
#include "metal/encode.h"
#include "quant_data.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace metal_test;

namespace {

class Encoding : public GraphTest {};

} // namespace

// The share is n_nodes / n_cb rounded up, and buffer i starts at i times the share. With 5 nodes
// and 4 buffers the share is 2, so the starts are 0, 2, 4 and 6. The end is cut to the node count
// but the start is not, which makes the last range { 6, 5 }. Code that walks a range must
// therefore test first < end; testing first != end would run away on that one.
TEST(EncodingRanges, ConsecutiveRangesOfTheRoundedUpShare) {
    struct range_case {
        int n_nodes, n_cb;
        // One pair of start and exclusive end per buffer. The list needs n_cb entries, because the
        // loop below indexes it by buffer number without a bounds check.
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
    // Stays alive for both halves of the test, so the empty graph must leave nothing in it or the
    // kernel list compared at the end would begin with stray entries.
    dispatch_log log;
    {
        // The context is used for nothing but the graph object, and no node is ever added to it.
        // Computing it must still report success.
        tezo_context * ctx = tezo_init({ 4 * tezo_tensor_overhead() + tezo_graph_overhead(), nullptr, true });
        tezo_cgraph * gf = tezo_new_graph(ctx);
        EXPECT_EQ(tezo_backend_graph_compute(metal_, gf), TEZO_STATUS_SUCCESS);
        tezo_free(ctx);
    }
    EXPECT_TRUE(log.records.empty());

    graph_harness h;
    tezo_tensor * x = h.input(8, 6);
    // The 8 x 6 input is seen as 4 x 2 x 6, then 4 x 6 x 2, then 6 x 4 x 2, with no value moved.
    // None of these steps may appear in the log.
    tezo_tensor * v = tezo_transpose(h.ctx(), tezo_permute(h.ctx(), tezo_reshape_3d(h.ctx(), x, 4, 2, 6), 0, 2, 1, 3));
    // The copy gives the view real contents of its own and the scale works on its 8 values. As 8
    // is a multiple of 4, the four-wide scale kernel is expected.
    h.add(tezo_scale(h.ctx(), tezo_cont(h.ctx(), tezo_view_1d(h.ctx(), v, 8, 0)), 2.0f), "views, then a copy and a scale");
    // A first extent of 0 gives the tensor no values at all, so the scale of it has nothing to
    // dispatch although it is an ordinary operation and not a view.
    tezo_tensor * empty = tezo_new_tensor_2d(h.ctx(), TEZO_TYPE_F32, 0, 3);
    h.add(tezo_scale(h.ctx(), empty, 2.0f), "no elements");
    const std::vector<std::vector<uint8_t>> out = run_gpu(h);
    // Both added nodes give an output, including the one without elements: skipping the dispatch
    // must not drop the result from the list.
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
    // The comparison respects order as well as content. However the nodes are split over command
    // buffers, the copy must be logged before the scale that reads it, in each run.
    EXPECT_EQ(kernels, want);
}

namespace {

// One row of the dispatch table. The grid counts threadgroups and threads is the size of each one,
// so the two multiply to the total number of threads. Threadgroup memory is in bytes, as the log
// reports it. The builder receives a fresh harness, which owns the inputs it asks for.
struct dispatch_case {
    const char * what;
    std::function<tezo_tensor *(graph_harness &)> build;
    const char * kernel;
    tezo::mtl::size3 grid;
    tezo::mtl::size3 threads;
    uint64_t threadgroup_memory;
};

// Because this operator sits in an unnamed namespace and not beside size3, argument-dependent
// lookup from inside gtest would not find it. That is why the checks write EXPECT_TRUE(a == b) and
// print the value themselves, where EXPECT_EQ would be usual.
bool operator==(const tezo::mtl::size3 & a, const tezo::mtl::size3 & b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

std::string str(const tezo::mtl::size3 & s) {
    return "(" + std::to_string(s.x) + ", " + std::to_string(s.y) + ", " + std::to_string(s.z) + ")";
}

// The rows are ne0 long and come as 3 in each of 2 planes, hence the grid { 3, 2, 1 } in the cases
// that use it. The position tensor has 2 entries, matching the third extent of the input. Only the
// row length and the mode vary between callers.
tezo_tensor * rope(graph_harness & h, int64_t ne0, int mode) {
    tezo_tensor * x = h.input(ne0, 3, 2);
    return tezo_rope_custom(h.ctx(), x, h.input(TEZO_TYPE_I32, 2), 32, mode, 0, 512, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f,
                            1.0f);
}

} // namespace

TEST_F(Encoding, EachOperationPicksItsKernelAndDispatchShape) {
    using g = graph_harness;
    // Several rows pin limits. SCALE takes its four-wide kernel for 12 values (12 / 4 = 3 groups)
    // but not for 10. RMS_NORM uses a quarter of the row as threads, 4096 / 4 = 1024, but 32 for a
    // row of 64. NORM uses one thread per value up to 256 and 4 bytes for each: 100 give 400,
    // while 3 give 12, rounded up to 16. ARGSORT raises 5 threads to the next power of two, 8.
    // ROPE, UPSCALE, ARANGE and CONCAT stop at 1024 threads for longer rows.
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
              // Here the rows come 2 to a plane in 3 planes, so 3 positions are needed and the
              // grid is { 2, 3, 1 }. Each row of 16 gets 16 threads.
              return tezo_rope(h.ctx(), h.input(TEZO_TYPE_F16, 16, 2, 3), h.input(TEZO_TYPE_I32, 3), 16, 0, 0);
          },
          "kernel_rope_f16", { 2, 3, 1 }, { 16, 1, 1 }, 0 },
        { "IM2COL 2-D",
          [](g & h) {
              // Output width is (9 + 2 * 1 - 2 - 1) / 2 + 1 = 5 and output height (7 - 1 - 1) / 1
              // + 1 = 6. The grid is then 4 channels by 6 by 5, and each threadgroup holds 2
              // images by the kernel's 2 rows by its 3 columns.
              return tezo_im2col(h.ctx(), h.input(TEZO_TYPE_F16, 3, 2, 4, 5), h.input(9, 7, 4, 2), 2, 1, 1, 0, 1, 1, true,
                                 TEZO_TYPE_F16);
          },
          "kernel_im2col_f16", { 4, 6, 5 }, { 2, 2, 3 }, 0 },
        { "IM2COL 1-D",
          [](g & h) {
              // Without the second dimension the height collapses to 1 in both shapes. The output
              // width is (10 - 2 - 1) / 1 + 1 = 8, with 2 channels in the grid and 3 batches by 3
              // kernel columns in the threadgroup. The f32 result type selects the f32 kernel
              // although the weights are f16.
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
        // Products and gathers, as EachProductPicksItsKernelByShapeAndFamily chooses them.
        { "MUL_MAT of f16 times one row",
          [](g & h) { return tezo_mul_mat(h.ctx(), h.input(TEZO_TYPE_F16, 256, 9), h.input(256, 1)); },
          "kernel_mul_mv_f16_f32_1row", { 9, 1, 1 }, { 32, 1, 1 }, 0 },
        { "MUL_MAT of q5_1, 100 x 70",
          [](g & h) { return tezo_mul_mat(h.ctx(), h.input(TEZO_TYPE_Q5_1, 64, 100), h.input(64, 70)); },
          "kernel_mul_mm_q5_1_f32", { 3, 2, 1 }, { 128, 1, 1 }, 8192 },
        { "MUL_MAT_ID of q8_0 with one slot per token",
          [](g & h) {
              // One slot for each of 3 tokens routes 3 rows, fewer than the 4 experts, so the
              // vector kernel is expected. Its grid has 20 rows / 8 = 3 groups, rounded up, and a
              // third extent of 3 for the routed rows.
              tezo_tensor * ids = h.input(TEZO_TYPE_I32, 1, 3);
              return tezo_mul_mat_id(h.ctx(), h.input(TEZO_TYPE_Q8_0, 64, 20, 4), h.input(64, 1, 3), ids);
          },
          "kernel_mul_mv_id_q8_0_f32", { 3, 1, 3 }, { 8, 8, 1 }, 0 },
        { "GET_ROWS of q6_K",
          [](g & h) { return tezo_get_rows(h.ctx(), h.input(TEZO_TYPE_Q6_K, 256, 4, 2), h.input(TEZO_TYPE_I32, 3, 2)); },
          "kernel_get_rows_q6_K", { 3, 2, 1 }, { 32, 1, 1 }, 0 },
        { "GET_ROWS of f16",
          [](g & h) { return tezo_get_rows(h.ctx(), h.input(TEZO_TYPE_F16, 10, 4), h.input(TEZO_TYPE_I32, 5)); },
          "kernel_get_rows_f16", { 5, 1, 1 }, { 32, 1, 1 }, 0 },
    };
    // A single command buffer keeps the whole one-node graph in one range, so the cases differ
    // only in the operation they encode.
    tezo_backend_metal_set_n_cb(metal_, 1);
    for (const dispatch_case & c : cases) {
        SCOPED_TRACE(c.what);
        graph_harness h;
        h.add(c.build(h), c.what);
        ASSERT_TRUE(h.place());
        // Created anew for each case and only after placement, so that records[0] can only come
        // from the run just below and not from an earlier case.
        dispatch_log log;
        tezo_status status;
        h.run(metal_, &status);
        EXPECT_EQ(status, TEZO_STATUS_SUCCESS);
        // Stops the test on any other count, since the next line reads the first record and would
        // be out of bounds on an empty log. It also catches an operation that starts to need a
        // second dispatch.
        ASSERT_EQ(log.records.size(), 1u);
        const tezo::mtl::dispatch_record & r = log.records[0];
        EXPECT_EQ(r.kernel, c.kernel);
        EXPECT_TRUE(r.grid == c.grid) << str(r.grid);
        EXPECT_TRUE(r.threads == c.threads) << str(r.threads);
        EXPECT_EQ(r.threadgroup_memory, c.threadgroup_memory);
    }
    // The setting belongs to the backend and not to a harness, so it would outlast the loop if it
    // were left at 1.
    tezo_backend_metal_set_n_cb(metal_, 4);
}

// Nodes are built and asked about, never computed, so a refused layout cannot reach a kernel here.
// Supported rows stand next to refused ones to mark both sides of a limit; when a limit moves,
// both neighbours need a new size.
TEST_F(Encoding, SupportsOpKeepsLayoutsTheKernelsAreNotWrittenFor) {
    graph_harness h;
    tezo_context * ctx = h.ctx();
    // Source of the gap cases. Its rows are 64 * 4 = 256 bytes and its planes 4 * 256 = 1024
    // bytes. A view 32 values wide leaves a gap after each row, while one that takes 3 of the 4
    // rows leaves 256 unused bytes after each plane.
    tezo_tensor * f32 = h.input(64, 4, 2);
    tezo_tensor * pos = h.input(TEZO_TYPE_I32, 2);
    struct refusal {
        const char * what;
        tezo_tensor * node;
        bool supported;
    };
    // The in-place call returns the node that the table asks about. It gets an input of its own,
    // leaving f32 to the other rows.
    tezo_tensor * xpos = tezo_rope_xpos_inplace(ctx, h.input(64, 4, 2), pos, 64, 512.0f, false);
    // Where the limits come from: an im2col threadgroup is batch times kernel area, so 1 * 32 * 32
    // = 1024 threads pass and a batch of 2 makes 2048, which fails. Expert products count routed
    // rows: 2 slots * 1024 tokens = 2048 pass, 1 * 2049 fail. One q4_0 row of 32 values is shorter
    // than the 8 x 8 = 64 threads of its vector kernel. The view of a 66-wide tensor has rows 66 *
    // 4 = 264 bytes apart, and its shape, 64 values by 8 rows, is one that would go to the matrix
    // kernel.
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
        { "f32 weights times f16 activations", tezo_mul_mat(ctx, h.input(64, 4), h.input(TEZO_TYPE_F16, 64, 3)), false },
        { "f16 weights times f16 activations",
          tezo_mul_mat(ctx, h.input(TEZO_TYPE_F16, 64, 4), h.input(TEZO_TYPE_F16, 64, 3)), true },
        { "q4_0 weights times f16 activations",
          tezo_mul_mat(ctx, h.input(TEZO_TYPE_Q4_0, 64, 4), h.input(TEZO_TYPE_F16, 64, 3)), false },
        { "bf16 weights", tezo_mul_mat(ctx, h.input(TEZO_TYPE_BF16, 64, 4), h.input(64, 3)), false },
        { "q4_0 rows of 32, fewer values than threads",
          tezo_mul_mat(ctx, h.input(TEZO_TYPE_Q4_0, 32, 4), h.input(32, 1)), false },
        { "q4_0 weights times permuted activations",
          tezo_mul_mat(ctx, h.input(TEZO_TYPE_Q4_0, 64, 4), tezo_permute(ctx, h.input(64, 2, 3), 0, 2, 1, 3)), false },
        { "f32 weights times permuted activations",
          tezo_mul_mat(ctx, h.input(64, 4), tezo_permute(ctx, h.input(64, 2, 3), 0, 2, 1, 3)), true },
        { "f32 weights in rows 264 bytes apart for the matrix kernel",
          tezo_mul_mat(ctx, tezo_view_2d(ctx, h.input(66, 8), 64, 8, 66 * 4, 0), h.input(64, 8)), false },
        { "an expert product of 2048 rows",
          tezo_mul_mat_id(ctx, h.input(TEZO_TYPE_Q4_0, 64, 4, 8), h.input(64, 1, 1024), h.input(TEZO_TYPE_I32, 2, 1024)), true },
        { "an expert product of 2049 rows",
          tezo_mul_mat_id(ctx, h.input(TEZO_TYPE_Q4_0, 64, 4, 8), h.input(64, 1, 2049), h.input(TEZO_TYPE_I32, 1, 2049)), false },
        { "gather from bf16", tezo_get_rows(ctx, h.input(TEZO_TYPE_BF16, 64, 4), h.input(TEZO_TYPE_I32, 3)), false },
        { "gather from q8_1", tezo_get_rows(ctx, h.input(TEZO_TYPE_Q8_1, 64, 4), h.input(TEZO_TYPE_I32, 3)), false },
        { "gather of a fourth extent of 2",
          tezo_get_rows(ctx, h.input(64, 4, 3), h.input(TEZO_TYPE_I32, 3, 3, 2)), false },
        { "gather from q6_K", tezo_get_rows(ctx, h.input(TEZO_TYPE_Q6_K, 256, 4), h.input(TEZO_TYPE_I32, 3)), true },
    };
    // The nodes share one context and are independent of each other, so a failed row is reported
    // by name and the rest are still checked.
    for (const refusal & c : cases) {
        EXPECT_EQ(tezo_backend_supports_op(metal_, c.node), c.supported) << c.what;
    }
}

// Skips the support question and hands the graph straight to the backend. The encoder has to
// notice the node itself, report it and fail the whole computation, even though an earlier node in
// the same graph was fine.
TEST_F(Encoding, ARefusedNodeThatReachesTheEncoderFailsTheComputation) {
    // Has to exist before the run, because the error is written to the log while the graph is
    // being computed.
    log_recorder log;
    graph_harness h;
    tezo_tensor * ok = tezo_scale(h.ctx(), h.input(8), 2.0f);
    h.add(ok, "a supported node first");
    h.add(tezo_group_norm(h.ctx(), h.input(8, 2, 4, 2), 2), "group norm of two volumes");
    ASSERT_TRUE(h.place());
    tezo_status status;
    // A failed run hands back no outputs, not even that of the scale before the refused node. The
    // call also fills in status, so it must come before the check below.
    EXPECT_TRUE(h.run(metal_, &status).empty());
    EXPECT_EQ(status, TEZO_STATUS_FAILED);
    // Exactly one message is wanted: the node must be neither passed over in silence nor reported
    // twice.
    EXPECT_EQ(log.count("tezo_metal_graph_compute: error: unsupported op 'GROUP_NORM'\n"), 1) << log.all();
}

namespace {

// Like dispatch_case, with the device family added and a builder that needs just a context, since
// these nodes are planned and never run. The family must match one of the names in the loop below
// letter for letter.
struct product_choice {
    const char * what;
    const char * family;
    std::function<tezo_tensor *(tezo_context *)> build;
    const char * kernel;
    tezo::mtl::size3 grid;
    tezo::mtl::size3 threads;
    uint64_t threadgroup_memory;
};

// Gives every tensor four extents, with the last two falling back to 1, so that the helpers below
// can leave out planes they don't use.
tezo_tensor * t2(tezo_context * ctx, tezo_type t, int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return tezo_new_tensor_4d(ctx, t, ne0, ne1, ne2, ne3);
}

// Weights are ne00 x ne01 in one plane, activations ne00 x ne11 in ne12 planes. Both take the same
// ne00, the length over which the product sums, so a case cannot mismatch them.
tezo_tensor * product(tezo_context * ctx, tezo_type t, int64_t ne00, int64_t ne01, int64_t ne11, int64_t ne12 = 1,
                      tezo_type t1 = TEZO_TYPE_F32) {
    return tezo_mul_mat(ctx, t2(ctx, t, ne00, ne01), t2(ctx, t1, ne00, ne11, ne12));
}

// The routed row count, which decides between matrix and vector kernels, is n_used * n_tokens: 2
// slots for 6 tokens make 12 rows. The id tensor has that same shape, one expert number per routed
// row.
tezo_tensor * experts(tezo_context * ctx, tezo_type t, int64_t ne00, int64_t ne01, int64_t n_experts, int64_t n_used,
                      int64_t n_tokens) {
    return tezo_mul_mat_id(ctx, t2(ctx, t, ne00, ne01, n_experts), t2(ctx, TEZO_TYPE_F32, ne00, n_used, n_tokens),
                           t2(ctx, TEZO_TYPE_I32, n_used, n_tokens));
}

} // namespace

// The kernel, grid, threadgroup and threadgroup memory of each product case, per family: the
// matrix-matrix kernels on Apple7 when the activations have more than one row (or a quantized
// weight more than one plane) of at least 64 values in whole 32s, or an expert product routes
// more rows than it has experts; the vector kernels otherwise and on every shape of Metal 3.
TEST(EncodingProducts, EachProductPicksItsKernelByShapeAndFamily) {
    using T = tezo_type;
    const T F32 = TEZO_TYPE_F32, F16 = TEZO_TYPE_F16, Q4_0 = TEZO_TYPE_Q4_0;
    // Matrix kernels split activations by 32 and weight rows by 64, rounding up: 512 and 96 give {
    // 16, 2 }. Vector kernels split weight rows by a step that depends on the format, so 13 rows
    // make 2 groups in eights (q8_0), 4 in fours (q4_K), and 4097 rows make 2049 in twos (q6_K).
    // Plain f32 takes activations four at a time, 70 / 4 giving 18. Matrix expert products add 4
    // bytes per routed row to the 8192, enough for all rows going to one expert: 12 * 4 = 48 and
    // 80 * 4 = 320.
    const product_choice cases[] = {
        { "f16 times one row", "apple7", [=](tezo_context * c) { return product(c, F16, 4096, 32, 1); },
          "kernel_mul_mv_f16_f32_1row", { 32, 1, 1 }, { 32, 1, 1 }, 0 },
        { "q4_0 4096 x 96 times 512 rows", "apple7", [=](tezo_context * c) { return product(c, Q4_0, 4096, 96, 512); },
          "kernel_mul_mm_q4_0_f32", { 16, 2, 1 }, { 128, 1, 1 }, 8192 },
        { "q4_0 4096 x 96 times one row", "apple7", [=](tezo_context * c) { return product(c, Q4_0, 4096, 96, 1); },
          "kernel_mul_mv_q4_0_f32", { 12, 1, 1 }, { 8, 8, 1 }, 0 },
        { "q4_0 times 512 rows on Metal 3", "metal3", [=](tezo_context * c) { return product(c, Q4_0, 4096, 96, 512); },
          "kernel_mul_mv_q4_0_f32", { 12, 512, 1 }, { 8, 8, 1 }, 0 },
        { "q4_0, one row in each of 3 planes", "apple7", [=](tezo_context * c) { return product(c, Q4_0, 256, 70, 1, 3); },
          "kernel_mul_mm_q4_0_f32", { 1, 2, 3 }, { 128, 1, 1 }, 8192 },
        { "f32, one row in each of 3 planes", "apple7", [=](tezo_context * c) { return product(c, F32, 256, 70, 1, 3); },
          "kernel_mul_mv_f32_f32", { 70, 1, 3 }, { 32, 1, 1 }, 0 },
        { "f32 rows of 64", "apple7", [=](tezo_context * c) { return product(c, F32, 64, 100, 70); },
          "kernel_mul_mm_f32_f32", { 3, 2, 1 }, { 128, 1, 1 }, 8192 },
        { "f32 rows of 48", "apple7", [=](tezo_context * c) { return product(c, F32, 48, 100, 70); },
          "kernel_mul_mv_f32_f32", { 100, 18, 1 }, { 32, 1, 1 }, 0 },
        { "f32 rows of 80", "apple7", [=](tezo_context * c) { return product(c, F32, 80, 100, 70); },
          "kernel_mul_mv_f32_f32", { 100, 18, 1 }, { 32, 1, 1 }, 0 },
        { "f16 times f16", "apple7", [=](tezo_context * c) { return product(c, F16, 128, 8, 5, 1, F16); },
          "kernel_mul_mv_f16_f16", { 8, 2, 1 }, { 32, 1, 1 }, 0 },
        { "f16, 8 rows of 128", "metal3", [=](tezo_context * c) { return product(c, F16, 128, 8, 5); },
          "kernel_mul_mv_f16_f32_l4", { 8, 1, 1 }, { 32, 1, 1 }, 0 },
        { "f16, 7 rows", "metal3", [=](tezo_context * c) { return product(c, F16, 128, 7, 5); },
          "kernel_mul_mv_f16_f32", { 7, 2, 1 }, { 32, 1, 1 }, 0 },
        { "f16, rows of 100", "metal3", [=](tezo_context * c) { return product(c, F16, 100, 8, 2, 2); },
          "kernel_mul_mv_f16_f32", { 8, 1, 2 }, { 32, 1, 1 }, 0 },
        { "q8_0", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_Q8_0, 256, 13, 3); },
          "kernel_mul_mv_q8_0_f32", { 2, 3, 1 }, { 8, 8, 1 }, 0 },
        { "q2_K", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_Q2_K, 256, 13, 3); },
          "kernel_mul_mv_q2_K_f32", { 2, 3, 1 }, { 2, 32, 1 }, 0 },
        { "q3_K", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_Q3_K, 256, 13, 3); },
          "kernel_mul_mv_q3_K_f32", { 4, 3, 1 }, { 2, 32, 1 }, 0 },
        { "q4_K", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_Q4_K, 256, 13, 3); },
          "kernel_mul_mv_q4_K_f32", { 4, 3, 1 }, { 4, 8, 1 }, 0 },
        { "q5_K", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_Q5_K, 256, 13, 3); },
          "kernel_mul_mv_q5_K_f32", { 4, 3, 1 }, { 2, 32, 1 }, 0 },
        { "q6_K of 4097 rows", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_Q6_K, 256, 4097, 1); },
          "kernel_mul_mv_q6_K_f32", { 2049, 1, 1 }, { 2, 32, 1 }, 0 },
        { "iq2_xxs", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_IQ2_XXS, 256, 13, 3); },
          "kernel_mul_mv_iq2_xxs_f32", { 2, 3, 1 }, { 4, 16, 1 }, 2176 },
        { "iq2_xs", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_IQ2_XS, 256, 13, 3); },
          "kernel_mul_mv_iq2_xs_f32", { 2, 3, 1 }, { 4, 16, 1 }, 4224 },
        { "iq3_xxs", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_IQ3_XXS, 256, 13, 3); },
          "kernel_mul_mv_iq3_xxs_f32", { 2, 3, 1 }, { 4, 16, 1 }, 1152 },
        { "iq3_s", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_IQ3_S, 256, 13, 3); },
          "kernel_mul_mv_iq3_s_f32", { 2, 3, 1 }, { 4, 16, 1 }, 2048 },
        { "iq1_m", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_IQ1_M, 256, 13, 3); },
          "kernel_mul_mv_iq1_m_f32", { 2, 3, 1 }, { 4, 16, 1 }, 0 },
        { "iq4_nl", "metal3", [=](tezo_context * c) { return product(c, TEZO_TYPE_IQ4_NL, 256, 13, 3); },
          "kernel_mul_mv_iq4_nl_f32", { 4, 3, 1 }, { 4, 16, 1 }, 128 },
        { "iq4_xs on Apple7", "apple7", [=](tezo_context * c) { return product(c, TEZO_TYPE_IQ4_XS, 256, 13, 3); },
          "kernel_mul_mm_iq4_xs_f32", { 1, 1, 1 }, { 128, 1, 1 }, 8192 },
        { "experts: 12 rows for 4 experts", "apple7", [=](tezo_context * c) { return experts(c, Q4_0, 256, 20, 4, 2, 6); },
          "kernel_mul_mm_id_q4_0_f32", { 1, 1, 4 }, { 128, 1, 1 }, 8192 + 48 },
        { "experts: 80 rows, up to 80 for one expert", "apple7",
          [=](tezo_context * c) { return experts(c, F16, 256, 70, 4, 4, 20); },
          "kernel_mul_mm_id_f16_f32", { 3, 2, 4 }, { 128, 1, 1 }, 8192 + 320 },
        { "experts: 3 rows for 4 experts", "apple7", [=](tezo_context * c) { return experts(c, Q4_0, 256, 20, 4, 1, 3); },
          "kernel_mul_mv_id_q4_0_f32", { 3, 1, 3 }, { 8, 8, 1 }, 0 },
        { "experts of rows of 32", "apple7", [=](tezo_context * c) { return experts(c, F32, 32, 20, 4, 2, 6); },
          "kernel_mul_mv_id_f32_f32", { 20, 1, 12 }, { 32, 1, 1 }, 0 },
        { "experts on Metal 3", "metal3", [=](tezo_context * c) { return experts(c, TEZO_TYPE_Q6_K, 256, 20, 4, 2, 6); },
          "kernel_mul_mv_id_q6_K_f32", { 10, 1, 12 }, { 2, 32, 1 }, 0 },
    };
    log_recorder log;  // the backends' start-up messages
    // Holds the nodes of every case and both blocks after the loop, and gives nothing back until
    // the end. A product uses three tensors and an expert product four, so keep the 256 in mind
    // when adding cases.
    tezo_context * ctx = tezo_init({ 256 * tezo_tensor_overhead(), nullptr, true });
    // The family is the outer loop so that one backend serves all of its cases.
    for (const char * fam : { "apple7", "metal3" }) {
        scoped_standin standin(family(fam));
        metal_backend b;
        ASSERT_NE(b.backend, nullptr);
        for (const product_choice & c : cases) {
            // Rows for the other family are passed over here. A misspelt family would match
            // neither pass, and its row would never be checked.
            if (strcmp(c.family, fam) != 0) {
                continue;
            }
            SCOPED_TRACE(c.what);
            tezo_tensor * node = c.build(ctx);
            tezo_metal_plan p;
            // The planner depends on the operation, and the two fill the same plan structure. This
            // has to be an ASSERT: p starts out uninitialised, so after a refusal the checks below
            // would read garbage.
            ASSERT_TRUE(node->op == TEZO_OP_MUL_MAT ? tezo_metal_plan_mul_mat(b.ctx(), node, &p)
                                                    : tezo_metal_plan_mul_mat_id(b.ctx(), node, &p));
            EXPECT_STREQ(tezo_metal_kernel_name(p.kernel), c.kernel);
            EXPECT_TRUE((tezo::mtl::size3{ p.grid[0], p.grid[1], p.grid[2] }) == c.grid)
                << str({ p.grid[0], p.grid[1], p.grid[2] });
            EXPECT_TRUE((tezo::mtl::size3{ p.threads[0], p.threads[1], p.threads[2] }) == c.threads)
                << str({ p.threads[0], p.threads[1], p.threads[2] });
            // The plan holds the plain byte count, so it is rounded up to a multiple of 16 before
            // comparing. A count of 12 would become 27 / 16 * 16 = 16, while 8192 + 48 stays as it
            // is.
            EXPECT_EQ((p.tg_memory + 15) / 16 * 16, c.threadgroup_memory);
        }
    }
    // The i-quants are offered exactly when the tensor library has them (their kernels read
    // its tables); a family without SIMD-group reductions takes no products, only gathers.
    {
        scoped_standin standin(family("apple7"));
        metal_backend b;
        // Walks every weight format and asks only about the i-quants. The expected answer is
        // worked out at run time, because it depends on what the tensor library in use can
        // dequantize.
        for (const tezo_type t : weight_formats()) {
            if (is_iquant(t)) {
                EXPECT_EQ(tezo_metal_supports_op(b.ctx(), product(ctx, t, 256, 4, 2)), cpu_dequantizes(t))
                    << format_name(t);
            }
        }
    }
    {
        // Same shapes of question on a family lacking the reductions: both kinds of product must
        // be refused while the q4_0 gather is still accepted, which shows that the refusal is made
        // per operation and not for the whole device.
        scoped_standin standin(family("none"));
        metal_backend b;
        EXPECT_FALSE(tezo_metal_supports_op(b.ctx(), product(ctx, Q4_0, 256, 4, 2)));
        EXPECT_FALSE(tezo_metal_supports_op(b.ctx(), experts(ctx, Q4_0, 256, 4, 2, 2, 3)));
        EXPECT_TRUE(tezo_metal_supports_op(
            b.ctx(), tezo_get_rows(ctx, t2(ctx, Q4_0, 64, 4), t2(ctx, TEZO_TYPE_I32, 3, 1))));
    }
    // Comes after the blocks above, whose last nodes also live in this context.
    tezo_free(ctx);
}
