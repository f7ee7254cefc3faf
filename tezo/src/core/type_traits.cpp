// The type-traits table: how kernels reach each element type's converters and dot product.
// Rows of the quantized types get their row functions from the quantized-formats library.
#include "tezo.h"
#include "core/tezo_impl.h"
#include "tezo-quants.h"
#include "kernels/kernels.h"

#include <array>

namespace {

// Describes the block geometry, row converters and dot product of each element type in one table
// built at compile time. Plain types are entered by hand and most quantized ones through macros
// that formats.inc expands, with small adapters giving typed converters the untyped signatures the
// table needs. A static_assert stops the build if a type has no row. The size functions at the end
// read this table, and tensor creation relies on them for data sizes and strides.
void fp16_to_fp32_row(const void * x, float * y, int64_t k) {
    tezo_fp16_to_fp32_row((const tezo_fp16_t *) x, y, k);
}
void fp32_to_fp16_row(const float * x, void * y, int64_t k) {
    tezo_fp32_to_fp16_row(x, (tezo_fp16_t *) y, k);
}
void bf16_to_fp32_row(const void * x, float * y, int64_t k) {
    tezo_bf16_to_fp32_row((const tezo_bf16_t *) x, y, k);
}
void fp32_to_bf16_row(const float * x, void * y, int64_t k) {
    tezo_fp32_to_bf16_row(x, (tezo_bf16_t *) y, k);
}

// This is the number of types, not a type, so it must not be used as an index into the table.
constexpr tezo_type RETIRED_DOT_TYPE = TEZO_TYPE_COUNT;

// The dequantizers take their block type; the table holds untyped row converters.
template <typename Block, void (*F)(const Block *, float *, int64_t)>
void to_float_of(const void * x, float * y, int64_t k) {
    // The converter is a template argument, so each instance is an ordinary function whose address
    // fits the table. Only the pointer type changes; x must point to whole blocks of that type.
    F((const Block *) x, y, k);
}
template <typename Block, void (*F)(const float *, Block *, int64_t)>
void from_float_of(const float * x, void * y, int64_t k) {
    F(x, (Block *) y, k);
}

// For types stored one value per block without converters or a dot product. Their function entries
// are null, so callers must test before calling.
constexpr tezo_type_traits plain(const char * name, size_t size, tezo_type dot_type, int64_t nrows) {
    return { name, 1, size, false, nullptr, nullptr, nullptr, nullptr, dot_type, nrows };
}

// One row per type. The quantized rows come from the list of formats: a format with kernels
// gets its dequantizer and dot product, and its row quantizers where it has them; a format
// known by its layout only gets its geometry.
constexpr std::array<tezo_type_traits, TEZO_TYPE_COUNT> make_type_traits() {
    std::array<tezo_type_traits, TEZO_TYPE_COUNT> t{};
    // Values are already floats, so the converter entries stay null; only the dot product is set.
    t[TEZO_TYPE_F32] = { "f32", 1, 4, false, nullptr, nullptr, nullptr, tezo_vec_dot_f32, TEZO_TYPE_F32, 1 };
    t[TEZO_TYPE_F16] = { "f16", 1, 2, false, fp16_to_fp32_row, fp32_to_fp16_row, fp32_to_fp16_row,
                         tezo_vec_dot_f16, TEZO_TYPE_F16, 1 };
    t[TEZO_TYPE_BF16] = { "bf16", 1, 2, false, bf16_to_fp32_row, fp32_to_bf16_row, fp32_to_bf16_row,
                          tezo_vec_dot_bf16, TEZO_TYPE_BF16, 1 };
    t[TEZO_TYPE_F64] = plain("f64", 8, TEZO_TYPE_F32, 1);
    t[TEZO_TYPE_I8] = plain("i8", 1, TEZO_TYPE_F32, 0);
    t[TEZO_TYPE_I16] = plain("i16", 2, TEZO_TYPE_F32, 0);
    t[TEZO_TYPE_I32] = plain("i32", 4, TEZO_TYPE_F32, 0);
    t[TEZO_TYPE_I64] = plain("i64", 8, TEZO_TYPE_F32, 0);
    // The two retired slots between q4_1 and q5_0.
    t[4] = t[5] = { "DEPRECATED", 0, 0, false, nullptr, nullptr, nullptr, nullptr, RETIRED_DOT_TYPE, 1 };
    // The activation formats: q8_1 has no dequantizer or dot product of its own; q8_K is only
    // ever produced for the dot products of the 256-value formats.
    t[TEZO_TYPE_Q8_1] = { "q8_1", 32, sizeof(block_q8_1), true, nullptr, quantize_row_q8_1,
                          from_float_of<block_q8_1, quantize_row_q8_1_reference>, nullptr, TEZO_TYPE_Q8_1, 1 };
    t[TEZO_TYPE_Q8_K] = { "q8_K", 256, sizeof(block_q8_K), true, nullptr, quantize_row_q8_K, nullptr, nullptr,
                          TEZO_TYPE_F32, 0 };
// Both macros must be defined before the include, as each format listed there expands to one table
// assignment. A name such as q4_0 is pasted into block_q4_0 and dequantize_row_q4_0. The rows
// argument picks either the quantizer or null, and the extra parentheses keep the comma inside the
// template arguments from splitting the macro argument.
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq)                \
    t[TEZO_TYPE_##T] = { #name, blck, sizeof(block_##name), true, to_float_of<block_##name, dequantize_row_##name>, \
                         TEZO_PICK_##rows(quantize_row_##name, nullptr),                                       \
                         TEZO_PICK_##rows((from_float_of<block_##name, quantize_row_##name##_reference>), nullptr), \
                         tezo_vec_dot_##name##_##act, TEZO_TYPE_##A, 1 };
// The block size in bytes comes as an argument here, so no block struct is needed for these
// formats.
#define TEZO_QUANT_LAYOUT(T, name, blck, size, A, d_at) \
    t[TEZO_TYPE_##T] = { #name, blck, size, true, nullptr, nullptr, nullptr, nullptr, TEZO_TYPE_##A, 1 };
#include "kernels/formats.inc"
    return t;
}

constexpr std::array<tezo_type_traits, TEZO_TYPE_COUNT> type_traits = make_type_traits();

// The table starts zeroed, so a null name shows a slot that was never assigned, for instance after
// a type was added to the enum only.
constexpr bool every_type_has_a_row() {
    for (const tezo_type_traits & t : type_traits) {
        if (t.type_name == nullptr) {
            return false;
        }
    }
    return true;
}
static_assert(every_type_has_a_row(), "a type without a row in the type-traits table");

} // namespace

// Returns a copy of the row and checks the type; the short accessors below index the table without
// a check.
tezo_type_traits tezo_internal_get_type_traits(tezo_type type) {
    TEZO_ASSERT(type < TEZO_TYPE_COUNT);
    return type_traits[type];
}

const char * tezo_type_name(tezo_type type) { return type_traits[type].type_name; }
int tezo_blck_size(tezo_type type) { return type_traits[type].blck_size; }
size_t tezo_type_size(tezo_type type) { return type_traits[type].type_size; }
// Bytes per value as a fraction, for quantized types where one value takes less than a whole
// number of bytes.
double tezo_type_sizef(tezo_type type) {
    return (double) type_traits[type].type_size / type_traits[type].blck_size;
}
// Multiplies before dividing so that whole blocks come out exactly: with 32 values in 34 bytes, 64
// values give 34 * 64 / 32 = 68. A count that is not a multiple of the block size is rounded down
// in bytes, and a retired type would divide by zero.
size_t tezo_row_size(tezo_type type, int64_t ne) {
    return (size_t) ((uint64_t) type_traits[type].type_size * (uint64_t) ne / (uint64_t) type_traits[type].blck_size);
}
bool tezo_is_quantized(tezo_type type) { return type_traits[type].is_quantized; }

// The file type numbers differ from the tensor type numbers and have gaps. Unlisted values, such
// as 4 to 6, keep the initial marker and stop at the assertion.
tezo_type tezo_ftype_to_tezo_type(tezo_ftype ftype) {
    tezo_type wtype = TEZO_TYPE_COUNT;
    switch (ftype) {
        case 0:  wtype = TEZO_TYPE_F32; break;
        case 1:  wtype = TEZO_TYPE_F16; break;
        case 2:  wtype = TEZO_TYPE_Q4_0; break;
        case 3:  wtype = TEZO_TYPE_Q4_1; break;
        case 7:  wtype = TEZO_TYPE_Q8_0; break;
        case 8:  wtype = TEZO_TYPE_Q5_0; break;
        case 9:  wtype = TEZO_TYPE_Q5_1; break;
        case 10: wtype = TEZO_TYPE_Q2_K; break;
        case 11: wtype = TEZO_TYPE_Q3_K; break;
        case 12: wtype = TEZO_TYPE_Q4_K; break;
        case 13: wtype = TEZO_TYPE_Q5_K; break;
        case 14: wtype = TEZO_TYPE_Q6_K; break;
        case 15: wtype = TEZO_TYPE_IQ2_XXS; break;
        case 16: wtype = TEZO_TYPE_IQ2_XS; break;
        case 17: wtype = TEZO_TYPE_IQ3_XXS; break;
        case 18: wtype = TEZO_TYPE_IQ1_S; break;
        case 19: wtype = TEZO_TYPE_IQ4_NL; break;
        case 20: wtype = TEZO_TYPE_IQ3_S; break;
        case 21: wtype = TEZO_TYPE_IQ2_S; break;
        case 22: wtype = TEZO_TYPE_IQ4_XS; break;
        case 23: wtype = TEZO_TYPE_IQ1_M; break;
        case 24: wtype = TEZO_TYPE_BF16; break;
        default: break;
    }
    TEZO_ASSERT(wtype != TEZO_TYPE_COUNT);
    return wtype;
}

int64_t tezo_nelements(const tezo_tensor * t) { return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]; }
// Counts rows over all upper dimensions: sizes 3, 4, 2, 1 give 8 rows and 24 elements.
int64_t tezo_nrows(const tezo_tensor * t) { return t->ne[1] * t->ne[2] * t->ne[3]; }

// Measures the span from the first byte to the end of the last element by following the strides,
// so it also works for permuted and padded tensors.
size_t tezo_nbytes(const tezo_tensor * t) {
    for (int i = 0; i < TEZO_MAX_DIMS; i++) {
        // An empty tensor has no last element; without this exit, ne - 1 would wrap around to a
        // huge unsigned number.
        if (t->ne[i] <= 0) {
            return 0;
        }
    }
    const size_t blck_size = (size_t) tezo_blck_size(t->type);
    size_t nbytes;
    if (blck_size == 1) {
        // One element plus the distance to the last one: f32 sizes 3 by 4 with strides 4 and 12
        // give 4 + 2 * 4 + 3 * 12 = 48. With a row stride of 16 the result is 60, as padding after
        // the last row is not counted.
        nbytes = tezo_type_size(t->type);
        for (int i = 0; i < TEZO_MAX_DIMS; i++) {
            nbytes += (size_t) (t->ne[i] - 1) * t->nb[i];
        }
    } else {
        // The first dimension is counted in whole blocks, because a value inside a block has no
        // address of its own. This takes the blocks of a row as adjacent.
        nbytes = (size_t) t->ne[0] * t->nb[0] / blck_size;
        for (int i = 1; i < TEZO_MAX_DIMS; i++) {
            nbytes += (size_t) (t->ne[i] - 1) * t->nb[i];
        }
    }
    return nbytes;
}

size_t tezo_nbytes_pad(const tezo_tensor * t) { return TEZO_PAD(tezo_nbytes(t), TEZO_MEM_ALIGN); }
// For quantized types this is the size of a block, not of a single value.
size_t tezo_element_size(const tezo_tensor * t) { return tezo_type_size(t->type); }
