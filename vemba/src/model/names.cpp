/*
 * Turns enumeration values into the fixed strings of model files and, for RoPE scaling types,
 * strings back into values. Each table is indexed by the numeric value of its enumeration, so the
 * order of the entries is the mapping itself. A surplus entry fails to compile, but a forgotten
 * one shifts the names after it and leaves a null pointer at the end. Going from value to name
 * throws on a bad value, while an unknown name is reported through the return value.
 */
#include "model/names.h"

#include <array>
#include <stdexcept>

namespace {

// In enumeration order. "seperator" (key 55) is how files spell it.
constexpr std::array<const char *, LLM_KV_COUNT> KV_NAMES = {
    "general.architecture",
    "general.quantization_version",
    "general.alignment",
    "general.name",
    "general.author",
    "general.version",
    "general.url",
    "general.description",
    "general.license",
    "general.source.url",
    "general.source.huggingface.repository",

    "%s.vocab_size",
    "%s.context_length",
    "%s.embedding_length",
    "%s.block_count",
    "%s.feed_forward_length",
    "%s.use_parallel_residual",
    "%s.tensor_data_layout",
    "%s.expert_count",
    "%s.expert_used_count",
    "%s.pooling_type",
    "%s.logit_scale",

    "%s.attention.head_count",
    "%s.attention.head_count_kv",
    "%s.attention.max_alibi_bias",
    "%s.attention.clamp_kqv",
    "%s.attention.key_length",
    "%s.attention.value_length",
    "%s.attention.layer_norm_epsilon",
    "%s.attention.layer_norm_rms_epsilon",
    "%s.attention.causal",

    "%s.rope.dimension_count",
    "%s.rope.freq_base",
    "%s.rope.scale_linear",
    "%s.rope.scaling.type",
    "%s.rope.scaling.factor",
    "%s.rope.scaling.original_context_length",
    "%s.rope.scaling.finetuned",

    "split.no",
    "split.count",
    "split.tensors.count",

    "%s.ssm.inner_size",
    "%s.ssm.conv_kernel",
    "%s.ssm.state_size",
    "%s.ssm.time_step_rank",

    "tokenizer.tezo.model",
    "tokenizer.tezo.pre",
    "tokenizer.tezo.tokens",
    "tokenizer.tezo.token_type",
    "tokenizer.tezo.token_type_count",
    "tokenizer.tezo.scores",
    "tokenizer.tezo.merges",
    "tokenizer.tezo.bos_token_id",
    "tokenizer.tezo.eos_token_id",
    "tokenizer.tezo.unknown_token_id",
    "tokenizer.tezo.seperator_token_id",
    "tokenizer.tezo.padding_token_id",
    "tokenizer.tezo.cls_token_id",
    "tokenizer.tezo.mask_token_id",
    "tokenizer.tezo.add_bos_token",
    "tokenizer.tezo.add_eos_token",
    "tokenizer.tezo.add_space_prefix",
    "tokenizer.huggingface.json",
    "tokenizer.rwkv.world",
    "tokenizer.tezo.prefix_token_id",
    "tokenizer.tezo.suffix_token_id",
    "tokenizer.tezo.middle_token_id",
    "tokenizer.tezo.eot_token_id",
};

// The position is the enumeration value in both directions: 2 gives "yarn" and "yarn" gives 2.
constexpr std::array<const char *, 3> ROPE_SCALING_NAMES = { "none", "linear", "yarn" };

// N comes from the table, so the bound follows its length: with three names, 2 is the last valid
// value and 3 throws.
template <size_t N>
const char * lookup_strict(const std::array<const char *, N> & table, int32_t value) {
    if (value < 0 || (size_t) value >= N) {
        throw std::out_of_range(LLM_NAME_NOT_FOUND);
    }
    return table[(size_t) value];
}

template <size_t N>
int32_t find_name(const std::array<const char *, N> & table, const std::string & name) {
    // Compares whole strings and is case-sensitive, so "Linear" does not match "linear".
    for (size_t i = 0; i < N; i++) {
        if (name == table[i]) {
            return (int32_t) i;
        }
    }
    return -1;
}

} // namespace

const char * llm_kv_pattern(llm_kv kv) {
    return lookup_strict(KV_NAMES, kv);
}

const char * rope_scaling_type_name(vemba_rope_scaling_type type) {
    return lookup_strict(ROPE_SCALING_NAMES, type);
}

vemba_rope_scaling_type rope_scaling_type_from_name(const std::string & name) {
    const int32_t i = find_name(ROPE_SCALING_NAMES, name);
    // The -1 of a failed search is tested before the cast, so it is not itself turned into an
    // enumeration value.
    return i < 0 ? VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED : (vemba_rope_scaling_type) i;
}
