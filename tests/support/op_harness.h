// The harness of the tensor library's kernel tests: a context per test, one-operation graphs
// computed on the SIMD and the scalar path over a sweep of thread counts (every run must give
// the same bits), element access over any view, bit equality and tolerance checks against
// double-precision references, and (vk_test::quant) the quantized formats of the library's list
// with raw block generators.
#pragma once

#include "tezo.h"
#include "tezo-quants.h"
#include "core/fp16.h"
#include "quants/quants_impl.h"
#include "support/rng.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vk_test {

// ---------------------------------------------------------------------------------------------
// Paths and thread counts

// True when the machine runs the AVX2 kernels; without them the SIMD path is the scalar one.
bool have_avx2();

// Skips the rest of a test that needs the AVX2 forms themselves.
#define VK_REQUIRE_AVX2()                                                          \
    if (!::vk_test::have_avx2()) GTEST_SKIP() << "no AVX2, FMA and F16C on this machine"

// True when the machine runs the kernels of an instruction set (AVX2, or arm64 Advanced SIMD);
// without them the SIMD path is the scalar one.
bool have_simd();

// Skips the rest of a test that compares the instruction-set forms with the portable ones.
#define VK_REQUIRE_SIMD()                                                          \
    if (!::vk_test::have_simd()) GTEST_SKIP() << "no instruction-set kernels on this machine"

// Keeps the scalar path forced (on) or the SIMD path chosen (off) for its lifetime.
class scalar_scope {
public:
    explicit scalar_scope(bool on);
    ~scalar_scope();
    scalar_scope(const scalar_scope &) = delete;
    scalar_scope & operator=(const scalar_scope &) = delete;
};

// The paths a kernel test runs, as scalar_scope arguments: the SIMD path, then the scalar one.
inline std::vector<bool> paths() { return { false, true }; }

// Runs body on each path, under a trace naming it.
void for_each_path(const std::function<void()> & body);

// The thread counts every kernel result must be identical over: one, odd and even splits, and
// more threads than most test shapes have rows.
const std::vector<int> & thread_counts();

// ---------------------------------------------------------------------------------------------
// Contexts and computation

// A context of its own, freed at the end.
class context {
public:
    explicit context(size_t mem = 64u << 20);
    ~context();
    context(const context &) = delete;
    context & operator=(const context &) = delete;
    tezo_context * get() const { return ctx; }
    operator tezo_context *() const { return ctx; }

    tezo_context * ctx;
};

// Computes the graph of out with n_threads and a work buffer from the heap.
tezo_status compute(tezo_context * ctx, tezo_tensor * out, int n_threads);

using builder = std::function<tezo_tensor *(tezo_context *)>;

// Builds a graph in a fresh context on the chosen path and computes it; the result's values in
// index order.
std::vector<float> compute(const builder & build, bool scalar, int n_threads);

// Computes the graph of build with one thread (for death tests).
void compute_once(const builder & build);

// Computes out on both paths at every thread count; every result must be bit-identical to the
// first, which is returned. reset (optional) restores the inputs before each run (in-place nodes).
std::vector<float> run_everywhere(tezo_context * ctx, tezo_tensor * out, const std::function<void()> & reset = nullptr);

// The same for a graph built anew for every run.
std::vector<float> compute_all(const builder & build);

// Computes dst at every thread count on each path, the result first filled with NaN bytes so
// that an unwritten value fails. check() judges the first result of each path; the other thread
// counts must give the same bytes.
void compute_and_check(tezo_context * ctx, tezo_tensor * dst, const std::function<void()> & check);

// ---------------------------------------------------------------------------------------------
// Elements

using shape = std::vector<int64_t>;

int64_t count(const shape & ne);

// Calls f(i0, i1, i2, i3) over a tensor's elements in index order.
void for_each_index(const tezo_tensor * t, const std::function<void(int, int, int, int)> & f);

// Every element in index order, as f32.
std::vector<float> values(const tezo_tensor * t);

// A new tensor holding values (index order; F16 and BF16 round them, I32 truncates).
tezo_tensor * make(tezo_context * ctx, tezo_type type, const shape & ne, const std::vector<float> & values);
tezo_tensor * make_i32(tezo_context * ctx, const shape & ne, const std::vector<int32_t> & values);

// The values as a tensor of type would store them (f16 / bf16 rounding).
std::vector<float> stored_as(tezo_type type, const std::vector<float> & v);

// n seeded uniform values in [lo, hi).
std::vector<float> random(uint64_t seed, size_t n, float lo = -1.0f, float hi = 1.0f);

// Fills the elements of t (any strides, any float type) with uniform values in [lo, hi), in
// index order.
void fill_uniform(tezo_tensor * t, rng & r, float lo = -1.0f, float hi = 1.0f);

// Fills a contiguous tensor of any type with rows made from uniform f32 values through its
// from_float converter (f32 itself is copied; a type without one goes through the quantization
// entry with unit importance weights).
void fill_rows(tezo_tensor * t, rng & r, float lo = -1.0f, float hi = 1.0f);

// Element (i0, i1, i2, i3) of an f32 tensor with any strides.
float at(const tezo_tensor * t, int64_t i0, int64_t i1, int64_t i2 = 0, int64_t i3 = 0);

// The bytes of t's data span.
std::vector<uint8_t> bytes_of(const tezo_tensor * t);

// Saves a tensor's values so that a reset can put them back.
struct saved_values {
    tezo_tensor * t;
    std::vector<float> v;
    explicit saved_values(tezo_tensor * t_) : t(t_), v(values(t_)) {}
    void restore() const;
};

// The f32 values of one row of n elements of type at p (dequantized for block types).
std::vector<float> row_as_f32(tezo_type type, const void * p, int64_t n);

// The f32 values an activation row takes after conversion to type (and back).
std::vector<float> through_type(tezo_type type, const float * x, int64_t n);

// ---------------------------------------------------------------------------------------------
// Equality and tolerances

uint32_t bits_of(float f);

// Bit-for-bit equality of two value lists, NaNs included; a failure names the first index.
::testing::AssertionResult same_bits(const std::vector<float> & a, const std::vector<float> & b);
::testing::AssertionResult same_bytes(const std::vector<uint8_t> & a, const std::vector<uint8_t> & b);

// |got - want| <= atol + rtol * |want| everywhere; infinite and NaN references must be met
// exactly. A failure names the first index.
::testing::AssertionResult near(const std::vector<float> & got, const std::vector<double> & want, double rtol,
                                double atol);
::testing::AssertionResult near(const std::vector<float> & got, const std::vector<float> & want, double rtol,
                                double atol);

std::vector<double> widen(const std::vector<float> & v);

// ---------------------------------------------------------------------------------------------
// References shared by several kernels

// The dot product that weights with a per-block offset (q4_1, q5_1: value = d * q + m, the f16
// m at byte 2 of the block) form with q8_1 activations: the offset meets the block's stored sum
// s = d * (sum of codes), rounded to f16 when the activations were quantized. *mag gets the sum
// of the magnitudes of the terms.
double offset_dot_reference(tezo_type wtype, const char * wrow, const std::vector<float> & w, const float * x,
                            int64_t k, double * mag);

// The per-head linear position slope for max_bias over n_head heads, from its closed form:
// powers of 2^(-max_bias / p) below the largest power of two p <= n_head, odd powers of
// 2^(-max_bias / 2p) above it; 1 without a bias.
double alibi_slope_ref(double max_bias, int64_t h, int64_t n_head);

// A death-test pattern for the assertion text cond (regex characters escaped).
std::string assert_text(const std::string & cond);

// ---------------------------------------------------------------------------------------------
// The quantized formats

namespace quant {

// A weight format of the library's list of formats, with where its half-precision fields lie
// and its whole-chunk quantizer.
using chunk_fn = size_t (*)(const float *, void *, int64_t, int64_t, const float *);

struct format {
    tezo_type type;
    const char * name;
    std::vector<size_t> f16_fields;   // byte offsets of the half-precision scales in a block
    chunk_fn quantize;
};

// Every weight format of the list, in its order.
const std::vector<format> & weight_formats();
const format & format_of(tezo_type t);

// The activation formats of the list (the vec_dot types of the weight formats).
const std::vector<tezo_type> & activation_types();

// Parameterised suites: TEST_P(suite, ...) with a format parameter and VK_FORMAT_SUITE(suite),
// or a tezo_type parameter and VK_ACTIVATION_SUITE(suite).
inline void PrintTo(const format & f, std::ostream * os) { *os << f.name; }
std::string format_name(const ::testing::TestParamInfo<format> & info);
std::string type_param_name(const ::testing::TestParamInfo<tezo_type> & info);
#define VK_FORMAT_SUITE(suite)                                                                        \
    INSTANTIATE_TEST_SUITE_P(Formats, suite, ::testing::ValuesIn(::vk_test::quant::weight_formats()), \
                             ::vk_test::quant::format_name)
#define VK_ACTIVATION_SUITE(suite)                                                                         \
    INSTANTIATE_TEST_SUITE_P(Activations, suite, ::testing::ValuesIn(::vk_test::quant::activation_types()), \
                             ::vk_test::quant::type_param_name)

// How the payload bytes are filled: random, or one extreme byte everywhere.
enum class fill { random, zeros, ones, high_bit };

void put_f16(uint8_t * p, float v);

// nb raw blocks of a weight format: payload bytes as filled (every bit pattern decodes) under
// finite half-precision scale fields (iq1_m's scale nibbles included).
std::vector<uint8_t> raw_weights(const format & f, int nb, rng & r, fill how);

// nb raw activation blocks of type t (q8_0, q8_1 or q8_K); q8_K gets bsums that match its codes,
// as every q8_K producer writes them.
std::vector<uint8_t> raw_activations(tezo_type t, int nb, rng & r, fill how);

// Runs f once on the SIMD path and once forced scalar.
void both_paths(const std::function<std::vector<float>()> & f, std::vector<float> & simd, std::vector<float> & scalar);

// Values of an activation row, for the double-precision oracle.
std::vector<double> activation_values(tezo_type t, const uint8_t * p, int n);

} // namespace quant

} // namespace vk_test
