// The caller's context record, its defaults, and the rules that turn it and the model into the
// effective parameters.
#include "context/cparams.h"
#include "log.h"
#include "model/model.h"

#include <algorithm>
#include <ctime>

namespace {

// Builds a context's settings in three steps: a default record the caller can edit, the effective
// parameters derived from it and the model, and the cache shape. Zero, negative or unspecified
// values in some fields of the record leave the choice to the model or to a rule here. The
// derivation must come before the cache shape, which takes its cell count from the padded n_ctx.
// It also writes into the record, so the seed and the flash attention flag are final only
// afterwards.
const char * const FN = "vemba_new_context_with_model";

// The attention mask's rows are padded to this many, so a smaller batch would waste its rows.
constexpr uint32_t KQ_MASK_PAD = TEZO_KQ_MASK_PAD;

} // namespace

// Some defaults are markers that vemba_cparams_derive resolves: the seed 0xFFFFFFFF, the two zero
// rope values, the negative yarn_ext_factor, yarn_orig_ctx 0 and the unspecified types. A real
// value in their place would override the model's own.
vemba_context_params vemba_context_default_params(void) {
    vemba_context_params p = {};
    p.seed              = 0xFFFFFFFFu;
    p.n_ctx             = 512;
    p.n_batch           = 2048;
    p.n_ubatch          = 512;
    p.n_seq_max         = 1;
    p.n_threads         = 4;
    p.n_threads_batch   = 4;
    p.rope_scaling_type = VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED;
    p.pooling_type      = VEMBA_POOLING_TYPE_UNSPECIFIED;
    p.rope_freq_base    = 0.0f;
    p.rope_freq_scale   = 0.0f;
    p.yarn_ext_factor   = -1.0f;
    p.yarn_attn_factor  = 1.0f;
    p.yarn_beta_fast    = 32.0f;
    p.yarn_beta_slow    = 1.0f;
    p.yarn_orig_ctx     = 0;
    p.defrag_thold      = -1.0f;
    p.cb_eval           = nullptr;
    p.cb_eval_user_data = nullptr;
    p.type_k            = TEZO_TYPE_F16;
    p.type_v            = TEZO_TYPE_F16;
    p.logits_all        = false;
    p.embeddings        = false;
    p.offload_kqv       = true;
    p.flash_attn        = false;
    p.abort_callback    = nullptr;
    p.abort_callback_data = nullptr;
    return p;
}

bool vemba_cparams_derive(const vemba_model * model, vemba_context_params & params, vemba_cparams & cparams) {
    // The refusals all come before the first write, so a false return leaves params and cparams as
    // they were.
    if (model == nullptr) {
        VEMBA_LOG_ERROR("%s: model cannot be NULL\n", FN);
        return false;
    }
    const vemba_hparams & hparams = model->hparams;
    if (params.n_batch == 0 && params.n_ubatch == 0) {
        VEMBA_LOG_ERROR("%s: n_batch and n_ubatch cannot both be zero\n", FN);
        return false;
    }
    if (params.n_ctx == 0 && hparams.n_ctx_train == 0) {
        VEMBA_LOG_ERROR("%s: n_ctx and model->hparams.n_ctx_train cannot both be zero\n", FN);
        return false;
    }
    // Cleared before the copy into cparams and before the padding, since both depend on it.
    if (params.flash_attn && model->arch == LLM_ARCH_GROK) {
        VEMBA_LOG_WARN("%s: flash_attn is not compatible with Grok - forcing off\n", FN);
        params.flash_attn = false;
    }

    cparams = {};
    cparams.n_seq_max        = std::max(1u, params.n_seq_max);
    cparams.n_threads        = params.n_threads;
    cparams.n_threads_batch  = params.n_threads_batch;
    cparams.yarn_ext_factor  = params.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor;
    cparams.yarn_beta_fast   = params.yarn_beta_fast;
    cparams.yarn_beta_slow   = params.yarn_beta_slow;
    cparams.defrag_thold     = params.defrag_thold;
    cparams.embeddings       = params.embeddings;
    cparams.offload_kqv      = params.offload_kqv;
    cparams.flash_attn       = params.flash_attn;
    cparams.pooling_type     = params.pooling_type;
    cparams.cb_eval          = params.cb_eval;
    cparams.cb_eval_user_data = params.cb_eval_user_data;

    // Zero takes the model's training length. The padding below then rounds up: 1100 becomes 1120
    // in steps of 32, or 1280 with flash attention.
    cparams.n_ctx           = params.n_ctx == 0 ? hparams.n_ctx_train : params.n_ctx;
    cparams.rope_freq_base  = params.rope_freq_base == 0.0f ? hparams.rope_freq_base_train : params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale == 0.0f ? hparams.rope_freq_scale_train : params.rope_freq_scale;

    // Flash attention reads the cache in blocks of 256 cells.
    cparams.n_ctx = TEZO_PAD(cparams.n_ctx, cparams.flash_attn ? 256u : 32u);

    // With causal attention the padded context caps the batch, so the defaults of 512 and 2048
    // give 512. Otherwise the caller's size stands.
    cparams.n_batch = hparams.causal_attn ? std::min(cparams.n_ctx, params.n_batch) : params.n_batch;
    if (cparams.n_batch < KQ_MASK_PAD) {
        VEMBA_LOG_WARN("%s: n_batch is less than TEZO_KQ_MASK_PAD - increasing to %d\n", FN, (int) KQ_MASK_PAD);
        cparams.n_batch = KQ_MASK_PAD;
    }
    // A zero n_ubatch takes the caller's n_batch, not the capped one, hence the outer min: 2048
    // against a capped 512 gives 512.
    cparams.n_ubatch = std::min(cparams.n_batch, params.n_ubatch == 0 ? params.n_batch : params.n_ubatch);

    cparams.n_yarn_orig_ctx = params.yarn_orig_ctx != 0    ? params.yarn_orig_ctx
                            : hparams.n_yarn_orig_ctx != 0 ? hparams.n_yarn_orig_ctx
                                                           : hparams.n_ctx_train;

    vemba_rope_scaling_type rope_scaling_type = params.rope_scaling_type;
    if (rope_scaling_type == VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED) {
        rope_scaling_type = hparams.rope_scaling_type_train;
    }
    // This overrides even a scale the caller passed, so it has to follow the assignment of
    // rope_freq_scale above.
    if (rope_scaling_type == VEMBA_ROPE_SCALING_TYPE_NONE) {
        cparams.rope_freq_scale = 1.0f;
    }
    // A negative factor means unset: YaRN scaling gets 1, any other type 0.
    if (cparams.yarn_ext_factor < 0.0f) {
        cparams.yarn_ext_factor = rope_scaling_type == VEMBA_ROPE_SCALING_TYPE_YARN ? 1.0f : 0.0f;
    }

    cparams.causal_attn = hparams.causal_attn;
    if (cparams.pooling_type == VEMBA_POOLING_TYPE_UNSPECIFIED) {
        cparams.pooling_type = hparams.pooling_type == VEMBA_POOLING_TYPE_UNSPECIFIED ? VEMBA_POOLING_TYPE_NONE
                                                                                      : hparams.pooling_type;
    }

    // The chosen seed goes back into the caller's record, as cparams has no field for it.
    if (params.seed == 0xFFFFFFFFu) {
        params.seed = (uint32_t) time(nullptr);
    }

    VEMBA_LOG_INFO("%s: n_ctx      = %u\n", FN, cparams.n_ctx);
    VEMBA_LOG_INFO("%s: n_batch    = %u\n", FN, cparams.n_batch);
    VEMBA_LOG_INFO("%s: n_ubatch   = %u\n", FN, cparams.n_ubatch);
    VEMBA_LOG_INFO("%s: flash_attn = %d\n", FN, cparams.flash_attn);
    VEMBA_LOG_INFO("%s: freq_base  = %.1f\n", FN, cparams.rope_freq_base);
    VEMBA_LOG_INFO("%s: freq_scale = %g\n", FN, cparams.rope_freq_scale);
    return true;
}

vemba_kv_geometry vemba_kv_cache_geometry(const vemba_model & model, const vemba_context_params & params,
                                          const vemba_cparams & cparams) {
    // The requested cache types are ignored here, and a sequence count of 0 still gets one cell.
    if (model.arch == LLM_ARCH_MAMBA) {
        // One state per sequence; states are summed over long runs and stay in full precision.
        return { std::max(1u, params.n_seq_max), TEZO_TYPE_F32, TEZO_TYPE_F32, true };
    }
    return { cparams.n_ctx, params.type_k, params.type_v, false };
}
