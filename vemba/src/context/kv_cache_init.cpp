// Creating the cache's tensors: per layer one K and one V tensor of a row per cell, grouped into
// one header context and one zero-filled buffer per buffer type.
#include "context/context.h"
#include "log.h"
#include "model/model.h"

#include "tezo-alloc.h"
#include "tezo-backend.h"

#include <map>

namespace {

// Builds the cache in passes that depend on each other: it resets the cells, picks a buffer type
// for each layer, opens one context per distinct type, creates the layers' tensors in those
// contexts, and finally gives each context its memory. Contexts and buffers are handed to the
// cache as soon as they are ready, so after a false return the cache still owns what was made and
// releases it when the caller destroys the context.
const char * const FN = "vemba_kv_cache_init";

uint32_t n_embd_k_gqa(const vemba_hparams & hp) { return hp.n_embd_head_k * hp.n_head_kv; }
uint32_t n_embd_v_gqa(const vemba_hparams & hp) { return hp.n_embd_head_v * hp.n_head_kv; }
// The guard matters because the fields are unsigned: a zero ssm_d_conv would wrap to a huge width.
// With ssm_d_conv 4 and ssm_d_inner 1536 the row is 3 * 1536 = 4608 values.
uint32_t n_embd_k_s(const vemba_hparams & hp) { return (hp.ssm_d_conv > 0 ? hp.ssm_d_conv - 1 : 0) * hp.ssm_d_inner; }
uint32_t n_embd_v_s(const vemba_hparams & hp) { return hp.ssm_d_state * hp.ssm_d_inner; }

} // namespace

bool vemba_kv_cache_init(vemba_kv_cache & cache, const vemba_model & model, tezo_type type_k, tezo_type type_v,
                         uint32_t kv_size, bool offload, bool flash_attn) {
    const vemba_hparams & hp = model.hparams;
    const int64_t n_layer = hp.n_layer;

    vemba_kv_cache_reset_cells(cache, kv_size, model.arch == LLM_ARCH_MAMBA);
    cache.v_trans = !flash_attn;
    cache.type_k = type_k;
    cache.type_v = type_v;

    // A recurrent model keeps states and no attention rows, an attention model the reverse.
    const uint32_t k_width = n_embd_k_gqa(hp) + n_embd_k_s(hp);
    const uint32_t v_width = n_embd_v_gqa(hp) + n_embd_v_s(hp);
    TEZO_ASSERT(!cache.recurrent || k_width == n_embd_k_s(hp));
    TEZO_ASSERT(!cache.recurrent || v_width == n_embd_v_s(hp));
    TEZO_ASSERT(cache.recurrent || k_width == n_embd_k_gqa(hp));
    TEZO_ASSERT(cache.recurrent || v_width == n_embd_v_gqa(hp));

    std::map<tezo_backend_buffer_type *, int> layers_per_buft;
    std::vector<tezo_backend_buffer_type *> layer_buft(n_layer);
    for (int64_t il = 0; il < n_layer; il++) {
        layer_buft[il] = offload ? model.buft_layer[il].buft : tezo_backend_cpu_buffer_type();
        // The counts size the contexts below exactly. Without offload they collapse to a single
        // CPU entry.
        layers_per_buft[layer_buft[il]]++;
    }

    std::map<tezo_backend_buffer_type *, tezo_context *> ctx_map;
    for (const auto & [buft, count] : layers_per_buft) {
        // Two headers per layer, K and V: 20 layers on one type need room for 40. The final true
        // keeps tensor data out of the context, which is why its size counts overhead only.
        tezo_init_params params = { 2u * (size_t) count * tezo_tensor_overhead(), nullptr, true };
        tezo_context * ctx = tezo_init(params);
        if (ctx == nullptr) {
            VEMBA_LOG_ERROR("%s: failed to allocate context for kv cache\n", FN);
            return false;
        }
        ctx_map[buft] = ctx;
        cache.ctxs.push_back(ctx);
    }

    cache.k_l.reserve(n_layer);
    cache.v_l.reserve(n_layer);
    for (int64_t il = 0; il < n_layer; il++) {
        tezo_context * ctx = ctx_map.at(layer_buft[il]);
        // The cast widens before multiplying: 8192 values by 524288 cells is 2^32, which would
        // wrap to 0 in 32 bits.
        tezo_tensor * k = tezo_new_tensor_1d(ctx, type_k, (int64_t) k_width * kv_size);
        tezo_tensor * v = tezo_new_tensor_1d(ctx, type_v, (int64_t) v_width * kv_size);
        tezo_format_name(k, "cache_k_l%d", (int) il);
        tezo_format_name(v, "cache_v_l%d", (int) il);
        cache.k_l.push_back(k);
        cache.v_l.push_back(v);
    }

    for (const auto & [buft, ctx] : ctx_map) {
        // Has to follow the loop above, since it allocates for the tensors the context already
        // holds.
        tezo_backend_buffer * buf = tezo_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (buf == nullptr) {
            VEMBA_LOG_ERROR("%s: failed to allocate buffer for kv cache\n", FN);
            return false;
        }
        // Cells never written must read as zeros, not as whatever the memory held: a masked
        // NaN still poisons the attention product.
        tezo_backend_buffer_clear(buf, 0);
        VEMBA_LOG_INFO("%s: %10s KV buffer size = %8.2f MiB\n", FN, tezo_backend_buffer_name(buf),
                       tezo_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        cache.bufs.push_back(buf);
    }
    return true;
}
