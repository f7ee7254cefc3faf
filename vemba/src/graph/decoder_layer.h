// The state of one decoder build: the description, the graph inputs the layers share and the
// token count, which drops to the output count at the last layer.
#pragma once

#include "graph/decoder.h"

struct llm_decoder_build {
    llm_build_context &      b;
    const llm_decoder_desc & d;
    tezo_context *           ctx;
    const llm_build_cb &     cb;

    const int64_t       n_embd_head;
    int32_t             n_tokens;
    const llm_positions positions;  // the description's rule resolved for this model

    tezo_tensor * inp_pos = nullptr;
    tezo_tensor * kq_mask = nullptr;

    llm_decoder_build(llm_build_context & b, const llm_decoder_desc & d);

    // The embeddings with their scale, positions and norm; creates the position and mask inputs.
    tezo_tensor * input();
    // One layer over the previous layer's output.
    tezo_tensor * layer(tezo_cgraph * gf, tezo_tensor * inpL, int il);
    // The output norm ("result_norm") and the logits ("result_output").
    tezo_tensor * output(tezo_tensor * cur) const;

    // cur normalised in the description's kind, scaled and shifted by the weights given.
    tezo_tensor * norm(tezo_tensor * cur, tezo_tensor * w, tezo_tensor * bias, int il) const;

private:
    struct qkv {
        tezo_tensor * q;
        tezo_tensor * k;
        tezo_tensor * v;
    };

    qkv project(const vemba_layer & L, tezo_tensor * cur, int il) const;
    void heads(const vemba_layer & L, qkv & p, int il) const;
    tezo_tensor * ffn(const vemba_layer & L, tezo_tensor * cur, int il) const;
};
