// Graph computation: the node list cut into n_cb consecutive ranges, one command buffer each,
// encoded at the same time on the context's dispatch queue. The buffers are enqueued in index
// order before any is encoded, so the GPU runs them in graph order whatever order their
// encoding finishes in; within one buffer the serial dispatch type orders the dispatches.
#include "metal/encode.h"

#include <algorithm>
#include <vector>

tezo_metal_encode_fn tezo_metal_find_encoder(const tezo_tensor * node) {
    switch (node->op) {
        case TEZO_OP_ADD:
        case TEZO_OP_MUL:
        case TEZO_OP_DIV:        return tezo_metal_encode_binary;
        case TEZO_OP_ACC:        return tezo_metal_encode_acc;
        case TEZO_OP_SCALE:      return tezo_metal_encode_scale;
        case TEZO_OP_CLAMP:      return tezo_metal_encode_clamp;
        case TEZO_OP_SQR:        return tezo_metal_encode_sqr;
        case TEZO_OP_UNARY:      return tezo_metal_encode_unary;
        case TEZO_OP_LEAKY_RELU: return tezo_metal_encode_leaky_relu;
        case TEZO_OP_SUM_ROWS:   return tezo_metal_encode_sum_rows;
        case TEZO_OP_DUP:
        case TEZO_OP_CPY:
        case TEZO_OP_CONT:       return tezo_metal_encode_cpy;
        case TEZO_OP_NORM:       return tezo_metal_encode_norm;
        case TEZO_OP_RMS_NORM:   return tezo_metal_encode_rms_norm;
        case TEZO_OP_GROUP_NORM: return tezo_metal_encode_group_norm;
        case TEZO_OP_SOFT_MAX:   return tezo_metal_encode_soft_max;
        case TEZO_OP_DIAG_MASK_INF: return tezo_metal_encode_diag_mask_inf;
        case TEZO_OP_ROPE:       return tezo_metal_encode_rope;
        case TEZO_OP_IM2COL:     return tezo_metal_encode_im2col;
        case TEZO_OP_UPSCALE:    return tezo_metal_encode_upscale;
        case TEZO_OP_PAD:        return tezo_metal_encode_pad;
        case TEZO_OP_ARANGE:     return tezo_metal_encode_arange;
        case TEZO_OP_TIMESTEP_EMBEDDING: return tezo_metal_encode_timestep_embedding;
        case TEZO_OP_ARGSORT:    return tezo_metal_encode_argsort;
        case TEZO_OP_CONCAT:     return tezo_metal_encode_concat;
        case TEZO_OP_MUL_MAT:    return tezo_metal_encode_mul_mat;
        case TEZO_OP_MUL_MAT_ID: return tezo_metal_encode_mul_mat_id;
        case TEZO_OP_GET_ROWS:   return tezo_metal_encode_get_rows;
        case TEZO_OP_FLASH_ATTN_EXT: return tezo_metal_encode_flash_attn_ext;
        default:                 return nullptr;
    }
}

namespace {

const char * const fn_name = "tezo_metal_graph_compute";

// Encodes node i; false ends the computation with FAILED (the reason is in the log).
bool encode_node(tezo_metal_context * ctx, tezo::mtl::compute_command_encoder * enc, tezo_cgraph * gf, int i,
                 bool capture) {
    tezo_tensor * node = gf->nodes[i];
    if (tezo_is_empty(node) || tezo_metal_reinterprets_only(node->op)) {
        return true;
    }
    if (!tezo_metal_supports_op(ctx, node)) {
        TEZO_METAL_LOG_ERROR("%s: error: unsupported op '%s'\n", fn_name, tezo_op_desc(node));
        return false;
    }
    const tezo_metal_encode_fn encode = tezo_metal_find_encoder(node);
    if (encode == nullptr) {
        TEZO_METAL_LOG_ERROR("%s: error: node %3d, op = %8s not implemented\n", fn_name, i, tezo_op_name(node->op));
        return false;
    }

    tezo_metal_node n{};
    n.ctx = ctx;
    n.enc = enc;
    n.index = i;
    n.dst = node;
    n.src0 = node->src[0];
    n.src1 = node->src[1];
    n.src2 = node->src[2];
    // A tensor that lies in no device buffer cannot be bound: stop rather than run a dispatch
    // with an empty slot.
    if (n.src0 != nullptr && (n.buf_src0 = tezo_metal_get_buffer(n.src0, &n.offs_src0)) == nullptr) return false;
    if (n.src1 != nullptr && (n.buf_src1 = tezo_metal_get_buffer(n.src1, &n.offs_src1)) == nullptr) return false;
    if (n.src2 != nullptr && (n.buf_src2 = tezo_metal_get_buffer(n.src2, &n.offs_src2)) == nullptr) return false;
    if ((n.buf_dst = tezo_metal_get_buffer(node, &n.offs_dst)) == nullptr) return false;

    if (capture) {
        enc->push_debug_group(tezo_op_desc(node));
    }
    const bool ok = encode(n);
    if (capture) {
        enc->pop_debug_group();
    }
    return ok;
}

} // namespace

void tezo_metal_node_range(int n_nodes, int n_cb, int i, int * first, int * end) {
    const int per_cb = (n_nodes + n_cb - 1) / n_cb;
    *first = i * per_cb;
    *end = i == n_cb - 1 ? n_nodes : std::min((i + 1) * per_cb, n_nodes);
}

tezo_status tezo_metal_graph_compute(tezo_metal_context * ctx, tezo_cgraph * gf) {
    const int n_nodes = gf->n_nodes;
    // Every node needs a command buffer to go into.
    const int n_cb = std::max(1, ctx->n_cb);

    const bool capture = ctx->should_capture_next_compute;
    if (capture) {
        ctx->should_capture_next_compute = false;
        tezo::mtl::error * err = nullptr;
        if (!tezo::mtl::capture_manager::shared().start_capture(ctx->queue, &err)) {
            TEZO_METAL_LOG_ERROR("%s: error: unable to start capture '%s'\n", fn_name,
                                 err != nullptr ? err->localized_description() : "");
            tezo::mtl::release(err);
            TEZO_ASSERT(!"capture failed");
        }
    }

    std::vector<tezo::mtl::command_buffer *> cbs((size_t) n_cb);
    for (int i = 0; i < n_cb; i++) {
        cbs[i] = ctx->queue->command_buffer_with_unretained_references();
        cbs[i]->enqueue();
    }

    std::vector<char> encode_failed((size_t) n_cb, 0);  // each block writes only its own
    ctx->d_queue->apply((size_t) n_cb, [&](size_t iter) {
        const int cb_idx = (int) iter;
        tezo::mtl::command_buffer * cb = cbs[cb_idx];
        tezo::mtl::compute_command_encoder * enc =
            cb->compute_command_encoder_with_descriptor(tezo::mtl::dispatch_type::serial);
        int node_start;
        int node_end;
        tezo_metal_node_range(n_nodes, n_cb, cb_idx, &node_start, &node_end);
        for (int i = node_start; i < node_end; i++) {
            if (!encode_node(ctx, enc, gf, i, capture)) {
                encode_failed[cb_idx] = 1;
                break;
            }
        }
        enc->end_encoding();
        enc->release();
        // Committed even after a failure, so that the buffers behind it run.
        cb->commit();
    });

    tezo_status status = TEZO_STATUS_SUCCESS;
    for (int i = 0; i < n_cb; i++) {
        cbs[i]->wait_until_completed();
        const tezo::mtl::command_buffer_status st = cbs[i]->status();
        if (status == TEZO_STATUS_SUCCESS && st != tezo::mtl::command_buffer_status::completed) {
            TEZO_METAL_LOG_INFO("%s: command buffer %d failed with status %lu\n", fn_name, i, (unsigned long) st);
            if (st == tezo::mtl::command_buffer_status::error && cbs[i]->get_error() != nullptr) {
                TEZO_METAL_LOG_INFO("error: %s\n", cbs[i]->get_error()->localized_description());
            }
            status = TEZO_STATUS_FAILED;
        }
        // The buffers after a failed one are waited for too: they read and write the graph's
        // memory, which the caller may free once this returns.
    }
    for (tezo::mtl::command_buffer * cb : cbs) {
        cb->release();
    }
    if (std::find(encode_failed.begin(), encode_failed.end(), 1) != encode_failed.end()) {
        status = TEZO_STATUS_FAILED;
    }
    if (capture && status == TEZO_STATUS_SUCCESS) {
        tezo::mtl::capture_manager::shared().stop_capture();
    }
    return status;
}
