// The names of weight tensors in model files: one template per tensor kind, whether an
// architecture has a kind (its descriptor in arch/ lists them), and LLM_TN, which turns (kind, suffix, block, expert) into the exact name,
// e.g. blk.3.attn_q.weight. Constant data, safe to read from any thread.
#pragma once

#include "model/names.h"

#include <string>

// Kinds 0 to 6 are global; 7 and up are per block ("blk.%d."); 23 to 25 are per block and expert.
enum llm_tensor : int32_t {
    LLM_TENSOR_TOKEN_EMBD,
    LLM_TENSOR_TOKEN_EMBD_NORM,
    LLM_TENSOR_TOKEN_TYPES,
    LLM_TENSOR_POS_EMBD,
    LLM_TENSOR_OUTPUT,
    LLM_TENSOR_OUTPUT_NORM,
    LLM_TENSOR_ROPE_FREQS,
    LLM_TENSOR_ATTN_Q,
    LLM_TENSOR_ATTN_K,
    LLM_TENSOR_ATTN_V,
    LLM_TENSOR_ATTN_QKV,
    LLM_TENSOR_ATTN_OUT,
    LLM_TENSOR_ATTN_NORM,
    LLM_TENSOR_ATTN_NORM_2,
    LLM_TENSOR_ATTN_OUT_NORM,
    LLM_TENSOR_ATTN_ROT_EMBD,
    LLM_TENSOR_FFN_GATE_INP,
    LLM_TENSOR_FFN_GATE_INP_SHEXP,
    LLM_TENSOR_FFN_NORM,
    LLM_TENSOR_FFN_GATE,
    LLM_TENSOR_FFN_DOWN,
    LLM_TENSOR_FFN_UP,
    LLM_TENSOR_FFN_ACT,
    LLM_TENSOR_FFN_DOWN_EXP,   // one tensor per expert
    LLM_TENSOR_FFN_GATE_EXP,
    LLM_TENSOR_FFN_UP_EXP,
    LLM_TENSOR_FFN_DOWN_EXPS,  // all experts of a block in one tensor
    LLM_TENSOR_FFN_GATE_EXPS,
    LLM_TENSOR_FFN_UP_EXPS,
    LLM_TENSOR_FFN_DOWN_SHEXP, // the shared expert
    LLM_TENSOR_FFN_GATE_SHEXP,
    LLM_TENSOR_FFN_UP_SHEXP,
    LLM_TENSOR_ATTN_Q_NORM,
    LLM_TENSOR_ATTN_K_NORM,
    LLM_TENSOR_LAYER_OUT_NORM,
    LLM_TENSOR_SSM_IN,
    LLM_TENSOR_SSM_CONV1D,
    LLM_TENSOR_SSM_X,
    LLM_TENSOR_SSM_DT,
    LLM_TENSOR_SSM_A,
    LLM_TENSOR_SSM_D,
    LLM_TENSOR_SSM_OUT,
};

inline constexpr int LLM_TENSOR_COUNT = LLM_TENSOR_SSM_OUT + 1;

// The name every lookup of a kind the architecture lacks returns; no file holds it.
inline constexpr const char * LLM_TENSOR_MISSING = "__missing__";

// Whether the architecture's table has the kind; strict in the architecture.
bool llm_arch_has_tensor(llm_arch arch, llm_tensor kind);

// The kind's template, such as "blk.%d.attn_q"; null outside the enumeration.
const char * llm_tensor_template(llm_tensor kind);

// Builds tensor names for one architecture. Every form returns LLM_TENSOR_MISSING when the
// architecture lacks the kind and throws std::out_of_range for an architecture outside the
// enumeration. Indices fill the template's "%d" conversions in order (block, then expert);
// conversions without an index are left as they stand and extra indices are ignored.
struct LLM_TN {
    explicit LLM_TN(llm_arch arch) : arch(arch) {}

    llm_arch arch;

    // The template unfilled, ".", suffix.
    std::string operator()(llm_tensor kind, const std::string & suffix) const;
    // The template filled with the block index, ".", suffix.
    std::string operator()(llm_tensor kind, const std::string & suffix, int bid) const;
    // The template filled with the block and expert indices, ".", suffix.
    std::string operator()(llm_tensor kind, const std::string & suffix, int bid, int xid) const;
    // The template filled with the block index, without a suffix.
    std::string operator()(llm_tensor kind, int bid) const;
};
