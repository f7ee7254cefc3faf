// Rotary position embedding on the stand-in against the CPU backend: both layouts, f32 and f16,
// YaRN scaling, rows longer than a threadgroup, rows with gaps, several planes and volumes.
//
// The GPU computes each angle as p * base^(-i0/n_dims), the CPU by repeated multiplication of
// p by base^(-2/n_dims): the angles differ by a few roundings, times p. With positions up to
// 40 and values in [-4, 4) that keeps |gpu - cpu| <= 1e-5 in f32; f16 results may also round
// to neighbouring halves: 1e-4 + 1e-3 |cpu|.
#include "graph_harness.h"

#include <gtest/gtest.h>

using namespace metal_test;

namespace {

class Rope : public GraphTest {};

struct rope_case {
    const char * what;
    tezo_type type;
    int64_t ne[4];
    int n_dims;
    int mode;
    bool yarn;          // ext_factor 1 with a quarter frequency scale
    int64_t row_width;  // > ne[0]: the rows are a view of rows this wide
};

const rope_case rope_cases[] = {
    { "normal", TEZO_TYPE_F32, { 64, 4, 6, 1 }, 64, 0, false, 0 },
    { "NeoX over part of the row", TEZO_TYPE_F32, { 64, 3, 4, 1 }, 32, 2, false, 0 },
    { "normal, YaRN", TEZO_TYPE_F32, { 32, 2, 5, 1 }, 32, 0, true, 0 },
    { "NeoX, YaRN", TEZO_TYPE_F32, { 48, 2, 5, 1 }, 48, 2, true, 0 },
    { "f16 normal", TEZO_TYPE_F16, { 32, 2, 3, 1 }, 32, 0, false, 0 },
    { "f16 NeoX over part of the row", TEZO_TYPE_F16, { 48, 2, 3, 1 }, 16, 2, false, 0 },
    { "f16 NeoX, YaRN", TEZO_TYPE_F16, { 64, 2, 3, 1 }, 64, 2, true, 0 },
    { "rows longer than the threadgroup", TEZO_TYPE_F32, { 2304, 1, 2, 1 }, 128, 0, false, 0 },
    { "NeoX rows longer than the threadgroup", TEZO_TYPE_F32, { 2304, 1, 2, 1 }, 128, 2, false, 0 },
    { "rows with gaps", TEZO_TYPE_F32, { 64, 4, 3, 1 }, 64, 2, false, 96 },
    { "planes and volumes", TEZO_TYPE_F32, { 16, 2, 3, 2 }, 16, 0, false, 0 },
};

const int32_t positions[] = { 0, 1, 7, 40, 3, 17 };

} // namespace

TEST_F(Rope, BothLayoutsAndYarnEqualTheCpu) {
    graph_harness h;
    std::vector<std::pair<tezo_tensor *, int64_t>> pos_inputs;
    for (const rope_case & c : rope_cases) {
        tezo_tensor * x;
        if (c.row_width == 0) {
            x = h.input(c.type, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
        } else {
            tezo_tensor * wide = h.input(c.type, c.row_width, c.ne[1], c.ne[2], c.ne[3]);
            x = tezo_view_4d(h.ctx(), wide, c.ne[0], c.ne[1], c.ne[2], c.ne[3], wide->nb[1], wide->nb[2], wide->nb[3], 0);
        }
        tezo_tensor * pos = h.input(TEZO_TYPE_I32, c.ne[2]);
        pos_inputs.emplace_back(pos, c.ne[2]);
        const float freq_scale = c.yarn ? 0.25f : 1.0f;
        const float ext_factor = c.yarn ? 1.0f : 0.0f;
        tezo_tensor * y = tezo_rope_custom(h.ctx(), x, pos, c.n_dims, c.mode, 0, 512, 10000.0f, freq_scale, ext_factor,
                                           1.0f, 32.0f, 1.0f);
        const tolerance tol = c.type == TEZO_TYPE_F32 ? tolerance{ 1e-5f, 0.0f } : tolerance{ 1e-4f, 1e-3f };
        h.add(y, c.what, tol);
    }
    tezo_tensor * xi = h.input(32, 3, 4);
    tezo_tensor * pi = h.input(TEZO_TYPE_I32, 4);
    pos_inputs.emplace_back(pi, 4);
    h.add(tezo_rope_custom_inplace(h.ctx(), xi, pi, 32, 2, 0, 512, 10000.0f, 0.5f, 1.0f, 1.0f, 32.0f, 1.0f), "in place",
          { 1e-5f, 0.0f });
    ASSERT_TRUE(h.place());
    for (const auto & [pos, n] : pos_inputs) {
        std::vector<int32_t> p((size_t) n);
        for (int64_t i = 0; i < n; i++) {
            p[(size_t) i] = positions[i % 6];
        }
        h.set(pos, p);
    }
    compare_with_cpu(h);
}

TEST_F(Rope, AtPositionZeroOnlyTheMagnitudeCorrectionActs) {
    // p = 0: every angle is 0, so the rotation is the identity times the YaRN magnitude
    // 1 + 0.1 ln(1 / freq_scale), and exactly the identity without YaRN.
    for (const bool yarn : { false, true }) {
        graph_harness h;
        tezo_tensor * x = h.input(16, 2, 1);
        tezo_tensor * pos = h.input(TEZO_TYPE_I32, 1);
        h.add(tezo_rope_custom(h.ctx(), x, pos, 16, yarn ? 2 : 0, 0, 512, 10000.0f, 0.25f, yarn ? 1.0f : 0.0f, 1.0f,
                               32.0f, 1.0f),
              "p 0");
        const std::vector<std::vector<uint8_t>> out = run_gpu(h);
        ASSERT_EQ(out.size(), 1u);
        const std::vector<float> y = as_floats(h.outputs()[0].t, out[0]);
        const std::vector<float> xv = h.values(x);
        const float m = yarn ? 1.0f + 0.1f * logf(4.0f) : 1.0f;
        for (size_t i = 0; i < y.size(); i++) {
            EXPECT_NEAR(y[i], xv[i] * m, 1e-6f * std::fabs(xv[i])) << i;
        }
    }
}
