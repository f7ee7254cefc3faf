// The model information print of a load: what the model is, its shape, its size and its special
// tokens, one line each at information level.
#include "arch/arch.h"
#include "load/model_loader.h"
#include "log.h"
#include "model/ftype_name.h"
#include "load/load_steps.h"
#include "model/model.h"
#include "model/size_class.h"

namespace {

// The result is a string literal, so the caller frees nothing. Version 0, the loader's initial
// value, falls to "unknown".
const char * format_name(int version) {
    switch (version) {
        case 1:  return "ZEKT V1 (support until nov 2023)";
        case 2:  return "ZEKT V2";
        case 3:  return "ZEKT V3 (latest)";
        default: return "unknown";
    }
}

// A type without a case here prints as "unknown", so a new vocabulary type needs its own case to
// show its name.
const char * vocab_type_name(enum vemba_vocab_type type) {
    switch (type) {
        case VEMBA_VOCAB_TYPE_NONE: return "no vocab";
        case VEMBA_VOCAB_TYPE_SPM:  return "SPM";
        case VEMBA_VOCAB_TYPE_BPE:  return "BPE";
        case VEMBA_VOCAB_TYPE_WPM:  return "WPM";
        default:                    return "unknown";
    }
}

// One special token's line. An id the token table lacks (a default the file did not replace)
// prints like an absent one: nothing, and its text is never read. The label carries the spaces up
// to the column of the other lines' "=".
void print_token(const vemba_vocab & vocab, const char * label, vemba_token id) {
    // The sign is tested before the cast, and the upper bound is exclusive: with 32000 entries, id
    // 31999 prints, while 32000 and -1 print nothing.
    if (id >= 0 && (size_t) id < vocab.id_to_token.size()) {
        // The label fills 17 characters, as "format" does with its padding in the first line of
        // the print, so a new label must be padded to the same width.
        VEMBA_LOG_INFO("%s: %s= %d '%s'\n", "llm_load_print_meta", label, id, vocab.id_to_token[id].text.c_str());
    }
}

} // namespace

// Only reads and logs. The hyperparameters, vocabulary, type and name come from the model and must
// be filled in before the call; the file version and the element and byte totals come from the
// loader.
void llm_load_print_meta(const vemba_model_loader & ml, const vemba_model & model) {
    const vemba_hparams & hp    = model.hparams;
    const vemba_vocab &   vocab = model.vocab;
    const char *          fn    = "llm_load_print_meta";

    VEMBA_LOG_INFO("%s: format           = %s\n", fn, format_name(ml.file_version));
    VEMBA_LOG_INFO("%s: arch             = %s\n", fn, llm_arch_name(model.arch));
    VEMBA_LOG_INFO("%s: vocab type       = %s\n", fn, vocab_type_name(vocab.type));
    VEMBA_LOG_INFO("%s: n_vocab          = %u\n", fn, hp.n_vocab);
    // The merge count is the size of the rank table, cast because size() is wider than what "%u"
    // expects on 64-bit platforms.
    VEMBA_LOG_INFO("%s: n_merges         = %u\n", fn, (unsigned) vocab.bpe_ranks.size());
    VEMBA_LOG_INFO("%s: n_ctx_train      = %u\n", fn, hp.n_ctx_train);
    VEMBA_LOG_INFO("%s: n_embd           = %u\n", fn, hp.n_embd);
    VEMBA_LOG_INFO("%s: n_head           = %u\n", fn, hp.n_head);
    VEMBA_LOG_INFO("%s: n_head_kv        = %u\n", fn, hp.n_head_kv);
    VEMBA_LOG_INFO("%s: n_layer          = %u\n", fn, hp.n_layer);
    VEMBA_LOG_INFO("%s: n_rot            = %u\n", fn, hp.n_rot);
    VEMBA_LOG_INFO("%s: n_embd_head_k    = %u\n", fn, hp.n_embd_head_k);
    VEMBA_LOG_INFO("%s: n_embd_head_v    = %u\n", fn, hp.n_embd_head_v);
    // Heads per key/value head, by integer division: 32 heads over 8 give 4. The test for zero
    // matters because integer division by zero is undefined.
    VEMBA_LOG_INFO("%s: n_gqa            = %u\n", fn, hp.n_head_kv == 0 ? 0 : hp.n_head / hp.n_head_kv);
    // The key width summed over the key/value heads: 128 per head times 8 heads gives 1024. The
    // next line does the same for values.
    VEMBA_LOG_INFO("%s: n_embd_k_gqa     = %u\n", fn, hp.n_embd_head_k * hp.n_head_kv);
    VEMBA_LOG_INFO("%s: n_embd_v_gqa     = %u\n", fn, hp.n_embd_head_v * hp.n_head_kv);
    // One digit after the point in scientific form: 0.00001 prints as 1.0e-05, and further digits
    // are rounded away.
    VEMBA_LOG_INFO("%s: f_norm_eps       = %.1e\n", fn, hp.f_norm_eps);
    VEMBA_LOG_INFO("%s: f_norm_rms_eps   = %.1e\n", fn, hp.f_norm_rms_eps);
    VEMBA_LOG_INFO("%s: f_clamp_kqv      = %.1e\n", fn, hp.f_clamp_kqv);
    VEMBA_LOG_INFO("%s: f_max_alibi_bias = %.1e\n", fn, hp.f_max_alibi_bias);
    VEMBA_LOG_INFO("%s: f_logit_scale    = %.1e\n", fn, hp.f_logit_scale);
    VEMBA_LOG_INFO("%s: n_ff             = %u\n", fn, hp.n_ff);
    VEMBA_LOG_INFO("%s: n_expert         = %u\n", fn, hp.n_expert);
    VEMBA_LOG_INFO("%s: n_expert_used    = %u\n", fn, hp.n_expert_used);
    VEMBA_LOG_INFO("%s: causal attn      = %d\n", fn, hp.causal_attn ? 1 : 0);
    // Pooling and rope types print as their enumeration numbers, not as names.
    VEMBA_LOG_INFO("%s: pooling type     = %d\n", fn, (int) hp.pooling_type);
    VEMBA_LOG_INFO("%s: rope type        = %d\n", fn, (int) hp.rope_type);
    const vemba_rope_scaling_type scaling = hp.rope_scaling_type_train;
    // The name is looked up only for values from NONE to YARN; anything outside that range prints
    // "unknown" without reaching rope_scaling_type_name.
    VEMBA_LOG_INFO("%s: rope scaling     = %s\n", fn,
                   scaling >= VEMBA_ROPE_SCALING_TYPE_NONE && scaling <= VEMBA_ROPE_SCALING_TYPE_YARN
                       ? rope_scaling_type_name(scaling) : "unknown");
    VEMBA_LOG_INFO("%s: freq_base_train  = %.1f\n", fn, hp.rope_freq_base_train);
    // "%g" drops trailing zeros, so a scale of 1 prints as "1" and 0.25 as "0.25".
    VEMBA_LOG_INFO("%s: freq_scale_train = %g\n", fn, hp.rope_freq_scale_train);
    VEMBA_LOG_INFO("%s: n_yarn_orig_ctx  = %u\n", fn, hp.n_yarn_orig_ctx);
    // A false flag prints "unknown" rather than "no", so the line does not deny fine-tuning.
    VEMBA_LOG_INFO("%s: rope_finetuned   = %s\n", fn, hp.rope_finetuned ? "yes" : "unknown");
    VEMBA_LOG_INFO("%s: ssm_d_conv       = %u\n", fn, hp.ssm_d_conv);
    VEMBA_LOG_INFO("%s: ssm_d_inner      = %u\n", fn, hp.ssm_d_inner);
    VEMBA_LOG_INFO("%s: ssm_d_state      = %u\n", fn, hp.ssm_d_state);
    VEMBA_LOG_INFO("%s: ssm_dt_rank      = %u\n", fn, hp.ssm_dt_rank);
    VEMBA_LOG_INFO("%s: model type       = %s\n", fn, vemba_size_class_name(model.type));
    VEMBA_LOG_INFO("%s: model ftype      = %s\n", fn, vemba_model_ftype_name(model.ftype).c_str());

    const double n = (double) ml.element_total;
    // Parameter counts use decimal units, and the unit is chosen from the exact integer before
    // rounding: 7,000,000,000 prints as 7.00 B, 1,000,000 as 1.00 M, but 999,999 still as 1000.00
    // K.
    if (ml.element_total < 1000000) {
        VEMBA_LOG_INFO("%s: model params     = %.2f K\n", fn, n * 1e-3);
    } else if (ml.element_total < 1000000000) {
        VEMBA_LOG_INFO("%s: model params     = %.2f M\n", fn, n * 1e-6);
    } else if (ml.element_total < 1000000000000) {
        VEMBA_LOG_INFO("%s: model params     = %.2f B\n", fn, n * 1e-9);
    } else {
        VEMBA_LOG_INFO("%s: model params     = %.2f T\n", fn, n * 1e-12);
    }
    const double bytes = (double) ml.byte_total;
    // Average bits per element over all weights, whatever their types: 3,500,000,000 bytes for
    // 7,000,000,000 elements give 4.00.
    const double bpw   = bytes * 8.0 / n;
    // Sizes use binary units, unlike the counts above, and switch to GiB at 1,073,741,824 bytes:
    // 3,500,000,000 bytes print as 3.26 GiB.
    if (ml.byte_total < (1ull << 30)) {
        VEMBA_LOG_INFO("%s: model size       = %.2f MiB (%.2f BPW) \n", fn, bytes / 1024.0 / 1024.0, bpw);
    } else {
        VEMBA_LOG_INFO("%s: model size       = %.2f GiB (%.2f BPW) \n", fn, bytes / 1024.0 / 1024.0 / 1024.0, bpw);
    }

    VEMBA_LOG_INFO("%s: general.name     = %s\n", fn, model.name.c_str());
    // Each id is tested on its own inside print_token, so a model without, say, a MID token simply
    // lacks that line and the others still appear in this order.
    print_token(vocab, "BOS token        ", vocab.special_bos_id);
    print_token(vocab, "EOS token        ", vocab.special_eos_id);
    print_token(vocab, "UNK token        ", vocab.special_unk_id);
    print_token(vocab, "SEP token        ", vocab.special_sep_id);
    print_token(vocab, "PAD token        ", vocab.special_pad_id);
    print_token(vocab, "CLS token        ", vocab.special_cls_id);
    print_token(vocab, "MASK token       ", vocab.special_mask_id);
    print_token(vocab, "LF token         ", vocab.linefeed_id);
    print_token(vocab, "PRE token        ", vocab.special_prefix_id);
    print_token(vocab, "SUF token        ", vocab.special_suffix_id);
    print_token(vocab, "MID token        ", vocab.special_middle_id);
    print_token(vocab, "EOT token        ", vocab.special_eot_id);
}
