// Shared pieces of the quantization tests: the fixture models, the importance data the tests
// build, a run of vemba_model_quantize with its log, and the files it left behind.
#pragma once

#include "support/model_fixture.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

#include "vemba.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vk_test {

using imatrix_map = std::unordered_map<std::string, std::vector<float>>;

// One layer of 256-wide attention (n_gqa 2) and a 4544-wide feed-forward: the ffn_down rows are
// 4544 values, a multiple of 32 but not of 256.
tiny_model_spec dense_spec();
// Two layers with 4 experts of 256 x 256.
tiny_model_spec moe_spec();

// Importance data for every matrix of the fixture: one positive value per column of each expert
// matrix, as sums of squared random activations.
imatrix_map build_imatrix(const model_fixture & f);

struct quantize_run {
    uint32_t    status = 0;
    std::string log;
};

// Runs vemba_model_quantize with the library's log captured.
quantize_run run_quantize(const std::string & in, const std::string & out, const vemba_model_quantize_params & p);

struct model_deleter {
    void operator()(vemba_model * m) const { vemba_free_model(m); }
};
using model_ptr = std::unique_ptr<vemba_model, model_deleter>;

// Loads the model through the public entry point with data checking, quietly; null on failure.
model_ptr load_model(const std::string & path);

// A loaded tensor's bytes.
std::vector<uint8_t> tensor_bytes(const tezo_tensor * t);

// The model of spec quantized to ftype by the library, as a fixture with the quantized bytes.
model_fixture quantized_fixture(const tiny_model_spec & spec, vemba_ftype ftype);

// The names of the files in dir, sorted.
std::vector<std::string> list_dir(const std::string & dir);

// The whole file, or empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string & path);

} // namespace vk_test
