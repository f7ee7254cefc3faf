// The maintenance pass on real caches: shifted keys re-rotated in f16 and in block-quantized
// caches equal keys rotated afresh to their new positions, defragmentation moves the data with
// the cells, and the flags are served once.
#include "context/context.h"
#include "context/graph_size.h"
#include "graph/build_context.h"
#include "model/model.h"
#include "support/rng.h"
#include "vemba/context_fixture.h"
#include "vemba/log_capture.h"

#include "tezo-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using vk_test::context_ptr;
using vk_test::tiny_model_spec;

namespace {

// Places n tokens of sequence seq at positions pos0.. from cell `at`, as decoding would.
void occupy(vemba_kv_cache & kv, uint32_t at, int32_t pos0, int32_t n, int32_t seq) {
    vk_test::one_sequence_batch b(n, pos0, seq);
    kv.head = at;
    ASSERT_TRUE(vemba_kv_cache_find_slot(kv, b.batch));
    ASSERT_EQ(kv.head, at);
}

// The plain rotation of one head: adjacent pairs, angle pos * base^(-i0 / n_dims).
void rotate(float * x, int n_dims, int32_t pos, float base) {
    for (int i0 = 0; i0 < n_dims; i0 += 2) {
        const double theta = pos * std::pow((double) base, -(double) i0 / n_dims);
        const double c = std::cos(theta), s = std::sin(theta);
        const double x0 = x[i0], x1 = x[i0 + 1];
        x[i0] = (float) (x0 * c - x1 * s);
        x[i0 + 1] = (float) (x0 * s + x1 * c);
    }
}

std::vector<uint8_t> encode_row(tezo_type type, const std::vector<float> & row) {
    std::vector<uint8_t> out(tezo_row_size(type, (int64_t) row.size()));
    if (type == TEZO_TYPE_F32) {
        memcpy(out.data(), row.data(), out.size());
    } else {
        tezo_internal_get_type_traits(type).from_float(row.data(), out.data(), (int64_t) row.size());
    }
    return out;
}

std::vector<float> decode_row(tezo_type type, const uint8_t * data, int64_t n) {
    std::vector<float> row(n);
    if (type == TEZO_TYPE_F32) {
        memcpy(row.data(), data, n * sizeof(float));
    } else {
        tezo_internal_get_type_traits(type).to_float(data, row.data(), n);
    }
    return row;
}

struct shift_case {
    tezo_type type_k;
    uint32_t n_ctx;
    // The tolerance in units of the block's quantization step (f16: of its largest value times
    // 2^-10, the step of the format's mantissa at that magnitude).
    double steps;
};

// Keys of raw values rotated to their positions, stored, shifted by the sequence operations,
// re-rotated by the pass: each must equal the raw key rotated to its new position, within two
// quantization steps of its block (one for storing, one for storing again after the rotation;
// three for q4_0, whose clamp may cost a whole step each time).
TEST(KvMaintenance, ShiftedKeysEqualKeysRotatedAfresh) {
    const shift_case cases[] = {
        { TEZO_TYPE_F16, 64, 2.0 },
        { TEZO_TYPE_Q8_0, 8448, 2.0 },  // three chunks, the last one short
        { TEZO_TYPE_Q4_0, 64, 3.0 },  // the block's largest value of one sign may clamp a whole step
        { TEZO_TYPE_BF16, 64, 2.0 },
    };
    tiny_model_spec spec;
    spec.n_embd = 128;  // heads of 32 values: one q8_0 block
    auto model = vk_test::load_tiny_model(spec);
    ASSERT_NE(model, nullptr);
    const vemba_hparams & hp = model->hparams;
    const int64_t head = hp.n_embd_head_k, gqa = head * hp.n_head_kv;
    const float base = hp.rope_freq_base_train;

    for (const shift_case & c : cases) {
        SCOPED_TRACE(tezo_type_name(c.type_k));
        vemba_context_params params = vk_test::small_context_params(c.n_ctx);
        params.n_batch = params.n_ubatch = 32;
        params.type_k = c.type_k;
        context_ptr ctx = vk_test::new_quiet_context(model.get(), params);
        ASSERT_NE(ctx, nullptr);
        vemba_kv_cache & kv = ctx->kv_self;

        // Two runs of cells: one at the front, one ending at the last cell.
        const uint32_t runs[2][2] = { { 0, 20 }, { c.n_ctx - 12, 12 } };
        vk_test::rng r(7);
        std::vector<std::vector<float>> raw(kv.size);
        for (const auto & run : runs) {
            occupy(kv, run[0], (int32_t) run[0], (int32_t) run[1], 0);
            for (uint32_t cell = run[0]; cell < run[0] + run[1]; cell++) {
                raw[cell] = r.uniform_vector(gqa, -1.0f, 1.0f);
                std::vector<float> rotated = raw[cell];
                for (int64_t h = 0; h < hp.n_head_kv; h++) rotate(&rotated[h * head], (int) hp.n_rot, kv.cells[cell].pos, base);
                const std::vector<uint8_t> row = encode_row(c.type_k, rotated);
                for (tezo_tensor * k : kv.k_l) tezo_backend_tensor_set(k, row.data(), row.size() * cell, row.size());
            }
        }

        vemba_kv_cache_seq_add(ctx.get(), 0, 10, -1, 5);
        vemba_kv_cache_seq_div(ctx.get(), 0, 0, 10, 2);
        vemba_kv_cache_seq_add(ctx.get(), 0, (int32_t) c.n_ctx - 6, -1, -(int32_t) c.n_ctx - 100);
        ASSERT_TRUE(kv.has_shift);
        vemba_kv_cache_update(ctx.get());
        tezo_backend_sched_synchronize(ctx->sched);
        EXPECT_FALSE(kv.has_shift);

        const size_t row_size = tezo_row_size(c.type_k, gqa);
        std::vector<uint8_t> data(tezo_nbytes(kv.k_l[1]));
        tezo_backend_tensor_get(kv.k_l[1], data.data(), 0, data.size());
        int checked = 0;
        for (uint32_t cell = 0; cell < kv.size; cell++) {
            EXPECT_EQ(kv.cells[cell].delta, 0);
            if (raw[cell].empty() || kv.cells[cell].pos < 0) continue;
            std::vector<float> fresh = raw[cell];
            for (int64_t h = 0; h < hp.n_head_kv; h++) rotate(&fresh[h * head], (int) hp.n_rot, kv.cells[cell].pos, base);
            const std::vector<float> got = decode_row(c.type_k, data.data() + row_size * cell, gqa);
            const int64_t block = c.type_k == TEZO_TYPE_F16 || c.type_k == TEZO_TYPE_BF16 ? head : tezo_blck_size(c.type_k);
            for (int64_t b0 = 0; b0 < gqa; b0 += block) {
                double amax = 0;
                for (int64_t i = b0; i < b0 + block; i++) amax = std::max(amax, (double) std::fabs(fresh[i]));
                const double step = c.type_k == TEZO_TYPE_F16  ? amax / 1024
                                  : c.type_k == TEZO_TYPE_BF16 ? amax / 128
                                  : c.type_k == TEZO_TYPE_Q8_0 ? amax / 127
                                                               : amax / 8;
                for (int64_t i = b0; i < b0 + block; i++) {
                    ASSERT_NEAR(got[i], fresh[i], c.steps * step) << "cell " << cell << " value " << i;
                }
            }
            checked++;
        }
        EXPECT_EQ(checked, 20 + 1) << "eleven of the last run were shifted below 0 and freed";
    }
}

// A shift re-rotates the keys exactly when the architecture's graph rotated them: learned
// positions and ALiBi store keys that know nothing of their positions, whatever rope type the
// architecture's table names, so their shift only moves the cells' positions.
TEST(KvMaintenance, OnlyRotatedKeysAreRotatedAgain) {
    struct rotation_case {
        const char * name;
        const char * arch;
        uint32_t n_layer;
        bool rotates;
    };
    const rotation_case cases[] = {
        { "rotary positions", "vemba", 2, true },
        { "rotary positions of the 32-layer shape", "baichuan", 32, true },
        { "ALiBi of the 40-layer shape", "baichuan", 40, false },
        { "learned positions", "starcoder", 2, false },
        { "learned positions and ALiBi", "mpt", 2, false },
        { "ALiBi alone", "bloom", 2, false },
    };
    for (const rotation_case & c : cases) {
        SCOPED_TRACE(c.name);
        tiny_model_spec spec;
        spec.arch = c.arch;
        spec.n_layer = c.n_layer;
        auto model = vk_test::load_tiny_model(spec);
        ASSERT_NE(model, nullptr);
        context_ptr ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
        ASSERT_NE(ctx, nullptr);
        vemba_kv_cache & kv = ctx->kv_self;
        occupy(kv, 0, 0, 4, 0);
        tezo_tensor * k = kv.k_l[0];
        vk_test::rng r(3);
        const std::vector<float> values = r.uniform_vector(tezo_nelements(k), -1.0f, 1.0f);
        const std::vector<uint8_t> keys = encode_row(k->type, values);
        tezo_backend_tensor_set(k, keys.data(), 0, keys.size());

        vemba_kv_cache_seq_add(ctx.get(), 0, -1, -1, 2);
        EXPECT_EQ(kv.cells[3].pos, 5) << "the shift moves the positions in every case";
        vemba_kv_cache_update(ctx.get());
        tezo_backend_sched_synchronize(ctx->sched);

        std::vector<uint8_t> after(keys.size());
        tezo_backend_tensor_get(k, after.data(), 0, after.size());
        EXPECT_EQ(after != keys, c.rotates) << "the keys of the shifted cells";
        EXPECT_EQ(kv.has_shift, !c.rotates);
        EXPECT_EQ(kv.cells[3].delta, c.rotates ? 0 : 2);
    }
}

// Rows of K (and the columns of a transposed V) follow their cells.
TEST(KvMaintenance, DefragmentationMovesTheData) {
    auto model = vk_test::load_tiny_model(tiny_model_spec{});
    ASSERT_NE(model, nullptr);
    const vemba_hparams & hp = model->hparams;
    const int64_t gqa = hp.n_embd_head_k * hp.n_head_kv;
    for (bool flash : { false, true }) {
        SCOPED_TRACE(flash ? "rows of V" : "transposed V");
        vemba_context_params params = vk_test::small_context_params(flash ? 256 : 64);
        params.flash_attn = flash;
        params.type_k = params.type_v = TEZO_TYPE_F32;
        context_ptr ctx = vk_test::new_quiet_context(model.get(), params);
        ASSERT_NE(ctx, nullptr);
        vemba_kv_cache & kv = ctx->kv_self;
        const uint32_t n = kv.size;

        occupy(kv, 0, 0, 30, 0);
        vemba_kv_cache_seq_rm(ctx.get(), 0, 3, 7);
        vemba_kv_cache_seq_rm(ctx.get(), 0, 12, 13);
        vemba_kv_cache_seq_rm(ctx.get(), 0, 20, 25);
        // Each cell's K row and V entries hold its position.
        for (uint32_t il = 0; il < hp.n_layer; il++) {
            std::vector<float> k(gqa * n), v(gqa * n);
            for (uint32_t cell = 0; cell < n; cell++) {
                for (int64_t e = 0; e < gqa; e++) {
                    k[cell * gqa + e] = 1000.0f * il + kv.cells[cell].pos + 0.001f * e;
                    v[flash ? cell * gqa + e : e * n + cell] = -1000.0f * il - kv.cells[cell].pos - 0.001f * e;
                }
            }
            tezo_backend_tensor_set(kv.k_l[il], k.data(), 0, k.size() * sizeof(float));
            tezo_backend_tensor_set(kv.v_l[il], v.data(), 0, v.size() * sizeof(float));
        }
        vemba_kv_cache_defrag(ctx.get());
        vemba_kv_cache_update(ctx.get());
        tezo_backend_sched_synchronize(ctx->sched);
        EXPECT_FALSE(kv.do_defrag);
        ASSERT_EQ(vemba_kv_cache_cell_max(kv), kv.used) << "the used cells form the prefix";
        for (uint32_t il = 0; il < hp.n_layer; il++) {
            std::vector<float> k(gqa * n), v(gqa * n);
            tezo_backend_tensor_get(kv.k_l[il], k.data(), 0, k.size() * sizeof(float));
            tezo_backend_tensor_get(kv.v_l[il], v.data(), 0, v.size() * sizeof(float));
            for (uint32_t cell = 0; cell < kv.used; cell++) {
                const float pos = (float) kv.cells[cell].pos;
                for (int64_t e = 0; e < gqa; e++) {
                    ASSERT_FLOAT_EQ(k[cell * gqa + e], 1000.0f * il + pos + 0.001f * e) << "cell " << cell;
                    ASSERT_FLOAT_EQ(v[flash ? cell * gqa + e : e * n + cell], -1000.0f * il - pos - 0.001f * e)
                        << "cell " << cell;
                }
            }
        }
        // A cache without holes plans no move; the request is served all the same.
        vemba_kv_cache_defrag(ctx.get());
        vemba_kv_cache_update(ctx.get());
        EXPECT_FALSE(kv.do_defrag);
    }
}

// A deep model's most fragmented cache moves as much as one graph can hold.
TEST(KvMaintenance, DefragGraphOfADeepModelFitsTheNodeLimit) {
    tiny_model_spec spec;
    spec.n_layer = 32;
    spec.n_embd = 32;
    spec.n_head = 2;
    spec.n_head_kv = 1;
    spec.n_ff = 32;
    auto model = vk_test::load_tiny_model(spec);
    ASSERT_NE(model, nullptr);
    vemba_context_params params = vk_test::small_context_params(1024);
    params.n_batch = params.n_ubatch = 32;
    context_ptr ctx = vk_test::new_quiet_context(model.get(), params);
    ASSERT_NE(ctx, nullptr);
    vemba_kv_cache & kv = ctx->kv_self;
    occupy(kv, 0, 0, 1024, 0);
    for (int32_t p = 1; p < 1024; p += 2) {
        vemba_kv_cache_seq_rm(ctx.get(), 0, p, p + 1);
    }
    const vemba_defrag_plan plan = vemba_kv_cache_defrag_plan(kv, spec.n_layer);
    EXPECT_EQ(plan.n_moves, vemba_kv_cache_defrag_max_moves(spec.n_layer));
    const vemba_batch batch = {};
    const llm_build_cb cb = [](tezo_tensor *, const char *, int) {};
    llm_build_context llm(*ctx, batch, cb, false);
    llm.init();
    tezo_cgraph * gf = llm.build_defrag(plan.ids);
    EXPECT_LE(gf->n_nodes, (int) VEMBA_GRAPH_MAX_NODES);
    EXPECT_GE(gf->n_nodes, (int) (4 * spec.n_layer * plan.n_moves)) << "each move copies K and V of every layer";
    llm.free();
}

} // namespace
