#include "model/model.h"

#include "tezo-backend.h"

vemba_model::~vemba_model() {
    // Tensor headers first, then the memory they point into. Locks go before the mappings they
    // cover so that unlocking never meets memory that is gone; mappings go last to first.
    for (tezo_context * ctx : ctxs) {
        tezo_free(ctx);
    }
    for (tezo_backend_buffer * buf : bufs) {
        tezo_backend_buffer_free(buf);
    }
    tensors_by_name.clear();
    mlock_mmaps.clear();
    mlock_bufs.clear();
    while (!mappings.empty()) {
        mappings.pop_back();
    }
    // The remaining members (storage of the vectors, metadata, layers, vocabulary, name) hold no
    // outside resources; the implicit member destruction releases them.
}

vemba_model_params vemba_model_default_params(void) {
    vemba_model_params params = {};
    params.n_gpu_layers                = 999;
    params.split_mode                  = VEMBA_SPLIT_MODE_LAYER;
    params.main_gpu                    = 0;
    params.tensor_split                = nullptr;
    params.rpc_servers                 = nullptr;
    params.progress_callback           = nullptr;
    params.progress_callback_user_data = nullptr;
    params.kv_overrides                = nullptr;
    params.vocab_only                  = false;
    params.use_mmap                    = true;
    params.use_mlock                   = false;
    params.check_tensors               = false;
    return params;
}

void vemba_free_model(vemba_model * model) {
    delete model;
}
