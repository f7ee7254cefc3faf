// Building one graph: the tensor callback, the choice of builder by architecture, the record's
// lifetime around the build.
#include "graph/build_graph.h"
#include "graph/build_context.h"

#include "tezo-backend.h"

#include <cstring>

tezo_cgraph * llm_build_graph_vemba(llm_build_context & b) { return b.build_vemba(); }

llm_graph_builder llm_graph_builder_of(llm_arch arch) {
    const llm_arch_desc * desc = llm_arch_find(arch);
    return desc != nullptr ? desc->build_graph : nullptr;
}

void vemba_graph_name_and_pin(vemba_context & lctx, const vemba_batch & batch, tezo_tensor * cur, const char * name,
                              int il) {
    if (il >= 0) {
        tezo_format_name(cur, "%s-%d", name, il);
    } else {
        tezo_set_name(cur, name);
    }

    // Without offloaded cache layers the whole attention, from the cache store to here, runs
    // where the cache lives.
    if (!lctx.cparams.offload_kqv && strcmp(name, "kqv_merged_cont") == 0) {
        tezo_backend_sched_set_tensor_backend(lctx.sched, cur, lctx.backend_cpu);
    }

    // A layer norm's raw output stays with its layer's weights rather than with the previous
    // layer's backend, for small batches and when every layer is offloaded.
    const vemba_model & model = lctx.model;
    const bool full_offload = model.n_gpu_layers > (int) model.hparams.n_layer;
    if ((batch.n_tokens < 32 || full_offload) && il != -1 && strcmp(name, "norm") == 0) {
        tezo_backend_buffer_type * buft = model.buft_layer[il].buft;
        for (tezo_backend * backend : lctx.backends) {
            if (tezo_backend_buft_supports_backend(buft, backend)) {
                tezo_backend_sched_set_tensor_backend(lctx.sched, cur, backend);
                break;
            }
        }
    }
}

tezo_cgraph * vemba_build_graph(vemba_context & lctx, const vemba_batch & batch, bool worst_case) {
    const llm_build_cb cb = [&](tezo_tensor * cur, const char * name, int il) {
        vemba_graph_name_and_pin(lctx, batch, cur, name, il);
    };

    const llm_graph_builder builder = llm_graph_builder_of(lctx.model.arch);
    if (builder == nullptr) {
        TEZO_ASSERT(false);
    }

    llm_build_context llm(lctx, batch, cb, worst_case);
    llm.init();
    tezo_cgraph * result = builder(llm);
    llm.free();
    return result;
}
