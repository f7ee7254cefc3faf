// The graph plan: how many tasks each node is split into, how much shared work buffer the
// kernels need, and the thread count of a whole graph.
#include "cpu/cpu_impl.h"
#include "cpu/ops/transformer_kernels.h"
#include "quants/tiled/sgemm.h"

#include <algorithm>
#include <cstdio>

namespace {

int unary_n_tasks(const tezo_tensor * node, int n_threads) {
    switch (tezo_get_unary_op(node)) {
        case TEZO_UNARY_OP_ABS:
        case TEZO_UNARY_OP_SGN:
        case TEZO_UNARY_OP_NEG:
        case TEZO_UNARY_OP_STEP:
        case TEZO_UNARY_OP_TANH:
        case TEZO_UNARY_OP_ELU:
        case TEZO_UNARY_OP_RELU:
        case TEZO_UNARY_OP_SIGMOID:
        case TEZO_UNARY_OP_HARDSWISH:
        case TEZO_UNARY_OP_HARDSIGMOID:
            return 1;
        case TEZO_UNARY_OP_GELU:
        case TEZO_UNARY_OP_GELU_QUICK:
        case TEZO_UNARY_OP_SILU:
            return n_threads;
        default:
            TEZO_ASSERT(false);
    }
}

size_t row_bytes_f32(int64_t ne, int n) { return sizeof(float) * (size_t) ne * (size_t) n; }

// Bytes of shared work buffer a node's kernel uses with n tasks.
size_t work_bytes(const tezo_tensor * node, int n) {
    const tezo_tensor * src0 = node->src[0];
    const tezo_tensor * src1 = node->src[1];
    switch (node->op) {
        case TEZO_OP_DUP:
        case TEZO_OP_CPY:
            if (tezo_is_quantized(node->type) ||
                (src0->type == TEZO_TYPE_F16 && src1 && src1->type == TEZO_TYPE_BF16) ||
                (src0->type == TEZO_TYPE_BF16 && src1 && src1->type == TEZO_TYPE_F16)) {
                // The converter paths widen whole source rows: budget the longer of the two row lengths.
                return row_bytes_f32(std::max(node->ne[0], src0->ne[0]), n);
            }
            return 0;
        case TEZO_OP_ADD:
        case TEZO_OP_ADD1:
        case TEZO_OP_OUT_PROD:
            return tezo_is_quantized(src0->type) ? row_bytes_f32(src0->ne[0], n) : 0;
        case TEZO_OP_ACC:
            return tezo_is_quantized(src0->type) ? row_bytes_f32(src1->ne[0], n) : 0;
        case TEZO_OP_MUL_MAT: {
            const tezo_type vec_dot_type = tezo_internal_get_type_traits(src0->type).vec_dot_type;
            const tezo_mul_mat_path path = tezo_mul_mat_path_of(node);
            if (path == tezo_mul_mat_path::blas) {
                if (src0->type != TEZO_TYPE_F32) {
                    return sizeof(float) * (size_t) (src0->ne[0] * src0->ne[1] * src1->ne[2] * src1->ne[3]);
                }
            } else if (path == tezo_mul_mat_path::panels) {
                return vembafile_sgemm_packed_size(src1->ne[1], src1->ne[0], src0->type) * (size_t) (src1->ne[2] * src1->ne[3]);
            } else if (src1->type != vec_dot_type) {
                return tezo_row_size(vec_dot_type, tezo_nelements(src1));
            }
            return 0;
        }
        case TEZO_OP_MUL_MAT_ID: {
            const tezo_type vec_dot_type = tezo_internal_get_type_traits(src0->type).vec_dot_type;
            size_t cur = 0;
            if (src1->type != vec_dot_type) {
                cur = tezo_row_size(vec_dot_type, tezo_nelements(src1));
            }
            // Per expert a count and a start, then one map entry per use of an expert.
            const int n_as = (int) src0->ne[2];
            const tezo_tensor * ids = node->src[2];
            cur = TEZO_PAD(cur, sizeof(int64_t));
            cur += 2 * (size_t) n_as * sizeof(int64_t);
            cur += (size_t) ids->ne[0] * (size_t) ids->ne[1] * 2 * sizeof(int32_t);
            return cur;
        }
        case TEZO_OP_SOFT_MAX:
        case TEZO_OP_ROPE:
        case TEZO_OP_ROPE_BACK:
            return row_bytes_f32(node->ne[0], n);
        case TEZO_OP_CONV_TRANSPOSE_1D: {
            TEZO_ASSERT(node->src[0]->ne[3] == 1);
            TEZO_ASSERT(node->src[1]->ne[2] == 1);
            TEZO_ASSERT(node->src[1]->ne[3] == 1);
            const size_t count = (size_t) (src0->ne[0] * src0->ne[1] * src0->ne[2] + src1->ne[0] * src1->ne[1]);
            if ((src0->type == TEZO_TYPE_F16 || src0->type == TEZO_TYPE_BF16) && src1->type == TEZO_TYPE_F32) {
                return 2 * count;
            }
            if (src0->type == TEZO_TYPE_F32 && src1->type == TEZO_TYPE_F32) {
                return 4 * count;
            }
            TEZO_ASSERT(false);
            return 0;
        }
        case TEZO_OP_CONV_TRANSPOSE_2D:
            // The kernel and the regrouped input of every batch (all batches are computed).
            return 2 * (size_t) (src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3] +
                                 src1->ne[0] * src1->ne[1] * src1->ne[2] * src1->ne[3]);
        case TEZO_OP_FLASH_ATTN:
        case TEZO_OP_FLASH_FF:
        case TEZO_OP_FLASH_ATTN_BACK: {
            if (src1->type != TEZO_TYPE_F32 && src1->type != TEZO_TYPE_F16 && src1->type != TEZO_TYPE_BF16) {
                return 0;
            }
            const size_t p = (size_t) TEZO_PAD(src1->ne[1], 4);
            if (node->op == TEZO_OP_FLASH_ATTN) {
                return 8 * p * (size_t) n;
            }
            if (node->op == TEZO_OP_FLASH_FF) {
                return 8 * (size_t) src1->ne[1] * (size_t) n;
            }
            return 16 * std::max((size_t) src0->ne[0], p) * (size_t) n;
        }
        case TEZO_OP_FLASH_ATTN_EXT:
            // The f16 form keeps the soft-max state of every row and chunk of keys when it cuts
            // the keys of a decode step.
            if (tezo_flash_attn_ext_f16_applies(src0, src1, node->src[2], node->src[3])) {
                return std::max(12 * (size_t) src0->ne[0] * (size_t) n, tezo_flash_attn_ext_f16_work_size(src0, src1));
            }
            return 12 * (size_t) src0->ne[0] * (size_t) n;
        case TEZO_OP_CROSS_ENTROPY_LOSS:
            return tezo_type_size(node->type) * (size_t) n * (size_t) (src0->ne[0] + 1);
        default:
            return 0;
    }
}

// Tasks of a node that have work to do. On the BLAS path with f32 weights only task 0 works when
// the BLAS runs the product on threads of its own, and no more tasks than the product has parts
// when ours share it; a graph made of such products alone starts no threads of ours, which would
// otherwise cost a thread start and join per call for nothing.
int working_tasks(const tezo_tensor * node, int n_tasks) {
    if (node->op == TEZO_OP_MUL_MAT && node->src[0]->type == TEZO_TYPE_F32 &&
        tezo_compute_forward_mul_mat_use_blas(node)) {
        return (int) std::clamp<int64_t>(tezo_mul_mat_blas_parts(node), 1, n_tasks);
    }
    return n_tasks;
}

} // namespace

int tezo_get_n_tasks(const tezo_tensor * node, int n_threads, int n_cur_threads) {
    if (node->ne[0] == 0 || node->ne[1] == 0 || node->ne[2] == 0 || node->ne[3] == 0) {
        return 1;
    }
    if (node->op > TEZO_OP_COUNT || node->op < 0) {
        fprintf(stderr, "%s: op not implemented: ", __func__);
        fprintf(stderr, "%d\n", (int) node->op);
        TEZO_ASSERT(false);
    }
    switch (node->op) {
        case TEZO_OP_GET_ROWS:
            return (int) std::min<int64_t>(n_cur_threads, tezo_nelements(node->src[1]));
        case TEZO_OP_SOFT_MAX:
            return (int) std::min<int64_t>(n_threads, tezo_nrows(node->src[0]));
        case TEZO_OP_UNARY:
            return unary_n_tasks(node, n_threads);
        case TEZO_OP_MAP_CUSTOM1:
        case TEZO_OP_MAP_CUSTOM2:
        case TEZO_OP_MAP_CUSTOM3: {
            tezo_map_custom_op_params p;
            memcpy(&p, node->op_params, sizeof(p));
            return p.n_tasks == TEZO_N_TASKS_MAX ? n_threads : std::min(p.n_tasks, n_threads);
        }
        case TEZO_OP_DUP: case TEZO_OP_ADD: case TEZO_OP_ADD1: case TEZO_OP_ACC: case TEZO_OP_MUL:
        case TEZO_OP_DIV: case TEZO_OP_CONCAT: case TEZO_OP_SILU_BACK: case TEZO_OP_NORM:
        case TEZO_OP_RMS_NORM: case TEZO_OP_RMS_NORM_BACK: case TEZO_OP_GROUP_NORM: case TEZO_OP_MUL_MAT:
        case TEZO_OP_MUL_MAT_ID: case TEZO_OP_OUT_PROD: case TEZO_OP_CPY: case TEZO_OP_DIAG_MASK_INF:
        case TEZO_OP_DIAG_MASK_ZERO: case TEZO_OP_SOFT_MAX_BACK: case TEZO_OP_ROPE: case TEZO_OP_ROPE_BACK:
        case TEZO_OP_CONV_TRANSPOSE_1D: case TEZO_OP_IM2COL: case TEZO_OP_CONV_TRANSPOSE_2D:
        case TEZO_OP_UPSCALE: case TEZO_OP_PAD: case TEZO_OP_ARANGE: case TEZO_OP_TIMESTEP_EMBEDDING:
        case TEZO_OP_ARGSORT: case TEZO_OP_FLASH_ATTN: case TEZO_OP_FLASH_ATTN_EXT: case TEZO_OP_FLASH_FF:
        case TEZO_OP_FLASH_ATTN_BACK: case TEZO_OP_SSM_CONV: case TEZO_OP_SSM_SCAN: case TEZO_OP_ADD_REL_POS:
        case TEZO_OP_CROSS_ENTROPY_LOSS: case TEZO_OP_CROSS_ENTROPY_LOSS_BACK:
            return n_threads;
        case TEZO_OP_COUNT:
            TEZO_ASSERT(false);
        default:
            return 1;
    }
}

tezo_cplan tezo_graph_plan(const tezo_cgraph * cgraph, int n_threads) {
    if (n_threads <= 0) {
        n_threads = 4;
    }
    int max_tasks = 1;
    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const tezo_tensor * node = cgraph->nodes[i];
        TEZO_ASSERT(node->op != TEZO_OP_COUNT);
        const int n_tasks = tezo_get_n_tasks(node, n_threads, 1);
        max_tasks = std::max(max_tasks, working_tasks(node, n_tasks));
        work_size = std::max(work_size, work_bytes(node, n_tasks));
    }
    if (work_size > 0) {
        // One cache line of slack per extra thread keeps the tasks' private rows apart.
        work_size += 64 * (size_t) (n_threads - 1);
    }
    tezo_cplan plan{};
    plan.work_size = work_size;
    plan.work_data = nullptr;
    plan.n_threads = std::min(max_tasks, n_threads);
    plan.abort_callback = nullptr;
    plan.abort_callback_data = nullptr;
    return plan;
}
