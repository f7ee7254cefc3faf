// The standard decoder block: separate query, key, value and output projections and a gated
// feed-forward network, with the output projection stored (baichuan, plamo, orion, internlm2,
// xverse) or tied to the token embedding when the file lacks it (qwen2).
#include "arch/arch.h"
#include "arch/weight_builder.h"

namespace {

// Rows are created in the order written: it fixes which missing tensor a failed load names first.
void create_standard(llm_weight_builder & b) {
    vemba_model &  model = b.model;
    // Six architectures share this creator and differ by the tests on arch below. Orion adds
    // biases to its norms, qwen2 adds query, key and value biases and may lack an output matrix,
    // and plamo drops the feed-forward norm. Baichuan, internlm2 and xverse take none of these
    // branches except the required output.
    const llm_arch arch  = model.arch;
    b.embd_and_output_norm();
    if (arch == LLM_ARCH_ORION) {
        // Orion's norms carry biases in three places: here and twice in the layer loop. They are
        // required, so a file without them is refused.
        model.output_norm_bias = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    }
    if (arch == LLM_ARCH_QWEN2) {
        b.output_or_duplicate(b.ctx_output);
    } else {
        b.output_required();
    }

    for (int i = 0; i < b.n_layer; i++) {
        // Only the plain layer context is needed here, for norms and their biases. The matrices
        // are created by the helpers attn_qkvo and ffn_gate_down_up.
        tezo_context * c = b.ctx_layer[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        if (arch == LLM_ARCH_ORION) {
            L.attn_norm_bias = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd});
        }
        b.attn_qkvo(i, L);
        if (arch == LLM_ARCH_QWEN2) {
            // These biases cover query, key and value but not the output projection. The true flag
            // makes them mandatory, while stablelm passes false.
            b.attn_qkv_biases(i, L, true);
        }
        // Plamo has a single norm per block. Its descriptor removes LLM_TENSOR_FFN_NORM from the
        // standard set for the same reason, so the two places have to change together.
        if (arch != LLM_ARCH_PLAMO) {
            L.ffn_norm_weight = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        }
        if (arch == LLM_ARCH_ORION) {
            L.ffn_norm_bias = b.layer(c, LLM_TENSOR_FFN_NORM, "bias", i, {b.n_embd});
        }
        b.ffn_gate_down_up(i, L, b.n_ff);
    }
}

constexpr llm_arch_desc DESCS[] = {
    {
        .arch    = LLM_ARCH_BAICHUAN,
        .name    = "baichuan",
        .tensors = KINDS_STANDARD | KINDS_ROPE_TABLES,
        .keys       = {KEY_RMS_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // The result matters beyond display: fixed_hparams below tests the size class to
            // choose the position scheme, so changing the 40-layer pair would also change how such
            // a model is set up.
            return size_by_layers(hp.n_layer, {{32, VEMBA_SIZE_7B}, {40, VEMBA_SIZE_13B}});
        },
        .fixed_hparams = [](vemba_hparams & hp, vemba_size_class type) {
            // The 13B shape uses ALiBi instead of rotary positions.
            if (type == VEMBA_SIZE_13B) {
                // A 40-layer file is classed as 13B and gets a maximum ALiBi bias of 8. A 32-layer
                // file is 7B, skips this call and keeps its value.
                llm_fixed_alibi_bias(hp, type);
            }
        },
        .rope_type      = VEMBA_ROPE_TYPE_NORM,
        .create_tensors = create_standard,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_PLAMO,
        .name    = "plamo",
        .tensors = without_kinds(KINDS_STANDARD | KINDS_ROPE_TABLES, {LLM_TENSOR_FFN_NORM}),
        .keys           = {KEY_RMS_EPS},
        .size_class     = [](const vemba_hparams & hp) { return size_by_layers(hp.n_layer, {{40, VEMBA_SIZE_13B}}); },
        .rope_type      = VEMBA_ROPE_TYPE_NORM,
        .create_tensors = create_standard,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_ORION,
        .name    = "orion",
        .tensors = KINDS_STANDARD | KINDS_ROPE_TABLES,
        .keys           = {KEY_NORM_EPS},
        .size_class     = [](const vemba_hparams & hp) { return size_by_layers(hp.n_layer, {{40, VEMBA_SIZE_14B}}); },
        .rope_type      = VEMBA_ROPE_TYPE_NORM,
        .create_tensors = create_standard,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_INTERNLM2,
        .name    = "internlm2",
        .tensors = KINDS_STANDARD,
        .keys       = {KEY_RMS_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // The second size has 48 layers, not 40 as in baichuan: 32 gives 7B and 48 gives 20B.
            return size_by_layers(hp.n_layer, {{32, VEMBA_SIZE_7B}, {48, VEMBA_SIZE_20B}});
        },
        .rope_type      = VEMBA_ROPE_TYPE_NORM,
        .create_tensors = create_standard,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_XVERSE,
        .name    = "xverse",
        .tensors = KINDS_STANDARD | KINDS_ROPE_TABLES,
        .keys       = {KEY_RMS_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // The first two pairs match baichuan's, but xverse has no fixed_hparams, so its
            // 40-layer shape does not switch to ALiBi.
            return size_by_layers(hp.n_layer, {{32, VEMBA_SIZE_7B}, {40, VEMBA_SIZE_13B}, {80, VEMBA_SIZE_65B}});
        },
        .rope_type      = VEMBA_ROPE_TYPE_NORM,
        .create_tensors = create_standard,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_QWEN2,
        .name    = "qwen2",
        .tensors = KINDS_STANDARD,
        .keys       = {KEY_RMS_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // Layer count alone is ambiguous for two depths, hence a switch instead of
            // size_by_layers. With 24 layers, n_embd = 1024 gives 0.5B and any other width gives
            // 1B. With 40 layers, 20 heads select VEMBA_SIZE_CLASS_11 and any other head count
            // gives 13B.
            switch (hp.n_layer) {
                case 24: return hp.n_embd == 1024 ? VEMBA_SIZE_0_5B : VEMBA_SIZE_1B;
                case 32: return VEMBA_SIZE_7B;
                case 40: return hp.n_head == 20 ? VEMBA_SIZE_CLASS_11 : VEMBA_SIZE_13B;
                case 80: return VEMBA_SIZE_70B;
                default: return VEMBA_SIZE_UNKNOWN;
            }
        },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .create_tensors = create_standard,
        .build_graph    = llm_build_graph_decoder,
    },
};

} // namespace

// The registry's list of families holds the address of this span, so it needs external linkage
// despite being const.
extern constinit const std::span<const llm_arch_desc> LLM_ARCHS_STANDARD = DESCS;
