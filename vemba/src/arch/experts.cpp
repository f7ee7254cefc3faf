// Mixtures of experts: grok (experts merged as stored or built from one tensor per expert, with
// output norms around the block), qwen2moe (narrow routed experts beside one shared expert) and
// dbrx (fused attention and full-width routed experts).
#include "arch/arch.h"
#include "arch/weight_builder.h"

#include <stdexcept>

namespace {

// Rows are created in the order written: it fixes which missing tensor a failed load names first.
void create_grok(llm_weight_builder & b) {
    // Tested before any tensor is created, because the count is an extent of the router weight
    // below.
    if (b.n_expert == 0) {
        throw std::runtime_error("Grok model cannot have zero experts");
    }
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    b.output_or_duplicate(b.ctx_output);

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight        = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        b.attn_qkvo(i, L);
        L.attn_output_norm_weight = b.layer(c, LLM_TENSOR_ATTN_OUT_NORM, "weight", i, {b.n_embd});
        L.ffn_norm_weight         = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        // The router turns n_embd values into one score per expert. Although it is a matrix, it
        // goes into the layer context in all three functions of this file, not into the split one.
        L.ffn_gate_inp_weight     = b.layer(c, LLM_TENSOR_FFN_GATE_INP, "weight", i, {b.n_embd, b.n_expert});
        // The expert weights may come in either stored form, which is why the grok descriptor
        // lists both the _EXP and the _EXPS kinds. The other two architectures call merged_experts
        // and list only the _EXPS kinds.
        b.experts(i, L);
        L.layer_output_norm_weight = b.layer(c, LLM_TENSOR_LAYER_OUT_NORM, "weight", i, {b.n_embd});
    }
}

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
        // Of the three architectures here only this one asks for biases on the attention
        // projections.
        b.attn_qkv_biases(i, L, true);
        L.ffn_norm_weight     = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        L.ffn_gate_inp_weight = b.layer(c, LLM_TENSOR_FFN_GATE_INP, "weight", i, {b.n_embd, b.n_expert});
        // The expert counts are checked where the router has been read and before the experts
        // are sized by them.
        if (b.n_expert == 0) {
            throw std::runtime_error("hparams.n_expert > 0");
        }
        // Keeps the division below from dividing by zero. That division truncates: n_ff 5632 with
        // 4 used experts gives each a width of 1408, while 1000 with 3 gives 333, or 999 together.
        if (b.n_expert_used == 0) {
            throw std::runtime_error("hparams.n_expert_used > 0");
        }
        // Each routed expert is narrower: together the used ones are as wide as the shared one.
        b.merged_experts(i, L, uint32_t(b.model.hparams.n_ff / b.model.hparams.n_expert_used));

        // A vector rather than a matrix: it reduces n_embd values to a single score for the one
        // shared expert, where the router gives n_expert scores.
        L.ffn_gate_inp_shexp_weight = b.layer(c, LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", i, {b.n_embd});
        // The shared expert is an ordinary gated network of the full width n_ff, so its three
        // weights are plain matrices with no extent for the expert count.
        L.ffn_gate_shexp_weight     = b.layer(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_down_shexp_weight     = b.layer(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i, {b.n_ff, b.n_embd});
        L.ffn_up_shexp_weight       = b.layer(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", i, {b.n_embd, b.n_ff});
    }
}

void create_dbrx(llm_weight_builder & b) {
    // Stands ahead of every row, so a file without experts gets this message even when tensors are
    // missing too. In create_qwen2moe a missing embedding would be reported before the expert
    // count.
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
        // The second norm of the block. No row asks for LLM_TENSOR_FFN_NORM, and the descriptor
        // does not list that kind.
        L.attn_output_norm_weight = b.layer(c, LLM_TENSOR_ATTN_OUT_NORM, "weight", i, {b.n_embd});
        L.ffn_gate_inp_weight     = b.layer(c, LLM_TENSOR_FFN_GATE_INP, "weight", i, {b.n_embd, b.n_expert});
        // Each expert has the whole n_ff, not a share of it: with 4 used experts the hidden values
        // come to 4 * n_ff, where create_qwen2moe would keep them at about n_ff.
        b.merged_experts(i, L, b.n_ff);
    }
}

// The kinds in each entry must cover all that its create function and the builder helpers ask for.
// Size classes rest on the layer count alone: 64 for grok, 24 for qwen2moe, 40 for dbrx, and any
// other count gives VEMBA_SIZE_UNKNOWN. dbrx reads KEY_NORM_EPS where the others read KEY_RMS_EPS,
// and its clamp key is required by default, so a file without it does not load.
constexpr llm_arch_desc DESCS[] = {
    {
        .arch    = LLM_ARCH_GROK,
        .name    = "grok",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS,
            LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM,
            LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_NORM,
            LLM_TENSOR_FFN_DOWN_EXP, LLM_TENSOR_FFN_GATE_EXP, LLM_TENSOR_FFN_UP_EXP, LLM_TENSOR_FFN_DOWN_EXPS,
            LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_UP_EXPS, LLM_TENSOR_LAYER_OUT_NORM}),
        .keys           = {KEY_RMS_EPS},
        .size_class     = [](const vemba_hparams & hp) { return size_by_layers(hp.n_layer, {{64, VEMBA_SIZE_314B}}); },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .create_tensors = create_grok,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_QWEN2MOE,
        .name    = "qwen2moe",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_Q,
            LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM,
            LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_GATE_INP_SHEXP, LLM_TENSOR_FFN_NORM,
            LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_UP_EXPS,
            LLM_TENSOR_FFN_DOWN_SHEXP, LLM_TENSOR_FFN_GATE_SHEXP, LLM_TENSOR_FFN_UP_SHEXP}),
        .keys           = {KEY_RMS_EPS},
        .size_class     = [](const vemba_hparams & hp) { return size_by_layers(hp.n_layer, {{24, VEMBA_SIZE_A2_7B}}); },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .create_tensors = create_qwen2moe,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_DBRX,
        .name    = "dbrx",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_QKV,
            LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_FFN_GATE_INP,
            LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_UP_EXPS}),
        .keys           = {KEY_NORM_EPS, hparam_key(LLM_KV_ATTENTION_CLAMP_KQV, &vemba_hparams::f_clamp_kqv)},
        .size_class     = [](const vemba_hparams & hp) { return size_by_layers(hp.n_layer, {{40, VEMBA_SIZE_16x12B}}); },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .create_tensors = create_dbrx,
        .build_graph    = llm_build_graph_decoder,
    },
};

} // namespace

// Hands the private array to the registry. The entry count is taken from the array, so a
// descriptor added to DESCS is included without a change here.
extern constinit const std::span<const llm_arch_desc> LLM_ARCHS_EXPERTS = DESCS;
