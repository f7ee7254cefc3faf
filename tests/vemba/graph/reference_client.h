// The float64 forward reference (tests/reference/forward_reference.py) seen from the tests: jobs
// over model files go in, rows of numbers come out. All jobs of a test run in one process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vk_test {

struct reference_job {
    std::string model_path;
    std::vector<int32_t> tokens;
    // Encoders: the batch's sequences and positions, and the pooling ("none", "mean", "cls").
    std::vector<int32_t> seq;
    std::vector<int32_t> pos;
    std::string pooling;
    bool kv_f16 = false;  // decoders: keys and values rounded to half precision as the cache holds them
};

struct reference_rows {
    std::vector<int32_t> labels;  // per row: the token index, or the sequence id of a pooled row
    std::vector<std::vector<double>> rows;
};

// Whether Debian's python3 with numpy is there; the numeric tests skip without it.
bool have_reference();

// The reference's result of every job, in job order: the logits of each token for decoders and
// the state-space model, the token or pooled embeddings for encoders. A failure to run is a test
// failure and gives empty results.
std::vector<reference_rows> run_reference(const std::vector<reference_job> & jobs);

} // namespace vk_test
