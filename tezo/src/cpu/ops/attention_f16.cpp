// FLASH_ATTN_EXT over f16 keys and values, the cache of every decoder: rows that attend the same
// key and value rows go over them together (each key and value row read once for all of them),
// and when there are few rows (a decode step) their keys are cut into chunks that all threads
// share, each chunk's soft-max state kept apart and the states merged in key order.
#include "cpu/ops/transformer_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace tezo::cpu;

namespace {

// Keys a row must see for its keys to be cut into chunks, the most chunks per row and the
// fewest keys per chunk. A decode step has as many row groups as the model has key heads (four,
// say), so without a cut only that many threads would work, even over a cache of a hundred keys;
// with chunks of at least 32 keys the states to merge stay few (at most 16 per row).
constexpr int64_t SPLIT_MIN_KEYS = 64;
constexpr int64_t SPLIT_MAX_CHUNKS = 16;
constexpr int64_t CHUNK_MIN_KEYS = 32;
// Row groups below which the keys are cut: a decode step of a few tokens.
constexpr int64_t SPLIT_MAX_GROUPS = TEZO_FA_MAX_TALLY;

// Rows ir = (iq3 * n_head + iq2) * N + iq1. The rows of the query heads of one key head, all N
// queries of each, are consecutive: runs of N * rk rows, cut into groups of up to TEZO_FA_ROWS.
// The merge of n soft-max states of one row (each D accumulators, then M and S, stride floats
// apart), in their order: M the largest, each state weighed by exp(M_c - M) (1 when M_c is M),
// S and the accumulators summed with fused multiply-adds, out = acc / S (0 when S is 0).
void merge_states(int64_t D, int64_t n, const float * parts, size_t stride, float * out) {
    float M = -INFINITY;
    for (int64_t c = 0; c < n; c++) {
        M = std::max(M, parts[c * stride + D]);
    }
    float S = 0.0f;
    memset(out, 0, sizeof(float) * (size_t) D);
    for (int64_t c = 0; c < n; c++) {
        const float * p = parts + c * stride;
        if (p[D] == -INFINITY) {
            continue;
        }
        const float w = p[D] == M ? 1.0f : scalar::exp_lane(p[D] - M);
        S = std::fmaf(p[D + 1], w, S);
        kernels().fma_row_f32(D, out, p, w);
    }
    if (S == 0.0f) {
        memset(out, 0, sizeof(float) * (size_t) D);
        return;
    }
    kernels().vec_scale_dense(out, 1.0f / S, out, D);
}

struct fa_shape {
    int64_t D, N, n_head, n_batch, n_kv, rk2, rk3;
    int64_t run, groups_per_run, n_groups;
    int64_t chunk, n_chunks;  // n_chunks 1: the keys are not cut

    fa_shape(const tezo_tensor * q, const tezo_tensor * k) {
        D = q->ne[0], N = q->ne[1], n_head = q->ne[2], n_batch = q->ne[3];
        n_kv = k->ne[1];
        rk2 = n_head / k->ne[2];
        rk3 = n_batch / k->ne[3];
        run = N * rk2;
        groups_per_run = (run + TEZO_FA_ROWS - 1) / TEZO_FA_ROWS;
        n_groups = N * n_head * n_batch / run * groups_per_run;
        chunk = n_kv;
        n_chunks = 1;
        if (n_kv >= SPLIT_MIN_KEYS && n_groups <= SPLIT_MAX_GROUPS) {
            chunk = std::max(CHUNK_MIN_KEYS, TEZO_PAD((n_kv + SPLIT_MAX_CHUNKS - 1) / SPLIT_MAX_CHUNKS, 32));
            n_chunks = (n_kv + chunk - 1) / chunk;
        }
    }
    // The rows [first, first + count) of group g.
    void rows_of(int64_t g, int64_t * first, int64_t * count) const {
        const int64_t r = g / groups_per_run, sub = g % groups_per_run;
        *first = r * run + sub * TEZO_FA_ROWS;
        *count = std::min<int64_t>(TEZO_FA_ROWS, run - sub * TEZO_FA_ROWS);
    }
    // Floats of one row's state in the work buffer: D accumulators, M, S, padded to 8.
    int64_t part_floats() const { return D + 8; }
};

} // namespace

bool tezo_flash_attn_ext_f16_applies(const tezo_tensor * q, const tezo_tensor * k, const tezo_tensor * v,
                                      const tezo_tensor * mask) {
    // Query heads map onto key and value heads alike, so one group shares both.
    return q->type == TEZO_TYPE_F32 && k->type == TEZO_TYPE_F16 && v->type == TEZO_TYPE_F16 &&
           (mask == nullptr || mask->type == TEZO_TYPE_F16) && q->ne[0] % 32 == 0 && q->ne[0] <= TEZO_FA_MAX_D &&
           k->ne[2] == v->ne[2] && k->ne[3] == v->ne[3];
}

size_t tezo_flash_attn_ext_f16_work_size(const tezo_tensor * q, const tezo_tensor * k) {
    const fa_shape sh(q, k);
    if (sh.n_chunks == 1) {
        return 0;
    }
    return sizeof(float) * (size_t) (sh.N * sh.n_head * sh.n_batch * sh.n_chunks * sh.part_floats());
}

void tezo_flash_attn_ext_f16(const tezo_compute_params * params, const tezo_tensor * q, const tezo_tensor * k,
                             const tezo_tensor * v, const tezo_tensor * mask, tezo_tensor * dst,
                             tezo_compute_state * state, float scale, float max_bias, uint32_t n_head_log2, float m0,
                             float m1) {
    const fa_shape sh(q, k);
    const int64_t D = sh.D;
    const bool split = sh.n_chunks > 1;
    float * parts = (float *) params->wdata;
    if (split) {
        TEZO_ASSERT(params->wsize >= tezo_flash_attn_ext_f16_work_size(q, k));
    }

    // One work item: a group's rows over one chunk of keys (all keys when they are not cut).
    // Items of one chunk are consecutive, every group of rows over the same keys: a cache cell
    // holds the keys of every head side by side, so a task's run of items reads whole cells, one
    // stretch of memory, and no line is fetched for one head and again later for another.
    const int64_t n_items = sh.n_groups * sh.n_chunks;
    alignas(32) tezo_fp16_t q16[TEZO_FA_ROWS][TEZO_FA_MAX_D];
    alignas(32) float acc_own[TEZO_FA_ROWS][TEZO_FA_MAX_D + 8];
    float M_own[TEZO_FA_ROWS], S_own[TEZO_FA_ROWS];
    int64_t row_iq1[TEZO_FA_ROWS], row_iq2[TEZO_FA_ROWS], row_iq3[TEZO_FA_ROWS];

    const auto out_of = [&](int64_t iq1, int64_t iq2, int64_t iq3) {
        return (float *) ((char *) dst->data + iq1 * dst->nb[2] + iq2 * dst->nb[1] + iq3 * dst->nb[3]);
    };
    const auto part_of = [&](int64_t ir, int64_t c) { return parts + (ir * sh.n_chunks + c) * sh.part_floats(); };

    const auto run_item = [&](int64_t item) {
        const int64_t g = item % sh.n_groups, c = item / sh.n_groups;
        int64_t first, count;
        sh.rows_of(g, &first, &count);
        tezo_fa_rows r{};
        r.D = D;
        r.n_rows = (int32_t) count;
        r.scale = scale;
        int64_t ik2 = 0, ik3 = 0;
        for (int64_t j = 0; j < count; j++) {
            const int64_t ir = first + j;
            const int64_t iq3 = ir / (sh.n_head * sh.N);
            const int64_t iq2 = (ir - iq3 * sh.n_head * sh.N) / sh.N;
            const int64_t iq1 = ir - iq3 * sh.n_head * sh.N - iq2 * sh.N;
            row_iq1[j] = iq1, row_iq2[j] = iq2, row_iq3[j] = iq3;
            ik2 = iq2 / sh.rk2, ik3 = iq3 / sh.rk3;
            kernels().fp32_to_fp16_row((const float *) ((const char *) q->data + iq1 * q->nb[1] + iq2 * q->nb[2] +
                                                        iq3 * q->nb[3]),
                                       q16[j], D);
            r.q[j] = q16[j];
            r.mask[j] = mask ? (const tezo_fp16_t *) ((const char *) mask->data + iq1 * mask->nb[1]) : nullptr;
            r.slope[j] = max_bias <= 0.0f ? 1.0f
                         : (uint32_t) iq2 < n_head_log2 ? powf(m0, (float) (iq2 + 1))
                                                        : powf(m1, (float) (2 * ((uint32_t) iq2 - n_head_log2) + 1));
            r.acc[j] = split ? part_of(ir, c) : acc_own[j];
            M_own[j] = -INFINITY;
            S_own[j] = 0.0f;
            memset(r.acc[j], 0, sizeof(float) * (size_t) D);
        }
        r.M = M_own;
        r.S = S_own;
        r.k = (const char *) k->data + ik2 * k->nb[2] + ik3 * k->nb[3];
        r.k_stride = k->nb[1];
        r.v = (const char *) v->data + ik2 * v->nb[2] + ik3 * v->nb[3];
        r.v_stride = v->nb[1];
        r.k0 = c * sh.chunk;
        r.k1 = std::min(sh.n_kv, r.k0 + sh.chunk);
        kernels().fa_rows_f16(r);
        if (split) {
            for (int64_t j = 0; j < count; j++) {
                r.acc[j][D] = M_own[j];
                r.acc[j][D + 1] = S_own[j];
            }
            return g;
        }
        for (int64_t j = 0; j < count; j++) {
            // One chunk: the merge of one state is that state divided by its sum.
            float * out = out_of(row_iq1[j], row_iq2[j], row_iq3[j]);
            acc_own[j][D] = M_own[j];
            acc_own[j][D + 1] = S_own[j];
            merge_states(D, 1, acc_own[j], (size_t) sh.part_floats(), out);
        }
        return g;
    };
    // The rows of group g from the states of all its chunks, in key order.
    const auto merge = [&](int64_t g) {
        int64_t first, count;
        sh.rows_of(g, &first, &count);
        for (int64_t ir = first; ir < first + count; ir++) {
            const int64_t iq3 = ir / (sh.n_head * sh.N);
            const int64_t iq2 = (ir - iq3 * sh.n_head * sh.N) / sh.N;
            const int64_t iq1 = ir - iq3 * sh.n_head * sh.N - iq2 * sh.N;
            merge_states(D, sh.n_chunks, part_of(ir, 0), (size_t) sh.part_floats(), out_of(iq1, iq2, iq3));
        }
    };

    if (state == nullptr || params->nth == 1) {
        // Outside the executor, or alone: each task takes whole groups, chunk by chunk.
        for (int64_t c = 0; c < sh.n_chunks; c++) {
            for (int64_t g = params->ith; g < sh.n_groups; g += params->nth) {
                run_item(c * sh.n_groups + g);
            }
        }
        for (int64_t g = params->ith; split && g < sh.n_groups; g += params->nth) {
            merge(g);
        }
        return;
    }
    // The thread that finishes a group's last chunk merges the group; the executor clears the
    // tallies when it publishes the phase.
    std::atomic<int32_t> * tally = state->shared->tally;
    tezo_chunks chunks = tezo_chunks_begin(params, state, n_items, dst);
    for (int64_t item; (item = tezo_chunks_next(params, state, &chunks)) >= 0;) {
        const int64_t g = run_item(item);
        if (split && tally[g].fetch_add(1, std::memory_order_acq_rel) == sh.n_chunks - 1) {
            merge(g);
        }
    }
}
