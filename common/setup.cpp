// Model and context set-up from the parameter record: the model from a file, a URL or the hub,
// its context, control vectors, adapters, the end-of-sequence ban and the warm-up run.
#include "common.h"
#include "log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>

namespace {

struct model_deleter {
    void operator()(vemba_model * model) const { vemba_free_model(model); }
};
struct context_deleter {
    void operator()(vemba_context * ctx) const { vemba_free(ctx); }
};

} // namespace

vemba_model_params vemba_model_params_from_gpt_params(const gpt_params & params) {
    vemba_model_params mparams = vemba_model_default_params();
    if (params.n_gpu_layers != -1) {
        mparams.n_gpu_layers = params.n_gpu_layers;
    }
    mparams.rpc_servers   = params.rpc_servers.c_str();
    mparams.main_gpu      = params.main_gpu;
    mparams.split_mode    = params.split_mode;
    mparams.tensor_split  = params.tensor_split;
    mparams.use_mmap      = params.use_mmap;
    mparams.use_mlock     = params.use_mlock;
    mparams.check_tensors = params.check_tensors;
    if (params.kv_overrides.empty()) {
        mparams.kv_overrides = nullptr;
    } else {
        TEZO_ASSERT(params.kv_overrides.back().key[0] == 0 && "KV overrides not terminated with empty key");
        mparams.kv_overrides = params.kv_overrides.data();
    }
    return mparams;
}

vemba_context_params vemba_context_params_from_gpt_params(const gpt_params & params) {
    vemba_context_params cparams = vemba_context_default_params();
    cparams.seed              = params.seed;
    cparams.n_ctx             = (uint32_t) params.n_ctx;
    cparams.n_batch           = (uint32_t) params.n_batch;
    cparams.n_ubatch          = (uint32_t) params.n_ubatch;
    cparams.n_seq_max         = (uint32_t) params.n_parallel;
    cparams.n_threads         = (uint32_t) params.n_threads;
    cparams.n_threads_batch   = (uint32_t) (params.n_threads_batch == -1 ? params.n_threads : params.n_threads_batch);
    cparams.rope_scaling_type = params.rope_scaling_type;
    cparams.pooling_type      = params.pooling_type;
    cparams.rope_freq_base    = params.rope_freq_base;
    cparams.rope_freq_scale   = params.rope_freq_scale;
    cparams.yarn_ext_factor   = params.yarn_ext_factor;
    cparams.yarn_attn_factor  = params.yarn_attn_factor;
    cparams.yarn_beta_fast    = params.yarn_beta_fast;
    cparams.yarn_beta_slow    = params.yarn_beta_slow;
    cparams.yarn_orig_ctx     = (uint32_t) params.yarn_orig_ctx;
    cparams.defrag_thold      = params.defrag_thold;
    cparams.cb_eval           = params.cb_eval;
    cparams.cb_eval_user_data = params.cb_eval_user_data;
    cparams.offload_kqv       = !params.no_kv_offload;
    cparams.flash_attn        = params.flash_attn;
    cparams.logits_all        = params.logits_all;
    cparams.embeddings        = params.embedding;
    cparams.type_k            = kv_cache_type_from_str(params.cache_type_k);
    cparams.type_v            = kv_cache_type_from_str(params.cache_type_v);
    return cparams;
}

std::tuple<vemba_model *, vemba_context *> vemba_init_from_gpt_params(gpt_params & params) {
    const char * const FN = "vemba_init_from_gpt_params";
    const std::tuple<vemba_model *, vemba_context *> failed(nullptr, nullptr);

    // The cache types are checked before anything loads: a misspelt name should not cost a
    // model load or a download.
    vemba_context_params cparams;
    try {
        cparams = vemba_context_params_from_gpt_params(params);
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: error: %s\n", FN, e.what());
        return failed;
    }

    // Whatever fails below releases what was made so far: the context before the model, as the
    // declaration order here gives.
    const vemba_model_params mparams = vemba_model_params_from_gpt_params(params);
    std::unique_ptr<vemba_model, model_deleter> model;
    if (!params.hf_repo.empty() && !params.hf_file.empty()) {
        model.reset(vemba_load_model_from_hf(params.hf_repo.c_str(), params.hf_file.c_str(), params.model.c_str(),
                                             mparams));
    } else if (!params.model_url.empty()) {
        model.reset(vemba_load_model_from_url(params.model_url.c_str(), params.model.c_str(), mparams));
    } else {
        model.reset(vemba_load_model_from_file(params.model.c_str(), mparams));
    }
    if (model == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", FN, params.model.c_str());
        return failed;
    }

    std::unique_ptr<vemba_context, context_deleter> lctx(vemba_new_context_with_model(model.get(), cparams));
    if (lctx == nullptr) {
        fprintf(stderr, "%s: error: failed to create context with model '%s'\n", FN, params.model.c_str());
        return failed;
    }

    if (!params.control_vectors.empty()) {
        if (params.control_vector_layer_start <= 0) {
            params.control_vector_layer_start = 1;
        }
        if (params.control_vector_layer_end <= 0) {
            params.control_vector_layer_end = vemba_n_layer(model.get());
        }
        const vemba_control_vector_directions cvec = vemba_control_vector_load(params.control_vectors);
        if (cvec.n_embd == -1) {
            return failed;  // the loader has said why
        }
        if (vemba_control_vector_apply(lctx.get(), cvec.data.data(), cvec.data.size(), cvec.n_embd,
                                       params.control_vector_layer_start, params.control_vector_layer_end) != 0) {
            return failed;  // the model library has said why
        }
    }

    // The base model, when one is named, stands under the first adapter only: later adapters
    // merge into the weights as the earlier ones left them.
    for (size_t i = 0; i < params.lora_adapter.size(); i++) {
        const std::string & path  = params.lora_adapter[i].first;
        const float         scale = params.lora_adapter[i].second;
        const char * base = (i == 0 && !params.lora_base.empty()) ? params.lora_base.c_str() : nullptr;
        if (vemba_model_apply_lora_from_file(model.get(), path.c_str(), scale, base, params.n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", FN);
            return failed;
        }
    }

    // A vocabulary without an end-of-sequence token has nothing to ban; an entry for id -1 would
    // make every sampling context over the record refuse its settings.
    if (params.ignore_eos) {
        const vemba_token eos = vemba_token_eos(model.get());
        if (eos >= 0) {
            params.sparams.logit_bias[eos] = -INFINITY;
        }
    }

    // One short decode touches the weights and sizes the buffers before the first real request;
    // its result does not matter, and the cache and timings are left as if it never ran.
    if (params.warmup) {
        LOG("warming up the model with an empty run\n");
        // A vocabulary without begin- or end-of-sequence token has id -1 for it, which no decode
        // takes: the first token stands in.
        std::vector<vemba_token> tmp;
        for (const vemba_token t : { vemba_token_bos(model.get()), vemba_token_eos(model.get()) }) {
            if (t >= 0) {
                tmp.push_back(t);
            }
        }
        if (tmp.empty()) {
            tmp.push_back(0);
        }
        // A batch size of 0 lets the context choose its own, which takes at least one token.
        const int32_t n_tokens = std::clamp(params.n_batch, 1, (int32_t) tmp.size());
        vemba_decode(lctx.get(), vemba_batch_get_one(tmp.data(), n_tokens, 0, 0));
        vemba_kv_cache_clear(lctx.get());
        vemba_synchronize(lctx.get());
        vemba_reset_timings(lctx.get());
    }

    vemba_model *   model_out = model.release();
    vemba_context * ctx_out   = lctx.release();
    return { model_out, ctx_out };
}
