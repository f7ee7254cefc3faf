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

std::atomic<int> g_forced{ -1 };

// The engine of a product of dense weights of type (m rows of k values) by n dense f32 rows.
tezo_mul_mat_path path_for(tezo_type type, int64_t k, int64_t m, int64_t n) {
    if (!large_shape(k, m, n)) {
        return tezo_mul_mat_path::own;
    }
    const int forced = g_forced.load(std::memory_order_relaxed);
    bool tiles = forced >= 0 ? forced == (int) tezo_mul_mat_path::panels : tiles_take(type);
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
