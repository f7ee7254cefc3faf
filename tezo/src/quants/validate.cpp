// Validation of stored rows: whole blocks, and no infinity or NaN among the values a format
// stores in the clear. The quantized payload is never examined.
#include "quants/quants_impl.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <array>

namespace {

const char * const FN = "tezo_validate_row_data";

bool report(const char * what, size_t i) {
    fprintf(stderr, "%s: found %s value at block %zu\n", FN, what, i);
    return false;
}

uint16_t read_u16(const uint8_t * p) { uint16_t v; memcpy(&v, p, 2); return v; }

// 0 sound, 1 infinite, 2 NaN; on the bits, so that no conversion is needed.
int classify_f16(uint16_t h) {
    const uint16_t a = h & 0x7fff;
    return a == 0x7c00 ? 1 : (a > 0x7c00 ? 2 : 0);
}

// The half-precision fields of each block, in order.
bool check_f16_fields(const uint8_t * data, size_t nb, size_t size, const tezo_f16_fields & fields) {
    for (size_t i = 0; i < nb; i++) {
        for (int f = 0; f < fields.n; f++) {
            const int c = classify_f16(read_u16(data + i * size + fields.at[f]));
            if (c) {
                return report(c == 1 ? "inf" : "nan", i);
            }
        }
    }
    return true;
}

// Plain f32: groups of four with any all-ones exponent are re-examined one element at a time.
bool check_f32(const uint8_t * data, size_t n) {
    const uint32_t expo = 0x7f800000u;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t u[4];
        memcpy(u, data + 4 * i, 16);
        const bool hit = ((u[0] & expo) == expo) | ((u[1] & expo) == expo) |
                         ((u[2] & expo) == expo) | ((u[3] & expo) == expo);
        if (hit) break;
    }
    for (; i < n; i++) {
        float f;
        memcpy(&f, data + 4 * i, 4);
        if (std::isinf(f)) return report("inf", i);
        if (std::isnan(f)) return report("nan", i);
    }
    return true;
}

bool check_f16(const uint8_t * data, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint16_t u[8];
        memcpy(u, data + 2 * i, 16);
        bool hit = false;
        for (int j = 0; j < 8; j++) hit |= (u[j] & 0x7c00) == 0x7c00;
        if (hit) break;
    }
    for (; i < n; i++) {
        const int c = classify_f16(read_u16(data + 2 * i));
        if (c) return report(c == 1 ? "inf" : "nan", i);
    }
    return true;
}

bool check_f64(const uint8_t * data, size_t n) {
    for (size_t i = 0; i < n; i++) {
        double v;
        memcpy(&v, data + 8 * i, 8);
        if (std::isinf(v)) return report("inf", i);
        if (std::isnan(v)) return report("nan", i);
    }
    return true;
}

// BF16 rows are counted to the end, NaNs reported before infinities.
bool check_bf16(const uint8_t * data, size_t n) {
    int nans = 0, infs = 0;
    for (size_t i = 0; i < n; i++) {
        const uint16_t a = read_u16(data + 2 * i) & 0x7fff;
        nans += a > 0x7f80;
        infs += a == 0x7f80;
    }
    if (nans) {
        fprintf(stderr, "%s: found %d NaNs in row of %zu BF16 values\n", FN, nans, n);
        return false;
    }
    if (infs) {
        fprintf(stderr, "%s: found %d infinities in row of %zu BF16 values\n", FN, infs, n);
        return false;
    }
    return true;
}

bool check_q8_K(const uint8_t * data, size_t nb) {
    for (size_t i = 0; i < nb; i++) {
        float d;
        memcpy(&d, data + i * sizeof(block_q8_K), 4);
        if (std::isinf(d)) return report("inf", i);
        if (std::isnan(d)) return report("nan", i);
    }
    return true;
}

// The iq1_m block scale: the top nibbles of its four scale words, first word lowest.
bool check_iq1_m(const uint8_t * data, size_t nb) {
    const size_t size = 56, scales = 48;
    for (size_t i = 0; i < nb; i++) {
        uint16_t h = 0;
        for (int w = 0; w < 4; w++) {
            h |= (uint16_t) ((read_u16(data + i * size + scales + 2 * w) >> 12) << (4 * w));
        }
        const int c = classify_f16(h);
        if (c) return report(c == 1 ? "inf" : "nan", i);
    }
    return true;
}

// The fields of every format of the list that stores plain half-precision fields.
// An empty list (a scale spread over several fields) gives no plain fields.
#define TEZO_F16_FIELDS_0(B) { 0, { 0, 0 } }
#define TEZO_F16_FIELDS_1(B, a) { 1, { offsetof(B, a), 0 } }
#define TEZO_F16_FIELDS_2(B, a, b) { 2, { offsetof(B, a), offsetof(B, b) } }
#define TEZO_F16_FIELDS_PICK(_1, _2, N, ...) N
#define TEZO_F16_FIELDS_OF(B, ...)                                                                         \
    TEZO_F16_FIELDS_PICK(__VA_ARGS__ __VA_OPT__(,) TEZO_F16_FIELDS_2, TEZO_F16_FIELDS_1, TEZO_F16_FIELDS_0, ) \
    (B __VA_OPT__(,) __VA_ARGS__)
#define TEZO_UNPAREN(...) __VA_ARGS__

constexpr std::array<tezo_f16_fields, TEZO_TYPE_COUNT> make_f16_fields() {
    std::array<tezo_f16_fields, TEZO_TYPE_COUNT> a{};
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq) \
    a[TEZO_TYPE_##T] = TEZO_F16_FIELDS_OF(block_##name, TEZO_UNPAREN f16);
#define TEZO_QUANT_LAYOUT(T, name, blck, size, A, d_at) \
    if ((d_at) >= 0) a[TEZO_TYPE_##T] = { 1, { (size_t) (d_at), 0 } };
#include "kernels/formats.inc"
    return a;
}

constexpr std::array<tezo_f16_fields, TEZO_TYPE_COUNT> f16_fields = make_f16_fields();

} // namespace

tezo_f16_fields tezo_quant_f16_fields(tezo_type type) {
    return (uint32_t) type < (uint32_t) TEZO_TYPE_COUNT ? f16_fields[type] : tezo_f16_fields{};
}

bool tezo_validate_row_data(tezo_type type, const void * vdata, size_t nbytes) {
    if ((uint32_t) type >= (uint32_t) TEZO_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid type %d\n", FN, (int) type);
        return false;
    }
    const size_t size = tezo_type_size(type);
    if (size == 0 ? nbytes != 0 : nbytes % size != 0) {
        fprintf(stderr, "%s: invalid size %zu for type %d\n", FN, nbytes, (int) type);
        return false;
    }
    const size_t nb = size ? nbytes / size : 0;
    const uint8_t * data = (const uint8_t *) vdata;
    switch (type) {
        case TEZO_TYPE_F32: return check_f32(data, nb);
        case TEZO_TYPE_F16: return check_f16(data, nb);
        case TEZO_TYPE_BF16: return check_bf16(data, nb);
        case TEZO_TYPE_F64: return check_f64(data, nb);
        case TEZO_TYPE_Q8_K: return check_q8_K(data, nb);
        case TEZO_TYPE_IQ1_M: return check_iq1_m(data, nb);
        case TEZO_TYPE_I8:
        case TEZO_TYPE_I16:
        case TEZO_TYPE_I32:
        case TEZO_TYPE_I64:
            return true;
        default:
            if (f16_fields[type].n > 0) {
                return check_f16_fields(data, nb, size, f16_fields[type]);
            }
            // q8_1 and the retired slots have no row layout.
            fprintf(stderr, "%s: invalid type %d\n", FN, (int) type);
            return false;
    }
}
