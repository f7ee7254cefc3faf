/*
 * Turns a tensor kind into the name a model file stores it under. A lookup tests the kind's bit in
 * the architecture's descriptor, takes the template at the kind's position in one constant table,
 * then fills in the indices and appends the suffix. A kind the architecture lacks gives a
 * placeholder name instead of an error, so callers can ask without checking first.
 */
#include "arch/tensor_names.h"

#include "arch/arch.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

namespace {

// Indexed by llm_tensor, so the order must match the enumeration: entry 7 is LLM_TENSOR_ATTN_Q.
// Too many entries fail to compile, but too few would leave null pointers at the end.
constexpr std::array<const char *, LLM_TENSOR_COUNT> TEMPLATES = {
    "token_embd",
    "token_embd_norm",
    "token_types",
    "position_embd",
    "output",
    "output_norm",
    "rope_freqs",
    "blk.%d.attn_q",
    "blk.%d.attn_k",
    "blk.%d.attn_v",
    "blk.%d.attn_qkv",
    "blk.%d.attn_output",
    "blk.%d.attn_norm",
    "blk.%d.attn_norm_2",
    "blk.%d.attn_output_norm",
    "blk.%d.attn_rot_embd",
    "blk.%d.ffn_gate_inp",
    "blk.%d.ffn_gate_inp_shexp",
    "blk.%d.ffn_norm",
    "blk.%d.ffn_gate",
    "blk.%d.ffn_down",
    "blk.%d.ffn_up",
    "blk.%d.ffn.act",
    "blk.%d.ffn_down.%d",
    "blk.%d.ffn_gate.%d",
    "blk.%d.ffn_up.%d",
    "blk.%d.ffn_down_exps",
    "blk.%d.ffn_gate_exps",
    "blk.%d.ffn_up_exps",
    "blk.%d.ffn_down_shexp",
    "blk.%d.ffn_gate_shexp",
    "blk.%d.ffn_up_shexp",
    "blk.%d.attn_q_norm",
    "blk.%d.attn_k_norm",
    "blk.%d.layer_output_norm",
    "blk.%d.ssm_in",
    "blk.%d.ssm_conv1d",
    "blk.%d.ssm_x",
    "blk.%d.ssm_dt",
    "blk.%d.ssm_a",
    "blk.%d.ssm_d",
    "blk.%d.ssm_out",
};

// Fills the "%d" conversions of a template left to right with the given indices. Unlike printf
// this is safe for any count: a conversion without an index stays as it stands.
std::string fill(const char * tmpl, std::initializer_list<int> indices) {
    std::string out;
    auto next = indices.begin();
    for (const char * p = tmpl; *p != '\0'; p++) {
        // With {3, 5}, "blk.%d.ffn_up.%d" becomes blk.3.ffn_up.5; with {3} alone it becomes
        // blk.3.ffn_up.%d. Reading p[1] stays in bounds, as it is at worst the terminator.
        if (p[0] == '%' && p[1] == 'd' && next != indices.end()) {
            out += std::to_string(*next++);
            // Skips the '%'; the loop's own step then skips the 'd'.
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// The template of a kind the architecture has, or null.
const char * template_of(llm_arch arch, llm_tensor kind) {
    // The range test inside llm_arch_has_tensor also guards this index.
    return llm_arch_has_tensor(arch, kind) ? TEMPLATES[(size_t) kind] : nullptr;
}

} // namespace

bool llm_arch_has_tensor(llm_arch arch, llm_tensor kind) {
    // Looked up before the kind is tested, so an unknown architecture throws even when the kind is
    // out of range too.
    const uint64_t kinds = llm_arch_at(arch).tensors;  // strict in the architecture
    if (kind < 0 || kind >= LLM_TENSOR_COUNT) {
        return false;
    }
    // One bit per kind: the highest, LLM_TENSOR_SSM_OUT, is bit 41, and the 64-bit mask has no
    // room for a kind past 63.
    return (kinds >> kind) & 1;
}

const char * llm_tensor_template(llm_tensor kind) {
    return kind < 0 || kind >= LLM_TENSOR_COUNT ? nullptr : TEMPLATES[(size_t) kind];
}

// Meant for global kinds, as in output_norm.weight; a per-block kind keeps its "%d" in the result.
std::string LLM_TN::operator()(llm_tensor kind, const std::string & suffix) const {
    const char * t = template_of(arch, kind);
    return t ? std::string(t) + "." + suffix : LLM_TENSOR_MISSING;
}

std::string LLM_TN::operator()(llm_tensor kind, const std::string & suffix, int bid) const {
    const char * t = template_of(arch, kind);
    return t ? fill(t, { bid }) + "." + suffix : LLM_TENSOR_MISSING;
}

std::string LLM_TN::operator()(llm_tensor kind, const std::string & suffix, int bid, int xid) const {
    const char * t = template_of(arch, kind);
    return t ? fill(t, { bid, xid }) + "." + suffix : LLM_TENSOR_MISSING;
}

// Fits tensors stored without a suffix, such as blk.2.ssm_a; no trailing dot is added.
std::string LLM_TN::operator()(llm_tensor kind, int bid) const {
    const char * t = template_of(arch, kind);
    return t ? fill(t, { bid }) : LLM_TENSOR_MISSING;
}
