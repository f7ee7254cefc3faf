// Creating and destroying a context: the derived parameters, the backends, the cache, the output
// buffer, the scheduler and the compute memory of the largest graph the context will run.
#include "arch/arch.h"
#include "context/context.h"
#include "context/graph_size.h"
#include "decode/decode.h"
#include "gpu_seam.h"
#include "graph/build_graph.h"
#include "log.h"
#include "model/model.h"

#include "tezo-backend.h"

#include <memory>

namespace {

const char * const FN = "vemba_new_context_with_model";

// Whether a cache of this type can hold rows of head_width values: the rows must be whole blocks,
// and the graphs must be able to write the type (a conversion from f32), read it back in the
// attention products and, for keys, dequantize it to re-rotate shifted keys.
bool cache_type_usable(tezo_type type, uint32_t head_width) {
    if (type < 0 || type >= TEZO_TYPE_COUNT) {
        return false;
    }
    const tezo_type_traits traits = tezo_internal_get_type_traits(type);
    if (traits.blck_size <= 0 || head_width % (uint32_t) traits.blck_size != 0) {
        return false;
    }
    if (type == TEZO_TYPE_F32 || type == TEZO_TYPE_F16 || type == TEZO_TYPE_BF16) {
        return true;
    }
    return tezo_is_quantized(type) && traits.from_float != nullptr && traits.to_float != nullptr &&
           traits.vec_dot != nullptr;
}

bool check_cache_types(const vemba_hparams & hp, const vemba_kv_geometry & geo, bool flash_attn) {
    if (!cache_type_usable(geo.type_k, hp.n_embd_head_k)) {
        VEMBA_LOG_ERROR("%s: the K cache cannot use type %s for heads of %u values\n", FN,
                        tezo_type_name(geo.type_k), hp.n_embd_head_k);
        return false;
    }
    if (!cache_type_usable(geo.type_v, hp.n_embd_head_v)) {
        VEMBA_LOG_ERROR("%s: the V cache cannot use type %s for heads of %u values\n", FN,
                        tezo_type_name(geo.type_v), hp.n_embd_head_v);
        return false;
    }
    // Without flash attention V is stored transposed, one value per cell along each row: a block
    // format cannot be written one cell at a time.
    if (!geo.recurrent && !flash_attn && tezo_is_quantized(geo.type_v)) {
        VEMBA_LOG_ERROR("%s: a quantized V cache (%s) requires flash_attn\n", FN, tezo_type_name(geo.type_v));
        return false;
    }
    return true;
}

// Whether the model's weights put a layer or the output on the GPU: the GPU backend joins the
// context then. A model loaded without a GPU device keeps everything on the CPU.
bool places_layers_on_gpu(const vemba_model & model) {
    tezo_backend_buffer_type * gpu = vemba_gpu_buffer_type();
    if (gpu == nullptr || model.n_gpu_layers <= 0) {
        return false;
    }
    for (const auto & layer : model.buft_layer) {
        if (layer.buft == gpu || layer.buft_matrix == gpu) {
            return true;
        }
    }
    return model.buft_output.buft == gpu || model.buft_output.buft_matrix == gpu;
}

// The resources of a context whose parameters are derived: backends, cache, output buffer,
// scheduler and the worst-case reservation. False after logging the failed step's message; the
// caller destroys the context.
bool create_resources(vemba_context & ctx, const vemba_model & model, const vemba_context_params & params,
                      const vemba_kv_geometry & geo) {
    if (places_layers_on_gpu(model)) {
        ctx.backend_metal = vemba_gpu_backend_init();
        if (ctx.backend_metal == nullptr) {
            VEMBA_LOG_ERROR("%s: failed to initialize Metal backend\n", FN);
            return false;
        }
        ctx.backends.push_back(ctx.backend_metal);
        // The GPU's fused attention reads f16 caches only; the scheduler keeps the attention of
        // any other cache type on the CPU.
        if (ctx.cparams.flash_attn && (geo.type_k != TEZO_TYPE_F16 || geo.type_v != TEZO_TYPE_F16)) {
            VEMBA_LOG_WARN("%s: the GPU computes flash attention over F16 caches only: attention over the %s K and "
                           "%s V cache runs on the CPU\n", FN, tezo_type_name(geo.type_k), tezo_type_name(geo.type_v));
        }
    }
    ctx.backend_cpu = tezo_backend_cpu_init();
    if (ctx.backend_cpu == nullptr) {
        VEMBA_LOG_ERROR("%s: failed to initialize CPU backend\n", FN);
        return false;
    }
    ctx.backends.push_back(ctx.backend_cpu);

    if (!vemba_kv_cache_init(ctx.kv_self, model, geo.type_k, geo.type_v, geo.n_cells, ctx.cparams.offload_kqv,
                             ctx.cparams.flash_attn)) {
        VEMBA_LOG_ERROR("%s: vemba_kv_cache_init() failed for self-attention cache\n", FN);
        return false;
    }
    size_t memory_size_k = 0;
    size_t memory_size_v = 0;
    for (tezo_tensor * k : ctx.kv_self.k_l) {
        memory_size_k += tezo_nbytes(k);
    }
    for (tezo_tensor * v : ctx.kv_self.v_l) {
        memory_size_v += tezo_nbytes(v);
    }
    VEMBA_LOG_INFO("%s: KV self size  = %7.2f MiB, K (%s): %7.2f MiB, V (%s): %7.2f MiB\n", FN,
                   (float) (memory_size_k + memory_size_v) / (1024.0f * 1024.0f), tezo_type_name(geo.type_k),
                   (float) memory_size_k / (1024.0f * 1024.0f), tezo_type_name(geo.type_v),
                   (float) memory_size_v / (1024.0f * 1024.0f));

    if (vemba_output_reserve(ctx, params.n_seq_max) < params.n_seq_max) {
        VEMBA_LOG_ERROR("%s: failed to reserve initial output buffer\n", FN);
        return false;
    }
    VEMBA_LOG_INFO("%s: %10s  output buffer size = %8.2f MiB\n", FN, tezo_backend_buffer_name(ctx.buf_output),
                   tezo_backend_buffer_get_size(ctx.buf_output) / 1024.0 / 1024.0);

    std::vector<tezo_backend_buffer_type *> bufts;
    for (tezo_backend * backend : ctx.backends) {
        bufts.push_back(tezo_backend_is_cpu(backend) ? tezo_backend_cpu_buffer_type()
                                                     : tezo_backend_get_default_buffer_type(backend));
    }

    ctx.buf_compute_meta.assign(
        tezo_tensor_overhead() * VEMBA_GRAPH_MAX_NODES + tezo_graph_overhead_custom(VEMBA_GRAPH_MAX_NODES, false), 0);

    ctx.sched = tezo_backend_sched_new(ctx.backends.data(), bufts.data(), (int) ctx.backends.size(),
                                       VEMBA_GRAPH_MAX_NODES, false);
    if (ctx.sched == nullptr) {
        VEMBA_LOG_ERROR("%s: failed to create the scheduler\n", FN);
        return false;
    }

    tezo_cgraph * gf = nullptr;
    if (!vemba_reserve_worst_case(ctx, &gf)) {
        VEMBA_LOG_ERROR("%s: failed to allocate compute buffers\n", FN);
        return false;
    }
    for (size_t i = 0; i < ctx.backends.size(); i++) {
        tezo_backend * backend = ctx.backends[i];
        const size_t size = tezo_backend_sched_get_buffer_size(ctx.sched, backend);
        if (size > 1) {
            VEMBA_LOG_INFO("%s: %10s compute buffer size = %8.2f MiB\n", FN, tezo_backend_buft_name(bufts[i]),
                           size / 1024.0 / 1024.0);
        }
    }
    VEMBA_LOG_INFO("%s: graph nodes  = %d\n", FN, gf->n_nodes);
    VEMBA_LOG_INFO("%s: graph splits = %d\n", FN, tezo_backend_sched_get_n_splits(ctx.sched));
    return true;
}

} // namespace

vemba_context::vemba_context(const vemba_model & model)
    : model(model), t_start_us(model.t_start_us), t_load_us(model.t_load_us) {}

vemba_context::~vemba_context() {
    tezo_backend_sched_free(sched);
    for (tezo_backend * backend : backends) {
        tezo_backend_free(backend);
    }
    tezo_backend_buffer_free(buf_output);
    // The control vector, the byte lists and then the cache go with the members, in reverse
    // order of declaration: cvec first, the cache's contexts and buffers last.
}

bool vemba_reserve_worst_case(vemba_context & lctx, tezo_cgraph ** graph) {
    const vemba_cparams & cparams = lctx.cparams;
    const uint32_t n_tokens = std::min(cparams.n_ctx, cparams.n_ubatch);
    // The token's value is never read: it only selects token input over embedding input.
    vemba_token token = lctx.model.vocab.special_bos_id;
    vemba_batch batch = {};
    batch.n_tokens = (int32_t) n_tokens;
    batch.token = &token;
    batch.all_pos_0 = (int32_t) (cparams.n_ctx - n_tokens);
    batch.all_pos_1 = 1;
    batch.all_seq_id = 0;

    tezo_cgraph * gf = vemba_build_graph(lctx, batch, true);
    if (graph != nullptr) {
        *graph = gf;
    }
    return tezo_backend_sched_reserve(lctx.sched, gf);
}

vemba_context * vemba_new_context_with_model(vemba_model * model, vemba_context_params params) {
    vemba_cparams cparams;
    if (!vemba_cparams_derive(model, params, cparams)) {
        return nullptr;
    }
    const vemba_kv_geometry geo = vemba_kv_cache_geometry(*model, params, cparams);
    if (!model->hparams.vocab_only) {
        if (!check_cache_types(model->hparams, geo, cparams.flash_attn)) {
            return nullptr;
        }
        if (llm_graph_builder_of(model->arch) == nullptr) {
            VEMBA_LOG_ERROR("%s: no graph builder for architecture %s\n", FN, llm_arch_name(model->arch));
            return nullptr;
        }
        const std::string unsupported = llm_graph_unsupported(*model);
        if (!unsupported.empty()) {
            VEMBA_LOG_ERROR("%s: no graph for this %s model: %s\n", FN, llm_arch_name(model->arch), unsupported.c_str());
            return nullptr;
        }
    }

    std::unique_ptr<vemba_context> ctx(new vemba_context(*model));
    ctx->cparams = cparams;
    ctx->abort_callback = params.abort_callback;
    ctx->abort_callback_data = params.abort_callback_data;
    ctx->rng = std::mt19937(params.seed);
    ctx->logits_all = params.logits_all;

    if (model->hparams.vocab_only) {
        return ctx.release();
    }
    if (!create_resources(*ctx, *model, params, geo)) {
        return nullptr;  // the context's destructor frees what was made
    }
    return ctx.release();
}

void vemba_free(vemba_context * ctx) {
    delete ctx;
}
