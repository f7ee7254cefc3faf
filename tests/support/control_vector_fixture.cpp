/*
 * Builds model_fixture files whose tensors are steering directions with values computed from layer
 * and position. control_vector_fixture walks the layers, control_vector_row fills a row for each,
 * and add_f32_vector stores it as raw bytes under type number 0, which is F32.
 */
#include "support/control_vector_fixture.h"

#include <cstring>

namespace vk_test {

float control_vector_value(int layer, uint32_t j) {
    // Layer 2, element 0 gives 2 + 1/1024 = 2.0009765625.
    return (float) layer + (float) (j + 1) / 1024.0f;
}

std::vector<float> control_vector_row(int layer, uint32_t n_embd) {
    std::vector<float> row(n_embd);
    for (uint32_t j = 0; j < n_embd; j++) {
        row[j] = control_vector_value(layer, j);
    }
    return row;
}

model_fixture & add_f32_vector(model_fixture & f, const std::string & name, const std::vector<float> & values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    memcpy(bytes.data(), values.data(), bytes.size());
    return f.add_data(name, { values.size() }, 0, std::move(bytes));
}

model_fixture control_vector_fixture(uint32_t n_embd, const std::vector<int> & layers) {
    model_fixture f;
    f.set_str("general.name", "control vector");
    for (int layer : layers) {
        add_f32_vector(f, "direction." + std::to_string(layer), control_vector_row(layer, n_embd));
    }
    return f;
}

} // namespace vk_test
