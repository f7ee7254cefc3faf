/*
 * Declares the weight tensors of a model from its hyperparameters and refuses those whose number
 * type the compute kernels could not handle. An architecture's own routine, reached through
 * llm_create_arch_tensors, calls the builder's methods, which combine a tensor name, an expected
 * shape and a target context. Ordinary weights pass through global, layer or layer_bare, which ask
 * the loader for the tensor and then check its type against its use. Results are stored in the
 * model or in one of its layers. Tied embeddings and experts stored one by one take special paths
 * that also adjust loader or builder state.
 */
#include "arch/weight_builder.h"

#include "arch/arch.h"
#include "load/model_loader.h"

#include <cstring>
#include <stdexcept>

namespace {

// How the graphs use a weight, which decides the types their kernels take.
enum class weight_use {
    product,      // the left side of a matrix product: a type with a dot product and a float form
    rows,         // rows gathered by index as f32 (position embeddings)
    embedding,    // rows gathered by token, and the output product when tied
    elementwise,  // added or multiplied onto f32 activations, or read by the state-space kernels
};

// The suffix is tested first, so a bias counts as elementwise even when its kind is a matrix. For
// weights, the kind decides.
weight_use use_of(llm_tensor kind, const char * suffix) {
    if (strcmp(suffix, "weight") != 0) {
        return weight_use::elementwise;  // biases, activation scales
    }
    switch (kind) {
        case LLM_TENSOR_TOKEN_EMBD:
            return weight_use::embedding;
        case LLM_TENSOR_POS_EMBD:
            return weight_use::rows;
        case LLM_TENSOR_TOKEN_EMBD_NORM: case LLM_TENSOR_TOKEN_TYPES: case LLM_TENSOR_OUTPUT_NORM:
        case LLM_TENSOR_ROPE_FREQS: case LLM_TENSOR_ATTN_NORM: case LLM_TENSOR_ATTN_NORM_2:
        case LLM_TENSOR_ATTN_OUT_NORM: case LLM_TENSOR_ATTN_ROT_EMBD: case LLM_TENSOR_FFN_NORM:
        case LLM_TENSOR_FFN_ACT: case LLM_TENSOR_ATTN_Q_NORM: case LLM_TENSOR_ATTN_K_NORM:
        case LLM_TENSOR_LAYER_OUT_NORM: case LLM_TENSOR_SSM_CONV1D: case LLM_TENSOR_SSM_A: case LLM_TENSOR_SSM_D:
            return weight_use::elementwise;
        // A kind not listed above is taken for a matrix. A new norm or scale tensor must be added
        // to the elementwise cases, or quantized data for it would pass the check.
        default:
            return weight_use::product;
    }
}

bool takes_products(tezo_type type) {
    const tezo_type_traits traits = tezo_internal_get_type_traits(type);
    // F32 is excused from having a to_float conversion because it is already in float form; other
    // types need both functions.
    return traits.vec_dot != nullptr && (type == TEZO_TYPE_F32 || traits.to_float != nullptr);
}

// Rows gathered as f32, which the graphs add to the activations: an integer table's rows would
// stay integers.
bool takes_rows(tezo_type type) {
    return type == TEZO_TYPE_F32 || type == TEZO_TYPE_F16 || type == TEZO_TYPE_BF16 ||
           (tezo_is_quantized(type) && tezo_internal_get_type_traits(type).to_float != nullptr);
}

// Refuses a weight of a type the kernels of its use cannot compute with, before any data is
// placed: a graph over it would stop the program in its first kernel.
void check_type(const tezo_tensor * t, weight_use use) {
    // An optional tensor that the file lacks arrives as null and has no type to check.
    if (t == nullptr) {
        return;
    }
    const char * reason = nullptr;
    switch (use) {
        case weight_use::product:
            reason = takes_products(t->type) ? nullptr : "no matrix product takes it";
            break;
        case weight_use::rows:
            reason = takes_rows(t->type) ? nullptr : "no row lookup gives its rows as f32";
            break;
        case weight_use::embedding:
            // Both tests apply because output_duplicate may use the same stored tensor as the
            // output matrix, so a type good for lookups alone is not enough.
            reason = takes_rows(t->type) && takes_products(t->type) ? nullptr
                                                                    : "an embedding must take row lookups and products";
            break;
        case weight_use::elementwise:
            reason = t->type == TEZO_TYPE_F32 ? nullptr : "it is used element by element, in f32 only";
            break;
    }
    if (reason != nullptr) {
        throw std::runtime_error(std::string("invalid model: tensor '") + tezo_get_name(t) + "' has type " +
                                 tezo_type_name(t->type) + ": " + reason);
    }
}

} // namespace

// Copies the hyperparameters into short-named members, so model.hparams and model.arch must be
// final before the builder is made; later changes to them are not seen here.
llm_weight_builder::llm_weight_builder(vemba_model_loader & ml, vemba_model & model)
    : ml(ml), model(model), tn(model.arch) {
    const vemba_hparams & hp = model.hparams;
    n_embd        = hp.n_embd;
    n_vocab       = hp.n_vocab;
    n_ff          = hp.n_ff;
    n_expert      = hp.n_expert;
    n_expert_used = hp.n_expert_used;
    n_head        = hp.n_head;
    n_head_kv     = hp.n_head_kv;
    n_embd_head_k = hp.n_embd_head_k;
    n_embd_head_v = hp.n_embd_head_v;
    // Key and value heads may be fewer than query heads. With n_embd 4096, value heads of 128 and
    // n_head_kv 8 this is 1024, and n_qkv below becomes 4096 + 2 * 1024 = 6144.
    n_embd_gqa    = uint32_t(hp.n_embd_head_v * hp.n_head_kv);
    // Kept apart from the value width because the hyperparameters allow key heads of another size.
    n_embd_k_gqa  = uint32_t(hp.n_embd_head_k * hp.n_head_kv);
    n_embd_v_gqa  = n_embd_gqa;
    n_qkv         = n_embd + 2 * n_embd_gqa;
    n_ctx_train   = hp.n_ctx_train;
    n_vocab_type  = hp.n_vocab_type;
    n_layer       = hp.n_layer;
}

// For tensors that exist once per model, so the name carries no block number. With required false
// the result may be null, and the caller has to handle that.
tezo_tensor * llm_weight_builder::global(tezo_context * ctx, llm_tensor kind, const char * suffix,
                                         const std::vector<int64_t> & ne, bool required) {
    tezo_tensor * t = ml.create_tensor(ctx, tn(kind, suffix), ne, required);
    check_type(t, use_of(kind, suffix));
    return t;
}

// Like global, but bid goes into the tensor name to select the block.
tezo_tensor * llm_weight_builder::layer(tezo_context * ctx, llm_tensor kind, const char * suffix, int bid,
                                        const std::vector<int64_t> & ne, bool required) {
    tezo_tensor * t = ml.create_tensor(ctx, tn(kind, suffix, bid), ne, required);
    check_type(t, use_of(kind, suffix));
    return t;
}

tezo_tensor * llm_weight_builder::layer_bare(tezo_context * ctx, llm_tensor kind, int bid,
                                             const std::vector<int64_t> & ne) {
    tezo_tensor * t = ml.create_tensor(ctx, tn(kind, bid), ne, true);
    // The name has no suffix, yet the tensor is a weight; passing "weight" lets its kind decide
    // the use, where another suffix would make it elementwise.
    check_type(t, use_of(kind, "weight"));
    return t;
}

// The two tensors go to different contexts, since the embedding belongs to the input side and the
// norm to the output side.
void llm_weight_builder::embd_and_output_norm() {
    model.token_embd_weight  = global(ctx_input, LLM_TENSOR_TOKEN_EMBD, "weight", {n_embd, n_vocab});
    model.output_norm_weight = global(ctx_output, LLM_TENSOR_OUTPUT_NORM, "weight", {n_embd});
}

// For architectures that cannot fall back on the token embedding; those that can use
// output_or_duplicate.
void llm_weight_builder::output_required() {
    model.output_weight = global(ctx_output_split, LLM_TENSOR_OUTPUT, "weight", {n_embd, n_vocab});
}

// Fits models whose query and output matrices are square in n_embd and whose key width equals
// n_embd_gqa, that is, key and value heads of the same size. The matrices go to the block's split
// context.
void llm_weight_builder::attn_qkvo(int bid, vemba_layer & L) {
    tezo_context * m = ctx_split[bid];
    L.attn_q_weight      = layer(m, LLM_TENSOR_ATTN_Q, "weight", bid, {n_embd, n_embd});
    L.attn_k_weight      = layer(m, LLM_TENSOR_ATTN_K, "weight", bid, {n_embd, n_embd_gqa});
    L.attn_v_weight      = layer(m, LLM_TENSOR_ATTN_V, "weight", bid, {n_embd, n_embd_gqa});
    L.attn_output_weight = layer(m, LLM_TENSOR_ATTN_OUT, "weight", bid, {n_embd, n_embd});
}

// Biases go to the block's plain layer context, unlike the matrices. With required false, an
// absent bias leaves its field null.
void llm_weight_builder::attn_qkv_biases(int bid, vemba_layer & L, bool required) {
    tezo_context * c = ctx_layer[bid];
    L.attn_q_bias = layer(c, LLM_TENSOR_ATTN_Q, "bias", bid, {n_embd}, required);
    L.attn_k_bias = layer(c, LLM_TENSOR_ATTN_K, "bias", bid, {n_embd_gqa}, required);
    L.attn_v_bias = layer(c, LLM_TENSOR_ATTN_V, "bias", bid, {n_embd_gqa}, required);
}

// The width is a parameter, so a block can have a feed-forward size other than n_ff. The down
// matrix has its dimensions reversed because it leads from width back to n_embd.
void llm_weight_builder::ffn_gate_down_up(int bid, vemba_layer & L, int64_t width) {
    tezo_context * m = ctx_split[bid];
    L.ffn_gate_weight = layer(m, LLM_TENSOR_FFN_GATE, "weight", bid, {n_embd, width});
    L.ffn_down_weight = layer(m, LLM_TENSOR_FFN_DOWN, "weight", bid, {width, n_embd});
    L.ffn_up_weight   = layer(m, LLM_TENSOR_FFN_UP, "weight", bid, {n_embd, width});
}

// bias_required relaxes only the two biases; a missing weight is still an error. There is no gate,
// and the width is always n_ff.
void llm_weight_builder::ffn_down_up_biased(int bid, vemba_layer & L, bool bias_required) {
    tezo_context * c = ctx_layer[bid];
    tezo_context * m = ctx_split[bid];
    L.ffn_down_weight = layer(m, LLM_TENSOR_FFN_DOWN, "weight", bid, {n_ff, n_embd});
    L.ffn_down_bias   = layer(c, LLM_TENSOR_FFN_DOWN, "bias", bid, {n_embd}, bias_required);
    L.ffn_up_weight   = layer(m, LLM_TENSOR_FFN_UP, "weight", bid, {n_embd, n_ff});
    L.ffn_up_bias     = layer(c, LLM_TENSOR_FFN_UP, "bias", bid, {n_ff}, bias_required);
}

void llm_weight_builder::output_or_duplicate(tezo_context * ctx) {
    // Asked for as optional, so that a null result can signal a tied model. The ctx argument is
    // used only for the copy made in that case.
    model.output_weight = global(ctx_output_split, LLM_TENSOR_OUTPUT, "weight", {n_embd, n_vocab}, false);
    if (model.output_weight == nullptr) {
        output_duplicate(ctx);
    }
}

// Creates a second tensor under the token embedding's name to act as the output matrix. Its kind
// makes check_type apply the embedding rule, which includes matrix products.
void llm_weight_builder::output_duplicate(tezo_context * ctx) {
    model.output_weight = global(ctx, LLM_TENSOR_TOKEN_EMBD, "weight", {n_embd, n_vocab});
    // The file holds this tensor once although it is created twice, so the extra creation is taken
    // back to keep the count in step with the file.
    ml.created_count--;
    // The copy has data of its own to be loaded, so the total number of bytes grows even though
    // the count does not.
    ml.size_data += tezo_nbytes(model.output_weight);
}

// For files that hold the experts already merged, with the expert number as the third dimension.
// All three are required, and width may differ from n_ff.
void llm_weight_builder::merged_experts(int bid, vemba_layer & L, int64_t width) {
    tezo_context * m = ctx_split[bid];
    L.ffn_gate_exps_weight = layer(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", bid, {n_embd, width, n_expert});
    L.ffn_down_exps_weight = layer(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", bid, {width, n_embd, n_expert});
    L.ffn_up_exps_weight   = layer(m, LLM_TENSOR_FFN_UP_EXPS, "weight", bid, {n_embd, width, n_expert});
}

void llm_weight_builder::experts(int bid, vemba_layer & L) {
    tezo_context * m = ctx_split[bid];
    // The gate tensor serves as the probe for the file's layout. Once it is found in merged form,
    // the other two must be merged as well.
    L.ffn_gate_exps_weight = layer(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", bid, {n_embd, n_ff, n_expert}, false);
    if (L.ffn_gate_exps_weight != nullptr) {
        L.ffn_down_exps_weight = layer(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", bid, {n_ff, n_embd, n_expert});
        L.ffn_up_exps_weight   = layer(m, LLM_TENSOR_FFN_UP_EXPS, "weight", bid, {n_embd, n_ff, n_expert});
        return;
    }

    // One tensor per expert: build the merged tensors and view every stored expert into its slot,
    // so the graph sees one tensor per block whatever the file holds.
    // Expert 0 fixes each merged tensor's type; its shape is checked first, so that the merged
    // rows are whole blocks of that type.
    const auto first_expert = [&](llm_tensor kind, const std::vector<int64_t> & ne) {
        const tezo_tensor * t = ml.check_tensor_dims(tn(kind, "weight", bid, 0), ne, true);
        // The merged tensors are made directly by tezo_new_tensor_3d and never pass through layer,
        // so their type is checked here.
        check_type(t, weight_use::product);
        return t->type;
    };
    const tezo_type t_gate = first_expert(LLM_TENSOR_FFN_GATE_EXP, {n_embd, n_ff});
    const tezo_type t_down = first_expert(LLM_TENSOR_FFN_DOWN_EXP, {n_ff, n_embd});
    const tezo_type t_up   = first_expert(LLM_TENSOR_FFN_UP_EXP, {n_embd, n_ff});

    // These have no counterpart in the file. Gate, down and up each take their own type, so the
    // three may differ.
    L.ffn_gate_exps_weight = tezo_new_tensor_3d(m, t_gate, n_embd, n_ff, n_expert);
    L.ffn_down_exps_weight = tezo_new_tensor_3d(m, t_down, n_ff, n_embd, n_expert);
    L.ffn_up_exps_weight   = tezo_new_tensor_3d(m, t_up, n_embd, n_ff, n_expert);
    // Given the names a merged file would use, so both layouts end up with the same tensor names.
    tezo_set_name(L.ffn_gate_exps_weight, tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", bid).c_str());
    tezo_set_name(L.ffn_down_exps_weight, tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", bid).c_str());
    tezo_set_name(L.ffn_up_exps_weight, tn(LLM_TENSOR_FFN_UP_EXPS, "weight", bid).c_str());

    // Starts at expert 0 again, because first_expert only looked at its shape and type and created
    // nothing.
    for (int x = 0; x < (int) n_expert; x++) {
        // nb[2] is the byte size of one expert's matrix. For f32 with n_embd 4 and n_ff 8 it is 4
        // * 8 * 4 = 128, so expert 3 begins at byte 384.
        ml.create_tensor_as_view(m, L.ffn_gate_exps_weight, tn(LLM_TENSOR_FFN_GATE_EXP, "weight", bid, x),
                                 {n_embd, n_ff}, x * L.ffn_gate_exps_weight->nb[2]);
        ml.create_tensor_as_view(m, L.ffn_down_exps_weight, tn(LLM_TENSOR_FFN_DOWN_EXP, "weight", bid, x),
                                 {n_ff, n_embd}, x * L.ffn_down_exps_weight->nb[2]);
        ml.create_tensor_as_view(m, L.ffn_up_exps_weight, tn(LLM_TENSOR_FFN_UP_EXP, "weight", bid, x),
                                 {n_embd, n_ff}, x * L.ffn_up_exps_weight->nb[2]);
    }
    // Experts stored as separate tensors need not lie next to each other in the file, so a merged
    // tensor cannot simply point into the mapped file; its slots have to be filled by copying.
    use_mapped_buffers = false;
}

// Looks up the architecture's description and hands the builder to its routine. An entry without a
// create_tensors function is refused just like an architecture that is not in the table.
void llm_create_arch_tensors(llm_weight_builder & b) {
    const llm_arch_desc * desc = llm_arch_find(b.model.arch);
    if (desc == nullptr || desc->create_tensors == nullptr) {
        throw std::runtime_error("unknown architecture");
    }
    desc->create_tensors(b);
}
