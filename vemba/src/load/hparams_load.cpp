// The architecture and hyper-parameter steps, and the rope type of a model: the keys every
// architecture has here, the architecture's own keys, size class and rope type from its descriptor.
#include "arch/arch.h"
#include "load/load_steps.h"
#include "load/model_loader.h"
#include "model/model.h"
#include "model/size_class.h"
#include "string_format.h"

#include <stdexcept>
#include <string>

namespace {

// Throws the given text as the whole message. Callers pass the condition that must hold, so the
// logged text states the rule that was broken and not the value that broke it.
[[noreturn]] void refuse(const char * rule) {
    throw std::runtime_error(rule);
}

// Copies every scalar entry of the main file as text; the first value of a repeated key stays.
void copy_metadata(const vemba_model_loader & ml, vemba_model & model) {
    const int n_kv = zekt_get_n_kv(ml.metadata);
    for (int i = 0; i < n_kv; i++) {
        // Arrays, such as a tokenizer's token list, are left out of the text copy.
        if (zekt_get_kv_type(ml.metadata, i) == ZEKT_TYPE_ARRAY) {
            continue;
        }
        model.zekt_kv.emplace(zekt_get_key(ml.metadata, i), zekt_kv_to_str(ml.metadata, i));
    }
}

// Both keys are optional, and an absent one leaves the field as it was. The checks accept either
// no experts at all, or 1 to VEMBA_MAX_EXPERTS experts with at least one and at most all of them
// used: 8 experts with 2 used pass, while 8 with 0 used or 8 with 9 used are refused.
void read_expert_counts(vemba_model_loader & ml, vemba_hparams & hp) {
    ml.get_key(LLM_KV_EXPERT_COUNT, hp.n_expert, false);
    ml.get_key(LLM_KV_EXPERT_USED_COUNT, hp.n_expert_used, false);
    if (hp.n_expert > VEMBA_MAX_EXPERTS) {
        refuse("hparams.n_expert <= VEMBA_MAX_EXPERTS");
    }
    if (hp.n_expert_used > hp.n_expert) {
        refuse("hparams.n_expert_used <= hparams.n_expert");
    }
    if (hp.n_expert > 0 && hp.n_expert_used == 0) {
        refuse("hparams.n_expert_used > 0");
    }
    if (hp.n_expert == 0 && hp.n_expert_used != 0) {
        refuse("hparams.n_expert_used == 0");
    }
}

// Needs hp.n_ctx_train, so it runs after the context length is read. It leans on get_key leaving
// its output alone when an optional key is absent: each default is stored first and then
// overwritten only if the key is found.
void read_rope(vemba_model_loader & ml, vemba_hparams & hp) {
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, hp.rope_finetuned, false);

    hp.n_yarn_orig_ctx = hp.n_ctx_train;
    ml.get_key(LLM_KV_ROPE_SCALING_ORIG_CTX_LEN, hp.n_yarn_orig_ctx, false);

    hp.rope_freq_base_train = 10000.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE, hp.rope_freq_base_train, false);

    // A file without the key counts as linear. A name that maps to UNSPECIFIED stops the load.
    std::string scaling = "linear";
    ml.get_key(LLM_KV_ROPE_SCALING_TYPE, scaling, false);
    hp.rope_scaling_type_train = rope_scaling_type_from_name(scaling);
    if (hp.rope_scaling_type_train == VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED) {
        refuse("hparams.rope_scaling_type_train != VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED");
    }

    // The linear scale is the older key: read only when the factor is absent.
    float factor = 0.0f;
    if (!ml.get_key(LLM_KV_ROPE_SCALING_FACTOR, factor, false)) {
        ml.get_key(LLM_KV_ROPE_SCALE_LINEAR, factor, false);
    }
    // The files store how far the context is stretched, while the scale is its inverse: a factor
    // of 4 gives 0.25. An absent or zero factor gives 1, which also avoids dividing by zero.
    hp.rope_freq_scale_train = factor == 0.0f ? 1.0f : 1.0f / factor;
}

// Needs n_embd and n_head. The even share per head is the default for the rotary, key and value
// widths, and each can be replaced by its own key.
void read_head_widths(vemba_model_loader & ml, const llm_arch_desc & arch, vemba_hparams & hp) {
    // Integer division: 4096 / 32 gives 128, and a remainder is dropped. A model without heads
    // gets 0 instead of a division by zero.
    const uint32_t per_head = hp.n_head == 0 ? 0 : hp.n_embd / hp.n_head;

    hp.n_rot = per_head;
    ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT, hp.n_rot, false);
    // A graph that rotates whole heads would compute garbage with a partial rotary width.
    if (arch.whole_head_rotary && hp.n_rot != per_head) {
        throw std::runtime_error(format("invalid n_rot: %u, expected %u", hp.n_rot, per_head));
    }

    hp.n_embd_head_k = per_head;
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH, hp.n_embd_head_k, false);
    hp.n_embd_head_v = per_head;
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH, hp.n_embd_head_v, false);
}

// The descriptor entry names its target through a pointer to member, and the first one that is not
// null decides which get_key overload runs, and so which type the file must hold. An entry with no
// target is passed over without a read, even if it is marked required.
void read_arch_key(vemba_model_loader & ml, const llm_hparam_key & key, vemba_hparams & hp) {
    if (key.f32 != nullptr) {
        ml.get_key(key.kv, hp.*key.f32, key.required);
    } else if (key.u32 != nullptr) {
        ml.get_key(key.kv, hp.*key.u32, key.required);
    } else if (key.flag != nullptr) {
        ml.get_key(key.kv, hp.*key.flag, key.required);
    } else if (key.pooling != nullptr) {
        ml.get_key(key.kv, hp.*key.pooling, key.required);
    }
}

// The architecture's own keys, its size class and the values it fixes.
vemba_size_class read_arch_keys(vemba_model_loader & ml, const llm_arch_desc & arch, vemba_hparams & hp) {
    for (const llm_hparam_key & key : arch.keys) {
        read_arch_key(ml, key, hp);
    }
    // The keys come first because the size class is worked out from the filled hyper-parameters.
    // The fixed values come last, so they can depend on the class and win over what the file gave.
    const vemba_size_class type = arch.size_class != nullptr ? arch.size_class(hp) : VEMBA_SIZE_UNKNOWN;
    if (arch.fixed_hparams != nullptr) {
        arch.fixed_hparams(hp, type);
    }
    return type;
}

// Shared by the load and by vemba_rope_type, so both give the same answer. An unknown architecture
// is a caller's mistake and asserts; one without a descriptor gets no rope.
enum vemba_rope_type arch_rope_type(llm_arch arch) {
    if (arch == LLM_ARCH_UNKNOWN) {
        TEZO_ASSERT(false && "unknown architecture");
    }
    const llm_arch_desc * desc = llm_arch_find(arch);
    return desc != nullptr ? desc->rope_type : VEMBA_ROPE_TYPE_NONE;
}

} // namespace

// Has to run before llm_load_hparams, which looks up the descriptor through model.arch.
void llm_load_arch(vemba_model_loader & ml, vemba_model & model) {
    model.arch = ml.architecture;
    if (model.arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + ml.architecture_name + "'");
    }
}

void llm_load_hparams(vemba_model_loader & ml, vemba_model & model) {
    vemba_hparams & hp = model.hparams;

    // Copies the file's own values: overrides reach the get_key reads below but not this text.
    copy_metadata(ml, model);
    ml.get_key(LLM_KV_GENERAL_NAME, model.name, false);

    // Without an explicit size, the length of the token list is the vocabulary size. That fallback
    // is required, so a file with neither key fails here.
    if (!ml.get_key(LLM_KV_VOCAB_SIZE, hp.n_vocab, false)) {
        ml.get_arr_n(LLM_KV_TOKENIZER_LIST, hp.n_vocab, true);
    }
    if (hp.vocab_only) {
        return;
    }

    // These general values come before the helpers below, which take defaults from them.
    ml.get_key(LLM_KV_CONTEXT_LENGTH, hp.n_ctx_train);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH, hp.n_embd);
    ml.get_key(LLM_KV_FEED_FORWARD_LENGTH, hp.n_ff);
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT, hp.n_head);
    ml.get_key(LLM_KV_BLOCK_COUNT, hp.n_layer);
    read_expert_counts(ml, hp);

    // Without its own key, each head has its own key and value head.
    hp.n_head_kv = hp.n_head;
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT_KV, hp.n_head_kv, false);

    const llm_arch_desc & arch = llm_arch_at(model.arch);
    read_rope(ml, hp);
    read_head_widths(ml, arch, hp);

    model.type  = read_arch_keys(ml, arch, hp);
    model.ftype = ml.file_type;
    // Derived after the architecture's keys and fixed values are in, so a bias set by either
    // counts.
    hp.use_alibi = hp.f_max_alibi_bias > 0.0f;
    hp.rope_type = arch_rope_type(model.arch);
}

// Works from the architecture and not from hparams.rope_type, which a vocabulary-only load returns
// too early to set.
enum vemba_rope_type vemba_rope_type(const vemba_model * model) {
    return arch_rope_type(model->arch);
}
