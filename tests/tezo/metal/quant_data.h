// Weight data for the GPU's product and gather tests: every format the kernels read, rows of
// random blocks (every bit pattern of the quants, scales of moderate size), and their values
// as the tensor library's dequantizer gives them.
#pragma once

#include "support/rng.h"
#include "tezo.h"

#include <cstring>
#include <string>
#include <vector>

namespace metal_test {

// f32, f16 and the 19 block formats, in the order of the GPU's pipeline slots.
inline const std::vector<tezo_type> & weight_formats() {
    static const std::vector<tezo_type> formats = {
        TEZO_TYPE_F32,     TEZO_TYPE_F16,    TEZO_TYPE_Q4_0,    TEZO_TYPE_Q4_1,  TEZO_TYPE_Q5_0,  TEZO_TYPE_Q5_1,
        TEZO_TYPE_Q8_0,    TEZO_TYPE_Q2_K,   TEZO_TYPE_Q3_K,    TEZO_TYPE_Q4_K,  TEZO_TYPE_Q5_K,  TEZO_TYPE_Q6_K,
        TEZO_TYPE_IQ2_XXS, TEZO_TYPE_IQ2_XS, TEZO_TYPE_IQ3_XXS, TEZO_TYPE_IQ3_S, TEZO_TYPE_IQ2_S, TEZO_TYPE_IQ1_S,
        TEZO_TYPE_IQ1_M,   TEZO_TYPE_IQ4_NL, TEZO_TYPE_IQ4_XS,
    };
    return formats;
}

inline bool is_iquant(tezo_type t) {
    switch (t) {
        case TEZO_TYPE_IQ2_XXS: case TEZO_TYPE_IQ2_XS: case TEZO_TYPE_IQ3_XXS: case TEZO_TYPE_IQ3_S:
        case TEZO_TYPE_IQ2_S:   case TEZO_TYPE_IQ1_S:  case TEZO_TYPE_IQ1_M:   case TEZO_TYPE_IQ4_NL:
        case TEZO_TYPE_IQ4_XS:
            return true;
        default:
            return false;
    }
}

// The test name of a format ("q4_K").
inline std::string format_name(tezo_type t) { return tezo_type_name(t); }

// Whether the tensor library can dequantize the format (the reference of these tests).
inline bool cpu_dequantizes(tezo_type t) {
    return t == TEZO_TYPE_F32 || t == TEZO_TYPE_F16 || tezo_internal_get_type_traits(t).to_float != nullptr;
}

// The byte offsets of a block's half-precision scales (d, and dmin or m where the format has one).
inline std::vector<size_t> scale_offsets(tezo_type t) {
    switch (t) {
        case TEZO_TYPE_Q4_1: case TEZO_TYPE_Q5_1: case TEZO_TYPE_Q4_K: case TEZO_TYPE_Q5_K: return { 0, 2 };
        case TEZO_TYPE_Q2_K: return { 80, 82 };
        case TEZO_TYPE_Q3_K: return { 108 };
        case TEZO_TYPE_Q6_K: return { 208 };
        case TEZO_TYPE_IQ1_M: return {};  // spread over the scale words, see random_rows
        default: return { 0 };
    }
}

// nrows rows of ne00 values of type t: floats in [-1, 1) for f32 and f16; for block formats
// random bytes whose scales are set to magnitudes in [1e-3, 1e-2) of either sign, so that every
// row decodes to finite values.
inline std::vector<uint8_t> random_rows(tezo_type t, int64_t ne00, int64_t nrows, vk_test::rng & r) {
    const size_t row = tezo_row_size(t, ne00);
    std::vector<uint8_t> bytes(row * (size_t) nrows);
    if (t == TEZO_TYPE_F32 || t == TEZO_TYPE_F16) {
        for (size_t i = 0; i < (size_t) (ne00 * nrows); i++) {
            const float v = r.uniform(-1.0f, 1.0f);
            if (t == TEZO_TYPE_F32) {
                memcpy(bytes.data() + 4 * i, &v, 4);
            } else {
                const tezo_fp16_t h = tezo_fp32_to_fp16(v);
                memcpy(bytes.data() + 2 * i, &h, 2);
            }
        }
        return bytes;
    }
    bytes = r.bytes(bytes.size());
    const size_t bs = tezo_type_size(t);
    auto scale = [&r]() {
        const float m = r.uniform(1e-3f, 1e-2f);
        return tezo_fp32_to_fp16(r.uniform(0.0f, 1.0f) < 0.5f ? -m : m);
    };
    for (size_t b = 0; b < bytes.size() / bs; b++) {
        uint8_t * block = bytes.data() + b * bs;
        for (const size_t at : scale_offsets(t)) {
            const tezo_fp16_t h = scale();
            memcpy(block + at, &h, 2);
        }
        if (t == TEZO_TYPE_IQ1_M) {
            // The scale's four nibbles are the top nibbles of the four scale words at byte 48.
            const tezo_fp16_t h = scale();
            for (int w = 0; w < 4; w++) {
                uint16_t word;
                memcpy(&word, block + 48 + 2 * w, 2);
                word = (uint16_t) ((word & 0x0fff) | (((h >> (4 * w)) & 15) << 12));
                memcpy(block + 48 + 2 * w, &word, 2);
            }
        }
    }
    return bytes;
}

// The values of rows stored as type t, as the tensor library decodes them.
inline std::vector<float> dequantize_rows(tezo_type t, const std::vector<uint8_t> & bytes, int64_t ne00) {
    const size_t row = tezo_row_size(t, ne00);
    const size_t nrows = bytes.size() / row;
    std::vector<float> v((size_t) ne00 * nrows);
    for (size_t i = 0; i < nrows; i++) {
        const uint8_t * x = bytes.data() + i * row;
        float * y = v.data() + i * (size_t) ne00;
        if (t == TEZO_TYPE_F32) {
            memcpy(y, x, (size_t) ne00 * 4);
        } else if (t == TEZO_TYPE_F16) {
            for (int64_t j = 0; j < ne00; j++) {
                tezo_fp16_t h;
                memcpy(&h, x + 2 * j, 2);
                y[j] = tezo_fp16_to_fp32(h);
            }
        } else {
            tezo_internal_get_type_traits(t).to_float(x, y, ne00);
        }
    }
    return v;
}

} // namespace metal_test
