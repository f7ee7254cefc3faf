// Creation sequences of the dense architectures of the second group: the standard block
// (internlm2, xverse, plamo, orion, qwen2) and its variants with fused projections, biases, head
// norms or a tied output projection.
#include "load/weight_builder.h"

// Each function here fills one architecture's weight fields in the builder's model: the global
// tensors first (token embedding, final norm, output projection), then the same sequence for each
// layer. Shapes put the input width first and the output width second. Where a function names the
// contexts itself, a layer's norms and biases go to ctx_layer[i] and its projection matrices to
// ctx_split[i]. A tensor is required unless the call ends in false, in which case the field may
// come back null and its users must test it. A field that an architecture's sequence skips is not
// set here, so graph code must follow the same architecture tests.
void create_standard(llm_weight_builder & b) {
    vemba_model &  model = b.model;
    const llm_arch arch  = model.arch;
    b.embd_and_output_norm();
    // Orion's norms have a bias beside each weight. The same test comes back twice in the layer
    // loop, and the three places must stay in step or one of its norms would lose its shift.
    if (arch == LLM_ARCH_ORION) {
        model.output_norm_bias = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    }
    // Of the architectures built here, qwen2 alone may do without an output matrix of its own; the
    // others must bring one.
    if (arch == LLM_ARCH_QWEN2) {
        b.output_or_duplicate(b.ctx_output);
    } else {
        b.output_required();
    }

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        if (arch == LLM_ARCH_ORION) {
            L.attn_norm_bias = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd});
        }
        b.attn_qkvo(i, L);
        if (arch == LLM_ARCH_QWEN2) {
            b.attn_qkv_biases(i, L, true);
        }
        // A plamo block has a single norm, so ffn_norm_weight stays unset for it and must not be
        // read.
        if (arch != LLM_ARCH_PLAMO) {
            L.ffn_norm_weight = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        }
        if (arch == LLM_ARCH_ORION) {
            L.ffn_norm_bias = b.layer(c, LLM_TENSOR_FFN_NORM, "bias", i, {b.n_embd});
        }
        b.ffn_gate_down_up(i, L, b.n_ff);
    }
}

// The globals are created one by one because the final norm's bias comes ahead of its weight, a
// sequence that differs from the embd_and_output_norm call used by most of the other functions.
void create_stablelm(llm_weight_builder & b) {
    vemba_model & model = b.model;
    model.token_embd_weight  = b.global(b.ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {b.n_embd, b.n_vocab});
    model.output_norm_bias   = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    model.output_norm_weight = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "weight", {b.n_embd});
    b.output_required();

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd});
        b.attn_qkvo(i, L);
        b.attn_qkv_biases(i, L, false);
        // These optional norms hold one column per head, and keys have only as many columns as
        // there are key-value heads. With heads of 64 values, 32 query heads and 8 key-value
        // heads, the shapes are 64 x 32 and 64 x 8.
        L.attn_q_norm_weight = b.layer(c, LLM_TENSOR_ATTN_Q_NORM, "weight", i, {b.n_embd_head_k, b.n_head}, false);
        L.attn_k_norm_weight = b.layer(c, LLM_TENSOR_ATTN_K_NORM, "weight", i, {b.n_embd_head_k, b.n_head_kv}, false);
        // A layer may come without a feed-forward norm. Null here is a valid model variant, not a
        // load failure, so the graph has to choose its path by testing the field.
        L.ffn_norm_weight    = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd}, false);
        L.ffn_norm_bias      = b.layer(c, LLM_TENSOR_FFN_NORM, "bias", i, {b.n_embd}, false);
        b.ffn_gate_down_up(i, L, b.n_ff);
    }
}

void create_qwen(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    b.output_required();

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight   = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        // Query, key and value lie in one matrix and all have the full width n_embd, which leaves
        // no room for fewer key-value heads. An n_embd of 4096 gives 12288 outputs, and the bias
        // below has the same length.
        L.attn_qkv_weight    = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, 3 * b.n_embd});
        L.attn_qkv_bias      = b.layer(c, LLM_TENSOR_ATTN_QKV, "bias", i, {3 * b.n_embd});
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.ffn_norm_weight    = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        // The feed-forward matrices are half as wide as the n_ff in the parameters: 22016 there
        // means 11008 here. Passing n_ff unchanged would ask for shapes twice too wide.
        b.ffn_gate_down_up(i, L, b.n_ff / 2);
    }
}

void create_phi2(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    model.output_norm_bias = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    b.output_required();
    // One value per vocabulary entry, added to the logits after the output projection.
    model.output_bias = b.global(b.ctx_output, LLM_TENSOR_OUTPUT, "bias", {b.n_vocab});

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd});
        // Both fused tensors are optional so that a null weight can signal the separate form. The
        // weight alone decides which form the layer has.
        L.attn_qkv_weight  = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv}, false);
        L.attn_qkv_bias    = b.layer(c, LLM_TENSOR_ATTN_QKV, "bias", i, {b.n_qkv}, false);
        // Layers of one file may store the fused or the separate form, decided per layer.
        if (L.attn_qkv_weight == nullptr) {
            // Once the fused weight is absent, all six separate tensors are required. Keys and
            // values use n_embd_gqa, which is smaller than n_embd when several query heads share
            // one key-value head.
            L.attn_q_weight = b.layer(m, LLM_TENSOR_ATTN_Q, "weight", i, {b.n_embd, b.n_embd});
            L.attn_q_bias   = b.layer(c, LLM_TENSOR_ATTN_Q, "bias", i, {b.n_embd});
            L.attn_k_weight = b.layer(m, LLM_TENSOR_ATTN_K, "weight", i, {b.n_embd, b.n_embd_gqa});
            L.attn_k_bias   = b.layer(c, LLM_TENSOR_ATTN_K, "bias", i, {b.n_embd_gqa});
            L.attn_v_weight = b.layer(m, LLM_TENSOR_ATTN_V, "weight", i, {b.n_embd, b.n_embd_gqa});
            L.attn_v_bias   = b.layer(c, LLM_TENSOR_ATTN_V, "bias", i, {b.n_embd_gqa});
        }
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.attn_output_bias   = b.layer(c, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd});
        // The block has neither a gate nor a feed-forward norm: attn_norm is its only norm, and
        // the feed-forward part is just an up and a down projection, each with a bias.
        L.ffn_down_weight    = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        L.ffn_down_bias      = b.layer(c, LLM_TENSOR_FFN_DOWN, "bias", i, {b.n_embd});
        L.ffn_up_weight      = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_up_bias        = b.layer(c, LLM_TENSOR_FFN_UP, "bias", i, {b.n_ff});
    }
}

void create_phi3(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    b.output_required();

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        // The graph has no path for separate projections, so a layer without the fused one could
        // never run: refuse the file here rather than hand out a model without attention.
        L.attn_qkv_weight    = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv});
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.ffn_norm_weight    = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        // The input is n_ff wide although ffn_up below puts out 2 * n_ff, because the gate half is
        // multiplied into the up half. With n_ff = 8192, up yields 16384 values and 8192 of them
        // remain for this matrix.
        L.ffn_down_weight    = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        // Gate and up halves side by side; the graph splits them.
        L.ffn_up_weight = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, 2 * b.n_ff});
    }
}

void create_gemma(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    // The output projection is always tied to the token embedding, so no separate output matrix is
    // looked for.
    b.output_duplicate(b.ctx_output);

    // The head size is a parameter of its own, so the heads together need not be as wide as the
    // embedding: 16 heads of 256 make 4096 even where n_embd is 3072. Query and output therefore
    // cannot be written as n_embd by n_embd, as phi2 does.
    const int64_t n_q = b.n_head * b.n_embd_head_k;
    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight   = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_q_weight      = b.layer(m, LLM_TENSOR_ATTN_Q, "weight", i, {b.n_embd, n_q});
        L.attn_k_weight      = b.layer(m, LLM_TENSOR_ATTN_K, "weight", i, {b.n_embd, b.n_embd_k_gqa});
        L.attn_v_weight      = b.layer(m, LLM_TENSOR_ATTN_V, "weight", i, {b.n_embd, b.n_embd_v_gqa});
        // Maps the joined heads back from n_q to n_embd, the reverse of the query shape, so that
        // the result can be added to the residual stream.
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {n_q, b.n_embd});
        L.ffn_norm_weight    = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        L.ffn_gate_weight    = b.layer(m, LLM_TENSOR_FFN_GATE, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_up_weight      = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_down_weight    = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
    }
}

void create_starcoder2(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    model.output_norm_bias = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    b.output_or_duplicate(b.ctx_output);

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd});
        b.attn_qkvo(i, L);
        b.attn_qkv_biases(i, L, true);
        // The two calls above deal with the four attention weights and the query, key and value
        // biases; the output projection's bias is created separately.
        L.attn_output_bias = b.layer(c, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd});
        L.ffn_norm_weight  = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        L.ffn_norm_bias    = b.layer(c, LLM_TENSOR_FFN_NORM, "bias", i, {b.n_embd});
        // There is no gate matrix in this feed-forward part, so the two projections are spelled
        // out instead of using ffn_gate_down_up.
        L.ffn_down_weight  = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        L.ffn_up_weight    = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_down_bias    = b.layer(c, LLM_TENSOR_FFN_DOWN, "bias", i, {b.n_embd});
        L.ffn_up_bias      = b.layer(c, LLM_TENSOR_FFN_UP, "bias", i, {b.n_ff});
    }
}

void create_command_r(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    b.output_duplicate(b.ctx_output);

    // Only the large shapes normalise queries and keys per head; the rule follows the shape,
    // not what the file holds.
    const bool head_norms = b.n_layer >= 64;
    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        // All layers of a model get these norms or none do. At 40 layers both fields stay unset
        // even if the file holds such tensors; at 64 layers both are required and a file without
        // them is refused.
        if (head_norms) {
            L.attn_q_norm_weight = b.layer(c, LLM_TENSOR_ATTN_Q_NORM, "weight", i, {b.n_embd_head_k, b.n_head});
            L.attn_k_norm_weight = b.layer(c, LLM_TENSOR_ATTN_K_NORM, "weight", i, {b.n_embd_head_k, b.n_head_kv});
        }
        b.attn_qkvo(i, L);
        // No feed-forward norm is created before this: attn_norm is the only norm over the block's
        // input.
        b.ffn_gate_down_up(i, L, b.n_ff);
    }
}

void create_olmo(llm_weight_builder & b) {
    vemba_model & model = b.model;
    // Only the embedding is created, without embd_and_output_norm, because the final norm has no
    // weight either. output_norm_weight stays unset, as do the norm fields of every layer.
    model.token_embd_weight = b.global(b.ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {b.n_embd, b.n_vocab});
    b.output_or_duplicate(b.ctx_output);

    // Normalisation without learned weights: every tensor of a block is a matrix.
    for (int i = 0; i < b.n_layer; i++) {
        vemba_layer & L = model.layers[i];
        b.attn_qkvo(i, L);
        b.ffn_gate_down_up(i, L, b.n_ff);
    }
}
