// Control-vector files: every tensor is checked from the headers alone before any data is read;
// then the "direction.N" tensors are read, scaled by the file's strength and laid out one row
// per layer from layer 1. Several files are summed element by element.
#include "common.h"
#include "zekt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// The highest layer a direction may name, far above any model's depth; it bounds what a name
// alone can make the loader allocate.
constexpr int MAX_DIRECTION_LAYER = 65536;

vemba_control_vector_directions no_vectors() {
    return vemba_control_vector_directions();
}

// The reader's two results, released together.
struct zekt_file {
    zekt_context * meta    = nullptr;
    tezo_context * tensors = nullptr;

    zekt_file(const std::string & fname, bool no_alloc) {
        meta = zekt_init_from_file(fname.c_str(), zekt_init_params{ no_alloc, &tensors });
    }
    ~zekt_file() {
        zekt_free(meta);
        tezo_free(tensors);
    }
    zekt_file(const zekt_file &) = delete;
    zekt_file & operator=(const zekt_file &) = delete;
};

// The layer of a tensor named "direction.N": N; 0 for a name that is not a direction; -1 when
// the number does not convert or lies outside 1 .. MAX_DIRECTION_LAYER. The number is read as
// the standard conversion reads it, so it ends at the first character that is no digit.
int direction_layer(const std::string & name) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos || name.compare(0, dot, "direction") != 0) {
        return 0;
    }
    try {
        const long layer = std::stol(name.substr(dot + 1));
        return layer >= 1 && layer <= MAX_DIRECTION_LAYER ? (int) layer : -1;
    } catch (const std::exception &) {
        return -1;
    }
}

bool is_f32_vector(const tezo_tensor * t) {
    return t->type == TEZO_TYPE_F32 && tezo_n_dims(t) == 1;
}

} // namespace

vemba_control_vector_directions vemba_control_vector_load_one(const vemba_control_vector_load_info & info) {
    const char * const FN    = "vemba_control_vector_load_one";
    const char *       fname = info.fname.c_str();

    int64_t n_embd    = -1;
    int     max_layer = 0;
    {
        // Checking pass: headers only, so a bad file is refused before its data is read.
        const zekt_file file(info.fname, true);
        if (!file.meta) {
            fprintf(stderr, "%s: failed to load control vector from %s\n", FN, fname);
            return no_vectors();
        }
        const int n_tensors = zekt_get_n_tensors(file.meta);
        for (int i = 0; i < n_tensors; i++) {
            const std::string name  = zekt_get_tensor_name(file.meta, i);
            const int         layer = direction_layer(name);
            if (layer < 0) {
                fprintf(stderr, "%s: direction tensor invalid in %s\n", FN, fname);
                return no_vectors();
            }
            max_layer = std::max(max_layer, layer);

            const tezo_tensor * t = tezo_get_tensor(file.tensors, name.c_str());
            if (!t || !is_f32_vector(t)) {
                fprintf(stderr, "%s: direction tensor invalid in %s\n", FN, fname);
                return no_vectors();
            }
            const int64_t n = tezo_nelements(t);
            if (n_embd == -1) {
                if (n > INT32_MAX) {
                    fprintf(stderr, "%s: direction tensor invalid in %s\n", FN, fname);
                    return no_vectors();
                }
                n_embd = n;
            } else if (n != n_embd) {
                fprintf(stderr, "%s: direction tensor sizes mismatched in %s\n", FN, fname);
                return no_vectors();
            }
        }
        if (n_tensors == 0) {
            fprintf(stderr, "%s: no direction tensors found in %s\n", FN, fname);
            return no_vectors();
        }
    }

    // Loading pass: the data, one row per layer; layers without a direction stay zero.
    const zekt_file file(info.fname, false);
    if (!file.meta) {
        fprintf(stderr, "%s: failed to load control vector from %s\n", FN, fname);
        return no_vectors();
    }
    vemba_control_vector_directions result;
    result.n_embd = (int32_t) n_embd;
    result.data.assign((size_t) n_embd * (size_t) max_layer, 0.0f);
    for (int layer = 1; layer <= max_layer; layer++) {
        const std::string   name = "direction." + std::to_string(layer);
        const tezo_tensor * t    = tezo_get_tensor(file.tensors, name.c_str());
        if (!t) {
            continue;
        }
        // The file is read twice; what the first pass checked must still hold.
        if (!is_f32_vector(t) || tezo_nelements(t) != n_embd) {
            fprintf(stderr, "%s: direction tensor invalid in %s\n", FN, fname);
            return no_vectors();
        }
        const float * src = static_cast<const float *>(t->data);
        float *       dst = result.data.data() + (size_t) n_embd * (size_t) (layer - 1);
        for (int64_t j = 0; j < n_embd; j++) {
            dst[j] = src[j] * info.strength;
        }
    }
    return result;
}

vemba_control_vector_directions vemba_control_vector_load(const std::vector<vemba_control_vector_load_info> & load_infos) {
    const char * const FN = "vemba_control_vector_load";

    vemba_control_vector_directions result;
    for (const auto & info : load_infos) {
        vemba_control_vector_directions cur = vemba_control_vector_load_one(info);
        if (cur.n_embd == -1) {
            return no_vectors();
        }
        if (result.n_embd == -1) {
            result = std::move(cur);
            continue;
        }
        if (cur.n_embd != result.n_embd || cur.data.size() != result.data.size()) {
            fprintf(stderr, "%s: control vector in %s does not match previous vector dimensions\n", FN,
                    info.fname.c_str());
            return no_vectors();
        }
        for (size_t i = 0; i < cur.data.size(); i++) {
            result.data[i] += cur.data[i];
        }
    }
    if (load_infos.empty()) {
        fprintf(stderr, "%s: no vectors passed\n", FN);
    }
    return result;
}
