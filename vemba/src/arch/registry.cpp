// The list of architectures: every family file's descriptors, indexed by llm_arch.
#include "arch/arch.h"

#include "tezo.h"

#include <array>
#include <stdexcept>

namespace {

// Names keys while a file's architecture is not known yet; nothing can be loaded as it.
constexpr llm_arch_desc UNKNOWN = {
    .arch    = LLM_ARCH_UNKNOWN,
    .name    = "(unknown)",
    .tensors = tensor_kinds({LLM_TENSOR_TOKEN_EMBD}),
};

constexpr std::span<const llm_arch_desc> UNKNOWN_LIST(&UNKNOWN, 1);

// One line per family file.
const std::span<const llm_arch_desc> * const FAMILIES[] = {
    &LLM_ARCHS_VEMBA,
    &LLM_ARCHS_STANDARD,
    &LLM_ARCHS_STANDARD_VARIANTS,
    &LLM_ARCHS_GPT2,
    &LLM_ARCHS_FUSED,
    &LLM_ARCHS_BERT,
    &LLM_ARCHS_EXPERTS,
    &LLM_ARCHS_STATE_SPACE,
    &LLM_ARCHS_WITHOUT_LAYOUT,
    &UNKNOWN_LIST,
};

using arch_index = std::array<const llm_arch_desc *, LLM_ARCH_COUNT>;

// Built on first use, after every constant list is in place; read-only afterwards. A value
// without a descriptor, or with two, is a fault of this library, not of a file.
const arch_index & index() {
    static const arch_index by_arch = [] {
        arch_index out{};
        for (const std::span<const llm_arch_desc> * family : FAMILIES) {
            for (const llm_arch_desc & d : *family) {
                TEZO_ASSERT(d.arch >= 0 && d.arch < LLM_ARCH_COUNT && "architecture outside llm_arch");
                TEZO_ASSERT(out[d.arch] == nullptr && "two descriptors for one architecture");
                out[d.arch] = &d;
            }
        }
        for (const llm_arch_desc * d : out) {
            TEZO_ASSERT(d != nullptr && "an architecture without a descriptor");
        }
        return out;
    }();
    return by_arch;
}

} // namespace

const llm_arch_desc * llm_arch_find(llm_arch arch) {
    if (arch < 0 || arch >= LLM_ARCH_COUNT) {
        return nullptr;
    }
    return index()[arch];
}

const llm_arch_desc & llm_arch_at(llm_arch arch) {
    const llm_arch_desc * d = llm_arch_find(arch);
    if (d == nullptr) {
        throw std::out_of_range(LLM_NAME_NOT_FOUND);
    }
    return *d;
}

void llm_fixed_alibi_bias(vemba_hparams & hp, vemba_size_class type) {
    (void) type;
    hp.f_max_alibi_bias = 8.0f;
}
