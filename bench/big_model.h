// Random models of the reference architecture at realistic sizes, for the decoding benchmarks:
// written straight to a file tensor by tensor (the values of a tensor exist in memory only while
// it is written), with the same values in every element type.
#pragma once

#include "tezo.h"

#include <cstdint>
#include <string>

struct big_model_spec {
    uint32_t n_embd      = 2048;
    uint32_t n_head      = 32;
    uint32_t n_head_kv   = 4;
    uint32_t n_layer     = 22;
    uint32_t n_ff        = 5632;
    uint32_t n_vocab     = 32000;
    uint32_t n_ctx_train = 2048;
    uint64_t seed        = 1;
};

// The number of weights of a model of these sizes: about 1.1e9 with the defaults.
uint64_t big_model_n_params(const big_model_spec & spec);

// Writes the model with its matrices in type (f32, f16 or a block type with a quantizer) and its
// vectors in f32. Values: matrices uniform in +-1/sqrt(fan-in), norms near 1. False, with a
// message on standard error, when the file cannot be written.
bool write_big_model(const std::string & path, const big_model_spec & spec, tezo_type type);
