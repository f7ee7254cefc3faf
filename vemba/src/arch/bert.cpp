// The encoder families: bert (separate projections with biases and learned positions),
// nomic-bert (a fused projection and a gated feed-forward network) and jina-bert-v2 (ALiBi,
// optional query and key norms). They read the causal flag, the token-type count and the pooling
// type besides the epsilon.
#include "arch/arch.h"
#include "arch/weight_builder.h"

namespace {

// Rows are created in the order written: it fixes which missing tensor a failed load names first.
void create_bert_family(llm_weight_builder & b) {
    vemba_model & model = b.model;
    // Two descriptors name this function, so a false flag means the nomic-bert layout, and a
    // further architecture sharing it would get that layout too. There the only biases are those
    // of the norms.
    const bool    bert  = model.arch == LLM_ARCH_BERT;
    model.token_embd_weight  = b.global(b.ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {b.n_embd, b.n_vocab});
    model.token_types_weight = b.global(b.ctx_input, LLM_TENSOR_TOKEN_TYPES, "weight", {b.n_embd, b.n_vocab_type});
    // The table has n_ctx_train rows, so only positions 0 to n_ctx_train - 1 have an entry. The
    // descriptor of nomic-bert does not list LLM_TENSOR_POS_EMBD, so asking for it there would
    // look for "__missing__".
    if (bert) {
        model.position_embd_weight = b.global(b.ctx_input, LLM_TENSOR_POS_EMBD, "weight", {b.n_embd, b.n_ctx_train});
    }
    model.token_embd_norm_weight = b.global(b.ctx_output, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", {b.n_embd});
    model.token_embd_norm_bias   = b.global(b.ctx_output, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", {b.n_embd});

    for (int i = 0; i < b.n_layer; i++) {
        // In this function every two-dimensional layer weight goes into m, and every norm and bias
        // into c.
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        if (bert) {
            // Extents are written input width first, and a bias has the output width: with n_embd
            // 768 and n_embd_gqa 256 the key weight is {768, 256} and its bias {256}.
            L.attn_q_weight = b.layer(m, LLM_TENSOR_ATTN_Q, "weight", i, {b.n_embd, b.n_embd});
            L.attn_q_bias   = b.layer(c, LLM_TENSOR_ATTN_Q, "bias", i, {b.n_embd});
            L.attn_k_weight = b.layer(m, LLM_TENSOR_ATTN_K, "weight", i, {b.n_embd, b.n_embd_gqa});
            L.attn_k_bias   = b.layer(c, LLM_TENSOR_ATTN_K, "bias", i, {b.n_embd_gqa});
            L.attn_v_weight = b.layer(m, LLM_TENSOR_ATTN_V, "weight", i, {b.n_embd, b.n_embd_gqa});
            L.attn_v_bias   = b.layer(c, LLM_TENSOR_ATTN_V, "bias", i, {b.n_embd_gqa});
        } else {
            // One matrix yields query, key and value together, n_qkv values in all, so the
            // separate projections are not asked for.
            L.attn_qkv_weight = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv});
        }
        L.attn_output_weight      = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.attn_output_norm_weight = b.layer(c, LLM_TENSOR_ATTN_OUT_NORM, "weight", i, {b.n_embd});
        L.attn_output_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_OUT_NORM, "bias", i, {b.n_embd});
        // The up projection widens n_embd to n_ff and the down projection undoes it, hence the
        // swapped extents. Both layouts share these two rows.
        L.ffn_up_weight           = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_down_weight         = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        if (bert) {
            L.attn_output_bias = b.layer(c, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd});
            L.ffn_up_bias      = b.layer(c, LLM_TENSOR_FFN_UP, "bias", i, {b.n_ff});
            L.ffn_down_bias    = b.layer(c, LLM_TENSOR_FFN_DOWN, "bias", i, {b.n_embd});
        } else {
            // A gated network combines the results of gate and up projection element by element,
            // so the two need the same extents.
            L.ffn_gate_weight = b.layer(m, LLM_TENSOR_FFN_GATE, "weight", i, {b.n_embd, b.n_ff});
        }
        L.layer_output_norm_weight = b.layer(c, LLM_TENSOR_LAYER_OUT_NORM, "weight", i, {b.n_embd});
        L.layer_output_norm_bias   = b.layer(c, LLM_TENSOR_LAYER_OUT_NORM, "bias", i, {b.n_embd});
    }
}

// Differs from both layouts above by joining separate, biased projections with a gated
// feed-forward network. No position table is created, because positions come from the ALiBi bias
// that the descriptor sets through fixed_hparams.
void create_jina_bert_v2(llm_weight_builder & b) {
    vemba_model & model = b.model;
    model.token_embd_weight      = b.global(b.ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {b.n_embd, b.n_vocab});
    model.token_types_weight     = b.global(b.ctx_input, LLM_TENSOR_TOKEN_TYPES, "weight", {b.n_embd, b.n_vocab_type});
    model.token_embd_norm_weight = b.global(b.ctx_output, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", {b.n_embd});
    model.token_embd_norm_bias   = b.global(b.ctx_output, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", {b.n_embd});

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_q_weight            = b.layer(m, LLM_TENSOR_ATTN_Q, "weight", i, {b.n_embd, b.n_embd});
        L.attn_q_bias              = b.layer(c, LLM_TENSOR_ATTN_Q, "bias", i, {b.n_embd});
        // The trailing false marks the row as optional, so a file without query norms still loads.
        // The same holds for the key norms below; the other rows of this function are required.
        L.attn_q_norm_weight       = b.layer(c, LLM_TENSOR_ATTN_Q_NORM, "weight", i, {b.n_embd}, false);
        L.attn_q_norm_bias         = b.layer(c, LLM_TENSOR_ATTN_Q_NORM, "bias", i, {b.n_embd}, false);
        L.attn_k_weight            = b.layer(m, LLM_TENSOR_ATTN_K, "weight", i, {b.n_embd, b.n_embd_gqa});
        L.attn_k_bias              = b.layer(c, LLM_TENSOR_ATTN_K, "bias", i, {b.n_embd_gqa});
        L.attn_k_norm_weight       = b.layer(c, LLM_TENSOR_ATTN_K_NORM, "weight", i, {b.n_embd}, false);
        L.attn_k_norm_bias         = b.layer(c, LLM_TENSOR_ATTN_K_NORM, "bias", i, {b.n_embd}, false);
        L.attn_v_weight            = b.layer(m, LLM_TENSOR_ATTN_V, "weight", i, {b.n_embd, b.n_embd_gqa});
        L.attn_v_bias              = b.layer(c, LLM_TENSOR_ATTN_V, "bias", i, {b.n_embd_gqa});
        L.attn_output_weight       = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.attn_output_bias         = b.layer(m, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd});
        L.attn_output_norm_weight  = b.layer(c, LLM_TENSOR_ATTN_OUT_NORM, "weight", i, {b.n_embd});
        L.attn_output_norm_bias    = b.layer(c, LLM_TENSOR_ATTN_OUT_NORM, "bias", i, {b.n_embd});
        L.ffn_up_weight            = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_gate_weight          = b.layer(m, LLM_TENSOR_FFN_GATE, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_down_weight          = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        L.ffn_down_bias            = b.layer(c, LLM_TENSOR_FFN_DOWN, "bias", i, {b.n_embd});
        L.layer_output_norm_weight = b.layer(m, LLM_TENSOR_LAYER_OUT_NORM, "weight", i, {b.n_embd});
        L.layer_output_norm_bias   = b.layer(c, LLM_TENSOR_LAYER_OUT_NORM, "bias", i, {b.n_embd});
    }
}

// The epsilon, the causal flag, the token-type count, then the pooling type.
constexpr llm_hparam_keys encoder_keys(bool pooling_required) {
    // The argument governs the pooling type alone; the other three keys are required for all
    // callers. bert passes KEY_OPTIONAL, which is false, so its files may leave pooling
    // unspecified, while the other two pass true and a file without the key fails to load.
    return {KEY_NORM_EPS, hparam_key(LLM_KV_ATTENTION_CAUSAL, &vemba_hparams::causal_attn),
            hparam_key(LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT, &vemba_hparams::n_vocab_type),
            hparam_key(LLM_KV_POOLING_TYPE, &vemba_hparams::pooling_type, pooling_required)};
}

// A create_tensors function may ask only for kinds in its own entry's tensors: a new row there
// needs its kind added here, or its name becomes "__missing__". Designated initializers must
// follow the member order of llm_arch_desc, and a member left out keeps its default, so
// jina-bert-v2 has VEMBA_ROPE_TYPE_NONE. The lambdas capture nothing, which lets them convert to
// plain function pointers.
constexpr llm_arch_desc DESCS[] = {
    {
        .arch    = LLM_ARCH_BERT,
        .name    = "bert",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES, LLM_TENSOR_POS_EMBD,
            LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
            LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP, LLM_TENSOR_LAYER_OUT_NORM}),
        .keys       = encoder_keys(KEY_OPTIONAL),
        .size_class = [](const vemba_hparams & hp) {
            // Only 12 layers need the width as well: with n_embd 384 they give VEMBA_SIZE_33M,
            // with 512 VEMBA_SIZE_UNKNOWN.
            switch (hp.n_layer) {
                case 3:  return VEMBA_SIZE_CLASS_1;
                case 6:  return VEMBA_SIZE_22M;
                case 12: return hp.n_embd == 768 ? VEMBA_SIZE_109M
                              : hp.n_embd == 384 ? VEMBA_SIZE_33M : VEMBA_SIZE_UNKNOWN;
                case 24: return VEMBA_SIZE_CLASS_6;
                default: return VEMBA_SIZE_UNKNOWN;
            }
        },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .create_tensors = create_bert_family,
        .build_graph    = llm_build_graph_bert,
    },
    {
        .arch    = LLM_ARCH_NOMIC_BERT,
        .name    = "nomic-bert",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES, LLM_TENSOR_ATTN_QKV,
            LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN,
            LLM_TENSOR_FFN_UP, LLM_TENSOR_LAYER_OUT_NORM}),
        .keys       = encoder_keys(true),
        .size_class = [](const vemba_hparams & hp) {
            // Both values must match: 12 layers with n_embd 384, which has a class under bert, is
            // unknown here.
            return hp.n_layer == 12 && hp.n_embd == 768 ? VEMBA_SIZE_137M : VEMBA_SIZE_UNKNOWN;
        },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .create_tensors = create_bert_family,
        .build_graph    = llm_build_graph_bert,
    },
    {
        .arch    = LLM_ARCH_JINA_BERT_V2,
        .name    = "jina-bert-v2",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES, LLM_TENSOR_ATTN_Q,
            LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_OUT_NORM,
            LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP, LLM_TENSOR_ATTN_Q_NORM,
            LLM_TENSOR_ATTN_K_NORM, LLM_TENSOR_LAYER_OUT_NORM}),
        .keys       = encoder_keys(true),
        .size_class = [](const vemba_hparams & hp) {
            // The width plays no part: 4 layers give VEMBA_SIZE_33M whatever n_embd is, and a
            // count without a row, such as 6, gives VEMBA_SIZE_UNKNOWN.
            return size_by_layers(hp.n_layer, {{4, VEMBA_SIZE_33M}, {12, VEMBA_SIZE_137M}});
        },
        .fixed_hparams  = llm_fixed_alibi_bias,
        .create_tensors = create_jina_bert_v2,
        .build_graph    = llm_build_graph_bert,
    },
};

} // namespace

// DESCS is private to this file and reaches the registry only through this span, which stays valid
// because the array has static storage. constinit makes the compiler reject an initializer that
// would have to run at startup, so the span can be read during the static initialization of other
// files.
extern constinit const std::span<const llm_arch_desc> LLM_ARCHS_BERT = DESCS;
