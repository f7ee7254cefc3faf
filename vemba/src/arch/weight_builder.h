// Creation of an architecture's weight tensors. One builder carries what every creation sequence
// needs: the loader, the model, the name builder of the architecture, the contexts each tensor
// may go to, and the shape symbols widened to tensor extents. Each sequence is part of its
// architecture's descriptor (arch/); llm_create_arch_tensors runs the model's. The descriptors
// program against this interface; the loading code (load/weight_builder.cpp) implements it over
// the loader, which the descriptors never touch.
#pragma once

#include "model/model.h"
#include "arch/tensor_names.h"

#include <cstdint>
#include <vector>

struct vemba_model_loader;

struct llm_weight_builder {
    llm_weight_builder(vemba_model_loader & ml, vemba_model & model);

    vemba_model_loader & ml;
    vemba_model &        model;
    const LLM_TN         tn;

    // Model-level contexts: embeddings, output vectors, the output matrix.
    tezo_context * ctx_input        = nullptr;
    tezo_context * ctx_output       = nullptr;
    tezo_context * ctx_output_split = nullptr;
    // Per layer: vectors, matrices.
    std::vector<tezo_context *> ctx_layer;
    std::vector<tezo_context *> ctx_split;

    // Cleared when experts stored one tensor each are viewed into merged tensors: those merged
    // tensors exist in no file, so the model cannot be served from the mappings.
    bool use_mapped_buffers = true;

    // Shape symbols. The key and value widths are products of 32-bit hyper-parameters.
    int64_t n_embd, n_vocab, n_ff, n_expert, n_expert_used, n_head, n_head_kv;
    int64_t n_embd_head_k, n_embd_head_v, n_embd_gqa, n_embd_k_gqa, n_embd_v_gqa, n_qkv;
    int64_t n_ctx_train, n_vocab_type, n_layer;

    // A model-level tensor of kind and suffix; null only when absent and not required.
    tezo_tensor * global(tezo_context * ctx, llm_tensor kind, const char * suffix, const std::vector<int64_t> & ne,
                         bool required = true);
    // A tensor of layer bid.
    tezo_tensor * layer(tezo_context * ctx, llm_tensor kind, const char * suffix, int bid,
                        const std::vector<int64_t> & ne, bool required = true);
    // A tensor of layer bid whose name has no suffix.
    tezo_tensor * layer_bare(tezo_context * ctx, llm_tensor kind, int bid, const std::vector<int64_t> & ne);

    // Pieces most layouts share.
    void embd_and_output_norm();  // token embedding, output norm weight
    void output_required();       // the output projection, which the file must hold
    // Separate query, key, value and output projections without biases.
    void attn_qkvo(int bid, vemba_layer & layer);
    // Biases of the separate query, key and value projections.
    void attn_qkv_biases(int bid, vemba_layer & layer, bool required);
    // Gate, down and up projections of a gated feed-forward block of width n_ff.
    void ffn_gate_down_up(int bid, vemba_layer & layer, int64_t n_ff);
    // Down and up projections of an ungated feed-forward block of width n_ff, each with its bias.
    void ffn_down_up_biased(int bid, vemba_layer & layer, bool bias_required);

    // The output projection, or, when the file lacks it, the token embedding once more in ctx.
    void output_or_duplicate(tezo_context * ctx);
    // The token embedding once more as the output projection. It is one stored tensor counted
    // once, whose data is loaded twice.
    void output_duplicate(tezo_context * ctx);

    // The merged tensors of all experts of a block, each expert width wide.
    void merged_experts(int bid, vemba_layer & layer, int64_t width);
    // The expert tensors of a block, merged as stored or built from one tensor per expert.
    void experts(int bid, vemba_layer & layer);
};

// Creates every tensor of the model's architecture. Throws "unknown architecture" for an
// architecture whose weights cannot be laid out (gptj, gptneox, values outside the table), and
// the loader's errors for missing or misshapen tensors.
void llm_create_arch_tensors(llm_weight_builder & b);
