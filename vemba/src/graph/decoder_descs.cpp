// One description per decoder architecture. Each entry names only where it differs from the
// reference architecture (vemba): RMS norms, rotary positions, separate projections with the
// biases the file has, grouped-query attention scaled by 1/sqrt(head), a gated SiLU network.
#include "graph/decoder.h"

#include <array>

namespace {

using P = llm_positions;
using H = llm_head_norm;
using R = llm_layout;
using F = llm_ffn_kind;

// Initialisers must follow the order in which llm_decoder_desc declares its fields, and a field
// left out keeps the default given there. The order of the entries does not matter, because
// lookups go through INDEX. Two entries may differ in nothing but arch, as QWEN2 and INTERNLM2 do;
// what then separates their graphs comes from the model's weights and hyper-parameters.
constexpr llm_decoder_desc DECODERS[] = {
    { .arch = LLM_ARCH_VEMBA, .rot_is_head = true, .experts = true, .control_vector = true },
    { .arch = LLM_ARCH_FALCON, .norm = LLM_NORM, .qkv_bias = false, .wo_bias = false, .rot_is_head = true,
      .layout = R::parallel, .ffn = F::plain, .ffn_op = LLM_FFN_GELU },
    { .arch = LLM_ARCH_BAICHUAN, .positions = P::by_size_class, .qkv_bias = false, .wo_bias = false,
      .rot_is_head = true },
    // The embeddings and logits are rescaled for this model's widths; the attention scores are
    // capped instead of divided by sqrt(head).
    { .arch = LLM_ARCH_GROK, .embd_scale = 78.383675f, .rot_is_head = true, .kq_scale_one = true,
      .post_norms = true, .experts = true, .moe_op = LLM_FFN_GELU, .control_vector = true,
      .logit_scale = 0.57735026f },
    { .arch = LLM_ARCH_GPT2, .positions = P::learned, .norm = LLM_NORM, .ffn = F::plain, .ffn_op = LLM_FFN_GELU },
    { .arch = LLM_ARCH_STARCODER, .positions = P::learned, .norm = LLM_NORM, .ffn = F::plain,
      .ffn_op = LLM_FFN_GELU },
    { .arch = LLM_ARCH_MPT, .positions = P::learned_if_present, .norm = LLM_NORM, .clamp_kqv = true,
      .head_norm = H::whole_row, .ffn = F::plain, .ffn_op = LLM_FFN_GELU },
    { .arch = LLM_ARCH_REFACT, .positions = P::none, .qkv_bias = false, .wo_bias = false },
    { .arch = LLM_ARCH_BLOOM, .input_norm = true, .positions = P::none, .norm = LLM_NORM, .ffn = F::plain,
      .ffn_op = LLM_FFN_GELU },
    { .arch = LLM_ARCH_STABLELM, .norm = LLM_NORM, .wo_bias = false, .head_norm = H::per_head,
      .layout = R::sequential_or_attn },
    { .arch = LLM_ARCH_QWEN, .wo_bias = false },
    { .arch = LLM_ARCH_QWEN2, .rot_is_head = true },
    { .arch = LLM_ARCH_QWEN2MOE, .rot_is_head = true, .experts = true, .moe_norm_w = false },
    { .arch = LLM_ARCH_PHI2, .norm = LLM_NORM, .q_prescale = true, .layout = R::parallel, .ffn = F::plain,
      .ffn_op = LLM_FFN_GELU, .output_bias = true },
    { .arch = LLM_ARCH_PHI3, .q_prescale = true, .ffn_inp_name = nullptr, .ffn = F::up_gate_halves },
    { .arch = LLM_ARCH_PLAMO, .qkv_bias = false, .wo_bias = false, .rot_is_head = true, .layout = R::parallel },
    { .arch = LLM_ARCH_CODESHELL, .norm = LLM_NORM, .q_view_name = "tmpq", .k_view_name = "tmpk",
      .rot_is_head = true, .ffn = F::plain, .ffn_op = LLM_FFN_GELU },
    { .arch = LLM_ARCH_ORION, .norm = LLM_NORM, .qkv_bias = false, .wo_bias = false, .rot_is_head = true },
    { .arch = LLM_ARCH_INTERNLM2, .rot_is_head = true },
    { .arch = LLM_ARCH_MINICPM, .embd_scale = 12.0f, .embd_scale_name = "inp_scaled", .rot_is_head = true,
      .branch_scale = true, .lmhead_scale = true, .output_is_embd = true },
    { .arch = LLM_ARCH_GEMMA, .embd_scale_sqrt = true, .embd_scale_name = "inp_scaled", .qkv_bias = false,
      .wo_bias = false, .head_from_k = true, .q_prescale = true, .q_scaled_name = "Qcur_scaled",
      .ffn_inp_name = "sa_out", .ffn_op = LLM_FFN_GELU },
    { .arch = LLM_ARCH_STARCODER2, .norm = LLM_NORM, .rot_is_head = true, .ffn = F::plain, .ffn_op = LLM_FFN_GELU },
    { .arch = LLM_ARCH_XVERSE, .qkv_bias = false, .wo_bias = false, .rot_is_head = true },
    { .arch = LLM_ARCH_COMMAND_R, .norm = LLM_NORM, .head_norm = H::per_head, .layout = R::parallel_input_first,
      .logit_scale_hparam = true },
    { .arch = LLM_ARCH_DBRX, .norm = LLM_NORM, .qkv_bias = false, .wo_bias = false, .clamp_kqv = true,
      .rot_is_head = true, .ffn_norm_is_attn_output_norm = true, .experts = true, .control_vector = true },
    { .arch = LLM_ARCH_OLMO, .norm = LLM_NORM, .qkv_bias = false, .wo_bias = false, .clamp_kqv = true,
      .rot_is_head = true, .control_vector = true },
};

using decoder_index = std::array<const llm_decoder_desc *, LLM_ARCH_COUNT>;

// Turns the table into an array addressed by architecture number, so that a lookup is one read
// instead of a search. If two entries named the same arch, the later one would silently win, so
// keep one entry for each.
constexpr decoder_index make_index() {
    // The braces set every slot to null, which is how an architecture without an entry is
    // recognised afterwards.
    decoder_index out{};
    for (const llm_decoder_desc & d : DECODERS) {
        // The slots point into DECODERS itself, whose static storage keeps them valid for the
        // whole run. As this is evaluated at compile time, an arch outside the array would stop
        // the build rather than write out of bounds.
        out[d.arch] = &d;
    }
    return out;
}

// Being constexpr, the index is ready before any dynamic initialisation runs, so a lookup from
// another file's static initialiser works too.
constexpr decoder_index INDEX = make_index();

} // namespace

// Gives the description of arch, or null both for a number outside the enumeration and for an
// architecture that has no entry above, so a caller has to test the result before using it. The
// pointer refers to static data and must not be freed.
const llm_decoder_desc * llm_decoder_desc_of(llm_arch arch) {
    // The range is tested before INDEX is read; LLM_ARCH_COUNT itself is already one past the last
    // slot.
    return arch >= 0 && arch < LLM_ARCH_COUNT ? INDEX[arch] : nullptr;
}
