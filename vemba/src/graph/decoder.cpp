// The decoder skeleton, driven by an architecture's description: the input, the layers (attention
// over the cache, then the feed-forward network in the description's residual layout) and the
// output head. The blocks named here are the shared ones of blocks.cpp and attention.cpp.
#include "graph/decoder.h"
#include "graph/decoder_layer.h"
#include "model/size_class.h"

#include <cmath>

// Assembles a decoder graph from a description, so that architectures differ by data and not by
// separate builders. build_decoder creates an llm_decoder_build, asserts the shapes, then passes
// one tensor through input, each layer and output. input has to run first, because it sets kq_mask
// and, for rotary or learned positions, inp_pos on the shared object. The position rule is
// resolved once, in the constructor, to rope, learned or none.
llm_positions llm_decoder_positions(const llm_decoder_desc & d, const vemba_model & model) {
    switch (d.positions) {
        case llm_positions::learned_if_present:
            return model.position_embd_weight != nullptr ? llm_positions::learned : llm_positions::none;
        case llm_positions::by_size_class:
            // The 13B shape takes ALiBi in the mask instead of rotations; the builder refuses
            // the other shapes.
            return model.type == VEMBA_SIZE_7B ? llm_positions::rope : llm_positions::none;
        default:
            return d.positions;
    }
}

// The head size is picked here without a check; build_decoder asserts right afterwards that it
// fits the model.
llm_decoder_build::llm_decoder_build(llm_build_context & b, const llm_decoder_desc & d)
    : b(b),
      d(d),
      ctx(b.ctx0),
      cb(b.cb),
      n_embd_head(d.head_from_k ? b.n_embd_head_k : b.n_embd_head_v),
      n_tokens(b.n_tokens),
      positions(llm_decoder_positions(d, b.model)) {}

tezo_tensor * llm_decoder_build::norm(tezo_tensor * cur, tezo_tensor * w, tezo_tensor * bias, int il) const {
    // A bias reaches the norm only for LLM_NORM; with another kind it is dropped even if the model
    // stores one.
    return llm_build_norm(ctx, cur, b.hparams, w, d.norm == LLM_NORM ? bias : nullptr, d.norm, cb, il);
}

tezo_tensor * llm_decoder_build::input() {
    const vemba_model & model = b.model;
    tezo_tensor * inpL = llm_build_inp_embd(ctx, b.lctx, b.hparams, b.batch, model.token_embd_weight, cb);

    // embd_scale_sqrt takes precedence over embd_scale: an n_embd of 2048 gives about 45.25. A
    // scale of 0 adds no node at all.
    const float scale = d.embd_scale_sqrt ? sqrtf(float(b.n_embd)) : d.embd_scale;
    if (scale != 0.0f) {
        inpL = tezo_scale(ctx, inpL, scale);
        if (d.embd_scale_name != nullptr) {
            cb(inpL, d.embd_scale_name, -1);
        }
    }

    // With no positions in the graph, no position input is created.
    if (positions == llm_positions::rope || positions == llm_positions::learned) {
        inp_pos = b.build_inp_pos();
    }
    if (positions == llm_positions::learned) {
        tezo_tensor * pos = tezo_get_rows(ctx, model.position_embd_weight, inp_pos);
        cb(pos, "pos_embd", -1);
        inpL = tezo_add(ctx, inpL, pos);
        cb(inpL, "inpL", -1);
    }
    // This norm is LLM_NORM whatever d.norm says, which is why it bypasses the norm helper.
    if (d.input_norm) {
        inpL = llm_build_norm(ctx, inpL, b.hparams, model.token_embd_norm_weight, model.token_embd_norm_bias,
                              LLM_NORM, cb, -1);
        cb(inpL, "inp_norm", -1);
    }

    kq_mask = b.build_inp_KQ_mask();
    return inpL;
}

tezo_tensor * llm_decoder_build::output(tezo_tensor * cur) const {
    const vemba_model & model = b.model;
    cur = norm(cur, model.output_norm_weight, model.output_norm_bias, -1);
    cb(cur, "result_norm", -1);

    if (d.lmhead_scale) {
        // The factor shrinks as the model widens: an n_embd of 2304 gives about 0.111.
        cur = tezo_scale(ctx, cur, 256.0f / float(b.n_embd));
        cb(cur, "lmhead_scaling", -1);
    }

    cur = tezo_mul_mat(ctx, d.output_is_embd ? model.token_embd_weight : model.output_weight, cur);
    if (d.output_bias) {
        cb(cur, "result_output_no_bias", -1);
        cur = tezo_add(ctx, cur, model.output_bias);
    }

    // With logit_scale_hparam the model's value replaces the description's constant, and 0 from
    // either source leaves the logits unscaled.
    const float logit_scale = d.logit_scale_hparam ? b.hparams.f_logit_scale : d.logit_scale;
    if (logit_scale != 0.0f) {
        cur = tezo_scale(ctx, cur, logit_scale);
    }
    cb(cur, "result_output", -1);
    return cur;
}

tezo_cgraph * llm_build_context::build_decoder(const llm_decoder_desc & d) {
    tezo_cgraph * gf = new_graph();

    llm_decoder_build l(*this, d);
    // Keys and values may differ in size only with head_from_k. These asserts stop the program
    // where llm_graph_unsupported would return a message.
    if (!d.head_from_k) {
        TEZO_ASSERT(l.n_embd_head == hparams.n_embd_head_k);
    }
    if (d.rot_is_head) {
        TEZO_ASSERT(l.n_embd_head == hparams.n_rot);
    }
    TEZO_ASSERT(d.experts || n_expert == 0);
    if (d.positions == llm_positions::by_size_class && model.type != VEMBA_SIZE_7B && model.type != VEMBA_SIZE_13B) {
        TEZO_ASSERT(false);
    }

    tezo_tensor * inpL = l.input();
    for (int il = 0; il < n_layer; il++) {
        inpL = l.layer(gf, inpL, il);
    }
    tezo_tensor * cur = l.output(inpL);

    tezo_build_forward_expand(gf, cur);
    return gf;
}
