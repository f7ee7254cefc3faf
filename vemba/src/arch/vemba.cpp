// vemba and the architectures that share its weights: refact and minicpm. Their layers are the
// standard block with optional attention biases and, with experts, a routed feed-forward part.
#include "arch/arch.h"
#include "arch/weight_builder.h"

namespace {

// Rows are created in the order written: it fixes which missing tensor a failed load names first.
void create_vemba_family(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    // minicpm ties its output projection to the token embedding in the graph itself.
    if (model.arch != LLM_ARCH_MINICPM) {
        b.output_or_duplicate(b.ctx_output);
    }

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        b.attn_qkvo(i, L);
        b.attn_qkv_biases(i, L, false);
        L.attn_output_bias = b.layer(c, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd}, false);
        L.ffn_norm_weight  = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        if (b.n_expert == 0) {
            b.ffn_gate_down_up(i, L, b.n_ff);
        } else {
            L.ffn_gate_inp_weight = b.layer(c, LLM_TENSOR_FFN_GATE_INP, "weight", i, {b.n_embd, b.n_expert});
            b.experts(i, L);
        }
    }
}

constexpr llm_arch_desc DESCS[] = {
    {
        .arch    = LLM_ARCH_VEMBA,
        .name    = "vemba",
        .tensors = KINDS_STANDARD | KINDS_ROPE_TABLES | tensor_kinds({
            LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_DOWN_EXP, LLM_TENSOR_FFN_GATE_EXP, LLM_TENSOR_FFN_UP_EXP,
            LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_UP_EXPS}),
        .keys       = {KEY_RMS_EPS},
        .size_class = [](const vemba_hparams & hp) {
            if (hp.n_expert == 8) {
                return size_by_layers(hp.n_layer, {{32, VEMBA_SIZE_8x7B}, {56, VEMBA_SIZE_8x22B}});
            }
            switch (hp.n_layer) {
                case 22: return VEMBA_SIZE_1B;
                case 26: return VEMBA_SIZE_3B;
                // A vocabulary this large marks the 8B generation of the 32-layer shape.
                case 32: return hp.n_vocab < 40000 ? VEMBA_SIZE_7B : VEMBA_SIZE_8B;
                case 40: return VEMBA_SIZE_13B;
                case 48: return VEMBA_SIZE_34B;
                case 60: return VEMBA_SIZE_30B;
                case 80: return hp.n_head == hp.n_head_kv ? VEMBA_SIZE_65B : VEMBA_SIZE_70B;
                default: return VEMBA_SIZE_UNKNOWN;
            }
        },
        .rope_type         = VEMBA_ROPE_TYPE_NORM,
        .whole_head_rotary = true,
        .create_tensors    = create_vemba_family,
        .build_graph       = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_REFACT,
        .name    = "refact",
        .tensors = KINDS_STANDARD,
        .keys          = {KEY_RMS_EPS},
        .size_class    = [](const vemba_hparams & hp) { return size_by_layers(hp.n_layer, {{32, VEMBA_SIZE_1B}}); },
        .fixed_hparams = llm_fixed_alibi_bias,
        .create_tensors = create_vemba_family,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_MINICPM,
        .name    = "minicpm",
        .tensors = KINDS_STANDARD | KINDS_ROPE_TABLES | tensor_kinds({
            LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_DOWN_EXP, LLM_TENSOR_FFN_GATE_EXP, LLM_TENSOR_FFN_UP_EXP}),
        .keys           = {KEY_RMS_EPS},
        .size_class     = [](const vemba_hparams & hp) { return size_by_layers(hp.n_layer, {{40, VEMBA_SIZE_2B}}); },
        .rope_type      = VEMBA_ROPE_TYPE_NORM,
        .create_tensors = create_vemba_family,
        .build_graph    = llm_build_graph_decoder,
    },
};

} // namespace

extern constinit const std::span<const llm_arch_desc> LLM_ARCHS_VEMBA = DESCS;
