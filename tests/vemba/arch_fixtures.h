// Model files of every supported architecture, small enough to load in a blink: for each one the
// hyper-parameters and the exact weights its layout requires, written by the test fixture writer.
// The weights are tables per layout family with per-architecture deltas, spelled out here on
// their own so that a slip in the library's creation sequences cannot hide in shared code.
#pragma once

#include "support/model_fixture.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vk_test {

// The shape symbols of every fixture.
struct arch_dims {
    static constexpr uint64_t E   = 8;            // n_embd
    static constexpr uint64_t V   = 10;           // n_vocab
    static constexpr uint64_t F   = 12;           // n_ff
    static constexpr uint64_t H   = 2;            // n_head
    static constexpr uint64_t HKV = 1;            // n_head_kv
    static constexpr uint64_t DK  = E / H;        // key and value width per head
    static constexpr uint64_t G   = DK * HKV;     // n_embd_gqa
    static constexpr uint64_t QKV = E + 2 * G;    // fused projection width
    static constexpr uint64_t C   = 16;           // n_ctx_train
    static constexpr uint64_t T   = 2;            // token-type count
    static constexpr uint64_t X   = 4;            // n_expert
    static constexpr uint64_t XU  = 2;            // n_expert_used
    static constexpr uint64_t DI  = 2 * E;        // ssm_d_inner
    static constexpr uint64_t DC  = 4;            // ssm_d_conv
    static constexpr uint64_t DS  = 3;            // ssm_d_state
    static constexpr uint64_t DR  = 2;            // ssm_dt_rank
    static constexpr uint32_t LAYERS = 2;
};

// One weight of a layout: a name, with "%d" for the layer in per-layer weights, and its extents.
struct weight_row {
    std::string           name;
    std::vector<uint64_t> ne;
};

struct arch_case {
    std::string             arch;
    std::vector<weight_row> weights;
    bool                    experts = false;  // writes the expert counts
    // A weight of layer 1 that the file must hold: dropped, reshaped, the load must fail.
    std::string             probe;
    // Whether a file without "output.weight" loads, with the token embedding tied in.
    bool                    output_fallback = false;
};

// gtest prints a case by its architecture.
inline void PrintTo(const arch_case & c, std::ostream * os) {
    *os << c.arch;
}

// Every supported architecture, in the order of the architecture table.
std::vector<arch_case> all_arch_cases();

// The case of one architecture; fails the test when there is none.
arch_case arch_case_of(const std::string & arch);

// A fixture with the case's metadata ("no_vocab", vocab_size, every key its architecture reads)
// and its weights for n_layer layers.
model_fixture arch_fixture(const arch_case & c, uint32_t n_layer = arch_dims::LAYERS);

// The names the case's weights get for n_layer layers.
std::vector<std::string> arch_weight_names(const arch_case & c, uint32_t n_layer = arch_dims::LAYERS);

} // namespace vk_test
