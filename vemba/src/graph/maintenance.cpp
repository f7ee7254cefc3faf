// The cache maintenance graphs: re-rotating shifted keys, copying recurrent states and moving
// cells to close holes.
#include "graph/build_context.h"
#include "context/graph_size.h"

#include <algorithm>

namespace {

// The rotation works in place on f32 and f16 keys; other types are read out, rotated and
// written back.
bool rotates_in_place(tezo_type type) {
    return type == TEZO_TYPE_F32 || type == TEZO_TYPE_F16;
}

// Nodes one chunk of a dequantized key shift adds per layer: the source rows, the row numbers,
// their f32 copy, its head view, the shift view, the rotation, the destination rows and the copy
// back.
constexpr uint32_t SHIFT_NODES_PER_CHUNK = 8;

} // namespace

// Rotating a key by its cell's pending delta turns it into the key of its new position.
tezo_cgraph * llm_build_context::build_k_shift() {
    tezo_cgraph * gf = new_graph();
    TEZO_ASSERT(kv_self.size == n_ctx);

    lctx.inp_K_shift = tezo_new_tensor_1d(ctx0, TEZO_TYPE_I32, n_ctx);
    cb(lctx.inp_K_shift, "K_shift", -1);
    tezo_set_input(lctx.inp_K_shift);

    for (int il = 0; il < n_layer; il++) {
        tezo_tensor * k_l = kv_self.k_l[il];
        if (!rotates_in_place(k_l->type)) {
            add_k_shift_dequantized(gf, k_l);
            continue;
        }
        tezo_tensor * tmp = tezo_view_3d(ctx0, k_l, n_embd_head_k, n_head_kv, n_ctx,
                                         tezo_row_size(k_l->type, n_embd_head_k),
                                         tezo_row_size(k_l->type, n_embd_k_gqa), 0);
        tmp = tezo_rope_custom_inplace(ctx0, tmp, lctx.inp_K_shift, (int) n_rot, rope_type, 0, n_orig_ctx, freq_base,
                                       freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
        tezo_build_forward_expand(gf, tmp);
    }
    return gf;
}

// The shift of a block-quantized key layer, in chunks of cells so that the f32 copy stays small
// and the whole graph stays within its node limit: rows out through the type's dequantizer,
// rotated in f32, quantized back into place. Keys of unshifted cells rotate by 0 and keep their
// values.
void llm_build_context::add_k_shift_dequantized(tezo_cgraph * gf, tezo_tensor * k_l) {
    const uint32_t budget = (VEMBA_GRAPH_MAX_NODES - 1) / (SHIFT_NODES_PER_CHUNK * (uint32_t) std::max<int64_t>(n_layer, 1));
    const uint32_t n_chunks = std::clamp<uint32_t>((uint32_t) ((n_ctx + 4095) / 4096), 1, std::max(budget, 1u));
    const int64_t chunk = (n_ctx + n_chunks - 1) / n_chunks;

    if (lctx.inp_K_shift_rows == nullptr) {
        lctx.inp_K_shift_rows = tezo_new_tensor_1d(ctx0, TEZO_TYPE_I32, chunk);
        cb(lctx.inp_K_shift_rows, "K_shift_rows", -1);
        tezo_set_input(lctx.inp_K_shift_rows);
    }
    const size_t row_size = tezo_row_size(k_l->type, n_embd_k_gqa);
    for (int64_t c0 = 0; c0 < n_ctx; c0 += chunk) {
        const int64_t n = std::min(chunk, n_ctx - c0);
        tezo_tensor * rows = tezo_view_2d(ctx0, k_l, n_embd_k_gqa, n, row_size, c0 * row_size);
        tezo_tensor * ids = tezo_view_1d(ctx0, lctx.inp_K_shift_rows, n, 0);
        tezo_tensor * keys = tezo_get_rows(ctx0, rows, ids);
        keys = tezo_reshape_3d(ctx0, keys, n_embd_head_k, n_head_kv, n);
        tezo_tensor * shift = tezo_view_1d(ctx0, lctx.inp_K_shift, n, c0 * sizeof(int32_t));
        keys = tezo_rope_custom(ctx0, keys, shift, (int) n_rot, rope_type, 0, n_orig_ctx, freq_base, freq_scale,
                                ext_factor, attn_factor, beta_fast, beta_slow);
        tezo_tensor * dst = tezo_view_1d(ctx0, k_l, n * n_embd_k_gqa, c0 * row_size);
        tezo_build_forward_expand(gf, tezo_cpy(ctx0, keys, dst));
    }
}

// Every cell c takes the state that cell src[c] held before the pass.
tezo_cgraph * llm_build_context::build_s_copy() {
    tezo_cgraph * gf = new_graph();
    TEZO_ASSERT(kv_self.recurrent);

    const int64_t n_embd_k_s = (int64_t) (hparams.ssm_d_conv > 0 ? hparams.ssm_d_conv - 1 : 0) * hparams.ssm_d_inner;
    const int64_t n_embd_v_s = (int64_t) hparams.ssm_d_state * hparams.ssm_d_inner;

    lctx.inp_s_copy = tezo_new_tensor_1d(ctx0, TEZO_TYPE_I32, kv_self.size);
    cb(lctx.inp_s_copy, "inp_s_copy", -1);
    tezo_set_input(lctx.inp_s_copy);

    for (int il = 0; il < n_layer; il++) {
        tezo_tensor * conv_states = tezo_reshape_2d(ctx0, kv_self.k_l[il], n_embd_k_s, kv_self.size);
        tezo_tensor * ssm_states = tezo_reshape_2d(ctx0, kv_self.v_l[il], n_embd_v_s, kv_self.size);
        conv_states = tezo_get_rows(ctx0, conv_states, lctx.inp_s_copy);
        ssm_states = tezo_get_rows(ctx0, ssm_states, lctx.inp_s_copy);
        tezo_build_forward_expand(gf, tezo_cpy(ctx0, conv_states, kv_self.k_l[il]));
        tezo_build_forward_expand(gf, tezo_cpy(ctx0, ssm_states, kv_self.v_l[il]));
    }
    return gf;
}

// One copy per contiguous run of moved cells and layer, for K and for V.
tezo_cgraph * llm_build_context::build_defrag(const std::vector<uint32_t> & ids) {
    tezo_cgraph * gf = new_graph();
    const uint32_t n = (uint32_t) ids.size();

    for (uint32_t i = 0; i < n; i++) {
        const uint32_t id = ids[i];
        if (i == id || id == n) {
            continue;
        }
        uint32_t nm = 1;
        while (i + nm < n && ids[i + nm] == id + nm) {
            nm++;
        }
        for (int il = 0; il < n_layer; il++) {
            tezo_tensor * k_l = kv_self.k_l[il];
            tezo_tensor * v_l = kv_self.v_l[il];
            const size_t k_row = tezo_row_size(k_l->type, n_embd_k_gqa);
            tezo_tensor * view_k_src = tezo_view_2d(ctx0, k_l, n_embd_k_gqa, nm, k_row, k_row * i);
            tezo_tensor * view_k_dst = tezo_view_2d(ctx0, k_l, n_embd_k_gqa, nm, k_row, k_row * id);

            tezo_tensor * view_v_src;
            tezo_tensor * view_v_dst;
            if (flash_attn) {
                const size_t v_row = tezo_row_size(v_l->type, n_embd_v_gqa);
                view_v_src = tezo_view_2d(ctx0, v_l, n_embd_v_gqa, nm, v_row, v_row * i);
                view_v_dst = tezo_view_2d(ctx0, v_l, n_embd_v_gqa, nm, v_row, v_row * id);
            } else {
                const size_t v_cells = tezo_row_size(v_l->type, kv_self.size);
                view_v_src = tezo_view_2d(ctx0, v_l, nm, n_embd_v_gqa, v_cells, tezo_row_size(v_l->type, i));
                view_v_dst = tezo_view_2d(ctx0, v_l, nm, n_embd_v_gqa, v_cells, tezo_row_size(v_l->type, id));
            }
            tezo_build_forward_expand(gf, tezo_cpy(ctx0, view_k_src, view_k_dst));
            tezo_build_forward_expand(gf, tezo_cpy(ctx0, view_v_src, view_v_dst));
        }
        i += nm - 1;
    }
    return gf;
}
