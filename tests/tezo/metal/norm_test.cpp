// The row reductions and the causal mask on the stand-in against the CPU backend, over tables
// of the shapes the encoder's thread counts tell apart: rows shorter and longer than a
// threadgroup, a thread count that is no power of two, the 4-wide forms and their fallbacks,
// rows with gaps between them, masks of both widths with padded rows, ALiBi slopes.
//
// Tolerances: the GPU sums in f32 (per thread, then across the threadgroup), the CPU in
// double in index order, so a normalised value may differ by a few f32 roundings of the row's
// sums, relative to the value: |gpu - cpu| <= 4e-6 + 4e-6 |cpu| for rows of up to 8k values in
// [-4, 4). Soft-max exponentials differ by the CPU's polynomial exp (a few units in the last
// place): 2e-7 + 1e-5 |cpu|. The mask compares exactly.
#include "graph_harness.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace metal_test;

namespace {

class RowReductions : public GraphTest {};

const tolerance norm_tol{ 4e-6f, 4e-6f };
const tolerance soft_max_tol{ 2e-7f, 1e-5f };

struct row_case {
    const char * what;
    int64_t ne[4];
    int64_t row_width;  // > ne[0]: the rows are a view of rows this wide
};

tezo_tensor * rows(graph_harness & h, const row_case & c) {
    if (c.row_width == 0) {
        return h.input(c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
    }
    tezo_tensor * wide = h.input(c.row_width, c.ne[1], c.ne[2], c.ne[3]);
    return tezo_view_4d(h.ctx(), wide, c.ne[0], c.ne[1], c.ne[2], c.ne[3], wide->nb[1], wide->nb[2], wide->nb[3], 0);
}

} // namespace

TEST_F(RowReductions, LayerNorm) {
    // The encoder runs min(256, ne00) threads per row.
    const row_case cases[] = {
        { "one value", { 1, 3, 1, 1 }, 0 },
        { "7 threads", { 7, 5, 1, 1 }, 0 },
        { "100 threads", { 100, 3, 1, 1 }, 0 },
        { "256 threads", { 256, 2, 1, 1 }, 0 },
        { "rows longer than the threadgroup", { 1000, 2, 1, 1 }, 0 },
        { "planes and volumes", { 33, 2, 3, 2 }, 0 },
        { "rows with gaps", { 64, 6, 1, 1 }, 96 },
    };
    graph_harness h;
    for (const row_case & c : cases) {
        h.add(tezo_norm(h.ctx(), rows(h, c), 1e-5f), c.what, norm_tol);
    }
    h.add(tezo_norm_inplace(h.ctx(), h.input(48, 4), 1e-3f), "in place", norm_tol);
    compare_with_cpu(h);
}

TEST_F(RowReductions, RmsNorm) {
    // 32 threads, doubling while below ne00 / 4 and 1024.
    const row_case cases[] = {
        { "one vector", { 4, 3, 1, 1 }, 0 },
        { "64 values, 32 threads", { 64, 2, 1, 1 }, 0 },
        { "33 vectors, a partial SIMD group", { 132, 2, 1, 1 }, 0 },
        { "2048 values, 512 threads", { 2048, 1, 1, 1 }, 0 },
        { "4096 values, 1024 threads", { 4096, 1, 1, 1 }, 0 },
        { "rows longer than the threadgroup", { 8192, 1, 1, 1 }, 0 },
        { "planes and volumes", { 16, 3, 2, 2 }, 0 },
        { "rows with gaps", { 64, 5, 1, 1 }, 96 },
    };
    graph_harness h;
    for (const row_case & c : cases) {
        h.add(tezo_rms_norm(h.ctx(), rows(h, c), 1e-6f), c.what, norm_tol);
    }
    h.add(tezo_rms_norm_inplace(h.ctx(), h.input(256, 3), 1e-5f), "in place", norm_tol);
    compare_with_cpu(h);
}

TEST_F(RowReductions, GroupNorm) {
    struct group_case {
        const char * what;
        int64_t ne[3];
        int n_groups;
    };
    const group_case cases[] = {
        { "groups of 3 and 2 planes", { 4, 3, 5 }, 2 },
        { "one plane per group", { 8, 8, 32 }, 32 },
        { "more groups than the planes fill", { 16, 4, 6 }, 4 },
        { "one group", { 4, 1, 3 }, 1 },
        { "long groups", { 64, 16, 4 }, 2 },
    };
    graph_harness h;
    for (const group_case & c : cases) {
        h.add(tezo_group_norm(h.ctx(), h.input(c.ne[0], c.ne[1], c.ne[2]), c.n_groups), c.what, norm_tol);
    }
    compare_with_cpu(h);
}

namespace {

enum class mask_kind { none, f32, f16 };

struct soft_max_case {
    const char * what;
    int64_t ne[4];
    mask_kind mask;
    int64_t mask_rows;  // >= ne[1]: padded rows
    float scale;
    float max_bias;
};

} // namespace

TEST_F(RowReductions, SoftMax) {
    const soft_max_case cases[] = {
        { "rows shorter than a SIMD group", { 10, 16, 1, 1 }, mask_kind::none, 0, 1.0f, 0.0f },
        { "4-wide, 256 threads", { 4096, 1, 1, 1 }, mask_kind::none, 0, 1.0f, 0.0f },
        { "odd rows longer than the threadgroup", { 1001, 1, 1, 1 }, mask_kind::f32, 1, 0.5f, 0.0f },
        { "4-wide, f16 mask with padding", { 64, 7, 4, 1 }, mask_kind::f16, 8, 0.125f, 0.0f },
        { "f32 mask with padding", { 33, 5, 3, 1 }, mask_kind::f32, 8, 0.5f, 0.0f },
        { "4-wide, f32 mask", { 96, 3, 2, 1 }, mask_kind::f32, 3, 1.0f, 0.0f },
        { "f16 mask", { 18, 4, 2, 1 }, mask_kind::f16, 4, 1.0f, 0.0f },
        { "ALiBi over 6 heads, 4-wide f16", { 32, 4, 6, 1 }, mask_kind::f16, 8, 0.125f, 8.0f },
        { "ALiBi over 5 heads, f32", { 21, 2, 5, 1 }, mask_kind::f32, 2, 1.0f, 4.0f },
        { "ALiBi with two sequences", { 20, 3, 4, 2 }, mask_kind::f32, 3, 1.0f, 4.0f },
        { "several rows per thread pass", { 512, 2, 1, 1 }, mask_kind::f16, 2, 1.0f, 0.0f },
    };
    graph_harness h;
    for (const soft_max_case & c : cases) {
        tezo_tensor * x = h.input(c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
        tezo_tensor * mask = nullptr;
        if (c.mask != mask_kind::none) {
            mask = h.input(c.mask == mask_kind::f16 ? TEZO_TYPE_F16 : TEZO_TYPE_F32, c.ne[0], c.mask_rows);
        }
        h.add(tezo_soft_max_ext(h.ctx(), x, mask, c.scale, c.max_bias), c.what, soft_max_tol);
    }
    h.add(tezo_soft_max_inplace(h.ctx(), h.input(128, 2, 2)), "in place", soft_max_tol);
    compare_with_cpu(h);
}

TEST_F(RowReductions, SoftMaxOfSpecialRows) {
    // Row 0 is constant, row 1 masked everywhere but column 5, row 2 masked everywhere; the
    // same rows 4 wide (ne00 12) and not (ne00 13).
    for (const int64_t ne00 : { 12, 13 }) {
        SCOPED_TRACE(ne00);
        graph_harness h;
        tezo_tensor * x = h.input(ne00, 3);
        tezo_tensor * mask = h.input(ne00, 3);
        h.add(tezo_soft_max_ext(h.ctx(), x, mask, 1.0f, 0.0f), "special rows", soft_max_tol);
        ASSERT_TRUE(h.place());
        std::vector<float> xv = h.values(x);
        std::vector<float> mv((size_t) (3 * ne00), 0.0f);
        for (int64_t i = 0; i < ne00; i++) {
            xv[(size_t) i] = 0.75f;
            mv[(size_t) (ne00 + i)] = i == 5 ? 0.0f : -INFINITY;
            mv[(size_t) (2 * ne00 + i)] = -INFINITY;
        }
        h.set(x, xv);
        h.set(mask, mv);
        for (tezo_backend * b : { metal_, cpu_ }) {
            const std::vector<std::vector<uint8_t>> out = h.run(b);
            ASSERT_EQ(out.size(), 1u);
            const std::vector<float> y = as_floats(h.outputs()[0].t, out[0]);
            for (int64_t i = 0; i < ne00; i++) {
                EXPECT_NEAR(y[(size_t) i], 1.0f / (float) ne00, 1e-7f) << tezo_backend_name(b) << " " << i;
                EXPECT_EQ(y[(size_t) (ne00 + i)], i == 5 ? 1.0f : 0.0f) << tezo_backend_name(b) << " " << i;
                // No weight anywhere, rather than the NaNs of 0/0.
                EXPECT_EQ(y[(size_t) (2 * ne00 + i)], 0.0f) << tezo_backend_name(b) << " " << i;
            }
        }
    }
}

TEST_F(RowReductions, CausalMask) {
    struct mask_case {
        const char * what;
        int64_t ne[3];
        int n_past;
    };
    const mask_case cases[] = {
        { "8 per thread, above the diagonal", { 16, 5, 3 }, 0 },
        { "one per thread, with a past", { 10, 6, 2 }, 2 },
        { "a past covering every column", { 24, 4, 1 }, 30 },
        { "a square plane", { 7, 7, 1 }, 0 },
    };
    graph_harness h;
    for (const mask_case & c : cases) {
        h.add(tezo_diag_mask_inf(h.ctx(), h.input(c.ne[0], c.ne[1], c.ne[2]), c.n_past), c.what);
    }
    h.add(tezo_diag_mask_inf_inplace(h.ctx(), h.input(8, 8, 2), 1), "in place");
    compare_with_cpu(h);

    // n_past 0 masks exactly the elements above the diagonal.
    graph_harness g;
    tezo_tensor * m = tezo_diag_mask_inf(g.ctx(), g.input(7, 7), 0);
    g.add(m, "diagonal");
    const std::vector<std::vector<uint8_t>> out = run_gpu(g);
    ASSERT_EQ(out.size(), 1u);
    const std::vector<float> y = as_floats(m, out[0]);
    const std::vector<float> x = g.values(m->src[0]);
    for (int i1 = 0; i1 < 7; i1++) {
        for (int i0 = 0; i0 < 7; i0++) {
            const float v = y[(size_t) (i1 * 7 + i0)];
            if (i0 > i1) {
                EXPECT_EQ(v, -INFINITY) << i0 << "," << i1;
            } else {
                EXPECT_EQ(v, x[(size_t) (i1 * 7 + i0)]) << i0 << "," << i1;
            }
        }
    }
}
