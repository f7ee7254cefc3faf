// The decoder architectures share one skeleton: embeddings, then per layer a normalised attention
// block over the cache and a feed-forward network with residual additions, then the output head.
// What tells them apart is data: one description per architecture says which norm, positions,
// scales and residual layout it uses. The weights themselves decide the rest: a fused projection
// when the layer has one, a bias when the file stores it, experts when the layer has a router.
#pragma once

#include "graph/build_context.h"
#include "model/names.h"

#include <cstdint>

// Where a decoder's positions come from.
enum class llm_positions : uint8_t {
    rope,                // rotary, in the architecture's rope type
    none,                // nothing in the graph (ALiBi through the mask when the model sets it)
    learned,             // rows of position_embd added to the embeddings
    learned_if_present,  // learned when the model has position_embd, else none
    by_size_class,       // 7B: rotary; 13B: none; any other size class has no graph
};

// How query and key heads are normalised before the positions.
enum class llm_head_norm : uint8_t {
    none,
    per_head,   // layer norm over each head's values, times the (head, heads) weight when present
    whole_row,  // layer norm over each token's whole Q and K rows with weight and bias, when present
};

// Where the feed-forward network reads from and how the layer output is summed.
enum class llm_layout : uint8_t {
    sequential,          // ffn(norm(attn + x)) + (attn + x)
    sequential_or_attn,  // as sequential; without ffn_norm the network reads the attention norm's output
    parallel,            // (ffn(attn_norm(x)) + attn) + x
    parallel_input_first,  // (ffn(attn_norm(x)) + x) + attn
};

// The dense feed-forward network (layers with a router always take the experts).
enum class llm_ffn_kind : uint8_t {
    gated,            // down(act(gate x) * up x)
    plain,            // down(act(up x + b) / scales) + b, biases and scales where the model has them
    up_gate_halves,   // down(up_half * silu(gate_half)), both halves from one up projection
};

struct llm_decoder_desc {
    llm_arch arch = LLM_ARCH_UNKNOWN;

    // Input.
    float        embd_scale      = 0.0f;     // multiply the embeddings by it; 0: no scale
    bool         embd_scale_sqrt = false;    // the scale is sqrt(n_embd)
    const char * embd_scale_name = nullptr;  // the scaled embeddings' name; null: unnamed
    bool         input_norm      = false;    // layer norm of the embeddings with token_embd_norm
    llm_positions positions      = llm_positions::rope;

    // Attention. The norm kind is shared by the attention, feed-forward and output norms; each
    // scales and shifts by the weights the model has.
    llm_norm_type norm        = LLM_NORM_RMS;
    bool          qkv_bias    = true;   // add the projection biases the model stores
    bool          wo_bias     = true;   // add attn_output's bias when the model stores it
    bool          clamp_kqv   = false;  // clamp the projections to +-f_clamp_kqv when it is set
    const char *  q_view_name = "Qcur";  // names of a fused projection's Q and K parts
    const char *  k_view_name = "Kcur";
    llm_head_norm head_norm   = llm_head_norm::none;
    bool          head_from_k = false;  // the head size is n_embd_head_k, rotated whole
    bool          rot_is_head = false;  // the model must rotate whole heads (fatal otherwise)
    bool          q_prescale  = false;  // Q * 1/sqrt(head) after its rotation; scores unscaled
    const char *  q_scaled_name = "Qcur";
    bool          kq_scale_one  = false;  // scores unscaled without a pre-scaled Q (the soft cap scales)

    // Residuals and the feed-forward network.
    llm_layout      layout        = llm_layout::sequential;
    const char *    ffn_inp_name  = "ffn_inp";  // the attention residual's name; null: unnamed
    bool            post_norms    = false;  // RMS norms after the attention and the feed-forward network
    bool            ffn_norm_is_attn_output_norm = false;  // attn_output_norm serves as the ffn norm
    bool            branch_scale  = false;  // both branches times 1.4 / sqrt(n_layer) before their residual
    llm_ffn_kind    ffn           = llm_ffn_kind::gated;
    llm_ffn_op_type ffn_op        = LLM_FFN_SILU;
    bool            experts       = false;  // layers with a router take the mixture of experts
    llm_ffn_op_type moe_op        = LLM_FFN_SILU;
    bool            moe_norm_w    = true;
    bool            control_vector = false;

    // Output head.
    bool  lmhead_scale       = false;  // the norm's output times 256 / n_embd (named "lmhead_scaling")
    bool  output_is_embd     = false;  // token_embd is the output matrix
    bool  output_bias        = false;  // add output_bias ("result_output_no_bias" before it)
    float logit_scale        = 0.0f;   // multiply the logits by it; 0: no scale
    bool  logit_scale_hparam = false;  // ... by f_logit_scale when it is not 0
};

// The description of a decoder architecture; null for the encoders, the state-space model and
// architectures without a graph.
const llm_decoder_desc * llm_decoder_desc_of(llm_arch arch);

// The description's position rule resolved for the model: rope, none or learned.
llm_positions llm_decoder_positions(const llm_decoder_desc & d, const vemba_model & model);
