// The float64 forward reference (tests/reference/forward_reference.py) seen from the tests: jobs
// over model files go in, rows of numbers come out. A test gathers its jobs and runs them in one
// process, so the interpreter starts once per test rather than once per case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vk_test {

struct reference_job {
    std::string model_path;
    std::string mode = "logits";  // "logits", "hidden" (decoders' last normalised states) or "embd"
    std::vector<int32_t> tokens;
    std::vector<int32_t> pos;     // encoders: the position of each token (decoders: 0, 1, ...)
    std::vector<int32_t> seq;     // encoders: the sequence of each token
    std::string pooling;          // encoders: "none", "mean" or "cls"
    bool causal = true;           // decoders: false lets every token attend the whole sequence
    bool kv_f16 = false;          // decoders: keys and values rounded to half precision as the cache holds them

    // The logits (or hidden states) of one sequence of a decoder or of the state-space model.
    static reference_job decoder(const std::string & path, const std::vector<int32_t> & tokens, bool kv_f16 = false,
                                 const std::string & mode = "logits");
    // An encoder batch: its token embeddings, or one pooled row per sequence present.
    static reference_job encoder(const std::string & path, const std::vector<int32_t> & tokens,
                                 const std::vector<int32_t> & seq, const std::vector<int32_t> & pos,
                                 const std::string & pooling);
};

struct reference_rows {
    std::vector<int32_t> labels;  // per row: the token index, or the sequence id of a pooled row
    std::vector<std::vector<double>> rows;
};

// Whether Debian's python3 with numpy is there; the numeric tests skip without it.
bool have_reference();

// The reference's result of every job, in job order. A failure to run is a test failure and
// gives empty results.
std::vector<reference_rows> run_reference(const std::vector<reference_job> & jobs);

// max |got - want| / max(|want|, 1e-30) over one row: the error relative to the row's scale, so
// that values near zero do not dominate.
double relative_error(const float * got, const std::vector<double> & want);
double relative_error(const std::vector<float> & got, const std::vector<double> & want);

} // namespace vk_test
