// The architecture and hyper-parameter steps, and the rope type of each architecture.
#include "load/model_loader.h"
#include "load/load_steps.h"
#include "model/model.h"
#include "model/size_class.h"
#include "model/strings.h"

#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void refuse(const char * rule) {
    throw std::runtime_error(rule);
}

// Copies every scalar entry of the main file as text; the first value of a repeated key stays.
void copy_metadata(const vemba_model_loader & ml, vemba_model & model) {
    const int n_kv = zekt_get_n_kv(ml.metadata);
    for (int i = 0; i < n_kv; i++) {
        if (zekt_get_kv_type(ml.metadata, i) == ZEKT_TYPE_ARRAY) {
            continue;
        }
        model.zekt_kv.emplace(zekt_get_key(ml.metadata, i), zekt_kv_to_str(ml.metadata, i));
    }
}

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

void read_rope(vemba_model_loader & ml, vemba_hparams & hp) {
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, hp.rope_finetuned, false);

    hp.n_yarn_orig_ctx = hp.n_ctx_train;
    ml.get_key(LLM_KV_ROPE_SCALING_ORIG_CTX_LEN, hp.n_yarn_orig_ctx, false);

    hp.rope_freq_base_train = 10000.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE, hp.rope_freq_base_train, false);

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
    hp.rope_freq_scale_train = factor == 0.0f ? 1.0f : 1.0f / factor;
}

void read_head_widths(vemba_model_loader & ml, llm_arch arch, vemba_hparams & hp) {
    const uint32_t per_head = hp.n_head == 0 ? 0 : hp.n_embd / hp.n_head;

    hp.n_rot = per_head;
    ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT, hp.n_rot, false);
    // These two graphs rotate whole heads; a partial rotary width would compute garbage.
    if ((arch == LLM_ARCH_VEMBA || arch == LLM_ARCH_FALCON) && hp.n_rot != per_head) {
        throw std::runtime_error(format("invalid n_rot: %u, expected %u", hp.n_rot, per_head));
    }

    hp.n_embd_head_k = per_head;
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH, hp.n_embd_head_k, false);
    hp.n_embd_head_v = per_head;
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH, hp.n_embd_head_v, false);
}

vemba_size_class by_layers(uint32_t n_layer, std::initializer_list<std::pair<uint32_t, vemba_size_class>> table) {
    for (const auto & [n, type] : table) {
        if (n == n_layer) {
            return type;
        }
    }
    return VEMBA_SIZE_UNKNOWN;
}

void read_eps(vemba_model_loader & ml, vemba_hparams & hp) {
    ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
}

void read_rms_eps(vemba_model_loader & ml, vemba_hparams & hp) {
    ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
}

// The BERT families: epsilon, causal flag, token-type count, then the pooling type.
void read_bert(vemba_model_loader & ml, vemba_hparams & hp, bool pooling_required) {
    read_eps(ml, hp);
    ml.get_key(LLM_KV_ATTENTION_CAUSAL, hp.causal_attn);
    ml.get_key(LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT, hp.n_vocab_type);
    ml.get_key(LLM_KV_POOLING_TYPE, hp.pooling_type, pooling_required);
}

// The architecture's own keys and its size class.
vemba_size_class read_arch_keys(vemba_model_loader & ml, llm_arch arch, vemba_hparams & hp) {
    using S = vemba_size_class;
    const uint32_t n = hp.n_layer;
    switch (arch) {
        case LLM_ARCH_VEMBA:
            read_rms_eps(ml, hp);
            if (hp.n_expert == 8) {
                return by_layers(n, {{32, VEMBA_SIZE_8x7B}, {56, VEMBA_SIZE_8x22B}});
            }
            switch (n) {
                case 22: return VEMBA_SIZE_1B;
                case 26: return VEMBA_SIZE_3B;
                // A vocabulary this large marks the 8B generation of the 32-layer shape.
                case 32: return hp.n_vocab < 40000 ? VEMBA_SIZE_7B : VEMBA_SIZE_8B;
                case 40: return VEMBA_SIZE_13B;
                case 48: return VEMBA_SIZE_34B;
                case 60: return VEMBA_SIZE_30B;
                case 80: return hp.n_head == hp.n_head_kv ? VEMBA_SIZE_65B : VEMBA_SIZE_70B;
                default: return VEMBA_SIZE_UNKNOWN;
            }
        case LLM_ARCH_FALCON:
            read_eps(ml, hp);
            return by_layers(n, {{32, VEMBA_SIZE_7B}, {60, VEMBA_SIZE_40B}});
        case LLM_ARCH_BAICHUAN: {
            read_rms_eps(ml, hp);
            const S type = by_layers(n, {{32, VEMBA_SIZE_7B}, {40, VEMBA_SIZE_13B}});
            if (type == VEMBA_SIZE_13B) {
                hp.f_max_alibi_bias = 8.0f;  // the 13B shape uses ALiBi instead of rotary positions
            }
            return type;
        }
        case LLM_ARCH_GROK:
            read_rms_eps(ml, hp);
            return by_layers(n, {{64, VEMBA_SIZE_314B}});
        case LLM_ARCH_GPT2:
            read_eps(ml, hp);
            return by_layers(n, {{12, VEMBA_SIZE_0_1B}, {24, VEMBA_SIZE_0_4B}, {36, VEMBA_SIZE_0_8B},
                                 {48, VEMBA_SIZE_1_5B}});
        case LLM_ARCH_MPT:
            read_eps(ml, hp);
            ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv, false);
            ml.get_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hp.f_max_alibi_bias);
            return by_layers(n, {{32, VEMBA_SIZE_7B}, {48, VEMBA_SIZE_30B}});
        case LLM_ARCH_STARCODER:
            read_eps(ml, hp);
            return by_layers(n, {{24, VEMBA_SIZE_1B}, {36, VEMBA_SIZE_3B}, {40, VEMBA_SIZE_15B},
                                 {42, VEMBA_SIZE_7B}});
        case LLM_ARCH_REFACT:
            read_rms_eps(ml, hp);
            hp.f_max_alibi_bias = 8.0f;
            return by_layers(n, {{32, VEMBA_SIZE_1B}});
        case LLM_ARCH_BERT:
            read_bert(ml, hp, false);
            switch (n) {
                case 3:  return VEMBA_SIZE_CLASS_1;
                case 6:  return VEMBA_SIZE_22M;
                case 12: return hp.n_embd == 768 ? VEMBA_SIZE_109M
                              : hp.n_embd == 384 ? VEMBA_SIZE_33M : VEMBA_SIZE_UNKNOWN;
                case 24: return VEMBA_SIZE_CLASS_6;
                default: return VEMBA_SIZE_UNKNOWN;
            }
        case LLM_ARCH_NOMIC_BERT:
            read_bert(ml, hp, true);
            return n == 12 && hp.n_embd == 768 ? VEMBA_SIZE_137M : VEMBA_SIZE_UNKNOWN;
        case LLM_ARCH_JINA_BERT_V2:
            read_bert(ml, hp, true);
            hp.f_max_alibi_bias = 8.0f;
            return by_layers(n, {{4, VEMBA_SIZE_33M}, {12, VEMBA_SIZE_137M}});
        case LLM_ARCH_BLOOM:
            read_eps(ml, hp);
            hp.f_max_alibi_bias = 8.0f;
            if (n == 24) {
                return VEMBA_SIZE_1B;
            }
            if (n == 30) {
                return hp.n_embd == 2560 ? VEMBA_SIZE_3B : hp.n_embd == 4096 ? VEMBA_SIZE_7B : VEMBA_SIZE_UNKNOWN;
            }
            return VEMBA_SIZE_UNKNOWN;
        case LLM_ARCH_STABLELM:
            read_eps(ml, hp);
            return by_layers(n, {{24, VEMBA_SIZE_1B}, {32, VEMBA_SIZE_3B}, {40, VEMBA_SIZE_12B}});
        case LLM_ARCH_QWEN:
            read_rms_eps(ml, hp);
            return by_layers(n, {{32, VEMBA_SIZE_7B}, {40, VEMBA_SIZE_13B}});
        case LLM_ARCH_QWEN2:
            read_rms_eps(ml, hp);
            switch (n) {
                case 24: return hp.n_embd == 1024 ? VEMBA_SIZE_0_5B : VEMBA_SIZE_1B;
                case 32: return VEMBA_SIZE_7B;
                case 40: return hp.n_head == 20 ? VEMBA_SIZE_CLASS_11 : VEMBA_SIZE_13B;
                case 80: return VEMBA_SIZE_70B;
                default: return VEMBA_SIZE_UNKNOWN;
            }
        case LLM_ARCH_QWEN2MOE:
            read_rms_eps(ml, hp);
            return by_layers(n, {{24, VEMBA_SIZE_A2_7B}});
        case LLM_ARCH_PHI2:
            read_eps(ml, hp);
            return by_layers(n, {{24, VEMBA_SIZE_1B}, {32, VEMBA_SIZE_3B}});
        case LLM_ARCH_PHI3:
            read_rms_eps(ml, hp);
            return by_layers(n, {{24, VEMBA_SIZE_1B}, {32, VEMBA_SIZE_3B}});
        case LLM_ARCH_PLAMO:
            read_rms_eps(ml, hp);
            return by_layers(n, {{40, VEMBA_SIZE_13B}});
        case LLM_ARCH_CODESHELL:
            read_eps(ml, hp);
            return by_layers(n, {{42, VEMBA_SIZE_0_1B}});
        case LLM_ARCH_ORION:
            read_eps(ml, hp);
            return by_layers(n, {{40, VEMBA_SIZE_14B}});
        case LLM_ARCH_INTERNLM2:
            read_rms_eps(ml, hp);
            return by_layers(n, {{32, VEMBA_SIZE_7B}, {48, VEMBA_SIZE_20B}});
        case LLM_ARCH_MINICPM:
            read_rms_eps(ml, hp);
            return by_layers(n, {{40, VEMBA_SIZE_2B}});
        case LLM_ARCH_GEMMA:
            read_rms_eps(ml, hp);
            return by_layers(n, {{18, VEMBA_SIZE_2B}, {28, VEMBA_SIZE_7B}});
        case LLM_ARCH_STARCODER2:
            read_eps(ml, hp);
            return by_layers(n, {{30, VEMBA_SIZE_3B}, {32, VEMBA_SIZE_7B}, {40, VEMBA_SIZE_15B}});
        case LLM_ARCH_MAMBA:
            ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
            ml.get_key(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
            ml.get_key(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
            ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
            read_rms_eps(ml, hp);
            if (n == 24 && hp.n_embd == 768) {
                return VEMBA_SIZE_0_1B;
            }
            if (n == 48) {
                return hp.n_embd == 1024 ? VEMBA_SIZE_0_4B
                     : hp.n_embd == 1536 ? VEMBA_SIZE_0_8B
                     : hp.n_embd == 2048 ? VEMBA_SIZE_1_5B : VEMBA_SIZE_UNKNOWN;
            }
            return n == 64 && hp.n_embd == 2560 ? VEMBA_SIZE_3B : VEMBA_SIZE_UNKNOWN;
        case LLM_ARCH_XVERSE:
            read_rms_eps(ml, hp);
            return by_layers(n, {{32, VEMBA_SIZE_7B}, {40, VEMBA_SIZE_13B}, {80, VEMBA_SIZE_65B}});
        case LLM_ARCH_COMMAND_R:
            ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
            read_eps(ml, hp);
            return by_layers(n, {{40, VEMBA_SIZE_35B}});
        case LLM_ARCH_DBRX:
            read_eps(ml, hp);
            ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv);
            return by_layers(n, {{40, VEMBA_SIZE_16x12B}});
        case LLM_ARCH_OLMO:
            read_eps(ml, hp);
            ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv, false);
            return by_layers(n, {{22, VEMBA_SIZE_1B}, {32, VEMBA_SIZE_7B}, {80, VEMBA_SIZE_70B}});
        default:
            return VEMBA_SIZE_UNKNOWN;  // gptj, gptneox: no keys of their own
    }
}

enum vemba_rope_type arch_rope_type(llm_arch arch) {
    switch (arch) {
        case LLM_ARCH_FALCON:   case LLM_ARCH_GROK:      case LLM_ARCH_BERT:     case LLM_ARCH_NOMIC_BERT:
        case LLM_ARCH_STABLELM: case LLM_ARCH_QWEN:      case LLM_ARCH_QWEN2:    case LLM_ARCH_QWEN2MOE:
        case LLM_ARCH_PHI2:     case LLM_ARCH_PHI3:      case LLM_ARCH_GEMMA:    case LLM_ARCH_STARCODER2:
        case LLM_ARCH_DBRX:
            return VEMBA_ROPE_TYPE_NEOX;
        case LLM_ARCH_VEMBA:     case LLM_ARCH_BAICHUAN:  case LLM_ARCH_STARCODER: case LLM_ARCH_PLAMO:
        case LLM_ARCH_CODESHELL: case LLM_ARCH_ORION:     case LLM_ARCH_INTERNLM2: case LLM_ARCH_MINICPM:
        case LLM_ARCH_XVERSE:    case LLM_ARCH_COMMAND_R: case LLM_ARCH_OLMO:
            return VEMBA_ROPE_TYPE_NORM;
        case LLM_ARCH_UNKNOWN:
            TEZO_ASSERT(false && "unknown architecture");
            return VEMBA_ROPE_TYPE_NONE;
        default:
            return VEMBA_ROPE_TYPE_NONE;
    }
}

} // namespace

void llm_load_arch(vemba_model_loader & ml, vemba_model & model) {
    model.arch = ml.architecture;
    if (model.arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + ml.architecture_name + "'");
    }
}

void llm_load_hparams(vemba_model_loader & ml, vemba_model & model) {
    vemba_hparams & hp = model.hparams;

    copy_metadata(ml, model);
    ml.get_key(LLM_KV_GENERAL_NAME, model.name, false);

    if (!ml.get_key(LLM_KV_VOCAB_SIZE, hp.n_vocab, false)) {
        ml.get_arr_n(LLM_KV_TOKENIZER_LIST, hp.n_vocab, true);
    }
    if (hp.vocab_only) {
        return;
    }

    ml.get_key(LLM_KV_CONTEXT_LENGTH, hp.n_ctx_train);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH, hp.n_embd);
    ml.get_key(LLM_KV_FEED_FORWARD_LENGTH, hp.n_ff);
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT, hp.n_head);
    ml.get_key(LLM_KV_BLOCK_COUNT, hp.n_layer);
    read_expert_counts(ml, hp);

    hp.n_head_kv = hp.n_head;
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT_KV, hp.n_head_kv, false);

    read_rope(ml, hp);
    read_head_widths(ml, model.arch, hp);

    model.type  = read_arch_keys(ml, model.arch, hp);
    model.ftype = ml.file_type;
    hp.use_alibi = hp.f_max_alibi_bias > 0.0f;
    hp.rope_type = arch_rope_type(model.arch);
}

enum vemba_rope_type vemba_rope_type(const vemba_model * model) {
    return arch_rope_type(model->arch);
}
