// The gpt2 block: biases on every norm and projection, one fused query-key-value projection and
// an ungated feed-forward network. gpt2 and starcoder learn positions, bloom normalises the
// embedding instead, codeshell has neither; mpt makes every bias optional.
#include "arch/arch.h"
#include "arch/weight_builder.h"

namespace {

// Rows are created in the order written: it fixes which missing tensor a failed load names first.
void create_gpt2_family(llm_weight_builder & b) {
    vemba_model & model = b.model;
    // Four architectures share this creator, and arch decides just two things: what accompanies
    // the token embedding, and whether the output matrix may be missing. The layer loop is the
    // same for the four.
    const llm_arch arch = model.arch;
    model.token_embd_weight = b.global(b.ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {b.n_embd, b.n_vocab});
    // Bloom gets a norm on the embedding in place of a position table. Its positions come from
    // ALiBi, whose maximum bias its descriptor fixes at 8 through llm_fixed_alibi_bias. The norm
    // is created in the output context although it belongs to the embedding.
    if (arch == LLM_ARCH_BLOOM) {
        model.token_embd_norm_weight = b.global(b.ctx_output, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", {b.n_embd});
        model.token_embd_norm_bias   = b.global(b.ctx_output, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", {b.n_embd});
    } else if (arch != LLM_ARCH_CODESHELL) {
        // Gpt2 and starcoder arrive here. The table has one row per trained position, so with
        // n_ctx_train = 1024 the valid positions are 0 to 1023. An architecture newly added to
        // this creator would also land here and need the table, unless the conditions above
        // exclude it.
        model.position_embd_weight = b.global(b.ctx_input, LLM_TENSOR_POS_EMBD, "weight", {b.n_embd, b.n_ctx_train});
    }
    model.output_norm_weight = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "weight", {b.n_embd});
    model.output_norm_bias   = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    // Only starcoder may fall back on the token embedding for its output. For gpt2, bloom and
    // codeshell a file without the output matrix is refused.
    if (arch == LLM_ARCH_STARCODER) {
        b.output_or_duplicate(b.ctx_output_split);
    } else {
        b.output_required();
    }

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight   = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_norm_bias     = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd});
        // Weight and bias share the combined width n_qkv, so whatever cuts the projection into
        // query, key and value can use the same offsets for both.
        L.attn_qkv_weight    = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv});
        L.attn_qkv_bias      = b.layer(c, LLM_TENSOR_ATTN_QKV, "bias", i, {b.n_qkv});
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.attn_output_bias   = b.layer(c, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd});
        L.ffn_norm_weight    = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        L.ffn_norm_bias      = b.layer(c, LLM_TENSOR_FFN_NORM, "bias", i, {b.n_embd});
        // The true flag makes the feed-forward biases mandatory, in line with the other biases of
        // this loop. The helper creates no gate, as this family has an ungated network.
        b.ffn_down_up_biased(i, L, true);
    }
}

void create_mpt(llm_weight_builder & b) {
    vemba_model & model = b.model;
    model.token_embd_weight    = b.global(b.ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {b.n_embd, b.n_vocab});
    // Position rows are optional here, unlike in create_gpt2_family: a file without them leaves a
    // null pointer. The descriptor also reads a maximum ALiBi bias from the file, where bloom has
    // a fixed one.
    model.position_embd_weight = b.global(b.ctx_input, LLM_TENSOR_POS_EMBD, "weight", {b.n_embd, b.n_ctx_train}, false);
    model.output_norm_weight   = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "weight", {b.n_embd});
    // In this creator each bias row passes false while the matching weight stays required, so a
    // file with no biases at all loads. Code that uses these fields has to expect null.
    model.output_norm_bias     = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd}, false);
    // The output matrix may be absent too, and the token embedding then takes its place.
    b.output_or_duplicate(b.ctx_output_split);

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight   = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_norm_bias     = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd}, false);
        L.attn_qkv_weight    = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv});
        L.attn_qkv_bias      = b.layer(c, LLM_TENSOR_ATTN_QKV, "bias", i, {b.n_qkv}, false);
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.attn_output_bias   = b.layer(c, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd}, false);
        L.ffn_norm_weight    = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        L.ffn_norm_bias      = b.layer(c, LLM_TENSOR_FFN_NORM, "bias", i, {b.n_embd}, false);
        // False carries the optional-bias rule into the shared helper; with true, a file without
        // feed-forward biases would be rejected.
        b.ffn_down_up_biased(i, L, false);
        // These norms are one vector of n_embd values for the whole query or key. Stablelm and
        // command-r use the same tensor kinds with one row per head instead, so the shapes are not
        // interchangeable.
        L.attn_q_norm_weight = b.layer(c, LLM_TENSOR_ATTN_Q_NORM, "weight", i, {b.n_embd}, false);
        L.attn_q_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_Q_NORM, "bias", i, {b.n_embd}, false);
        L.attn_k_norm_weight = b.layer(c, LLM_TENSOR_ATTN_K_NORM, "weight", i, {b.n_embd}, false);
        L.attn_k_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_K_NORM, "bias", i, {b.n_embd}, false);
        // One scale per hidden unit, hence n_ff long rather than n_embd. It is optional like the
        // query and key norms above.
        L.ffn_act_scales     = b.layer(c, LLM_TENSOR_FFN_ACT, "scales", i, {b.n_ff}, false);
    }
}

// The tensor sets mirror the branches of the creators: bloom lists the embedding norm and no
// position table, while gpt2 and starcoder list the table and no embedding norm. A row added to a
// creator needs its kind in the matching entry as well.
constexpr llm_arch_desc DESCS[] = {
    {
        .arch    = LLM_ARCH_GPT2,
        .name    = "gpt2",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_POS_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM,
            LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM,
            LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}),
        .keys       = {KEY_NORM_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // Four layer counts, one for each size: for example, 36 layers gives 0.8B and 48 gives
            // 1.5B.
            return size_by_layers(hp.n_layer, {{12, VEMBA_SIZE_0_1B}, {24, VEMBA_SIZE_0_4B}, {36, VEMBA_SIZE_0_8B},
                                               {48, VEMBA_SIZE_1_5B}});
        },
        .create_tensors = create_gpt2_family,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_STARCODER,
        .name    = "starcoder",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_POS_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM,
            LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM,
            LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}),
        .keys       = {KEY_NORM_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // Size does not grow with depth here: 40 layers is 15B but 42 layers is 7B. The pairs
            // are therefore individual shapes and cannot be read as thresholds.
            return size_by_layers(hp.n_layer, {{24, VEMBA_SIZE_1B}, {36, VEMBA_SIZE_3B}, {40, VEMBA_SIZE_15B},
                                               {42, VEMBA_SIZE_7B}});
        },
        .rope_type      = VEMBA_ROPE_TYPE_NORM,
        .create_tensors = create_gpt2_family,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_BLOOM,
        .name    = "bloom",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM,
            LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM,
            LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}),
        .keys       = {KEY_NORM_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // Bloom cannot use a plain layer table, because two of its sizes have 30 layers. A
            // count of 24 is still decided without looking at the width.
            if (hp.n_layer == 24) {
                return VEMBA_SIZE_1B;
            }
            if (hp.n_layer == 30) {
                // The embedding width settles the tie: 30 layers with n_embd = 2560 is 3B, and
                // with 4096 it is 7B. Another width gives unknown rather than the nearest size.
                return hp.n_embd == 2560 ? VEMBA_SIZE_3B : hp.n_embd == 4096 ? VEMBA_SIZE_7B : VEMBA_SIZE_UNKNOWN;
            }
            // Layer counts other than 24 and 30 end here, so a 70-layer file is reported as
            // unknown.
            return VEMBA_SIZE_UNKNOWN;
        },
        .fixed_hparams  = llm_fixed_alibi_bias,
        .create_tensors = create_gpt2_family,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_CODESHELL,
        .name    = "codeshell",
        .tensors = KINDS_STANDARD | KINDS_ROPE_TABLES | tensor_kinds({LLM_TENSOR_ATTN_QKV}),
        .keys           = {KEY_NORM_EPS},
        .size_class     = [](const vemba_hparams & hp) { return size_by_layers(hp.n_layer, {{42, VEMBA_SIZE_0_1B}}); },
        .rope_type      = VEMBA_ROPE_TYPE_NORM,
        .create_tensors = create_gpt2_family,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_MPT,
        .name    = "mpt",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_POS_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM,
            LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM,
            LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP, LLM_TENSOR_FFN_ACT, LLM_TENSOR_ATTN_Q_NORM,
            LLM_TENSOR_ATTN_K_NORM}),
        .keys = {KEY_NORM_EPS, hparam_key(LLM_KV_ATTENTION_CLAMP_KQV, &vemba_hparams::f_clamp_kqv, KEY_OPTIONAL),
                 hparam_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, &vemba_hparams::f_max_alibi_bias)},
        .size_class = [](const vemba_hparams & hp) {
            // Two depths are named: 32 layers for 7B and 48 layers for 30B.
            return size_by_layers(hp.n_layer, {{32, VEMBA_SIZE_7B}, {48, VEMBA_SIZE_30B}});
        },
        .create_tensors = create_mpt,
        .build_graph    = llm_build_graph_decoder,
    },
};

} // namespace

// The registry reaches the descriptors through this span alone, since DESCS is private to the
// file. It keeps pointers to the entries, which works because the array has static storage.
extern constinit const std::span<const llm_arch_desc> LLM_ARCHS_GPT2 = DESCS;
