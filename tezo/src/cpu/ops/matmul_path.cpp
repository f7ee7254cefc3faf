// Which engine computes a matrix product of 32 rows or more: the platform BLAS on threads of its
// own, or the tiled kernel's packed form on all of the computation's threads. The choice is a
// fixed rule of the product's shape and weight type, never a timing, so the bits of a result
// depend on the product alone and not on the thread counts or the machine's load.
#include "cpu/cpu_impl.h"
#include "quants/tiled/sgemm.h"

#include <atomic>

namespace {

bool is_contiguous_dense(const tezo_tensor * t) {
    const size_t bs = (size_t) tezo_blck_size(t->type);
    return t->nb[0] == tezo_type_size(t->type) && t->nb[1] == t->nb[0] * (size_t) t->ne[0] / bs &&
           t->nb[2] == t->nb[1] * (size_t) t->ne[1] && t->nb[3] == t->nb[2] * (size_t) t->ne[2];
}

// A product of many rows: every side 32 or more (the sources dense, the activations f32).
bool large_shape(int64_t k, int64_t m, int64_t n) { return k >= 32 && m >= 32 && n >= 32; }

// The tiles' weight types: f32, f16, q8_0, q4_0 and q4_K (their tiles take these with the
// activations converted once per product). Every other type goes to the BLAS, its weights
// widened to f32.
//
// Measured on this machine (a 15-core AMD EPYC with AVX2 and 512 KiB of second-level cache per
// core, shared with other builds at a load of 20 to 50; medians of alternated runs), at 8 threads:
// - one product through the executor (bench_mul_mat, BM_prompt_product_blas_vs_tiles): f32
//   weights of 2048 x 2048 by 128 tokens, the tiles at 2.3 times OpenBLAS's rate, by 512 tokens
//   1.1; rows of 768 values by 512 tokens 0.7 to 0.8 (OpenBLAS ahead on the product alone); q4_K
//   1.1 to 2.5 (OpenBLAS first widens the weights);
// - whole prompts of the reference decoder, where a product on the BLAS also keeps the graph to
//   4 threads: the 125M model's 512-token prompt in f32 (its products but one have rows of 768)
//   1.1 to 1.25 times as fast on the tiles, the 1.1e9 model's 1.08 times, its q4_K 128-token
//   prompt 4 to 6 times.
// So the rule takes the weight type alone.
bool tiles_take(tezo_type type) {
    switch (type) {
    case TEZO_TYPE_F32:
    case TEZO_TYPE_F16:
    case TEZO_TYPE_Q8_0:
    case TEZO_TYPE_Q4_0:
    case TEZO_TYPE_Q4_K:
        return true;
    default:
        return false;
    }
}

// Products of fewer than 32 rows (the decode step of several streams) that go to the packed
// form all the same: from this many rows of the type on, reading each weight block once for all
// rows costs less than the tiles' or dot products' passes. Measured on this machine
// (bench_mul_mat, BM_few_rows_product: the 1.1e9 model's feed-forward weights, 14 threads, the
// time of n rows over one row's): q4_0 at 4 rows 2.9 packed against 4.1, at 8 rows 4.4 against
// 6.4; q8_0 at 4 rows 2.0 against 2.5 (at 2 rows 1.6 against 1.1); f16 at 8 rows 2.0 against
// 2.2; q4_K at 8 rows 4.8 against 5.9 (at 4 rows 4.2 against 2.9, its dot products ahead); f32
// at 8 rows 1.4 against 1.9, at 16 rows 1.6 against 2.5 (at 4 rows 1.3 against 1.0). The packed
// form gives every element the bits of the tiles, so from these counts on the rule changes speed
// alone.
int64_t few_rows_from(tezo_type type) {
    switch (type) {
    case TEZO_TYPE_Q8_0:
    case TEZO_TYPE_Q4_0:
        return 4;
    case TEZO_TYPE_F32:
    case TEZO_TYPE_F16:
    case TEZO_TYPE_Q4_K:
        return 8;
    default:
        return 32;
    }
}

// Whether a product of n < 32 activation rows goes to the packed form. f16 weight rows of 64
// values or fewer (the attention's scores against the cached keys: a head's values per row) stay
// with the dot products, which widen such a row once for every activation row that shares it.
// Measured on this machine with the scores alone (32 heads over 4 key-value heads of 64 values,
// 14 threads, best of alternated runs): 8 streams over 1,280 cells took 119 us a layer there
// against 212 on the packed form, 16 streams over 2,560 cells 475 against 822.
// bench_mul_mat's BM_attention_products times these scores with the value products after them.
bool few_rows_packed(tezo_type type, int64_t k, int64_t n) {
    return n >= few_rows_from(type) && !(type == TEZO_TYPE_F16 && k <= 64);
}

std::atomic<int> g_forced{ -1 };

// The engine of a product of dense weights of type (m rows of k values) by n dense f32 rows.
// A forced path (the benchmarks') is taken wherever it can run: the packed form down to two
// activation rows, the BLAS on large shapes.
tezo_mul_mat_path path_for(tezo_type type, int64_t k, int64_t m, int64_t n) {
    const int forced = g_forced.load(std::memory_order_relaxed);
    if (forced == (int) tezo_mul_mat_path::own) {
        return tezo_mul_mat_path::own;
    }
    if (forced == (int) tezo_mul_mat_path::panels) {
        return k >= 32 && m >= 32 && n >= 2 && vembafile_sgemm_packed_takes(k, type) ? tezo_mul_mat_path::panels
                                                                                   : tezo_mul_mat_path::own;
    }
    const bool blas_forced = forced == (int) tezo_mul_mat_path::blas;
    if (k >= 32 && m >= 32 && n < 32 && few_rows_packed(type, k, n) && !blas_forced) {
        return vembafile_sgemm_packed_takes(k, type) ? tezo_mul_mat_path::panels : tezo_mul_mat_path::own;
    }
    if (!large_shape(k, m, n)) {
        return tezo_mul_mat_path::own;
    }
    bool tiles = !blas_forced && tiles_take(type);
#if !TEZO_HAVE_BLAS
    tiles = true;  // without a BLAS every product stays with the library's own kernels
#endif
    if (!tiles) {
        return tezo_mul_mat_path::blas;
    }
    // The packed form where this machine has vector panels; otherwise the tiles or the dot
    // products of the other paths, which give the same bits.
    return vembafile_sgemm_packed_takes(k, type) ? tezo_mul_mat_path::panels : tezo_mul_mat_path::own;
}

} // namespace

tezo_mul_mat_path tezo_mul_mat_path_of(const tezo_tensor * node) {
    const tezo_tensor * src0 = node->src[0];
    const tezo_tensor * src1 = node->src[1];
    if (node->op != TEZO_OP_MUL_MAT || !is_contiguous_dense(src0) || !is_contiguous_dense(src1) ||
        src1->type != TEZO_TYPE_F32) {
        return tezo_mul_mat_path::own;
    }
    return path_for(src0->type, src0->ne[0], node->ne[0], node->ne[1]);
}

bool tezo_cpu_mul_mat_uses_blas(const tezo_tensor * weights, int64_t n_rows) {
    return is_contiguous_dense(weights) &&
           path_for(weights->type, weights->ne[0], weights->ne[1], n_rows) == tezo_mul_mat_path::blas;
}

bool tezo_compute_forward_mul_mat_use_blas(const tezo_tensor * node) {
    return tezo_mul_mat_path_of(node) == tezo_mul_mat_path::blas;
}

void tezo_mul_mat_force_path(int path) { g_forced.store(path, std::memory_order_relaxed); }
