// Merging a low-rank adapter into the model's weights: W := T + s * A.B, with T the weight itself
// or the same weight of a base model file, converted back to W's type. The adapter and every
// weight it touches are checked before the first weight changes.
#include "adapter/lora_file.h"
#include "file/file.h"
#include "load/model_loader.h"
#include "log.h"
#include "model/model.h"
#include "string_format.h"

#include "tezo-alloc.h"
#include "tezo-backend.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Merges adapter matrix pairs into model weights in two phases: plan_merges matches names and
// checks each pair without changing anything, then merge_one computes each sum in a scratch copy
// and writes it back. vemba_model_apply_lora_from_file is the entry point and turns exceptions
// from either phase into a return value of 1. The planned items point into the adapter records,
// the model and the base loader, so apply_lora keeps all of these alive for the whole loop. The
// merges share one file handle, CPU backend, staging buffer and warning flag, so they run one
// after another.
const char * const FN = "vemba_apply_lora_from_file_internal";

bool is_float_type(tezo_type type) {
    return type == TEZO_TYPE_F32 || type == TEZO_TYPE_F16 || type == TEZO_TYPE_BF16;
}

// Whether the in-place sum can be taken in a tensor of this type: float types, or block types
// that expand to floats and back.
bool addable(tezo_type type) {
    if (is_float_type(type)) {
        return true;
    }
    const tezo_type_traits traits = tezo_internal_get_type_traits(type);
    // Both directions are needed because the sum reads the old values and writes new ones. The two
    // excluded Q8 types are refused whatever converters they have.
    return tezo_is_quantized(type) && type != TEZO_TYPE_Q8_1 && type != TEZO_TYPE_Q8_K && traits.to_float != nullptr &&
           traits.from_float != nullptr;
}

// Whether a float sum can be converted into this type.
bool castable_to(tezo_type type) {
    // Only from_float is required here, since a cast writes this type and never reads it back.
    return is_float_type(type) || (tezo_is_quantized(type) && tezo_internal_get_type_traits(type).from_float != nullptr);
}

// Only the tensor's start address is tested, against half-open ranges: with a mapping of 4096
// bytes, base + 4095 is inside and base + 4096 is not.
bool in_mapping(const vemba_model & model, const tezo_tensor * t) {
    const uint8_t * p = (const uint8_t *) t->data;
    for (const auto & m : model.mappings) {
        const uint8_t * base = (const uint8_t *) m->addr;
        if (p >= base && p < base + m->size) {
            return true;
        }
    }
    return false;
}

// One weight to merge: its adapter records and the tensor its sum starts from.
struct merge_item {
    std::string                    name;
    tezo_tensor *                  weight;
    // Borrowed pointers into the adapter's tensor table, which must outlive the item and stay
    // unmodified.
    const vemba_lora_tensor_meta * a;
    const vemba_lora_tensor_meta * b;
    const tezo_tensor *            base;  // the weight itself, or its header in the base model
};

std::vector<merge_item> plan_merges(const vemba_model & model, const vemba_lora_file & lora,
                                    const vemba_model_loader * base_loader) {
    std::vector<merge_item> items;
    // The walk goes over the model's tensors, so an adapter record whose name matches no weight is
    // never looked at. If nothing matches, the list is empty and apply_lora still returns 0.
    for (const auto & [name, w] : model.tensors_by_name) {
        const auto ia = lora.tensors.find(name + ".loraA");
        const auto ib = lora.tensors.find(name + ".loraB");
        if (ia == lora.tensors.end() || ib == lora.tensors.end()) {
            continue;  // a weight with one matrix of the pair, or none, stays as it is
        }
        const tezo_tensor * base = w;
        if (base_loader != nullptr) {
            const vemba_model_loader::vemba_tensor_weight * bw = base_loader->get_weight(name.c_str());
            if (bw == nullptr) {
                throw std::runtime_error(format("%s: error: tensor '%s' not found in base model", FN, name.c_str()));
            }
            base = bw->tensor;
            // The scratch tensor takes its shape from the base and its bytes end up in the weight,
            // so all dimensions must agree, not just the total size.
            for (int i = 0; i < TEZO_MAX_DIMS; i++) {
                if (base->ne[i] != w->ne[i]) {
                    throw std::runtime_error(format("%s: error: tensor '%s' has shape %s in the base model and %s in "
                                                    "this one", FN, name.c_str(),
                                                    vemba_format_tensor_shape(base).c_str(),
                                                    vemba_format_tensor_shape(w).c_str()));
                }
            }
        }
        const vemba_lora_tensor_meta & a = ia->second;
        const vemba_lora_tensor_meta & b = ib->second;
        // Both matrices keep the rank in ne0, and their ne1 values give the product's shape. For a
        // weight of 4096 x 32000 and rank 8, A must be 8 x 4096 and B 8 x 32000. Weights with a
        // third or fourth dimension above 1 are refused.
        if (base->ne[0] != a.ne1 || base->ne[1] != b.ne1 || base->ne[2] != 1 || base->ne[3] != 1) {
            throw std::runtime_error(format("%s: incompatible tensor dimensions (%lld and %lld); are you sure that this "
                                            "adapter is for this model?", FN, (long long) base->ne[0],
                                            (long long) a.ne1));
        }
        // The rank is the dimension summed over in the product, so it has to be the same on both
        // sides.
        if (a.ne0 != b.ne0) {
            throw std::runtime_error(format("%s: error: the matrices of '%s' have ranks %lld and %lld", FN, name.c_str(),
                                            (long long) a.ne0, (long long) b.ne0));
        }
        // With equal types the sum is stored directly, so being addable is enough. With different
        // types the base must be float and the weight convertible from float: an F16 base with a
        // quantized weight can pass, while a quantized base with an F16 weight throws.
        if (!addable(base->type) || (base->type != w->type && (!is_float_type(base->type) || !castable_to(w->type)))) {
            throw std::runtime_error(format("%s: error: cannot merge into tensor '%s' of type %s from type %s", FN,
                                            name.c_str(), tezo_type_name(w->type), tezo_type_name(base->type)));
        }
        if (w->buffer == nullptr || w->data == nullptr || in_mapping(model, w)) {
            throw std::runtime_error(format("%s: error: tensor '%s' is mapped read-only from the model file; load the "
                                            "model without memory mapping to apply an adapter", FN, name.c_str()));
        }
        items.push_back({ name, w, &a, &b, base });
    }
    return items;
}

// These deleters hand tezo objects to unique_ptr, so an exception halfway through a merge still
// frees them.
struct backend_deleter {
    void operator()(tezo_backend * b) const { tezo_backend_free(b); }
};
struct context_deleter {
    void operator()(tezo_context * c) const { tezo_free(c); }
};
struct buffer_deleter {
    void operator()(tezo_backend_buffer * b) const { tezo_backend_buffer_free(b); }
};

// Goes through host memory and the backend's set call. The staging vector is kept between calls,
// so its capacity is reused by later matrices.
void read_matrix(vemba_file & file, const vemba_lora_tensor_meta & meta, tezo_tensor * t,
                 std::vector<uint8_t> & staging) {
    const size_t n = tezo_nbytes(t);
    TEZO_ASSERT(n == meta.nbytes);
    staging.resize(n);
    // Records are read by their stored offset, so the order of the merges need not follow the
    // order in the file.
    file.seek(meta.offset, SEEK_SET);
    file.read_raw(staging.data(), n);
    tezo_backend_tensor_set(t, staging.data(), 0, n);
}

// One weight: its own small context and buffers, freed when it is done.
void merge_one(const merge_item & item, float scaling, vemba_file & file, const vemba_model_loader * base_loader,
               tezo_backend * backend, std::vector<uint8_t> & staging, bool & warned) {
    // The context holds only tensor headers and the graph; the data lives in the two backend
    // buffers allocated below. Room for 128 headers is ample for the handful of tensors made here.
    const tezo_init_params params = { tezo_tensor_overhead() * 128 + tezo_graph_overhead(), nullptr, true };
    std::unique_ptr<tezo_context, context_deleter> ctx(tezo_init(params));
    if (!ctx) {
        throw std::runtime_error(format("%s: error: failed to initialize lora context", FN));
    }
    tezo_tensor * a = tezo_new_tensor_2d(ctx.get(), item.a->type, item.a->ne0, item.a->ne1);
    tezo_set_name(a, (item.name + ".loraA").c_str());
    tezo_tensor * b = tezo_new_tensor_2d(ctx.get(), item.b->type, item.b->ne0, item.b->ne1);
    tezo_set_name(b, (item.name + ".loraB").c_str());
    tezo_tensor * t = tezo_dup_tensor(ctx.get(), item.base);
    tezo_set_name(t, item.name.c_str());

    // Gives storage to A, B and the scratch tensor, the only ones created so far. It must come
    // before the reads, which need somewhere to write. Being declared after the context, the
    // buffer is released before it.
    std::unique_ptr<tezo_backend_buffer, buffer_deleter> data_buf(
        tezo_backend_alloc_ctx_tensors_from_buft(ctx.get(), tezo_backend_cpu_buffer_type()));
    if (!data_buf) {
        throw std::runtime_error(format("%s: error: failed to allocate lora tensors", FN));
    }
    read_matrix(file, *item.a, a, staging);
    read_matrix(file, *item.b, b, staging);
    // Either way the starting values land in a scratch tensor, so the model's weight keeps its old
    // content until the final write.
    if (base_loader != nullptr) {
        base_loader->load_data_for(t);
    } else {
        tezo_backend_tensor_copy(item.weight, t);
    }
    // The test is on the type the sum is taken in: an F16 base merged into a quantized weight does
    // not warn.
    if (tezo_is_quantized(t->type) && !warned) {
        VEMBA_LOG_WARN("%s: warning: using a lora adapter with a quantized model may result in poor quality, use a "
                       "f16 or f32 base model with --lora-base\n", FN);
        warned = true;
    }

    // The product reads B in A's dot-product type: an F16 B beside an F32 A is widened first.
    tezo_tensor * bb = b;
    if (a->type == TEZO_TYPE_F32 && b->type != TEZO_TYPE_F32) {
        bb = tezo_cast(ctx.get(), b, TEZO_TYPE_F32);
    }
    tezo_tensor * r = tezo_set_name(tezo_mul_mat(ctx.get(), a, bb), "BA");
    // A factor of exactly 1 needs no extra node in the graph.
    if (scaling != 1.0f) {
        r = tezo_set_name(tezo_scale(ctx.get(), r, scaling), "BA_scaled");
    }
    // The sum overwrites the scratch tensor and keeps its type, so a cast is added only when the
    // weight's type differs.
    r = tezo_set_name(tezo_add_inplace(ctx.get(), t, r), "r_add");
    if (t->type != item.weight->type) {
        r = tezo_set_name(tezo_cast(ctx.get(), r, item.weight->type), "r_cast");
    }
    tezo_cgraph * gf = tezo_new_graph(ctx.get());
    // Expanding from the last node pulls in everything it depends on, so r must already be the
    // final result here.
    tezo_build_forward_expand(gf, r);

    // The second allocation covers the tensors created since the first one, so it has to follow
    // the last graph operation and precede the compute.
    std::unique_ptr<tezo_backend_buffer, buffer_deleter> graph_buf(
        tezo_backend_alloc_ctx_tensors_from_buft(ctx.get(), tezo_backend_cpu_buffer_type()));
    if (!graph_buf) {
        throw std::runtime_error(format("%s: error: failed to allocate graph tensors", FN));
    }
    if (tezo_backend_graph_compute(backend, gf) != TEZO_STATUS_SUCCESS) {
        throw std::runtime_error(format("%s: error: the merge of '%s' failed", FN, item.name.c_str()));
    }
    TEZO_ASSERT(tezo_nbytes(r) == tezo_nbytes(item.weight));
    // The only place where a model weight changes. The result is in CPU memory and can be read
    // through r->data, while the weight is written through its own backend. If a later item
    // throws, the weights written before it stay merged.
    tezo_backend_tensor_set(item.weight, r->data, 0, tezo_nbytes(r));
}

int apply_lora(vemba_model & model, const char * path_lora, float scale, const char * path_base_model, int n_threads) {
    VEMBA_LOG_INFO("%s: applying lora adapter from '%s' - please wait ...\n", FN, path_lora);
    const int64_t t_start_us = tezo_time_us();

    vemba_file file(path_lora, "rb");
    const vemba_lora_file lora = vemba_lora_read(file, FN);
    // The casts keep the division in floating point. With alpha 16, scale 0.5 and r 8 the factor
    // is 16 * 0.5 / 8 = 1.0; with alpha 4, scale 1 and r 8 it is 0.5, not 0.
    const float scaling = ((float) lora.alpha * scale) / (float) lora.r;
    VEMBA_LOG_INFO("%s: r = %d, alpha = %d, scaling = %.2f\n", FN, lora.r, lora.alpha, scaling);

    std::unique_ptr<vemba_model_loader> base_loader;
    // Without a base path the loader stays null, which tells plan_merges and merge_one to start
    // from the model's own weights.
    if (path_base_model != nullptr) {
        VEMBA_LOG_INFO("%s: loading base model from '%s'\n", FN, path_base_model);
        base_loader = std::make_unique<vemba_model_loader>(path_base_model, true, false, nullptr);
        base_loader->init_mappings(false, nullptr);
    }

    // Nothing has changed yet: every weight the adapter names is checked first.
    const std::vector<merge_item> items = plan_merges(model, lora, base_loader.get());

    std::unique_ptr<tezo_backend, backend_deleter> backend(tezo_backend_cpu_init());
    if (!backend) {
        VEMBA_LOG_ERROR("%s: error: failed to initialize cpu backend\n", FN);
        return 1;
    }
    // Zero or negative thread counts become 1.
    tezo_backend_cpu_set_n_threads(backend.get(), std::max(1, n_threads));

    std::vector<uint8_t> staging;
    bool warned = false;
    int n_merged = 0;
    for (const merge_item & item : items) {
        merge_one(item, scaling, file, base_loader.get(), backend.get(), staging, warned);
        // Prints one dot per four merged weights, so ten weights give two dots, after the fourth
        // and the eighth.
        if (++n_merged % 4 == 0) {
            VEMBA_LOG_INFO(".");
        }
    }
    VEMBA_LOG_INFO(" done (%.2f ms)\n", (tezo_time_us() - t_start_us) / 1000.0);
    return 0;
}

} // namespace

// Returns 0 on success and 1 on failure, with the reason logged. The model pointer is dereferenced
// unchecked, so it must not be null; path_base_model may be.
int32_t vemba_model_apply_lora_from_file(vemba_model * model, const char * path_lora, float scale,
                                         const char * path_base_model, int32_t n_threads) {
    try {
        return apply_lora(*model, path_lora, scale, path_base_model, n_threads);
    } catch (const std::exception & err) {
        VEMBA_LOG_ERROR("%s: failed to apply lora adapter: %s\n", "vemba_model_apply_lora_from_file", err.what());
        return 1;
    }
}
