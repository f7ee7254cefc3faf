// The weight step: placement of every layer on a buffer type, one header-only context per buffer
// type, creation of the architecture's tensors, buffers over the mapped files or allocated, and
// the data load.
#include "arch/weight_builder.h"
#include "gpu_seam.h"
#include "load/load_steps.h"
#include "load/model_loader.h"
#include "log.h"
#include "model/model.h"

#include "tezo-alloc.h"
#include "tezo-backend.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using buffer_map = vemba_model_loader::buffer_map;

// The GPU buffer type, or the CPU one in a process without a GPU device, where every layer
// stays on the CPU whatever n_gpu_layers asks.
tezo_backend_buffer_type * offload_buft() {
    tezo_backend_buffer_type * gpu = vemba_gpu_buffer_type();
    return gpu != nullptr ? gpu : tezo_backend_cpu_buffer_type();
}

void place_layers(vemba_model & model, int n_gpu_layers) {
    tezo_backend_buffer_type * cpu = tezo_backend_cpu_buffer_type();
    tezo_backend_buffer_type * gpu = offload_buft();
    const int64_t n_layer = model.hparams.n_layer;
    const int64_t i_gpu_start = std::min(std::max(n_layer - (int64_t) n_gpu_layers, (int64_t) 0), n_layer);

    model.buft_input = {cpu, cpu};
    model.buft_layer.resize(n_layer);
    for (int64_t i = 0; i < n_layer; i++) {
        tezo_backend_buffer_type * buft = i < i_gpu_start ? cpu : gpu;
        model.buft_layer[i] = {buft, buft};
    }
    tezo_backend_buffer_type * out = (int64_t) n_gpu_layers > n_layer ? gpu : cpu;
    model.buft_output = {out, out};
}

std::map<tezo_backend_buffer_type *, tezo_context *> make_contexts(vemba_model_loader & ml, vemba_model & model) {
    std::map<tezo_backend_buffer_type *, int> counts;
    counts[model.buft_input.buft]++;
    counts[model.buft_input.buft_matrix]++;
    counts[model.buft_output.buft]++;
    counts[model.buft_output.buft_matrix]++;
    for (const auto & l : model.buft_layer) {
        counts[l.buft]++;
        counts[l.buft_matrix]++;
    }

    // One header per stored tensor, one for the output duplicate, three per layer for experts
    // merged from per-expert tensors: the contexts never need to grow.
    const size_t ctx_size = tezo_tensor_overhead() * (ml.tensor_count + 1)
                          + tezo_tensor_overhead() * model.hparams.n_layer * 3;

    std::map<tezo_backend_buffer_type *, tezo_context *> ctx_map;
    for (const auto & entry : counts) {
        tezo_init_params params = {ctx_size, nullptr, true};
        tezo_context * ctx = tezo_init(params);
        if (ctx == nullptr) {
            throw std::runtime_error("failed to create context");
        }
        ctx_map[entry.first] = ctx;
        model.ctxs.push_back(ctx);
    }
    VEMBA_LOG_INFO("%s: tezo ctx size = %7.2f MiB\n", "llm_load_tensors",
                   ctx_map.size() * ctx_size / 1024.0 / 1024.0);
    return ctx_map;
}

void check_shared_rules(const vemba_hparams & hp) {
    if (hp.n_expert > 0 && hp.n_expert_used == 0) {
        throw std::runtime_error("model has expert layers but no expert layers are used");
    }
    if (hp.n_embd_head_v * hp.n_head_kv != hp.n_embd_head_k * hp.n_head_kv) {
        throw std::runtime_error("n_embd_gqa == n_embd_k_gqa");
    }
}

// Whether every stored tensor of ctx starts where a buffer over its mapping (which starts on a
// page) can hold it. Files
// written with a smaller alignment than buffers need do not, and must not be wrapped.
bool mappable_offsets(const vemba_model_loader & ml, tezo_context * ctx) {
    for (tezo_tensor * t = tezo_get_first_tensor(ctx); t != nullptr; t = tezo_get_next_tensor(ctx, t)) {
        const vemba_model_loader::vemba_tensor_weight * w = ml.get_weight(tezo_get_name(t));
        if (w != nullptr && w->offset % TEZO_TENSOR_ALIGNMENT != 0) {
            return false;
        }
    }
    return true;
}

// Buffers over the mapped ranges of every file holding tensors of ctx. False, with nothing
// made, when a tensor does not lie where a buffer can hold it in place: the context is then
// served from an allocated buffer instead.
bool map_buffers(vemba_model_loader & ml, vemba_model & model, tezo_context * ctx, bool gpu, buffer_map & bufs) {
    if (!mappable_offsets(ml, ctx)) {
        return false;
    }
    struct range {
        uint32_t idx;
        size_t   first, last;
        void *   addr;
    };
    std::vector<range> ranges;
    for (uint32_t idx = 0; idx < ml.files.size(); idx++) {
        range r = {idx, 0, 0, nullptr};
        ml.get_mapping_range(&r.first, &r.last, &r.addr, (int) idx, ctx);
        if (r.first >= r.last) {
            continue;
        }
        ranges.push_back(r);
    }

    const size_t max_size = tezo_get_max_tensor_size(ctx);
    for (const range & r : ranges) {
        void * data = (char *) r.addr + r.first;
        const size_t size = r.last - r.first;
        tezo_backend_buffer * buf = gpu ? vemba_gpu_buffer_from_ptr(data, size, max_size)
                                        : tezo_backend_cpu_buffer_from_ptr(data, size);
        if (buf == nullptr) {
            throw std::runtime_error(gpu ? "unable to allocate backend metal buffer"
                                         : "unable to allocate backend CPU buffer");
        }
        model.bufs.push_back(buf);
        bufs.emplace(r.idx, buf);
    }
    return true;
}

void alloc_buffer(vemba_model_loader & ml, vemba_model & model, tezo_context * ctx, tezo_backend_buffer_type * buft,
                  bool use_mlock, buffer_map & bufs) {
    tezo_backend_buffer * buf = tezo_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    if (buf == nullptr) {
        throw std::runtime_error("unable to allocate backend buffer");
    }
    model.bufs.push_back(buf);
    if (use_mlock && tezo_backend_buffer_is_host(buf)) {
        model.mlock_bufs.emplace_back(new vemba_mlock);
        vemba_mlock & lock = *model.mlock_bufs.back();
        lock.init(tezo_backend_buffer_get_base(buf));
        lock.grow_to(tezo_backend_buffer_get_size(buf));
    }
    for (uint32_t idx = 0; idx < ml.files.size(); idx++) {
        bufs.emplace(idx, buf);
    }
}

void log_placement(const vemba_model & model, int n_gpu_layers) {
    // Without a GPU backend nothing is offloaded, whatever was asked: say so.
    const int n_layer   = (int) model.hparams.n_layer;
    const int requested = vemba_gpu_buffer_type() != nullptr ? n_gpu_layers : 0;
    VEMBA_LOG_INFO("%s: offloading %d repeating layers to GPU\n", "llm_load_tensors", std::min(requested, n_layer));
    if (requested > n_layer) {
        VEMBA_LOG_INFO("%s: offloading non-repeating layers to GPU\n", "llm_load_tensors");
    }
    VEMBA_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", "llm_load_tensors", std::min(requested, n_layer + 1),
                   n_layer + 1);
    for (tezo_backend_buffer * buf : model.bufs) {
        VEMBA_LOG_INFO("%s: %10s buffer size = %8.2f MiB\n", "llm_load_tensors", tezo_backend_buffer_name(buf),
                       tezo_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
    }
}

} // namespace

bool llm_load_tensors(vemba_model_loader & ml, vemba_model & model, int n_gpu_layers, vemba_split_mode split_mode,
                      int main_gpu, const float * tensor_split, bool use_mlock,
                      vemba_progress_callback progress_callback, void * progress_callback_user_data) {
    (void) tensor_split;  // one device: the fractions cannot change any placement
    model.t_start_us   = tezo_time_us();
    model.split_mode   = split_mode;
    model.main_gpu     = main_gpu;
    model.n_gpu_layers = n_gpu_layers;

    place_layers(model, n_gpu_layers);
    std::map<tezo_backend_buffer_type *, tezo_context *> ctx_map = make_contexts(ml, model);
    check_shared_rules(model.hparams);

    llm_weight_builder b(ml, model);
    b.ctx_input        = ctx_map.at(model.buft_input.buft);
    b.ctx_output       = ctx_map.at(model.buft_output.buft);
    b.ctx_output_split = ctx_map.at(model.buft_output.buft_matrix);
    for (const auto & l : model.buft_layer) {
        b.ctx_layer.push_back(ctx_map.at(l.buft));
        b.ctx_split.push_back(ctx_map.at(l.buft_matrix));
    }
    model.layers.resize(model.hparams.n_layer);
    llm_create_arch_tensors(b);

    ml.done_getting_tensors();
    ml.init_mappings(true, use_mlock ? &model.mlock_mmaps : nullptr);
    model.mappings.reserve(ml.mappings.size());

    const size_t n_max = ctx_map.size() * ml.files.size();
    model.bufs.reserve(n_max);
    std::vector<std::pair<tezo_context *, buffer_map>> ctx_bufs;
    ctx_bufs.reserve(ctx_map.size());
    tezo_backend_buffer_type * cpu = tezo_backend_cpu_buffer_type();
    tezo_backend_buffer_type * gpu = vemba_gpu_buffer_type();
    bool any_mapped = false;
    for (const auto & [buft, ctx] : ctx_map) {
        buffer_map bufs;
        bufs.reserve(n_max);
        const bool mappable = b.use_mapped_buffers && ml.mmap_enabled && (buft == cpu || buft == gpu);
        if (mappable && map_buffers(ml, model, ctx, buft == gpu, bufs)) {
            any_mapped = true;
        } else {
            alloc_buffer(ml, model, ctx, buft, use_mlock, bufs);
        }
        if (bufs.empty()) {
            throw std::runtime_error("failed to allocate buffer");
        }
        for (auto & entry : bufs) {
            tezo_backend_buffer_set_usage(entry.second, TEZO_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        ctx_bufs.emplace_back(ctx, std::move(bufs));
    }

    log_placement(model, n_gpu_layers);

    for (tezo_context * ctx : model.ctxs) {
        for (tezo_tensor * t = tezo_get_first_tensor(ctx); t != nullptr; t = tezo_get_next_tensor(ctx, t)) {
            model.tensors_by_name.emplace_back(tezo_get_name(t), t);
        }
    }

    for (auto & [ctx, bufs] : ctx_bufs) {
        if (!ml.load_all_data(ctx, bufs, use_mlock ? &model.mlock_mmaps : nullptr, progress_callback,
                              progress_callback_user_data)) {
            return false;
        }
    }

    // Buffers over the mappings point into them: the model keeps the mappings alive. When every
    // context was copied out, the mappings go with the loader.
    if (any_mapped) {
        for (auto & mapping : ml.mappings) {
            model.mappings.emplace_back(std::move(mapping));
        }
    }
    model.t_load_us = tezo_time_us() - model.t_start_us;
    return true;
}
