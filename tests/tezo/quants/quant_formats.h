// The quantized weight formats of the library's list, which the tests walk, with raw block generators:
// random payload bytes (every bit pattern decodes) under finite half-precision scale fields.
#pragma once

#include "tezo-quants.h"
#include "core/fp16.h"
#include "quants/quants-impl.h"
#include "cpu/isa.h"
#include "support/rng.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace quant_test {

// A weight format of the library's list of formats, with where its half-precision fields lie
// and its whole-chunk quantizer.
using chunk_fn = size_t (*)(const float *, void *, int64_t, int64_t, const float *);

struct format {
    tezo_type type;
    const char * name;
    std::vector<size_t> f16_fields;   // byte offsets of the half-precision scales in a block
    chunk_fn quantize;
};

inline format make_format(tezo_type type, const char * name, chunk_fn quantize) {
    const tezo_f16_fields f = tezo_quant_f16_fields(type);
    return { type, name, std::vector<size_t>(f.at, f.at + f.n), quantize };
}

inline const std::vector<format> & weight_formats() {
    static const std::vector<format> list = {
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, avx2_dot, avx2_deq) \
        make_format(TEZO_TYPE_##T, #name, quantize_##name),
#include "quants/formats.inc"
    };
    return list;
}

inline const format & format_of(tezo_type t) {
    for (const format & f : weight_formats()) {
        if (f.type == t) return f;
    }
    ADD_FAILURE() << "no weight format " << (int) t;
    return weight_formats().front();
}

// The activation formats of the list (the vec_dot types of the weight formats).
inline const std::vector<tezo_type> & activation_types() {
    static const std::vector<tezo_type> list = {
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q) TEZO_TYPE_##T,
#include "quants/formats.inc"
    };
    return list;
}

// Parameterised suites over every weight format: TEST_P(suite, ...) and VK_FORMAT_SUITE(suite).
inline void PrintTo(const format & f, std::ostream * os) { *os << f.name; }
inline std::string format_name(const ::testing::TestParamInfo<format> & info) { return info.param.name; }
#define VK_FORMAT_SUITE(suite) \
    INSTANTIATE_TEST_SUITE_P(Formats, suite, ::testing::ValuesIn(quant_test::weight_formats()), quant_test::format_name)
// ... and over the activation formats: TEST_P(suite, ...) with a tezo_type parameter.
inline std::string type_param_name(const ::testing::TestParamInfo<tezo_type> & info) { return tezo_type_name(info.param); }
#define VK_ACTIVATION_SUITE(suite) \
    INSTANTIATE_TEST_SUITE_P(Activations, suite, ::testing::ValuesIn(quant_test::activation_types()), \
                             quant_test::type_param_name)

// How the payload bytes are filled: random, or one extreme byte everywhere.
enum class fill { random, zeros, ones, high_bit };

inline void fill_payload(std::vector<uint8_t> & v, vk_test::rng & r, fill f) {
    switch (f) {
        case fill::random: v = r.bytes(v.size()); break;
        case fill::zeros: std::fill(v.begin(), v.end(), 0x00); break;
        case fill::ones: std::fill(v.begin(), v.end(), 0xFF); break;
        case fill::high_bit: std::fill(v.begin(), v.end(), 0x80); break;
    }
}

inline void put_f16(uint8_t * p, float v) {
    const tezo_fp16_t h = tezo_fp32_to_fp16(v);
    memcpy(p, &h, 2);
}

// nb raw blocks of a weight format.
inline std::vector<uint8_t> raw_weights(const format & f, int nb, vk_test::rng & r, fill how) {
    const size_t size = tezo_type_size(f.type);
    std::vector<uint8_t> v(size * (size_t) nb);
    fill_payload(v, r, how);
    for (int b = 0; b < nb; b++) {
        for (size_t off : f.f16_fields) {
            put_f16(v.data() + b * size + off, r.uniform(-0.1f, 0.1f));
        }
    }
    return v;
}

// nb raw activation blocks of type t (q8_0, q8_1 or q8_K); q8_K gets bsums that match its codes,
// as every q8_K producer writes them.
inline std::vector<uint8_t> raw_activations(tezo_type t, int nb, vk_test::rng & r, fill how) {
    const size_t size = tezo_type_size(t);
    std::vector<uint8_t> v(size * (size_t) nb);
    fill_payload(v, r, how);
    for (int b = 0; b < nb; b++) {
        uint8_t * p = v.data() + b * size;
        if (t == TEZO_TYPE_Q8_K) {
            block_q8_K * y = (block_q8_K *) p;
            y->d = r.uniform(-0.02f, 0.02f);
            for (int g = 0; g < 16; g++) {
                int s = 0;
                for (int i = 0; i < 16; i++) s += y->qs[16 * g + i];
                y->bsums[g] = (int16_t) s;
            }
        } else {
            put_f16(p, r.uniform(-0.02f, 0.02f));
            if (t == TEZO_TYPE_Q8_1) put_f16(p + 2, r.uniform(-2.0f, 2.0f));
        }
    }
    return v;
}

// Runs f once on the AVX2 path (when the machine has it) and once forced scalar.
template <typename F>
void both_paths(F && f, std::vector<float> & simd, std::vector<float> & scalar) {
    tezo_isa_force_scalar(false);
    simd = f();
    tezo_isa_force_scalar(true);
    scalar = f();
    tezo_isa_force_scalar(false);
}

// Exact equality of the bit patterns, reporting the first difference.
inline ::testing::AssertionResult same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
    }
    for (size_t i = 0; i < a.size(); i++) {
        uint32_t ua, ub;
        memcpy(&ua, &a[i], 4);
        memcpy(&ub, &b[i], 4);
        if (ua != ub) {
            return ::testing::AssertionFailure() << "index " << i << ": simd " << a[i] << " (0x" << std::hex << ua
                                                 << ") scalar " << std::dec << b[i] << " (0x" << std::hex << ub << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_bytes(const std::vector<uint8_t> & a, const std::vector<uint8_t> & b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] != b[i]) {
            return ::testing::AssertionFailure() << "byte " << i << ": " << (int) a[i] << " vs reference " << (int) b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Values of an activation row, for the double-precision oracle.
inline std::vector<double> activation_values(tezo_type t, const uint8_t * p, int n) {
    std::vector<double> v((size_t) n);
    if (t == TEZO_TYPE_Q8_K) {
        const block_q8_K * y = (const block_q8_K *) p;
        for (int i = 0; i < n; i++) v[i] = (double) y[i / QK_K].d * y[i / QK_K].qs[i % QK_K];
    } else if (t == TEZO_TYPE_Q8_0) {
        const block_q8_0 * y = (const block_q8_0 *) p;
        for (int i = 0; i < n; i++) v[i] = (double) tezo_fp16_to_fp32(y[i / 32].d) * y[i / 32].qs[i % 32];
    } else {
        const block_q8_1 * y = (const block_q8_1 *) p;
        for (int i = 0; i < n; i++) v[i] = (double) tezo_fp16_to_fp32(y[i / 32].d) * y[i / 32].qs[i % 32];
    }
    return v;
}

} // namespace quant_test
