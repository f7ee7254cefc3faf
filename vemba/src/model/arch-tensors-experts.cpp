// Creation sequences of the mixture-of-experts architectures with merged expert tensors (qwen2moe,
// dbrx) and of the state-space architecture mamba.
#include "load/weight_builder.h"

#include <stdexcept>

// These functions fill the weight fields of models whose blocks are not plain dense ones: two
// route tokens to experts, one replaces attention with a state-space step. Each creates the global
// tensors and then one sequence per layer, with small tensors in ctx_layer[i] and large matrices
// in ctx_split[i]. Parameters that would give impossible shapes or a model the graph cannot run
// end in a runtime_error, so a caller must expect an exception and, in qwen2moe, a model already
// partly filled.
void create_qwen2moe(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    b.output_required();

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight    = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        b.attn_qkvo(i, L);
        b.attn_qkv_biases(i, L, true);
        L.ffn_norm_weight     = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        L.ffn_gate_inp_weight = b.layer(c, LLM_TENSOR_FFN_GATE_INP, "weight", i, {b.n_embd, b.n_expert});
        // The expert counts are checked where the router has been read and before the experts
        // are sized by them.
        if (b.n_expert == 0) {
            throw std::runtime_error("hparams.n_expert > 0");
        }
        // The count is the divisor in the merged_experts call below, so zero has to stop here.
        // With n_ff = 5632 and 4 experts used, each routed expert is 5632 / 4 = 1408 wide.
        if (b.n_expert_used == 0) {
            throw std::runtime_error("hparams.n_expert_used > 0");
        }
        // Each routed expert is narrower: together the used ones are as wide as the shared one.
        b.merged_experts(i, L, uint32_t(b.model.hparams.n_ff / b.model.hparams.n_expert_used));

        // A single row, not one per expert: it yields one value per token, which scales the shared
        // expert's output.
        L.ffn_gate_inp_shexp_weight = b.layer(c, LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", i, {b.n_embd});
        L.ffn_gate_shexp_weight     = b.layer(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_down_shexp_weight     = b.layer(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i, {b.n_ff, b.n_embd});
        L.ffn_up_shexp_weight       = b.layer(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", i, {b.n_embd, b.n_ff});
    }
}

void create_dbrx(llm_weight_builder & b) {
    // Tested before any tensor is created, since n_expert sizes the router and the merged expert
    // tensors in every layer.
    if (b.n_expert == 0) {
        throw std::runtime_error("DBRX model cannot have zero experts");
    }
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    b.output_required();

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight        = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_qkv_weight         = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv});
        L.attn_output_weight      = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        // This is the block's second norm; ffn_norm_weight is not set for this architecture.
        L.attn_output_norm_weight = b.layer(c, LLM_TENSOR_ATTN_OUT_NORM, "weight", i, {b.n_embd});
        L.ffn_gate_inp_weight     = b.layer(c, LLM_TENSOR_FFN_GATE_INP, "weight", i, {b.n_embd, b.n_expert});
        // Every expert has the full n_ff width here; it is not divided by the number of experts
        // used, as it is for qwen2moe.
        b.merged_experts(i, L, b.n_ff);
    }
}

void create_mamba(llm_weight_builder & b) {
    const vemba_hparams & hp = b.model.hparams;
    // The graph supports only this expansion; anything else is a file this system cannot run,
    // refused as a load error rather than stopping the process.
    if (2 * hp.n_embd != hp.ssm_d_inner) {
        throw std::runtime_error("2 * n_embd == d_inner");
    }
    // Held as int64_t so that sums such as dt_rank + 2 * d_state below are computed in 64 bits.
    const int64_t d_conv  = hp.ssm_d_conv;
    const int64_t d_inner = hp.ssm_d_inner;
    const int64_t d_state = hp.ssm_d_state;
    const int64_t dt_rank = hp.ssm_dt_rank;

    vemba_model & model = b.model;
    b.embd_and_output_norm();
    b.output_or_duplicate(b.ctx_output_split);

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight  = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        // The doubled output is two streams of d_inner each: one goes through the convolution and
        // the state-space step, the other gates its result. An n_embd of 768 gives d_inner = 1536
        // and 3072 outputs.
        L.ssm_in_weight     = b.layer(m, LLM_TENSOR_SSM_IN, "weight", i, {b.n_embd, 2 * d_inner});
        // One kernel of d_conv values per channel, as the convolution does not mix channels.
        L.ssm_conv1d_weight = b.layer(m, LLM_TENSOR_SSM_CONV1D, "weight", i, {d_conv, d_inner});
        L.ssm_conv1d_bias   = b.layer(c, LLM_TENSOR_SSM_CONV1D, "bias", i, {d_inner});
        // One projection yields three parts: dt_rank values for the step size and d_state each for
        // the input and output matrices. A dt_rank of 48 and a d_state of 16 make 80.
        L.ssm_x_weight      = b.layer(m, LLM_TENSOR_SSM_X, "weight", i, {d_inner, dt_rank + 2 * d_state});
        L.ssm_dt_weight     = b.layer(m, LLM_TENSOR_SSM_DT, "weight", i, {dt_rank, d_inner});
        L.ssm_dt_bias       = b.layer(c, LLM_TENSOR_SSM_DT, "bias", i, {d_inner});
        // These two tensors are named without a "weight" or "bias" ending, hence layer_bare.
        L.ssm_a             = b.layer_bare(m, LLM_TENSOR_SSM_A, i, {d_state, d_inner});
        L.ssm_d             = b.layer_bare(c, LLM_TENSOR_SSM_D, i, {d_inner});
        L.ssm_out_weight    = b.layer(m, LLM_TENSOR_SSM_OUT, "weight", i, {d_inner, b.n_embd});
    }
}
