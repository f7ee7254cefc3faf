// The names that come from the architectures' descriptors: each architecture's name in files,
// and the metadata keys spelled with it.
#include "arch/arch.h"
#include "string_format.h"

const char * llm_arch_name_at(llm_arch arch) {
    return llm_arch_at(arch).name;
}

const char * llm_arch_name(llm_arch arch) {
    const llm_arch_desc * desc = llm_arch_find(arch);
    return desc != nullptr ? desc->name : "unknown";
}

llm_arch llm_arch_from_name(const std::string & name) {
    // In enumeration order, the first equal name wins; "(unknown)" itself is found at
    // LLM_ARCH_UNKNOWN, which is the answer for no match too.
    for (int a = 0; a < LLM_ARCH_COUNT; a++) {
        if (name == llm_arch_at((llm_arch) a).name) {
            return (llm_arch) a;
        }
    }
    return LLM_ARCH_UNKNOWN;
}

std::string llm_kv_name(llm_arch arch, llm_kv kv) {
    const char * pattern = llm_kv_pattern(kv);
    const char * arch_name = llm_arch_name_at(arch);
    // The patterns are our own constants with at most one "%s": safe to use as a format.
    return format(pattern, arch_name);
}
