// Decoders with one fused query-key-value projection: falcon (parallel attention and an ungated
// feed-forward network), qwen (a gated one of half width), phi2 (fused or separate projections,
// decided per layer) and phi3 (gate and up halves in one projection).
#include "arch/arch.h"
#include "arch/weight_builder.h"

namespace {

// Rows are created in the order written: it fixes which missing tensor a failed load names first.
void create_falcon(llm_weight_builder & b) {
    // Matrices are created in the split context m, while norm weights and biases go to the plain
    // layer context c. The rows written out in the other creators of this file keep the same
    // division. Falcon has biases on its norms but none on its projections.
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    model.output_norm_bias   = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    // Falcon may leave out the output matrix, in which case the token embedding stands in for it.
    // The other three creators here call output_required instead, so their files must store one.
    b.output_or_duplicate(b.ctx_output_split);

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight   = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_norm_bias     = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd});
        // The trailing false makes a row optional: a layer without this second norm keeps a null
        // pointer and still loads. Weight and bias are looked up separately, so each needs its own
        // flag.
        L.attn_norm_2_weight = b.layer(c, LLM_TENSOR_ATTN_NORM_2, "weight", i, {b.n_embd}, false);
        L.attn_norm_2_bias   = b.layer(c, LLM_TENSOR_ATTN_NORM_2, "bias", i, {b.n_embd}, false);
        // One matrix yields query, key and value together, with n_qkv as their combined width.
        // Shapes give the input width first and the output width second.
        L.attn_qkv_weight    = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv});
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        // There is no gate row, so the hidden width is plainly n_ff: ffn_up goes from n_embd to
        // n_ff and this matrix goes back.
        L.ffn_down_weight    = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        L.ffn_up_weight      = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, b.n_ff});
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
        // The width is spelled 3 * n_embd rather than n_qkv, which gives query, key and value
        // n_embd outputs each. With n_embd = 4096 the matrix must have 12288 outputs, and the bias
        // below the same length.
        L.attn_qkv_weight    = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, 3 * b.n_embd});
        L.attn_qkv_bias      = b.layer(c, LLM_TENSOR_ATTN_QKV, "bias", i, {3 * b.n_embd});
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.ffn_norm_weight    = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        // The file's n_ff counts the gate and up halves together, so each matrix is half as wide:
        // n_ff = 22016 gives gate and up matrices with 11008 outputs. Passing n_ff unchanged would
        // ask for shapes the file does not have.
        b.ffn_gate_down_up(i, L, b.n_ff / 2);
    }
}

void create_phi2(llm_weight_builder & b) {
    vemba_model & model = b.model;
    b.embd_and_output_norm();
    model.output_norm_bias = b.global(b.ctx_output, LLM_TENSOR_OUTPUT_NORM, "bias", {b.n_embd});
    b.output_required();
    // Phi2 is the one architecture in this file with a bias on the output projection. It has one
    // value per vocabulary entry, not one per embedding component.
    model.output_bias = b.global(b.ctx_output, LLM_TENSOR_OUTPUT, "bias", {b.n_vocab});

    for (int i = 0; i < b.n_layer; i++) {
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        L.attn_norm_bias   = b.layer(c, LLM_TENSOR_ATTN_NORM, "bias", i, {b.n_embd});
        // The fused pair is optional because a null weight is the signal tested below to look for
        // separate projections. If this row were required, a layer stored in the separate form
        // would stop the load here.
        L.attn_qkv_weight  = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv}, false);
        L.attn_qkv_bias    = b.layer(c, LLM_TENSOR_ATTN_QKV, "bias", i, {b.n_qkv}, false);
        // Layers of one file may store the fused or the separate form, decided per layer.
        if (L.attn_qkv_weight == nullptr) {
            // From here on the rows are required again, so a layer with neither form fails at this
            // query weight. Queries keep the full n_embd outputs while keys and values have
            // n_embd_gqa, and each bias is as long as its own matrix's output.
            L.attn_q_weight = b.layer(m, LLM_TENSOR_ATTN_Q, "weight", i, {b.n_embd, b.n_embd});
            L.attn_q_bias   = b.layer(c, LLM_TENSOR_ATTN_Q, "bias", i, {b.n_embd});
            L.attn_k_weight = b.layer(m, LLM_TENSOR_ATTN_K, "weight", i, {b.n_embd, b.n_embd_gqa});
            L.attn_k_bias   = b.layer(c, LLM_TENSOR_ATTN_K, "bias", i, {b.n_embd_gqa});
            L.attn_v_weight = b.layer(m, LLM_TENSOR_ATTN_V, "weight", i, {b.n_embd, b.n_embd_gqa});
            L.attn_v_bias   = b.layer(c, LLM_TENSOR_ATTN_V, "bias", i, {b.n_embd_gqa});
        }
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.attn_output_bias   = b.layer(c, LLM_TENSOR_ATTN_OUT, "bias", i, {b.n_embd});
        // No feed-forward norm is created for phi2, which leaves attn_norm as the block's single
        // norm. The true flag makes the biases mandatory; mpt passes false to the same helper.
        b.ffn_down_up_biased(i, L, true);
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
        // Phi3 layers hold weights alone: none of the rows in this loop is a bias, and none is
        // optional.
        L.attn_norm_weight = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        // The graph has no path for separate projections, so a layer without the fused one could
        // never run: refuse the file here rather than hand out a model without attention.
        L.attn_qkv_weight    = b.layer(m, LLM_TENSOR_ATTN_QKV, "weight", i, {b.n_embd, b.n_qkv});
        L.attn_output_weight = b.layer(m, LLM_TENSOR_ATTN_OUT, "weight", i, {b.n_embd, b.n_embd});
        L.ffn_norm_weight    = b.layer(c, LLM_TENSOR_FFN_NORM, "weight", i, {b.n_embd});
        // This matrix takes n_ff inputs although ffn_up below produces twice that. With n_ff =
        // 8192, ffn_up yields 16384 values, the graph splits them into two halves of 8192, and one
        // width of 8192 is left to project back to n_embd.
        L.ffn_down_weight    = b.layer(m, LLM_TENSOR_FFN_DOWN, "weight", i, {b.n_ff, b.n_embd});
        // Gate and up halves side by side; the graph splits them.
        L.ffn_up_weight = b.layer(m, LLM_TENSOR_FFN_UP, "weight", i, {b.n_embd, 2 * b.n_ff});
    }
}

// Entries are found by their arch value, not by position, so their order here is free. The
// registry asserts that each llm_arch value has exactly one descriptor across the family lists.
// Within an entry the designated initialisers must follow the member order of llm_arch_desc, and
// members left out take their defaults.
constexpr llm_arch_desc DESCS[] = {
    {
        .arch    = LLM_ARCH_FALCON,
        .name    = "falcon",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_QKV,
            LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_NORM_2, LLM_TENSOR_FFN_DOWN,
            LLM_TENSOR_FFN_UP}),
        .keys       = {KEY_NORM_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // The layer count alone tells the shapes apart: 32 layers is classed as 7B and 60
            // layers as 40B.
            return size_by_layers(hp.n_layer, {{32, VEMBA_SIZE_7B}, {60, VEMBA_SIZE_40B}});
        },
        .rope_type         = VEMBA_ROPE_TYPE_NEOX,
        .whole_head_rotary = true,
        .create_tensors    = create_falcon,
        .build_graph       = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_QWEN,
        .name    = "qwen",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ROPE_FREQS,
            LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM,
            LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}),
        .keys       = {KEY_RMS_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // The same layer count can mean another size elsewhere, so each architecture carries
            // its own table: 40 layers is 13B here but 15B for starcoder.
            return size_by_layers(hp.n_layer, {{32, VEMBA_SIZE_7B}, {40, VEMBA_SIZE_13B}});
        },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .create_tensors = create_qwen,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_PHI2,
        .name    = "phi2",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_Q,
            LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT,
            LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}),
        .keys       = {KEY_NORM_EPS},
        .size_class = [](const vemba_hparams & hp) {
            // Phi3 below repeats these pairs in its own lambda, so a change to one table does not
            // reach the other.
            return size_by_layers(hp.n_layer, {{24, VEMBA_SIZE_1B}, {32, VEMBA_SIZE_3B}});
        },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .create_tensors = create_phi2,
        .build_graph    = llm_build_graph_decoder,
    },
    {
        .arch    = LLM_ARCH_PHI3,
        .name    = "phi3",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_Q,
            LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT,
            LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP}),
        .keys       = {KEY_RMS_EPS},
        .size_class = [](const vemba_hparams & hp) {
            return size_by_layers(hp.n_layer, {{24, VEMBA_SIZE_1B}, {32, VEMBA_SIZE_3B}});
        },
        .rope_type      = VEMBA_ROPE_TYPE_NEOX,
        .create_tensors = create_phi3,
        .build_graph    = llm_build_graph_decoder,
    },
};

} // namespace

// A const object at namespace scope is local to its file by default; extern lets the registry take
// this one's address. With constinit the span is set at compile time, so the registry can read it
// whatever the order of dynamic initialisation.
extern constinit const std::span<const llm_arch_desc> LLM_ARCHS_FUSED = DESCS;
