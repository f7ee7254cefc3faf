/*
 * Builds the names of weight tensors from an architecture, a tensor kind and optional block and
 * expert indices. A kind's number serves both as its index into the templates and as its bit in
 * the architecture's set, so reordering the kinds means changing the templates and the sets
 * together. Each name request first checks the set, then fills the template's "%d" places and,
 * except in the overload without a suffix, appends a dot and the suffix. A kind the architecture
 * lacks yields LLM_TENSOR_MISSING rather than an exception.
 */
#include "model/tensor_names.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

namespace {

// Indexed by kind number, counting from 0: "output" is 4 and "blk.%d.attn_q" is 7. The numbers in
// ARCH_KINDS below refer to these positions.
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

// With more than 64 kinds, the shifts in kinds() and llm_arch_has_tensor() would reach past the
// width of the set.
static_assert(LLM_TENSOR_COUNT <= 64, "the kinds of an architecture are kept as one 64-bit set");

// Sets one bit per listed kind, so order and repeats do not matter: { 0, 4, 5 } becomes 1 + 16 +
// 32 = 49.
constexpr uint64_t kinds(std::initializer_list<int> list) {
    uint64_t set = 0;
    for (int k : list) {
        // The one must be 64 bits wide before the shift, since kinds go up to 41 and a 32-bit int
        // could not be shifted that far.
        set |= uint64_t(1) << k;
    }
    return set;
}

// The kinds each architecture's files may hold, by kind number.
constexpr std::array<uint64_t, LLM_ARCH_COUNT> ARCH_KINDS = {
    kinds({ 0, 4, 5, 6, 7, 8, 9, 11, 12, 15, 16, 18, 19, 20, 21, 23, 24, 25, 26, 27, 28 }), // vemba
    kinds({ 0, 4, 5, 10, 11, 12, 13, 20, 21 }),                                             // falcon
    kinds({ 0, 4, 5, 6, 7, 8, 9, 11, 12, 15, 18, 19, 20, 21 }),                             // baichuan
    kinds({ 0, 4, 5, 6, 7, 8, 9, 11, 12, 14, 15, 16, 18, 23, 24, 25, 26, 27, 28, 34 }),     // grok
    kinds({ 0, 3, 4, 5, 10, 11, 12, 18, 20, 21 }),                                          // gpt2
    kinds({ 0 }),                                                                           // gptj
    kinds({ 0, 4, 5, 10, 11, 12, 18, 20, 21 }),                                             // gptneox
    kinds({ 0, 3, 4, 5, 10, 11, 12, 18, 20, 21, 22, 32, 33 }),                              // mpt
    kinds({ 0, 3, 4, 5, 10, 11, 12, 18, 20, 21 }),                                          // starcoder
    kinds({ 0, 4, 5, 7, 8, 9, 11, 12, 18, 19, 20, 21 }),                                    // refact
    kinds({ 0, 1, 2, 3, 7, 8, 9, 11, 14, 20, 21, 34 }),                                     // bert
    kinds({ 0, 1, 2, 10, 11, 14, 19, 20, 21, 34 }),                                         // nomic-bert
    kinds({ 0, 1, 2, 7, 8, 9, 11, 14, 19, 20, 21, 32, 33, 34 }),                            // jina-bert-v2
    kinds({ 0, 1, 4, 5, 10, 11, 12, 18, 20, 21 }),                                          // bloom
    kinds({ 0, 4, 5, 6, 7, 8, 9, 11, 12, 18, 19, 20, 21, 32, 33 }),                         // stablelm
    kinds({ 0, 4, 5, 6, 10, 11, 12, 18, 19, 20, 21 }),                                      // qwen
    kinds({ 0, 4, 5, 7, 8, 9, 11, 12, 18, 19, 20, 21 }),                                    // qwen2
    kinds({ 0, 4, 5, 7, 8, 9, 11, 12, 16, 17, 18, 26, 27, 28, 29, 30, 31 }),                // qwen2moe
    kinds({ 0, 4, 5, 7, 8, 9, 10, 11, 12, 20, 21 }),                                        // phi2
    kinds({ 0, 4, 5, 7, 8, 9, 10, 11, 12, 18, 20, 21 }),                                    // phi3
    kinds({ 0, 4, 5, 6, 7, 8, 9, 11, 12, 15, 19, 20, 21 }),                                 // plamo
    kinds({ 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 18, 19, 20, 21 }),                         // codeshell
    kinds({ 0, 4, 5, 6, 7, 8, 9, 11, 12, 15, 18, 19, 20, 21 }),                             // orion
    kinds({ 0, 4, 5, 7, 8, 9, 11, 12, 18, 19, 20, 21 }),                                    // internlm2
    kinds({ 0, 4, 5, 6, 7, 8, 9, 11, 12, 15, 16, 18, 19, 20, 21, 23, 24, 25 }),             // minicpm
    kinds({ 0, 5, 7, 8, 9, 11, 12, 18, 19, 20, 21 }),                                       // gemma
    kinds({ 0, 4, 5, 6, 7, 8, 9, 11, 12, 15, 18, 20, 21 }),                                 // starcoder2
    kinds({ 0, 4, 5, 12, 35, 36, 37, 38, 39, 40, 41 }),                                     // mamba
    kinds({ 0, 4, 5, 6, 7, 8, 9, 11, 12, 15, 18, 19, 20, 21 }),                             // xverse
    kinds({ 0, 5, 7, 8, 9, 11, 12, 19, 20, 21, 32, 33 }),                                   // command-r
    kinds({ 0, 4, 5, 10, 11, 12, 14, 16, 26, 27, 28 }),                                     // dbrx
    kinds({ 0, 4, 7, 8, 9, 11, 19, 20, 21 }),                                               // olmo
    kinds({ 0 }),                                                                           // (unknown)
};

// Fills the "%d" conversions of a template left to right with the given indices. Unlike printf
// this is safe for any count: a conversion without an index stays as it stands.
std::string fill(const char * tmpl, std::initializer_list<int> indices) {
    std::string out;
    auto next = indices.begin();
    for (const char * p = tmpl; *p != '\0'; p++) {
        // Looking at p[1] is within bounds because p[0] is not the terminator. Once the indices
        // run out, a remaining "%d" is copied as text: "blk.%d.ffn_up.%d" with { 3 } gives
        // "blk.3.ffn_up.%d", and with { 3, 5 } gives "blk.3.ffn_up.5".
        if (p[0] == '%' && p[1] == 'd' && next != indices.end()) {
            out += std::to_string(*next++);
            // Steps over the 'd'; the loop's own increment accounts for the other character of the
            // conversion.
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// The template of a kind the architecture has, or null.
const char * template_of(llm_arch arch, llm_tensor kind) {
    // The membership test also rejects kinds outside the enumeration, which keeps the table index
    // in range. Its exception for an invalid architecture passes through to the caller.
    return llm_arch_has_tensor(arch, kind) ? TEMPLATES[(size_t) kind] : nullptr;
}

} // namespace

// The two arguments fail differently: an architecture outside the enumeration throws, while a kind
// outside it is just one the architecture does not have. LLM_ARCH_UNKNOWN is a valid argument and
// has only kind 0.
bool llm_arch_has_tensor(llm_arch arch, llm_tensor kind) {
    if (arch < 0 || arch >= LLM_ARCH_COUNT) {
        throw std::out_of_range(LLM_NAME_NOT_FOUND);
    }
    if (kind < 0 || kind >= LLM_TENSOR_COUNT) {
        return false;
    }
    // Moves the kind's bit to the lowest place and masks off the rest. For gemma, whose set lacks
    // 4, asking for "output" gives false.
    return (ARCH_KINDS[(size_t) arch] >> kind) & 1;
}

// Independent of any architecture: returns the raw template with its "%d" still in place, or null
// for a kind outside the enumeration.
const char * llm_tensor_template(llm_tensor kind) {
    return kind < 0 || kind >= LLM_TENSOR_COUNT ? nullptr : TEMPLATES[(size_t) kind];
}

// Meant for kinds without a block number, such as "output_norm" with "weight" giving
// "output_norm.weight". A per-block template would keep its "%d" in the result.
std::string LLM_TN::operator()(llm_tensor kind, const std::string & suffix) const {
    const char * t = template_of(arch, kind);
    return t ? std::string(t) + "." + suffix : LLM_TENSOR_MISSING;
}

// Block 3 of "blk.%d.attn_norm" with "weight" gives "blk.3.attn_norm.weight". The suffix is added
// after filling, so nothing in it is substituted.
std::string LLM_TN::operator()(llm_tensor kind, const std::string & suffix, int bid) const {
    const char * t = template_of(arch, kind);
    return t ? fill(t, { bid }) + "." + suffix : LLM_TENSOR_MISSING;
}

// The block index fills the first place and xid the second: 2 and 7 turn "blk.%d.ffn_up.%d" into
// "blk.2.ffn_up.7" before the suffix. With a template that has one place, xid is silently unused.
std::string LLM_TN::operator()(llm_tensor kind, const std::string & suffix, int bid, int xid) const {
    const char * t = template_of(arch, kind);
    return t ? fill(t, { bid, xid }) + "." + suffix : LLM_TENSOR_MISSING;
}

// Adds neither dot nor suffix, for names that are complete once the block is filled in, such as
// "blk.0.ffn.act".
std::string LLM_TN::operator()(llm_tensor kind, int bid) const {
    const char * t = template_of(arch, kind);
    return t ? fill(t, { bid }) : LLM_TENSOR_MISSING;
}
