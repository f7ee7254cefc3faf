// The hyper-parameter values a model must have for its graph to be built and computed: every
// value that a graph builder, a tensor operation or a kernel would stop the program on is
// refused here, once the values are read and before anything is allocated for the model. (The
// weights' types are checked as the weights are made, in weight_builder.cpp; shapes that a graph
// of the architecture cannot take are refused at context creation.)
#include "arch/arch.h"
#include "load/load_steps.h"
#include "load/model_loader.h"
#include "model/model.h"
#include "string_format.h"

#include <stdexcept>
#include <string>

namespace {

struct checker {
    const vemba_model_loader & ml;
    const vemba_hparams &      hp;

    [[noreturn]] void refuse(llm_kv kv, const std::string & value, const std::string & reason) const {
        throw std::runtime_error(format("invalid model: %s = %s: %s", llm_kv_name(ml.architecture, kv).c_str(),
                                        value.c_str(), reason.c_str()));
    }
    [[noreturn]] void refuse(llm_kv kv, uint32_t value, const std::string & reason) const {
        refuse(kv, std::to_string(value), reason);
    }

    // Whether the file (or an override) gives the key a value.
    bool present(llm_kv kv) const {
        const std::string key = llm_kv_name(ml.architecture, kv);
        return zekt_find_key(ml.metadata, key.c_str()) >= 0 || ml.overrides_by_key.count(key) > 0;
    }

    void positive(llm_kv kv, uint32_t value, const char * what) const {
        if (value == 0) {
            refuse(kv, value, format("a model needs %s", what));
        }
    }

    // Both norms divide by sqrt(variance + epsilon): only a positive epsilon keeps that finite.
    void epsilon(const llm_hparam_key & key) const {
        const float eps = hp.*key.f32;
        if (!(eps > 0.0f)) {
            refuse(key.kv, format("%g", (double) eps), "the norm's epsilon must be above 0");
        }
    }
};

bool has_any(const llm_arch_desc & arch, std::initializer_list<llm_tensor> kinds) {
    return (arch.tensors & tensor_kinds(kinds)) != 0;
}

} // namespace

void llm_check_hparams(const vemba_model_loader & ml, const vemba_model & model) {
    const vemba_hparams & hp = model.hparams;
    const llm_arch_desc & arch = llm_arch_at(model.arch);
    const checker c{ ml, hp };

    c.positive(LLM_KV_VOCAB_SIZE, hp.n_vocab, "at least one token");
    c.positive(LLM_KV_EMBEDDING_LENGTH, hp.n_embd, "an embedding of at least one value");
    c.positive(LLM_KV_BLOCK_COUNT, hp.n_layer, "at least one layer");
    // Every layer has weights of its own: a file cannot describe more layers than it has tensors
    // (and the layer records are made before the tensors are looked for).
    if (hp.n_layer > (uint32_t) ml.tensor_count) {
        c.refuse(LLM_KV_BLOCK_COUNT, hp.n_layer, format("more layers than the file has tensors (%d)", ml.tensor_count));
    }
    if (has_any(arch, { LLM_TENSOR_FFN_UP, LLM_TENSOR_FFN_UP_EXPS, LLM_TENSOR_FFN_UP_EXP })) {
        c.positive(LLM_KV_FEED_FORWARD_LENGTH, hp.n_ff, "a feed-forward width of at least one value");
    }

    for (const llm_hparam_key & key : arch.keys) {
        if (key.f32 == &vemba_hparams::f_norm_eps || key.f32 == &vemba_hparams::f_norm_rms_eps) {
            c.epsilon(key);
        }
    }

    // The encoders end in embeddings (pooled or not): their graph has no logits for causal use.
    if (hp.pooling_type != VEMBA_POOLING_TYPE_UNSPECIFIED &&
        (hp.pooling_type < VEMBA_POOLING_TYPE_NONE || hp.pooling_type > VEMBA_POOLING_TYPE_CLS)) {
        c.refuse(LLM_KV_POOLING_TYPE, (uint32_t) hp.pooling_type, "not a pooling type (0 none, 1 mean, 2 cls)");
    }
    if (arch.build_graph == llm_build_graph_bert && hp.causal_attn) {
        c.refuse(LLM_KV_ATTENTION_CAUSAL, "true", "an encoder attends over the whole batch and gives no logits");
    }

    if (has_any(arch, { LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_QKV })) {
        c.positive(LLM_KV_ATTENTION_HEAD_COUNT, hp.n_head, "at least one attention head");
        c.positive(LLM_KV_ATTENTION_HEAD_COUNT_KV, hp.n_head_kv, "at least one key-value head");
        if (hp.n_head % hp.n_head_kv != 0) {
            c.refuse(LLM_KV_ATTENTION_HEAD_COUNT_KV, hp.n_head_kv,
                     format("does not divide the head count %u", hp.n_head));
        }
        // (Keys and values of different widths are refused with the weights, by their own rule.)
        // The head width is the value width; it came from the head count unless a key set it.
        const uint32_t head = hp.n_embd_head_v;
        const llm_kv head_key = c.present(LLM_KV_ATTENTION_VALUE_LENGTH) ? LLM_KV_ATTENTION_VALUE_LENGTH
                              : c.present(LLM_KV_ATTENTION_KEY_LENGTH)   ? LLM_KV_ATTENTION_KEY_LENGTH
                                                                         : LLM_KV_ATTENTION_HEAD_COUNT;
        const auto refuse_head = [&](const std::string & reason) {
            c.refuse(head_key, head_key == LLM_KV_ATTENTION_HEAD_COUNT ? hp.n_head : head, reason);
        };
        if (head == 0) {
            refuse_head("a head needs at least one value");
        }
        // The query heads are cut from rows as wide as the embedding.
        if (arch.heads_span_embd && uint64_t(head) * hp.n_head != hp.n_embd) {
            refuse_head(head_key == LLM_KV_ATTENTION_HEAD_COUNT
                            ? format("does not divide the embedding length %u", hp.n_embd)
                            : format("%u heads of it do not make the embedding length %u", hp.n_head, hp.n_embd));
        }
        if (arch.rope_type != VEMBA_ROPE_TYPE_NONE) {
            // Rotations turn pairs of values of a head.
            if (head % 2 != 0) {
                refuse_head(format("heads of %u values cannot be rotated in pairs", head));
            }
            if (hp.n_rot > head) {
                c.refuse(LLM_KV_ROPE_DIMENSION_COUNT, hp.n_rot, format("rotates more than a head's %u values", head));
            }
            if (hp.n_rot % 2 != 0) {
                c.refuse(LLM_KV_ROPE_DIMENSION_COUNT, hp.n_rot, "values are rotated in pairs");
            }
        }
    }
}
