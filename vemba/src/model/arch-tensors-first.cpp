// Creation sequences of vemba and its relatives, falcon, baichuan, grok, the gpt2 family (with
// codeshell, whose block is gpt2's), mpt and the BERT families. Rows are created in the order written: it fixes which missing tensor a
// failed load names first.
#include "load/weight_builder.h"

#include <stdexcept>

// Covers the architectures whose blocks normalise with a weight and no bias and take their
// attention tensors from the shared helpers. It creates the tensors outside the blocks first, then
// block by block the attention norm, the attention tensors, the feed-forward norm and one of two
// feed-forward forms. The handles go into the model; nothing is returned.
void create_vemba_family(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    // minicpm ties its output projection to the token embedding in the graph itself.
    if (model.arch != LLM_ARCH_MINICPM) {
        // Takes the plain output context, as grok does, while falcon and mpt hand the same helper
        // ctx_output_split.
        b.output_or_duplicate(b.ctx_output);
    }

    // The contexts and model.layers are only indexed here, not grown, so both must already have an
    // entry for each i below n_layer. With n_layer at 0 only the tensors outside the blocks are
    // created.
    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        b.attn_qkvo(i, L);
        // The false has the same role as on the output bias in the next statement: these biases
        // are optional, so one code path serves files with and without them, and the graph has to
        // check the handles for null.
        b.attn_qkv_biases(i, L, false);
        L.attn_output_bias = b.layer(c, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd}, false);
        L.ffn_norm_weight  = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        // A block gets either the dense trio or the router with its experts, not both. The handles
        // of the form that was not chosen stay null, so they show which kind of block was loaded.
        if (b.n_expert == 0) {
            b.ffn_gate_down_up(i, L, b.n_ff);
        } else {
            // The router maps an embedding to one score per expert. With n_embd 4096 and n_expert
            // 8 its shape is 4096 by 8.
            L.ffn_gate_inp_weight = b.layer(c, LLM_TENSOR_FFN_GATE_INP, "weight", i, {b.n_embd, b.n_expert});
            b.experts(i, L);
        }
    }
}

// Falcon's blocks join query, key and value in one matrix and create no ffn_norm at all. Norms
// carry biases here, but the projections do not.
void create_falcon(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    // Added by hand right after the shared helper, which the families without an output norm bias
    // also call. It is required, so a file lacking it fails before any block is created.
    model.output_norm_bias   = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    b.output_or_duplicate(b.ctx_output_split);

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        // Two contexts serve each block: the one-dimensional norm tensors are created in c, the
        // weight matrices in m. Keep that division when adding a tensor to this block.
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight   = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_norm_bias     = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd});
        // The second attention norm is optional, weight and bias alike. Both handles stay null for
        // a file without it, so code using them must test them first.
        L.attn_norm_2_weight = b.layer(c, LLM_TENSOR_ATTN_NORM_2, "weight", i, {b.n_embd}, false);
        L.attn_norm_2_bias   = b.layer(c, LLM_TENSOR_ATTN_NORM_2, "bias", i, {b.n_embd}, false);
        L.attn_qkv_weight    = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv});
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        // Shapes are written input width first, output width second: down goes from n_ff back to
        // n_embd, up from n_embd to n_ff. Swapping the two numbers describes the other projection.
        L.ffn_down_weight    = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        L.ffn_up_weight      = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
    }
}

// Differs from the vemba family in three ways: the output projection must be present, no attention
// biases are asked for, and n_expert is not looked at, so each block gets the dense feed-forward
// trio.
void create_baichuan(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    b.output_required();

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        b.attn_qkvo(i, L);
        L.ffn_norm_weight = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        b.ffn_gate_down_up(i, L, b.n_ff);
    }
}

// Each block has four norms: one before and one after attention, one before and one after the
// experts. The two later ones are what sets this sequence apart from the expert branch of the
// vemba family.
void create_grok(llm_weight_builder & b) {
    // Checked before anything is created, because each block below builds a router of shape
    // {n_embd, n_expert} without a dense alternative; a zero would ask for a matrix with an empty
    // side.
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
        // Created after the attention tensors and before the feed-forward norm, so a file missing
        // both norms is reported by this one.
        L.attn_output_norm_weight = b.layer(c, LLM_TENSOR_ATTN_OUT_NORM, "weight", i, {b.n_embd});
        L.ffn_norm_weight         = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        L.ffn_gate_inp_weight     = b.layer(c, LLM_TENSOR_FFN_GATE_INP, "weight", i, {b.n_embd, b.n_expert});
        b.experts(i, L);
        // Closes the block after the experts; it is required, like the other three norms.
        L.layer_output_norm_weight = b.layer(c, LLM_TENSOR_LAYER_OUT_NORM, "weight", i, {b.n_embd});
    }
}

// One sequence for several architectures that share a block and differ only outside it: in what
// accompanies the token embedding and in whether the output projection may be absent. Everything
// created directly here is required, with no trailing false anywhere.
void create_gpt2_family(llm_weight_builder & b) {
    vemba_model & model = b.model;
    const llm_arch arch = model.arch;
    // Written out instead of calling embd_and_output_norm(), which puts the position table or the
    // embedding norm between the token embedding and the output norm in the creation order.
    model.token_embd_weight = b.global(b.ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {b.n_embd, b.n_vocab});
    // Three cases: bloom normalises its token embeddings and has no position table, codeshell has
    // neither, and the remaining architectures need a learned table. A new architecture routed
    // here lands in the last case unless it is named.
    if (arch == LLM_ARCH_BLOOM) {
        model.token_embd_norm_weight = b.global(b.ctx_output, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", {b.n_embd});
        model.token_embd_norm_bias   = b.global(b.ctx_output, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", {b.n_embd});
    } else if (arch != LLM_ARCH_CODESHELL) {
        // One column per trained position: n_embd 768 and n_ctx_train 1024 give 768 by 1024, which
        // covers positions 0 to 1023 and none beyond.
        model.position_embd_weight = b.global(b.ctx_input, LLM_TENSOR_POS_EMBD, "weight", {b.n_embd, b.n_ctx_train});
    }
    model.output_norm_weight = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "weight", {b.n_embd});
    model.output_norm_bias   = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    // Only starcoder goes through the helper with a fallback; for the others a missing output
    // projection is an error.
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
        L.attn_qkv_weight    = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv});
        // A bias is as long as the second extent of its weight, here n_qkv. The same rule gives
        // n_embd for the down projection and n_ff for the up projection below.
        L.attn_qkv_bias      = b.layer(c, LLM_TENSOR_ATTN_QKV, "bias", i, {b.n_qkv});
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.attn_output_bias   = b.layer(c, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd});
        L.ffn_norm_weight    = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        L.ffn_norm_bias      = b.layer(c, LLM_TENSOR_FFN_NORM, "bias", i, {b.n_embd});
        L.ffn_down_weight    = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        L.ffn_down_bias      = b.layer(c, LLM_TENSOR_FFN_DOWN, "bias", i, {b.n_embd});
        L.ffn_up_weight      = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_up_bias        = b.layer(c, LLM_TENSOR_FFN_UP, "bias", i, {b.n_ff});
    }
}

// Uses the gpt2 block layout but makes each bias optional, and adds optional query and key norms
// and activation scales. The main weights and the norm weights before attention and feed-forward
// remain required.
void create_mpt(llm_weight_builder & b) {
    vemba_model & model = b.model;
    model.token_embd_weight    = b.global(b.ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {b.n_embd, b.n_vocab});
    // Optional because a model of this family can encode positions through ALiBi attention biases
    // instead of a learned table. The handle is then null and must not be used in the graph.
    model.position_embd_weight = b.global(b.ctx_input, LLM_TENSOR_POS_EMBD, "weight", {b.n_embd, b.n_ctx_train}, false);
    model.output_norm_weight   = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "weight", {b.n_embd});
    model.output_norm_bias     = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd}, false);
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
        L.ffn_down_weight    = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        L.ffn_down_bias      = b.layer(c, LLM_TENSOR_FFN_DOWN, "bias", i, {b.n_embd}, false);
        L.ffn_up_weight      = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_up_bias        = b.layer(c, LLM_TENSOR_FFN_UP, "bias", i, {b.n_ff}, false);
        // Weight and bias are asked for separately, so a file may supply the weight alone. Both
        // query and key norms span the full n_embd, not the width of one head.
        L.attn_q_norm_weight = b.layer(c, LLM_TENSOR_ATTN_Q_NORM, "weight", i, {b.n_embd}, false);
        L.attn_q_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_Q_NORM, "bias", i, {b.n_embd}, false);
        L.attn_k_norm_weight = b.layer(c, LLM_TENSOR_ATTN_K_NORM, "weight", i, {b.n_embd}, false);
        L.attn_k_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_K_NORM, "bias", i, {b.n_embd}, false);
        // One factor per hidden feed-forward unit, hence n_ff and not n_embd. Its name ends in
        // "scales" rather than "weight", and that suffix has to match the file.
        L.ffn_act_scales     = b.layer(c, LLM_TENSOR_FFN_ACT, "scales", i, {b.n_ff}, false);
    }
}

// Builds encoders: no output projection and no output norm are created, so those model handles are
// left untouched. BERT itself and its relatives share the embeddings and norms, and the bert flag
// selects the parts that differ.
void create_bert_family(llm_weight_builder & b) {
    vemba_model & model = b.model;
    const bool    bert  = model.arch == LLM_ARCH_BERT;
    model.token_embd_weight  = b.global(b.ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {b.n_embd, b.n_vocab});
    // One embedding per token type, so n_vocab_type has to be filled in from the file before this
    // runs; its default is 0.
    model.token_types_weight = b.global(b.ctx_input, LLM_TENSOR_TOKEN_TYPES, "weight", {b.n_embd, b.n_vocab_type});
    // Only BERT has a learned position table. For the relatives the handle keeps its null value.
    if (bert) {
        model.position_embd_weight = b.global(b.ctx_input, LLM_TENSOR_POS_EMBD, "weight", {b.n_embd, b.n_ctx_train});
    }
    model.token_embd_norm_weight = b.global(b.ctx_output, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", {b.n_embd});
    model.token_embd_norm_bias   = b.global(b.ctx_output, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", {b.n_embd});

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        // BERT has separate query, key and value matrices, each with a required bias; the
        // relatives have one joint matrix and no bias. Code reading the block must pick the same
        // form, since the other handles are null.
        if (bert) {
            L.attn_q_weight = b.layer(m, LLM_TENSOR_ATTN_Q, "weight", i, {b.n_embd, b.n_embd});
            L.attn_q_bias   = b.layer(c, LLM_TENSOR_ATTN_Q, "bias", i, {b.n_embd});
            // Key and value are n_embd_gqa wide while the query keeps n_embd, so the two widths
            // must not be exchanged when key and value heads are fewer.
            L.attn_k_weight = b.layer(m, LLM_TENSOR_ATTN_K, "weight", i, {b.n_embd, b.n_embd_gqa});
            L.attn_k_bias   = b.layer(c, LLM_TENSOR_ATTN_K, "bias", i, {b.n_embd_gqa});
            L.attn_v_weight = b.layer(m, LLM_TENSOR_ATTN_V, "weight", i, {b.n_embd, b.n_embd_gqa});
            L.attn_v_bias   = b.layer(c, LLM_TENSOR_ATTN_V, "bias", i, {b.n_embd_gqa});
        } else {
            L.attn_qkv_weight = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv});
        }
        // No attn_norm or ffn_norm is created in these blocks: normalisation follows attention
        // here and follows the feed-forward part at the end of the block.
        L.attn_output_weight      = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.attn_output_norm_weight = b.layer(c, LLM_TENSOR_ATTN_OUT_NORM, "weight", i, {b.n_embd});
        L.attn_output_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_OUT_NORM, "bias", i, {b.n_embd});
        L.ffn_up_weight           = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_down_weight         = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        // BERT adds biases to its three projections, while the relatives add a gate of the same
        // shape as the up projection. Since the biases come after the feed-forward weights, a file
        // missing both ffn_down and the attention output bias is reported by ffn_down.
        if (bert) {
            L.attn_output_bias = b.layer(c, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd});
            L.ffn_up_bias      = b.layer(c, LLM_TENSOR_FFN_UP, "bias", i, {b.n_ff});
            L.ffn_down_bias    = b.layer(c, LLM_TENSOR_FFN_DOWN, "bias", i, {b.n_embd});
        } else {
            L.ffn_gate_weight = b.layer(m, LLM_TENSOR_FFN_GATE, "weight", i, {b.n_embd, b.n_ff});
        }
        L.layer_output_norm_weight = b.layer(c, LLM_TENSOR_LAYER_OUT_NORM, "weight", i, {b.n_embd});
        L.layer_output_norm_bias   = b.layer(c, LLM_TENSOR_LAYER_OUT_NORM, "bias", i, {b.n_embd});
    }
}

// Combines both forms of the BERT families: separate query, key and value with biases as in BERT,
// and a gated feed-forward part as in its relatives. No position table is created, as this model
// relies on ALiBi.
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
        // The query and key norms are the only optional tensors of this sequence. They sit next to
        // their projections, so the creation order runs query, key, value.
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
        // Gate and up have the same shape, so a mix-up of the two names would pass a shape check
        // and only show in the results.
        L.ffn_gate_weight          = b.layer(m, LLM_TENSOR_FFN_GATE, "weight", i, {b.n_embd, b.n_ff});
        L.ffn_down_weight          = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        // The only feed-forward bias of this block; gate and up have none, and ffn_up_bias stays
        // null.
        L.ffn_down_bias            = b.layer(c, LLM_TENSOR_FFN_DOWN, "bias", i, {b.n_embd});
        L.layer_output_norm_weight = b.layer(m, LLM_TENSOR_LAYER_OUT_NORM, "weight", i, {b.n_embd});
        L.layer_output_norm_bias   = b.layer(c, LLM_TENSOR_LAYER_OUT_NORM, "bias", i, {b.n_embd});
    }
}
