// The control vector of a context: one direction of n_embd floats per layer from layer 1, added
// to the output of the layers in [layer_start, layer_end]. Filled by vemba_control_vector_apply;
// read by the graph builders.
#pragma once

#include "tezo.h"

#include <cstdint>
#include <vector>

struct tezo_backend_buffer;

struct vemba_control_vector {
    vemba_control_vector() = default;
    vemba_control_vector(const vemba_control_vector &) = delete;
    vemba_control_vector & operator=(const vemba_control_vector &) = delete;
    ~vemba_control_vector();

    std::vector<tezo_tensor *> tensors;  // by layer; entry 0 is null

    std::vector<tezo_context *>        ctxs;
    std::vector<tezo_backend_buffer *> bufs;

    int32_t layer_start = -1;  // both -1: off
    int32_t layer_end   = -1;

    // cur plus the direction of layer il when the vector is on for it, else cur itself.
    tezo_tensor * apply_to(tezo_context * ctx, tezo_tensor * cur, int il) const;
};
