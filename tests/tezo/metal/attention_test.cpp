// Fused attention on the stand-in against the CPU backend's FLASH_ATTN_EXT, with the kernel and
// dispatch the encoder picks for each shape, the layouts the operation-support test keeps on the
// CPU, and the special rows: a query that sees one entry gets that entry's value row, one that
// sees none gets zeros, and the query rows a block threadgroup computes past the last query are
// not written.
//
// Both backends turn the query into half precision and sum the scores in float; the GPU keeps
// its output accumulator in half precision (one rounding per 8 entries in the block kernel, per
// 32 in the vector kernel, and per merge of two SIMD groups), so with values in [-1, 1]:
// |gpu - cpu| <= 2^-10, two roundings of a value of at most 1 (the largest difference measured
// over the table is 0.71 2^-11).
#include "graph_harness.h"
#include "metal/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace metal_test;

namespace {

const float kTol = 0x1p-10f;

enum class mask_kind {
    none,
    causal,     // entry j visible to query i when j <= n_kv - n_q - 3 + i; the last 3 never
    random,     // values in [-2, 0], a quarter of them minus infinity
    alibi,      // causal, with minus the distance as the bias (max_bias 8)
    one_entry,  // each query sees one entry
    blind_row,  // causal, but query 1 sees nothing
};

struct attn_case {
    const char * what;
    int64_t d, n_q, n_head, n_head_kv, n_kv, n_seq;
    mask_kind mask;
    bool model_layout;  // q permuted from (d, heads, queries), k and v views of a cache of rows
    const char * kernel;
    int64_t nsg;
};

const attn_case cases[] = {
    { "block, 5 queries, 8 heads over 2", 64, 5, 8, 2, 64, 1, mask_kind::causal, false,
      "kernel_flash_attn_ext_f16_h64", 4 },
    { "block, 2 queries over 192 entries: 6 SIMD groups", 64, 2, 2, 2, 192, 1, mask_kind::random, false,
      "kernel_flash_attn_ext_f16_h64", 6 },
    { "block, 12 queries in two threadgroups", 80, 12, 2, 1, 96, 1, mask_kind::random, false,
      "kernel_flash_attn_ext_f16_h80", 4 },
    { "block, no mask", 96, 8, 2, 2, 128, 1, mask_kind::none, false, "kernel_flash_attn_ext_f16_h96", 4 },
    { "block, ALiBi", 112, 9, 4, 4, 64, 1, mask_kind::alibi, false, "kernel_flash_attn_ext_f16_h112", 4 },
    { "block, 4 queries of 128", 128, 4, 2, 1, 128, 1, mask_kind::causal, true, "kernel_flash_attn_ext_f16_h128", 4 },
    { "block, heads of 256", 256, 6, 2, 1, 64, 1, mask_kind::causal, false, "kernel_flash_attn_ext_f16_h256", 4 },
    { "block, two sequences over one cache", 64, 3, 4, 4, 32, 2, mask_kind::causal, false,
      "kernel_flash_attn_ext_f16_h64", 4 },
    { "block, a query that sees nothing", 64, 4, 2, 2, 64, 1, mask_kind::blind_row, false,
      "kernel_flash_attn_ext_f16_h64", 4 },
    { "vector, one query of 128", 128, 1, 4, 4, 256, 1, mask_kind::causal, true,
      "kernel_flash_attn_ext_vec_f16_h128", 8 },
    { "vector, 3 queries, 8 heads over 2", 128, 3, 8, 2, 64, 1, mask_kind::random, false,
      "kernel_flash_attn_ext_vec_f16_h128", 2 },
    { "vector, no mask", 128, 2, 2, 1, 96, 1, mask_kind::none, false, "kernel_flash_attn_ext_vec_f16_h128", 2 },
    { "vector, heads of 256 over 1024 entries", 256, 2, 2, 2, 1024, 1, mask_kind::alibi, false,
      "kernel_flash_attn_ext_vec_f16_h256", 32 },
    { "vector, a query that sees nothing", 256, 3, 1, 1, 64, 1, mask_kind::blind_row, false,
      "kernel_flash_attn_ext_vec_f16_h256", 2 },
};

struct attn_node {
    tezo_tensor * out;
    tezo_tensor * v;     // the value rows as created (a cache of rows in the model layout)
    tezo_tensor * mask;  // null for none
};

float mask_value(mask_kind kind, int64_t i, int64_t j, int64_t n_q, int64_t n_kv, float r) {
    const int64_t last = n_kv - n_q - 3 + i;  // the last entry query i sees
    switch (kind) {
        case mask_kind::causal:    return j <= last ? 0.0f : -INFINITY;
        case mask_kind::alibi:     return j <= last ? -(float) (last - j) : -INFINITY;
        case mask_kind::random:    return r < 0.25f ? -INFINITY : -2.0f * r;
        case mask_kind::one_entry: return j == (i * 7 + 3) % n_kv ? 0.0f : -INFINITY;
        case mask_kind::blind_row: return i != 1 && j <= last ? 0.0f : -INFINITY;
        case mask_kind::none:      break;
    }
    return 0.0f;
}

attn_node build(graph_harness & h, const attn_case & c) {
    tezo_context * ctx = h.ctx();
    const input_range unit = { -1.0f, 1.0f };
    tezo_tensor * q;
    tezo_tensor * k;
    tezo_tensor * v;
    attn_node n{};
    if (c.model_layout) {
        q = tezo_permute(ctx, h.input(TEZO_TYPE_F32, c.d, c.n_head, c.n_q, c.n_seq, { -2.0f, 2.0f }), 0, 2, 1, 3);
        tezo_tensor * kc = h.input(TEZO_TYPE_F16, c.d * c.n_head_kv, c.n_kv, 1, 1, unit);
        tezo_tensor * vc = h.input(TEZO_TYPE_F16, c.d * c.n_head_kv, c.n_kv, 1, 1, unit);
        k = tezo_view_3d(ctx, kc, c.d, c.n_kv, c.n_head_kv, kc->nb[1], c.d * sizeof(uint16_t), 0);
        v = tezo_view_3d(ctx, vc, c.d, c.n_kv, c.n_head_kv, vc->nb[1], c.d * sizeof(uint16_t), 0);
        n.v = vc;
    } else {
        q = h.input(TEZO_TYPE_F32, c.d, c.n_q, c.n_head, c.n_seq, { -2.0f, 2.0f });
        k = h.input(TEZO_TYPE_F16, c.d, c.n_kv, c.n_head_kv, 1, unit);
        v = h.input(TEZO_TYPE_F16, c.d, c.n_kv, c.n_head_kv, 1, unit);
        n.v = v;
    }
    if (c.mask != mask_kind::none) {
        n.mask = h.input(TEZO_TYPE_F16, c.n_kv, TEZO_PAD(c.n_q, TEZO_KQ_MASK_PAD));
    }
    const float max_bias = c.mask == mask_kind::alibi ? 8.0f : 0.0f;
    n.out = tezo_flash_attn_ext(ctx, q, k, v, n.mask, 1.0f / std::sqrt((float) c.d), max_bias);
    return n;
}

// The mask's rows past the queries are masked everywhere, as the model library pads them.
void fill_mask(graph_harness & h, const attn_case & c, tezo_tensor * mask, uint64_t seed) {
    vk_test::rng r(seed);
    std::vector<float> m((size_t) tezo_nelements(mask), -INFINITY);
    for (int64_t i = 0; i < c.n_q; i++) {
        for (int64_t j = 0; j < c.n_kv; j++) {
            m[(size_t) (i * c.n_kv + j)] = mask_value(c.mask, i, j, c.n_q, c.n_kv, r.uniform(0.0f, 1.0f));
        }
    }
    h.set(mask, m);
}

class FusedAttention : public GraphTest {
protected:
    static tezo_metal_context * metal_ctx() { return static_cast<tezo_metal_context *>(metal_->context); }
};

} // namespace

TEST_F(FusedAttention, EqualsTheCpusWithinHalfPrecision) {
    graph_harness h;
    std::vector<attn_node> nodes;
    for (const attn_case & c : cases) {
        nodes.push_back(build(h, c));
        h.add(nodes.back().out, c.what, { kTol, 0.0f });
    }
    ASSERT_TRUE(h.place());
    for (size_t i = 0; i < nodes.size(); i++) {
        if (nodes[i].mask != nullptr) {
            fill_mask(h, cases[i], nodes[i].mask, 100 + i);
        }
    }
    for (size_t i = 0; i < nodes.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        tezo_metal_attn_plan p;
        ASSERT_TRUE(tezo_metal_plan_flash_attn_ext(metal_ctx(), nodes[i].out, &p));
        EXPECT_STREQ(tezo_metal_kernel_name(p.kernel), cases[i].kernel);
        EXPECT_EQ(p.nsg, cases[i].nsg);
    }
    compare_with_cpu(h);
}

TEST_F(FusedAttention, AQueryThatSeesOneEntryGetsItsValueRow) {
    const attn_case cs[] = {
        { "block", 64, 5, 4, 2, 96, 1, mask_kind::one_entry, false, "", 0 },
        { "vector", 128, 2, 4, 2, 96, 1, mask_kind::one_entry, true, "", 0 },
    };
    for (const attn_case & c : cs) {
        SCOPED_TRACE(c.what);
        graph_harness h;
        const attn_node n = build(h, c);
        h.add(n.out, c.what);
        ASSERT_TRUE(h.place());
        fill_mask(h, c, n.mask, 7);
        const std::vector<std::vector<uint8_t>> got = run_gpu(h);
        ASSERT_EQ(got.size(), 1u);
        const std::vector<float> out = as_floats(n.out, got[0]);
        const std::vector<float> values = h.values(n.v);
        // Row j of head g of the value rows: contiguous values of d elements.
        const int64_t group = c.n_head / c.n_head_kv;
        for (int64_t i = 0; i < c.n_q; i++) {
            const int64_t j = (i * 7 + 3) % c.n_kv;
            for (int64_t hd = 0; hd < c.n_head; hd++) {
                const int64_t g = hd / group;
                const size_t vrow = c.model_layout ? (size_t) ((j * c.n_head_kv + g) * c.d) : (size_t) ((g * c.n_kv + j) * c.d);
                const size_t orow = (size_t) ((i * c.n_head + hd) * c.d);
                for (int64_t e = 0; e < c.d; e++) {
                    ASSERT_EQ(out[orow + (size_t) e], values[vrow + (size_t) e])
                        << "query " << i << " head " << hd << " element " << e;
                }
            }
        }
    }
}

TEST_F(FusedAttention, TheRowsPastTheLastQueryAreNotWritten) {
    // Five queries: the block threadgroup computes eight rows. A tensor made right after the
    // result lies right behind it in the buffer and must keep its values.
    graph_harness h;
    const attn_case c = { "5 queries", 64, 5, 2, 2, 32, 1, mask_kind::causal, false, "", 0 };
    const attn_node n = build(h, c);
    tezo_tensor * guard = h.input(TEZO_TYPE_F32, 64, 16);
    h.add(n.out, c.what);
    ASSERT_TRUE(h.place());
    ASSERT_EQ((const char *) guard->data, (const char *) n.out->data + tezo_nbytes(n.out));
    fill_mask(h, c, n.mask, 3);
    ASSERT_EQ(run_gpu(h).size(), 1u);
    std::vector<float> after((size_t) tezo_nelements(guard));
    tezo_backend_tensor_get(guard, after.data(), 0, tezo_nbytes(guard));
    EXPECT_EQ(after, h.values(guard));
}

TEST_F(FusedAttention, EachShapeDispatchesThePlannedKernel) {
    dispatch_log log;
    graph_harness h;
    const attn_case c1 = { "one query", 128, 1, 2, 2, 64, 1, mask_kind::none, false, "", 0 };
    const attn_case c4 = { "four queries", 128, 4, 2, 2, 64, 1, mask_kind::none, false, "", 0 };
    const attn_case c6 = { "six SIMD groups", 64, 7, 3, 1, 192, 2, mask_kind::causal, false, "", 0 };
    const attn_node n1 = build(h, c1);
    const attn_node n4 = build(h, c4);
    const attn_node n6 = build(h, c6);
    h.add(n1.out, c1.what);
    h.add(n4.out, c4.what);
    h.add(n6.out, c6.what);
    ASSERT_TRUE(h.place());
    fill_mask(h, c6, n6.mask, 5);
    tezo_backend_metal_set_n_cb(metal_, 1);
    ASSERT_EQ(h.run(metal_).size(), 3u);
    tezo_backend_metal_set_n_cb(metal_, 4);
    struct want {
        const char * kernel;
        tezo::mtl::size3 grid, threads;
        uint64_t tg_memory;
    };
    const want wants[] = {
        // 2 (D + 2 nsg 33 + nsg D) bytes, rounded up to 16.
        { "kernel_flash_attn_ext_vec_f16_h128", { 1, 2, 1 }, { 32, 2, 1 }, 1040 },
        // 16 (D + 80 nsg) bytes.
        { "kernel_flash_attn_ext_f16_h128", { 1, 2, 1 }, { 32, 4, 1 }, 7168 },
        { "kernel_flash_attn_ext_f16_h64", { 1, 3, 2 }, { 32, 6, 1 }, 8704 },
    };
    ASSERT_EQ(log.records.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const tezo::mtl::dispatch_record & r = log.records[i];
        SCOPED_TRACE(wants[i].kernel);
        EXPECT_EQ(r.kernel, wants[i].kernel);
        EXPECT_TRUE(r.grid.x == wants[i].grid.x && r.grid.y == wants[i].grid.y && r.grid.z == wants[i].grid.z);
        EXPECT_TRUE(r.threads.x == wants[i].threads.x && r.threads.y == wants[i].threads.y && r.threads.z == 1);
        EXPECT_EQ(r.threadgroup_memory, wants[i].tg_memory);
    }
}

TEST_F(FusedAttention, KeepsOnTheCpuWhatItsKernelsDoNotRead) {
    graph_harness h;
    tezo_context * ctx = h.ctx();
    const auto fa = [&](int64_t d, int64_t n_kv, tezo_type kt, tezo_type vt, tezo_type qt = TEZO_TYPE_F32) {
        tezo_tensor * q = h.input(qt, d, 2, 2);
        tezo_tensor * k = h.input(kt, d, n_kv, 2);
        tezo_tensor * v = h.input(vt, d, n_kv, 2);
        return tezo_flash_attn_ext(ctx, q, k, v, nullptr, 0.125f, 0.0f);
    };
    const tezo_type F16 = TEZO_TYPE_F16;
    struct refusal {
        const char * what;
        tezo_tensor * node;
        bool supported;
    };
    const refusal rs[] = {
        { "f16 keys and values", fa(64, 32, F16, F16), true },
        // A quantized or f32 cache would be read as f16.
        { "q8_0 keys", fa(64, 32, TEZO_TYPE_Q8_0, F16), false },
        { "q4_0 values", fa(64, 32, F16, TEZO_TYPE_Q4_0), false },
        { "f32 keys and values", fa(64, 32, TEZO_TYPE_F32, TEZO_TYPE_F32), false },
        { "heads of 192", fa(192, 32, F16, F16), false },
        { "heads of 32", fa(32, 32, F16, F16), false },
        { "a cache of 48 entries", fa(64, 48, F16, F16), false },
        { "f16 queries", fa(64, 32, F16, F16, F16), false },
    };
    for (const refusal & r : rs) {
        EXPECT_EQ(tezo_backend_supports_op(metal_, r.node), r.supported) << r.what;
    }
    // A head size without a kernel has no plan, which the encoder would stop on.
    tezo_metal_attn_plan p;
    EXPECT_FALSE(tezo_metal_plan_flash_attn_ext(metal_ctx(), rs[4].node, &p));
}
