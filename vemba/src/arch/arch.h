// One descriptor per architecture: everything the model library knows of it in one place. Its
// name in files, the tensor kinds its files may hold, the hyper-parameter keys it reads, its size
// classes, its rope type, the creation sequence of its weights and (filled by the inference work)
// its graph builder.
//
// Adding an architecture: a value in llm_arch (model/names.h, before LLM_ARCH_UNKNOWN) and one
// descriptor in the family file whose layout it shares. A new family file declares its list at
// the end of this header, joins FAMILIES in arch/registry.cpp and arch/sources.cmake. The
// registry stops the program at first use when a value has no descriptor or two.
//
// The descriptors are constant data, safe to read from any thread.
#pragma once

#include "model/hparams.h"
#include "model/names.h"
#include "model/size_class.h"
#include "arch/tensor_names.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>

struct llm_weight_builder;
struct llm_build_context;
struct tezo_cgraph;

// One metadata key an architecture reads after the hyper-parameters every architecture has, and
// the field it fills. Exactly one of the field pointers is set.
struct llm_hparam_key {
    llm_kv kv       = LLM_KV_GENERAL_ARCHITECTURE;
    bool   required = true;  // absent: "key not found in model: %s"; optional: the field keeps its value

    float              vemba_hparams::* f32     = nullptr;
    uint32_t           vemba_hparams::* u32     = nullptr;
    bool               vemba_hparams::* flag    = nullptr;
    enum vemba_pooling_type vemba_hparams::* pooling = nullptr;  // absent and optional: unspecified (-1)
};

// Marks a key the file may lack.
inline constexpr bool KEY_OPTIONAL = false;

// A key filling field, which is a float, uint32_t, bool or vemba_pooling_type member.
template <typename T> constexpr llm_hparam_key hparam_key(llm_kv kv, T vemba_hparams::* field, bool required = true) {
    llm_hparam_key k;
    k.kv       = kv;
    k.required = required;
    if constexpr (std::is_same_v<T, float>) {
        k.f32 = field;
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        k.u32 = field;
    } else if constexpr (std::is_same_v<T, bool>) {
        k.flag = field;
    } else {
        static_assert(std::is_same_v<T, enum vemba_pooling_type>, "no key reads a field of this type");
        k.pooling = field;
    }
    return k;
}

// The keys most architectures read.
inline constexpr llm_hparam_key KEY_NORM_EPS = hparam_key(LLM_KV_ATTENTION_LAYERNORM_EPS, &vemba_hparams::f_norm_eps);
inline constexpr llm_hparam_key KEY_RMS_EPS =
    hparam_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, &vemba_hparams::f_norm_rms_eps);

// The keys of one architecture, in the order they are read (which fixes the key a failing load
// names first).
struct llm_hparam_keys {
    static constexpr size_t CAPACITY = 6;

    constexpr llm_hparam_keys() = default;
    constexpr llm_hparam_keys(std::initializer_list<llm_hparam_key> list) {
        for (const llm_hparam_key & k : list) {
            items[n++] = k;  // a list longer than CAPACITY does not compile as a constant
        }
    }

    constexpr const llm_hparam_key * begin() const { return items.data(); }
    constexpr const llm_hparam_key * end() const { return items.data() + n; }
    constexpr size_t size() const { return n; }

    std::array<llm_hparam_key, CAPACITY> items{};
    size_t                               n = 0;
};

// A set of tensor kinds, one bit per llm_tensor.
constexpr uint64_t tensor_kinds(std::initializer_list<llm_tensor> list) {
    uint64_t set = 0;
    for (llm_tensor k : list) {
        set |= uint64_t(1) << k;
    }
    return set;
}

// set without the kinds of list.
constexpr uint64_t without_kinds(uint64_t set, std::initializer_list<llm_tensor> list) {
    return set & ~tensor_kinds(list);
}

static_assert(LLM_TENSOR_COUNT <= 64, "the kinds of an architecture are kept as one 64-bit set");

// The standard block: token embedding, output norm and projection, separate query, key, value
// and output projections with the attention norm, a gated feed-forward network with its norm.
inline constexpr uint64_t KINDS_STANDARD = tensor_kinds({
    LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K,
    LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE,
    LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP});
// The rotary tables some files of the standard block store beside it.
inline constexpr uint64_t KINDS_ROPE_TABLES = tensor_kinds({LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_ROT_EMBD});

// A size class from the layer count alone: the class of the first row whose layer count matches,
// else VEMBA_SIZE_UNKNOWN.
constexpr vemba_size_class size_by_layers(uint32_t n_layer,
                                          std::initializer_list<std::pair<uint32_t, vemba_size_class>> rows) {
    for (const auto & [n, type] : rows) {
        if (n == n_layer) {
            return type;
        }
    }
    return VEMBA_SIZE_UNKNOWN;
}

// The graph of one micro-batch for an architecture, built by the inference context.
using llm_graph_builder = tezo_cgraph * (*)(llm_build_context & ctx);

// The builders the descriptors name (vemba/src/graph/): every decoder from its description
// (graph/decoder.h), the encoders and the state-space model.
tezo_cgraph * llm_build_graph_decoder(llm_build_context & build);
tezo_cgraph * llm_build_graph_bert(llm_build_context & build);
tezo_cgraph * llm_build_graph_mamba(llm_build_context & build);

struct llm_arch_desc {
    llm_arch     arch;
    const char * name;     // "general.architecture" of its files and the "%s" of its keys
    uint64_t     tensors;  // tensor_kinds its files may hold; other kinds name "__missing__"

    // Read after the common hyper-parameters.
    llm_hparam_keys keys;
    // The size class from the hyper-parameters; null: always VEMBA_SIZE_UNKNOWN.
    vemba_size_class (*size_class)(const vemba_hparams & hp) = nullptr;
    // Values the architecture fixes rather than reads, set after the size class; null: none.
    void (*fixed_hparams)(vemba_hparams & hp, vemba_size_class type) = nullptr;

    enum vemba_rope_type rope_type = VEMBA_ROPE_TYPE_NONE;
    // The graph rotates whole heads: a file whose rotary width is not n_embd / n_head is refused.
    bool whole_head_rotary = false;
    // The query heads together are as wide as the embedding (n_head heads make n_embd values),
    // as the projections of every architecture but gemma's have it.
    bool heads_span_embd = true;

    // Creates every weight tensor of the model; null: the weights cannot be laid out and the load
    // fails with "unknown architecture".
    void (*create_tensors)(llm_weight_builder & b) = nullptr;
    // Null: the architecture has no graph, and no context can be made over its models.
    llm_graph_builder build_graph = nullptr;
};

// Sets the ALiBi bias the architecture always uses in place of rotary positions.
void llm_fixed_alibi_bias(vemba_hparams & hp, vemba_size_class type);

// The descriptor of arch, LLM_ARCH_UNKNOWN included; null for a value outside the enumeration.
const llm_arch_desc * llm_arch_find(llm_arch arch);

// The descriptor of arch; throws std::out_of_range with LLM_NAME_NOT_FOUND for a value outside
// the enumeration.
const llm_arch_desc & llm_arch_at(llm_arch arch);

// The architecture's name in files ("general.architecture"); strict.
const char * llm_arch_name_at(llm_arch arch);
// The architecture's name, or "unknown" for a value outside the enumeration.
const char * llm_arch_name(llm_arch arch);
// The architecture whose name equals name exactly (case-sensitive); LLM_ARCH_UNKNOWN when none
// does, "(unknown)" included.
llm_arch llm_arch_from_name(const std::string & name);
// The key's name for an architecture: a pattern gets the architecture's name in front, a
// complete key comes back unchanged. Strict in both arguments.
std::string llm_kv_name(llm_arch arch, llm_kv kv);

// The descriptors of each family file, joined by the registry.
extern const std::span<const llm_arch_desc> LLM_ARCHS_VEMBA;
extern const std::span<const llm_arch_desc> LLM_ARCHS_STANDARD;
extern const std::span<const llm_arch_desc> LLM_ARCHS_STANDARD_VARIANTS;
extern const std::span<const llm_arch_desc> LLM_ARCHS_GPT2;
extern const std::span<const llm_arch_desc> LLM_ARCHS_FUSED;
extern const std::span<const llm_arch_desc> LLM_ARCHS_BERT;
extern const std::span<const llm_arch_desc> LLM_ARCHS_EXPERTS;
extern const std::span<const llm_arch_desc> LLM_ARCHS_STATE_SPACE;
extern const std::span<const llm_arch_desc> LLM_ARCHS_WITHOUT_LAYOUT;
