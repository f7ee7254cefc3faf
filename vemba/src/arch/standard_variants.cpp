// Variants of the standard decoder block: with norm biases and head norms (stablelm), head-sized
// projections and a tied output (gemma), biases everywhere (starcoder2), head norms by shape and a
// tied output (command-r), and no learned norms at all (olmo).
#include "arch/arch.h"
#include "arch/weight_builder.h"

namespace {

// Rows are created in the order written: it fixes which missing tensor a failed load names first.
void create_stablelm(llm_weight_builder & b) {
    vemba_model & model = b.model;
    model.token_embd_weight  = b.global(b.ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {b.n_embd, b.n_vocab});
    // The bias row comes before the weight, so a file lacking both is reported by its bias. Since
    // rows are created in the order written, swapping these lines would change which name the
    // error gives.
    model.output_norm_bias   = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    model.output_norm_weight = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "weight", {b.n_embd});
    b.output_required();

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd});
        b.attn_qkvo(i, L);
        // False makes the query, key and value biases optional, so stablelm files with and without
        // them load through the same code.
        b.attn_qkv_biases(i, L, false);
        // These norms have one row per head, each n_embd_head_k long. Keys use n_head_kv rows
        // because there can be fewer key heads than query heads. Both are optional, and null means
        // the layer has no such norm.
        L.attn_q_norm_weight = b.layer(c, LLM_TENSOR_ATTN_Q_NORM, "weight", i, {b.n_embd_head_k, b.n_head}, false);
        L.attn_k_norm_weight = b.layer(c, LLM_TENSOR_ATTN_K_NORM, "weight", i, {b.n_embd_head_k, b.n_head_kv}, false);
        // The feed-forward norm is optional as well, weight and bias alike, whereas the attention
        // norm above is required.
        L.ffn_norm_weight    = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd}, false);
        L.ffn_norm_bias      = b.layer(c, LLM_TENSOR_FFN_NORM, "bias", i, {b.n_embd}, false);
        b.ffn_gate_down_up(i, L, b.n_ff);
    }
}

void create_gemma(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    // Gemma's output always reuses the token embedding, with no lookup of a separate matrix first.
    // The descriptor accordingly leaves LLM_TENSOR_OUTPUT out of its kinds.
    b.output_duplicate(b.ctx_output);

    // Query width is computed from the heads because it need not equal n_embd: 16 heads of 256
    // give 4096 even when n_embd is 3072. The descriptor states the same with heads_span_embd =
    // false.
    const int64_t n_q = b.n_head * b.n_embd_head_k;
    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight   = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        // The projections are written out with head-based widths instead of calling attn_qkvo.
        // Queries leave n_embd for n_q, and the output projection below takes n_q back to n_embd.
        L.attn_q_weight      = b.layer(m, LLM_TENSOR_ATTN_Q, "weight", i, {b.n_embd, n_q});
        L.attn_k_weight      = b.layer(m, LLM_TENSOR_ATTN_K, "weight", i, {b.n_embd, b.n_embd_k_gqa});
        L.attn_v_weight      = b.layer(m, LLM_TENSOR_ATTN_V, "weight", i, {b.n_embd, b.n_embd_v_gqa});
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {n_q, b.n_embd});
        L.ffn_norm_weight    = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        // The order here is gate, up, down. It decides which missing matrix is named first, so
        // replacing these rows with a helper could alter the error for an incomplete file.
        L.ffn_gate_weight    = b.layer(m, LLM_TENSOR_FFN_GATE, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_up_weight      = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_down_weight    = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
    }
}

void create_starcoder2(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    model.output_norm_bias = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    // Starcoder2 uses its own output matrix when the file has one and the token embedding
    // otherwise.
    b.output_or_duplicate(b.ctx_output);

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd});
        b.attn_qkvo(i, L);
        // This covers query, key and value; the bias of the output projection needs the separate
        // row below. All of them are required for starcoder2.
        b.attn_qkv_biases(i, L, true);
        L.attn_output_bias = b.layer(c, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd});
        L.ffn_norm_weight  = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        L.ffn_norm_bias    = b.layer(c, LLM_TENSOR_FFN_NORM, "bias", i, {b.n_embd});
        // There is no gate, and the descriptor removes LLM_TENSOR_FFN_GATE to match. Both matrices
        // come before both biases, which fixes the order in which missing ones are reported.
        L.ffn_down_weight  = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        L.ffn_up_weight    = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
        // A bias is as long as its matrix's output, not its input: n_embd for down and n_ff for
        // up.
        L.ffn_down_bias    = b.layer(c, LLM_TENSOR_FFN_DOWN, "bias", i, {b.n_embd});
        L.ffn_up_bias      = b.layer(c, LLM_TENSOR_FFN_UP, "bias", i, {b.n_ff});
    }
}

void create_command_r(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    // As with gemma, the token embedding is the output projection without a lookup, and the
    // descriptor lists no output kind.
    b.output_duplicate(b.ctx_output);

    // Only the large shapes normalise queries and keys per head; the rule follows the shape,
    // not what the file holds.
    const bool head_norms = b.n_layer >= 64;
    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        if (head_norms) {
            // Once the shape asks for head norms they are mandatory, unlike in stablelm. A
            // 64-layer file without them fails to load instead of running unnormalised.
            L.attn_q_norm_weight = b.layer(c, LLM_TENSOR_ATTN_Q_NORM, "weight", i, {b.n_embd_head_k, b.n_head});
            L.attn_k_norm_weight = b.layer(c, LLM_TENSOR_ATTN_K_NORM, "weight", i, {b.n_embd_head_k, b.n_head_kv});
        }
        // No feed-forward norm is created between these two helpers: attn_norm is the block's only
        // norm over the embedding width.
        b.attn_qkvo(i, L);
        b.ffn_gate_down_up(i, L, b.n_ff);
    }
}

void create_olmo(llm_weight_builder & b) {
    vemba_model & model = b.model;
    // The embedding is created directly rather than through embd_and_output_norm, because olmo has
    // no output norm weight to load.
    model.token_embd_weight = b.global(b.ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {b.n_embd, b.n_vocab});
    b.output_or_duplicate(b.ctx_output);

    // Normalisation without learned weights: every tensor of a block is a matrix.
    for (int i = 0; i < b.n_layer; i++) {
        vemba_layer & L = model.layers[i];
        b.attn_qkvo(i, L);
        b.ffn_gate_down_up(i, L, b.n_ff);
    }
}

// Most tensor sets start from KINDS_STANDARD and then add or remove what the creator above does
// differently. For example, olmo removes its three norm kinds and command-r adds the two head
// norms.
constexpr llm_arch_desc DESCS[] = {
    {
        .arch    = LLM_ARCH_STABLELM,
        .name    = "stablelm",
        .tensors =
            KINDS_STANDARD | tensor_kinds({LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM}),
        .keys       = {KEY_NORM_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // Three depths are named: 24 layers for 1B, 32 for 3B and 40 for 12B.
            return size_by_layers(hp.n_layer, {{24, VEMBA_SIZE_1B}, {32, VEMBA_SIZE_3B}, {40, VEMBA_SIZE_12B}});
        },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .create_tensors = create_stablelm,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_GEMMA,
        .name    = "gemma",
        .tensors = without_kinds(KINDS_STANDARD, {LLM_TENSOR_OUTPUT}),
        .keys       = {KEY_RMS_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // Gemma's depths are its own: 18 layers is 2B and 28 layers is 7B.
            return size_by_layers(hp.n_layer, {{18, VEMBA_SIZE_2B}, {28, VEMBA_SIZE_7B}});
        },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .heads_span_embd = false,
        .create_tensors = create_gemma,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_STARCODER2,
        .name    = "starcoder2",
        .tensors = without_kinds(KINDS_STANDARD | KINDS_ROPE_TABLES, {LLM_TENSOR_FFN_GATE}),
        .keys       = {KEY_NORM_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // Neighbouring depths differ widely in size: 30 layers is 3B while 32 is already 7B,
            // so the layer count has to be exact.
            return size_by_layers(hp.n_layer, {{30, VEMBA_SIZE_3B}, {32, VEMBA_SIZE_7B}, {40, VEMBA_SIZE_15B}});
        },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .create_tensors = create_starcoder2,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_COMMAND_R,
        .name    = "command-r",
        .tensors = without_kinds(KINDS_STANDARD, {LLM_TENSOR_OUTPUT, LLM_TENSOR_FFN_NORM}) |
                   tensor_kinds({LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM}),
        .keys           = {hparam_key(LLM_KV_LOGIT_SCALE, &vemba_hparams::f_logit_scale), KEY_NORM_EPS},
        .size_class     = [](const vemba_hparams & hp) { return size_by_layers(hp.n_layer, {{40, VEMBA_SIZE_35B}}); },
        .rope_type      = VEMBA_ROPE_TYPE_NORM,
        .create_tensors = create_command_r,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_OLMO,
        .name    = "olmo",
        // Normalisation without learned weights.
        .tensors = without_kinds(KINDS_STANDARD, {LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM}),
        .keys       = {KEY_NORM_EPS, hparam_key(LLM_KV_ATTENTION_CLAMP_KQV, &vemba_hparams::f_clamp_kqv, KEY_OPTIONAL)},
        .size_class = [](const vemba_hparams & hp) {
            // The 22, 32 and 80 layer shapes map to 1B, 7B and 70B. The class is derived from
            // depth alone, without regard to width or heads.
            return size_by_layers(hp.n_layer, {{22, VEMBA_SIZE_1B}, {32, VEMBA_SIZE_7B}, {80, VEMBA_SIZE_70B}});
        },
        .rope_type      = VEMBA_ROPE_TYPE_NORM,
        .create_tensors = create_olmo,
        .build_graph    = llm_build_graph_decoder,
    },
};

} // namespace

// A family list becomes visible to lookups through its line in the registry's FAMILIES array;
// defining the span here is not enough by itself.
extern constinit const std::span<const llm_arch_desc> LLM_ARCHS_STANDARD_VARIANTS = DESCS;
