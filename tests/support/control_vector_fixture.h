// Control-vector files for the loader's tests and for tests that steer a factory model: zekt
// files of one-dimensional F32 tensors named "direction.N", written by the fixture writer.
#pragma once

#include "support/model_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vk_test {

// Element j of the fixture's direction for layer N: N + (j + 1) / 1024, distinct in every slot
// and exact in single precision for widths up to 8192.
float control_vector_value(int layer, uint32_t j);

// The values control_vector_value gives for one layer.
std::vector<float> control_vector_row(int layer, uint32_t n_embd);

// Adds a one-dimensional F32 tensor holding values.
model_fixture & add_f32_vector(model_fixture & f, const std::string & name, const std::vector<float> & values);

// A file with a name record and "direction.N" of n_embd elements for every N in layers, in that
// order. For a factory model of spec, control_vector_fixture(spec.n_embd, {1, ..., spec.n_layer})
// steers every layer.
model_fixture control_vector_fixture(uint32_t n_embd, const std::vector<int> & layers);

} // namespace vk_test
