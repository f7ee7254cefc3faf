// Architectures known by name whose weights cannot be laid out yet: their files are refused with
// "unknown architecture" before any tensor is created.
#include "arch/arch.h"

namespace {

constexpr llm_arch_desc DESCS[] = {
    {
        .arch    = LLM_ARCH_GPTJ,
        .name    = "gptj",
        .tensors = tensor_kinds({LLM_TENSOR_TOKEN_EMBD}),
    },
    {
        .arch    = LLM_ARCH_GPTNEOX,
        .name    = "gptneox",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_QKV,
            LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN,
            LLM_TENSOR_FFN_UP}),
    },
};

} // namespace

extern constinit const std::span<const llm_arch_desc> LLM_ARCHS_WITHOUT_LAYOUT = DESCS;
