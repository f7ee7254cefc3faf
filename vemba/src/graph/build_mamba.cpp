// The state-space architecture (mamba): per layer a causal convolution and a selective scan in
// place of attention, each carrying a per-sequence state in the recurrent cache, whose cells
// [kv_head, kv_head + n_kv) the graph reads and overwrites.
#include "graph/build_context.h"

tezo_cgraph * llm_build_context::build_mamba() {
    tezo_cgraph * gf = new_graph();

    const int64_t d_model = n_embd;
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t dt_rank = hparams.ssm_dt_rank;
    TEZO_ASSERT(2 * d_model == d_inner);

    int32_t n_tokens = this->n_tokens;

    tezo_tensor * inpL = llm_build_inp_embd(ctx0, lctx, hparams, batch, model.token_embd_weight, cb);

    // Per cell of the window: 1 continues its state, 0 starts from zeros.
    tezo_tensor * s_mask = lctx.inp_s_mask = tezo_new_tensor_2d(ctx0, TEZO_TYPE_F32, 1, n_kv);
    cb(s_mask, "inp_s_mask", -1);
    tezo_set_input(s_mask);
    // Per token, the window-relative cells of its sequences, padded with -1.
    tezo_tensor * s_seq = lctx.inp_s_seq = tezo_new_tensor_2d(ctx0, TEZO_TYPE_I32, n_kv, n_tokens);
    cb(s_seq, "inp_s_seq", -1);
    tezo_set_input(s_seq);

    const int64_t n_conv = (d_conv - 1) * d_inner;  // convolution state values per cell
    const int64_t n_scan = d_state * d_inner;       // scan state values per cell

    for (int il = 0; il < n_layer; il++) {
        const vemba_layer & L = model.layers[il];
        tezo_tensor * k_l = kv_self.k_l[il];
        tezo_tensor * v_l = kv_self.v_l[il];

        tezo_tensor * conv_states = tezo_view_2d(ctx0, k_l, n_conv, n_kv, tezo_row_size(k_l->type, n_conv),
                                                 kv_head * tezo_row_size(k_l->type, n_conv));
        tezo_tensor * ssm_states = tezo_view_2d(ctx0, v_l, n_scan, n_kv, tezo_row_size(v_l->type, n_scan),
                                                kv_head * tezo_row_size(v_l->type, n_scan));
        conv_states = tezo_reshape_3d(ctx0, tezo_mul(ctx0, conv_states, s_mask), d_conv - 1, d_inner, n_kv);
        ssm_states = tezo_reshape_3d(ctx0, tezo_mul(ctx0, ssm_states, s_mask), d_state, d_inner, n_kv);

        tezo_tensor * cur = llm_build_norm(ctx0, inpL, hparams, L.attn_norm_weight, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "attn_norm", il);

        // Each token's row of xz holds x, then the gate z.
        tezo_tensor * xz = tezo_mul_mat(ctx0, L.ssm_in_weight, cur);
        const size_t es = tezo_element_size(xz);
        tezo_tensor * x = tezo_view_2d(ctx0, xz, d_inner, xz->ne[1], xz->nb[1], 0);
        tezo_tensor * z = tezo_view_2d(ctx0, xz, d_inner, xz->ne[1], xz->nb[1], d_inner * es);

        // The convolution's result: the outputs, then each cell's window of d_conv inputs, whose
        // newest d_conv - 1 columns are the next state.
        tezo_tensor * x_conv = tezo_ssm_conv(ctx0, conv_states, x, L.ssm_conv1d_weight, s_seq);
        tezo_build_forward_expand(
            gf, tezo_cpy(ctx0,
                         tezo_view_2d(ctx0, x_conv, d_conv - 1, d_inner * n_kv, d_conv * es,
                                      (1 + d_inner * n_tokens) * es),
                         tezo_view_1d(ctx0, k_l, n_conv * n_kv, kv_head * n_conv * tezo_element_size(k_l))));

        x = tezo_view_2d(ctx0, x_conv, d_inner, n_tokens, d_inner * es, 0);
        x = tezo_silu(ctx0, tezo_add(ctx0, x, L.ssm_conv1d_bias));

        // Each token's row of x_db holds dt, then B, then C.
        tezo_tensor * x_db = tezo_mul_mat(ctx0, L.ssm_x_weight, x);
        tezo_tensor * dt = tezo_view_2d(ctx0, x_db, dt_rank, n_tokens, x_db->nb[1], 0);
        tezo_tensor * B = tezo_view_2d(ctx0, x_db, d_state, n_tokens, x_db->nb[1], dt_rank * es);
        tezo_tensor * C = tezo_view_2d(ctx0, x_db, d_state, n_tokens, x_db->nb[1], (dt_rank + d_state) * es);

        dt = tezo_add(ctx0, tezo_mul_mat(ctx0, L.ssm_dt_weight, dt), L.ssm_dt_bias);

        // The scan's result: the outputs, then each cell's final state.
        tezo_tensor * y_states = tezo_ssm_scan(ctx0, ssm_states, x, dt, L.ssm_a, B, C, s_seq);
        tezo_build_forward_expand(
            gf, tezo_cpy(ctx0, tezo_view_1d(ctx0, y_states, n_scan * n_kv, d_inner * n_tokens * es),
                         tezo_view_1d(ctx0, v_l, n_scan * n_kv, kv_head * n_scan * tezo_element_size(v_l))));

        tezo_tensor * y = tezo_view_2d(ctx0, y_states, d_inner, n_tokens, d_inner * es, 0);

        if (il == n_layer - 1) {
            // The states are stored; only the rows that produce an output go on.
            tezo_tensor * inp_out_ids = build_inp_out_ids();
            n_tokens = n_outputs;
            x = tezo_get_rows(ctx0, x, inp_out_ids);
            y = tezo_get_rows(ctx0, y, inp_out_ids);
            z = tezo_get_rows(ctx0, z, inp_out_ids);
            inpL = tezo_get_rows(ctx0, inpL, inp_out_ids);
        }

        // y + D x, gated by silu(z).
        y = tezo_add(ctx0, y, tezo_mul(ctx0, x, L.ssm_d));
        y = tezo_mul(ctx0, y, tezo_silu(ctx0, z));

        cur = tezo_add(ctx0, tezo_mul_mat(ctx0, L.ssm_out_weight, y), inpL);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    tezo_tensor * cur = llm_build_norm(ctx0, inpL, hparams, model.output_norm_weight, nullptr, LLM_NORM_RMS, cb, -1);
    cb(cur, "result_norm", -1);

    cur = tezo_mul_mat(ctx0, model.output_weight, cur);
    cb(cur, "result_output", -1);

    tezo_build_forward_expand(gf, cur);
    return gf;
}
