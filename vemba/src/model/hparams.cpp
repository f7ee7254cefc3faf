/*
 * Converts the hyper-parameter record to and from its stored bytes and decides whether two records
 * describe different models. Writing and reading both walk one shared field list, so they cannot
 * disagree about an offset. The comparison is separate from that list and names its own fields.
 */
#include "model/hparams.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

// Numbers are copied in the machine's byte order, so 1 is stored as 01 00 00 00. A big-endian
// build would write it reversed, hence the stop at compile time.
static_assert(std::endian::native == std::endian::little, "stored records are little-endian");

namespace {

// Calls f(offset, field) for every field of the record in stored order; the offsets are the
// in-memory ones, which the static checks in the header pin to the stored layout.
template <typename H, typename F>
void for_each_field(H & h, F && f) {
    // A new field has to be listed here too. Left out, it is written as zero bytes and keeps its
    // default on reading. The size check does not always notice: a bool placed in the gap at
    // offset 3 leaves the record at 120 bytes.
    f(offsetof(vemba_hparams, vocab_only), h.vocab_only);
    f(offsetof(vemba_hparams, rope_finetuned), h.rope_finetuned);
    f(offsetof(vemba_hparams, reserved), h.reserved);
    f(offsetof(vemba_hparams, n_vocab), h.n_vocab);
    f(offsetof(vemba_hparams, n_ctx_train), h.n_ctx_train);
    f(offsetof(vemba_hparams, n_embd), h.n_embd);
    f(offsetof(vemba_hparams, n_head), h.n_head);
    f(offsetof(vemba_hparams, n_head_kv), h.n_head_kv);
    f(offsetof(vemba_hparams, n_layer), h.n_layer);
    f(offsetof(vemba_hparams, n_rot), h.n_rot);
    f(offsetof(vemba_hparams, n_embd_head_k), h.n_embd_head_k);
    f(offsetof(vemba_hparams, n_embd_head_v), h.n_embd_head_v);
    f(offsetof(vemba_hparams, n_ff), h.n_ff);
    f(offsetof(vemba_hparams, n_expert), h.n_expert);
    f(offsetof(vemba_hparams, n_expert_used), h.n_expert_used);
    f(offsetof(vemba_hparams, n_vocab_type), h.n_vocab_type);
    f(offsetof(vemba_hparams, f_norm_eps), h.f_norm_eps);
    f(offsetof(vemba_hparams, f_norm_rms_eps), h.f_norm_rms_eps);
    f(offsetof(vemba_hparams, rope_freq_base_train), h.rope_freq_base_train);
    f(offsetof(vemba_hparams, rope_freq_scale_train), h.rope_freq_scale_train);
    f(offsetof(vemba_hparams, n_yarn_orig_ctx), h.n_yarn_orig_ctx);
    f(offsetof(vemba_hparams, ssm_d_conv), h.ssm_d_conv);
    f(offsetof(vemba_hparams, ssm_d_inner), h.ssm_d_inner);
    f(offsetof(vemba_hparams, ssm_d_state), h.ssm_d_state);
    f(offsetof(vemba_hparams, ssm_dt_rank), h.ssm_dt_rank);
    f(offsetof(vemba_hparams, f_clamp_kqv), h.f_clamp_kqv);
    f(offsetof(vemba_hparams, f_max_alibi_bias), h.f_max_alibi_bias);
    f(offsetof(vemba_hparams, f_logit_scale), h.f_logit_scale);
    f(offsetof(vemba_hparams, causal_attn), h.causal_attn);
    f(offsetof(vemba_hparams, use_alibi), h.use_alibi);
    f(offsetof(vemba_hparams, pooling_type), h.pooling_type);
    f(offsetof(vemba_hparams, rope_type), h.rope_type);
    f(offsetof(vemba_hparams, rope_scaling_type_train), h.rope_scaling_type_train);
}

} // namespace

void vemba_hparams_to_bytes(const vemba_hparams & hparams, uint8_t out[VEMBA_HPARAMS_SIZE]) {
    // The walk writes fields only and skips the gaps, so without this they would keep whatever the
    // caller's buffer held.
    memset(out, 0, VEMBA_HPARAMS_SIZE);
    for_each_field(hparams, [out](size_t offset, const auto & field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>) {
            out[offset] = field ? 1 : 0;
        } else {
            memcpy(out + offset, &field, sizeof(field));
        }
    });
}

vemba_hparams vemba_hparams_from_bytes(const uint8_t in[VEMBA_HPARAMS_SIZE]) {
    vemba_hparams hparams;
    for_each_field(hparams, [in](size_t offset, auto & field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>) {
            field = in[offset] != 0;  // a stored 2 must not become an invalid bool
        } else {
            // The copy works for any alignment of the input, and sizeof gives the size of the
            // field itself, although field is a reference.
            memcpy(&field, in + offset, sizeof(field));
        }
    });
    return hparams;
}

namespace {

// The equality test must come first: two equal infinities would otherwise subtract to NaN and
// count as different. The tolerance is absolute, so 1e-5 and its neighbouring float match, while
// near 10000, where floats lie about 0.001 apart, only equal values do.
bool float_differs(float a, float b) {
    if (a == b) {
        return false;
    }
    if (std::isinf(a) || std::isinf(b)) {
        return true;
    }
    // A NaN fails the comparison below as well: it matches nothing.
    return !(std::fabs(a - b) <= 1e-9f);
}

} // namespace

// A record with a NaN in one of the four compared floats differs even from itself. A field added
// to the record is ignored here until it is named.
bool vemba_hparams::operator!=(const vemba_hparams & o) const {
    if (vocab_only != o.vocab_only || n_vocab != o.n_vocab || n_ctx_train != o.n_ctx_train || n_embd != o.n_embd ||
        n_head != o.n_head || n_head_kv != o.n_head_kv || n_layer != o.n_layer || n_rot != o.n_rot ||
        n_embd_head_k != o.n_embd_head_k || n_embd_head_v != o.n_embd_head_v || n_ff != o.n_ff ||
        n_expert != o.n_expert || n_expert_used != o.n_expert_used || rope_finetuned != o.rope_finetuned ||
        n_yarn_orig_ctx != o.n_yarn_orig_ctx || ssm_d_conv != o.ssm_d_conv || ssm_d_inner != o.ssm_d_inner ||
        ssm_d_state != o.ssm_d_state || ssm_dt_rank != o.ssm_dt_rank) {
        return true;
    }
    return float_differs(f_norm_eps, o.f_norm_eps) || float_differs(f_norm_rms_eps, o.f_norm_rms_eps) ||
           float_differs(rope_freq_base_train, o.rope_freq_base_train) ||
           float_differs(rope_freq_scale_train, o.rope_freq_scale_train);
}
