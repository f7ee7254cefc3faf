// Model tensors made from the weight index: found by name, checked against the shape the
// architecture expects, and counted so that no weight of the file goes unused.
#include "load/model_loader.h"

#include "string_format.h"

#include <cstring>
#include <stdexcept>

// A linear search by exact name in which the first match wins. The result points into
// weight_index, so it must not outlive that entry. Null is an ordinary answer: load_all_data uses
// it to skip tensors the model file does not hold.
const vemba_model_loader::vemba_tensor_weight * vemba_model_loader::get_weight(const char * name) const {
    for (const vemba_tensor_weight & w : weight_index) {
        if (strcmp(name, tezo_get_name(w.tensor)) == 0) {
            return &w;
        }
    }
    return nullptr;
}

const vemba_model_loader::vemba_tensor_weight & vemba_model_loader::require_weight(const char * name) const {
    const vemba_tensor_weight * w = get_weight(name);
    if (w == nullptr) {
        throw std::runtime_error(format("%s: tensor '%s' not found", "require_weight", name));
    }
    return *w;
}

// Hands out the header tensor itself and not a copy, so a change made through it alters the index.
tezo_tensor * vemba_model_loader::require_tensor_meta(const std::string & name) const {
    const vemba_tensor_weight * w = get_weight(name.c_str());
    if (w == nullptr) {
        throw std::runtime_error(format("%s: tensor '%s' not found", "require_tensor_meta", name.c_str()));
    }
    return w->tensor;
}

// Null means only that an optional tensor is absent. One that is present with the wrong shape
// throws even if it is optional.
const tezo_tensor * vemba_model_loader::check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne,
                                                          bool required) const {
    const vemba_tensor_weight * w = get_weight(name.c_str());
    if (w == nullptr) {
        if (!required) {
            return nullptr;
        }
        throw std::runtime_error(format("%s: tensor '%s' not found", "check_tensor_dims", name.c_str()));
    }
    const tezo_tensor * cur = w->tensor;
    for (size_t i = 0; i < TEZO_MAX_DIMS; i++) {
        // Dimensions the caller leaves out must be 1: with four dimensions, {4096, 32000} matches
        // a stored shape of 4096, 32000, 1, 1.
        const int64_t expected = i < ne.size() ? ne[i] : 1;
        if (expected != cur->ne[i]) {
            throw std::runtime_error(format("%s: tensor '%s' has wrong shape; expected %s, got %s", "check_tensor_dims",
                                            name.c_str(), vemba_format_tensor_shape(ne).c_str(),
                                            vemba_format_tensor_shape(cur).c_str()));
        }
    }
    return cur;
}

tezo_tensor * vemba_model_loader::create_tensor(tezo_context * ctx, const std::string & name,
                                                const std::vector<int64_t> & ne, bool required) {
    const tezo_tensor * cur = check_tensor_dims(name, ne, required);
    if (cur == nullptr) {
        return nullptr;
    }
    tezo_tensor * tensor = tezo_dup_tensor(ctx, cur);
    // The name must be carried over, since load_all_data finds a tensor's weight by it.
    tezo_set_name(tensor, tezo_get_name(cur));
    // Counted only once the tensor exists, so an absent optional one does not upset the final
    // tally.
    created_count++;
    return tensor;
}

// Makes the tensor as a window into base instead of giving it storage of its own, which is why
// both must have the same type.
tezo_tensor * vemba_model_loader::create_tensor_as_view(tezo_context * ctx, tezo_tensor * base, const std::string & name,
                                                        const std::vector<int64_t> & ne, size_t offset, bool required) {
    const tezo_tensor * cur = check_tensor_dims(name, ne, required);
    if (cur == nullptr) {
        return nullptr;
    }
    if (cur->type != base->type) {
        throw std::runtime_error(format("%s: tensor '%s' has wrong type; expected %s, got %s", "create_tensor_as_view",
                                        name.c_str(), tezo_type_name(base->type), tezo_type_name(cur->type)));
    }
    int64_t dims[TEZO_MAX_DIMS];
    for (size_t i = 0; i < TEZO_MAX_DIMS; i++) {
        dims[i] = i < ne.size() ? ne[i] : 1;
    }
    // The strides come from the file's tensor, so the view has the layout of the stored data.
    tezo_tensor * tensor = tezo_view_4d(ctx, base, dims[0], dims[1], dims[2], dims[3], cur->nb[1], cur->nb[2],
                                        cur->nb[3], offset);
    tezo_set_name(tensor, name.c_str());
    // A view stands for a weight of the file too, so it counts like a tensor of its own.
    created_count++;
    return tensor;
}

// To be called after the last create call. The count must equal the size of the weight index
// exactly: with 291 weights, both 290 and 292 created tensors fail.
void vemba_model_loader::done_getting_tensors() const {
    if (created_count != tensor_count) {
        throw std::runtime_error(format("%s: wrong number of tensors; expected %d, got %d", "done_getting_tensors",
                                        tensor_count, created_count));
    }
}
