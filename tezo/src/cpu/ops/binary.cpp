// Element-wise binary kernels: dst = src0 (op) src1, in f32. ADD, MUL and DIV broadcast src1
// across src0; f16 and bf16 are widened to f32 and rounded back; quantized rows are expanded
// into the task's work row and converted back.
#include "cpu/cpu_impl.h"
#include "cpu/platform_vec.h"

#include <cstring>

using tezo::cpu::vec_add;

namespace {

// Rows longer than this go through stack buffers piece by piece, so the mixed-type helpers need no
// work buffer. A row of 600 elements is handled as 256, 256 and 88.
constexpr int64_t CHUNK = 256;

// Widens n elements of a plain floating type to f32.
void load_f32(tezo_type type, const void * x, float * y, int64_t n) {
    // Quantized types end in the assert, because their elements cannot be widened one at a time.
    // With n = 1 the same function reads the scalar of ADD1.
    switch (type) {
        case TEZO_TYPE_F32:  memcpy(y, x, (size_t) n * sizeof(float)); break;
        case TEZO_TYPE_F16:  tezo_fp16_to_fp32_row((const tezo_fp16_t *) x, y, n); break;
        case TEZO_TYPE_BF16: tezo_bf16_to_fp32_row((const tezo_bf16_t *) x, y, n); break;
        default:             TEZO_ASSERT(false);
    }
}

// The counterpart of load_f32. For f16 and bf16 this is the one place where a sum is rounded,
// since the addition itself runs in f32.
void store_f32(tezo_type type, const float * x, void * y, int64_t n) {
    switch (type) {
        case TEZO_TYPE_F32:  memcpy(y, x, (size_t) n * sizeof(float)); break;
        case TEZO_TYPE_F16:  tezo_fp32_to_fp16_row(x, (tezo_fp16_t *) y, n); break;
        case TEZO_TYPE_BF16: tezo_fp32_to_bf16_row(x, (tezo_bf16_t *) y, n); break;
        default:             TEZO_ASSERT(false);
    }
}

// dst row = src0 row + src1 row over n elements, through f32, in chunks of the stack.
void add_row_mixed(const void * x, tezo_type tx, const void * y, tezo_type ty, void * z, tezo_type tz, int64_t n) {
    float a[CHUNK];
    float b[CHUNK];
    // Offsets are computed in bytes from each type's own element size, so the three rows may
    // differ in type, but the elements within each row must be adjacent. The callers assert that
    // through nb0, nb00 and nb10.
    const size_t sx = tezo_type_size(tx), sy = tezo_type_size(ty), sz = tezo_type_size(tz);
    for (int64_t i = 0; i < n; i += CHUNK) {
        const int64_t m = n - i < CHUNK ? n - i : CHUNK;
        load_f32(tx, (const char *) x + i * sx, a, m);
        load_f32(ty, (const char *) y + i * sy, b, m);
        // The sum overwrites a, which is free to reuse because the chunk of x has already been
        // widened into it. Each chunk is fully loaded before it is stored, so z may be the same
        // row as x when both have the same element size.
        vec_add(a, 1, b, 1, a, 1, m);
        store_f32(tz, a, (char *) z + i * sz, m);
    }
}

// The same with one f32 value v added to every element.
void add1_row_mixed(const void * x, tezo_type tx, float v, void * z, tezo_type tz, int64_t n) {
    float a[CHUNK];
    const size_t sx = tezo_type_size(tx), sz = tezo_type_size(tz);
    for (int64_t i = 0; i < n; i += CHUNK) {
        const int64_t m = n - i < CHUNK ? n - i : CHUNK;
        load_f32(tx, (const char *) x + i * sx, a, m);
        // A step of 0 makes vec_add read v again for every element, so no array filled with the
        // value is needed.
        vec_add(a, 1, &v, 0, a, 1, m);
        store_f32(tz, a, (char *) z + i * sz, m);
    }
}

// Position of a row in the three outer dimensions. Callers multiply each index by the matching
// byte stride, so a tensor with gaps between its rows is still addressed correctly.
struct row_index {
    int64_t i1, i2, i3;
};
// Inverts ir = (i3 * ne2 + i2) * ne1 + i1. With ne1 = 4 and ne2 = 3, row 17 gives i3 = 17 / 12 =
// 1, i2 = 5 / 4 = 1 and i1 = 1. Both extents must be non-zero, as they are divisors.
inline row_index unravel_row(int64_t ir, int64_t ne1, int64_t ne2) {
    const int64_t i3 = ir / (ne2 * ne1);
    const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
    const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
    return { i1, i2, i3 };
}

// Picks the arithmetic in broadcast_row and also how broadcast_kernel shares the rows among tasks.
enum class bop { add, mul, div };

// One row of the broadcasting f32 kernels: src1's row repeats across the src0 row.
void broadcast_row(bop op, const float * x, const char * y, float * z, int64_t ne00, int64_t ne10, size_t nb10) {
    // The vector calls need src1's elements packed; any other stride goes to the scalar loop
    // below.
    if (nb10 == sizeof(float)) {
        const float * yf = (const float *) y;
        // A single repeated value is the same sum as ne00 one-element segments, in one call.
        const int64_t seg = ne10 == 1 ? ne00 : ne10;
        // With ne00 = 12 and ne10 = 4 the loop makes three passes of 4 elements with step 1. With
        // ne10 = 1 it makes one pass of 12 with step 0. No tail is left over, because the caller
        // asserted that src1 repeats a whole number of times across src0.
        const int64_t sb = ne10 == 1 ? 0 : 1;
        for (int64_t r = 0; r < ne00 / seg; r++) {
            switch (op) {
                case bop::add: vec_add(x + r * seg, 1, yf, sb, z + r * seg, 1, seg); break;
                case bop::mul: tezo::cpu::vec_mul(x + r * seg, 1, yf, sb, z + r * seg, 1, seg); break;
                // vec_div takes the divisor first, so this computes x / y like the scalar loop
                // below. Swapping the arguments to match the add and mul lines would invert the
                // quotient.
                case bop::div: tezo::cpu::vec_div(yf, sb, x + r * seg, 1, z + r * seg, 1, seg); break;
            }
        }
        return;
    }
    // Used when src1's elements are spread out, for example in a transposed view. The index wraps
    // at ne10 and is scaled by the byte stride, and memcpy reads the float without relying on the
    // alignment of that address.
    for (int64_t i0 = 0; i0 < ne00; i0++) {
        float s;
        memcpy(&s, y + (i0 % ne10) * nb10, sizeof(s));
        switch (op) {
            case bop::add: z[i0] = x[i0] + s; break;
            case bop::mul: z[i0] = x[i0] * s; break;
            case bop::div: z[i0] = x[i0] / s; break;
        }
    }
}

// Walks rows first, first + step and so on below last, which lets one loop serve both ways of
// sharing rows: a contiguous block with step 1, or every nth row with step nth.
void broadcast_rows(bop op, const tezo_compute_params * params, tezo_tensor * dst, int64_t first, int64_t step,
                    int64_t last) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_BINARY_LOCALS;
    for (int64_t ir = first; ir < last; ir += step) {
        const row_index r = unravel_row(ir, ne01, ne02);
        // The modulo repeats src1 along the outer dimensions. With ne01 = 6 and ne11 = 2, row 5 of
        // src0 pairs with row 1 of src1. An extent of 1 always gives index 0.
        const int64_t i11 = r.i1 % ne11, i12 = r.i2 % ne12, i13 = r.i3 % ne13;
        float * z = (float *) ((char *) dst->data + r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3);
        const float * x = (const float *) ((const char *) src0->data + r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03);
        const char * y = (const char *) src1->data + i11 * nb11 + i12 * nb12 + i13 * nb13;
        broadcast_row(op, x, y, z, ne00, ne10, nb10);
    }
}

// The checks and the rows of the broadcasting f32 kernels, after their type checks. ADD splits
// rows in blocks, MUL and DIV interleave them.
void broadcast_kernel(bop op, const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    // Repetition goes one way only: src1 may be smaller, while src0 must already have the shape of
    // the result. The modulo and the segment count in the row loops depend on this.
    TEZO_ASSERT(tezo_can_repeat(src1, src0) && tezo_are_same_shape(src0, dst));
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    // Elements of dst and src0 must be packed because broadcast_row walks both with step 1. src1's
    // stride is not checked here, as broadcast_row handles either case.
    TEZO_ASSERT(nb0 == sizeof(float));
    TEZO_ASSERT(nb00 == sizeof(float));
    const int64_t nr = ne01 * ne02 * ne03;
    if (op == bop::add) {
        const tezo_row_block b = tezo_rows_of_task((int32_t) nr, params->ith, params->nth);
        broadcast_rows(op, params, dst, b.ir0, 1, b.ir1);
    } else {
        // With 10 rows and 4 tasks, task 1 takes rows 1, 5 and 9. No two tasks share a row, so
        // they write without locking.
        broadcast_rows(op, params, dst, params->ith, params->nth, nr);
    }
}

void add_f32(const tezo_compute_params * params, tezo_tensor * dst) {
    // broadcast_row reads src1's bytes as floats whatever the tensor's type, so the type has to be
    // settled before the rows start.
    if (dst->src[1]->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    broadcast_kernel(bop::add, params, dst);
}

// Same-shape sums of f16 or bf16 src0 (t16) with an src1 of the same type or f32.
void add_16(const tezo_compute_params * params, tezo_tensor * dst, tezo_type t16) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (src1->type != t16 && src1->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    // Unlike the f32 path, nothing is repeated here: the row loop uses the same indices for all
    // three tensors, without a modulo.
    TEZO_ASSERT(tezo_are_same_shape(src0, src1) && tezo_are_same_shape(src0, dst));
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_BINARY_LOCALS;
    // The types allowed for dst depend on src1. Two 16-bit inputs must give the same 16-bit type,
    // while an f32 src1 allows either f32, which keeps the unrounded f32 sum, or src0's own type.
    if (src1->type == t16) {
        if (t16 == TEZO_TYPE_F16) {
            TEZO_ASSERT(dst->type == TEZO_TYPE_F16);
            TEZO_ASSERT(nb0 == sizeof(tezo_fp16_t));
            TEZO_ASSERT(nb00 == sizeof(tezo_fp16_t));
        } else {
            TEZO_ASSERT(dst->type == TEZO_TYPE_BF16);
            TEZO_ASSERT(nb0 == sizeof(tezo_bf16_t));
            TEZO_ASSERT(nb00 == sizeof(tezo_bf16_t));
        }
        // add_row_mixed advances through src1 by its element size, 2 bytes here, so a wider stride
        // would make it read the gaps as values.
        if (nb10 != 2) {
            TEZO_ASSERT(false);
        }
    } else {
        if (dst->type == TEZO_TYPE_F32) {
            TEZO_ASSERT(nb0 == sizeof(float));
        } else if (t16 == TEZO_TYPE_F16) {
            TEZO_ASSERT(dst->type == TEZO_TYPE_F16);
            TEZO_ASSERT(nb0 == sizeof(tezo_fp16_t));
        } else {
            TEZO_ASSERT(dst->type == TEZO_TYPE_BF16);
            TEZO_ASSERT(nb0 == sizeof(tezo_bf16_t));
        }
        if (t16 == TEZO_TYPE_F16) {
            TEZO_ASSERT(nb00 == sizeof(tezo_fp16_t));
        } else {
            TEZO_ASSERT(nb00 == sizeof(tezo_bf16_t));
        }
        // The same packing rule for an f32 src1, whose elements are 4 bytes apart.
        if (nb10 != 4) {
            TEZO_ASSERT(false);
        }
    }
    const int32_t nr = (int32_t) (ne01 * ne02 * ne03);
    const tezo_row_block b = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t ir = b.ir0; ir < b.ir1; ir++) {
        const row_index r = unravel_row(ir, ne01, ne02);
        // The types are passed for each tensor, so this one call covers every combination accepted
        // above.
        add_row_mixed((const char *) src0->data + r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03, src0->type,
                      (const char *) src1->data + r.i1 * nb11 + r.i2 * nb12 + r.i3 * nb13, src1->type,
                      (char *) dst->data + r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3, dst->type, ne0);
    }
}

void add_quantized(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    // Shapes must match exactly; the quantized path does not repeat src1 either.
    TEZO_ASSERT(tezo_are_same_shape(src0, src1) && tezo_are_same_shape(src0, dst));
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_BINARY_LOCALS;
    const tezo_type type = src0->type;
    const tezo_to_float_t to_float = tezo_internal_get_type_traits(type).to_float;
    // The writer comes from dst's type and the reader from src0's, so the result may be stored in
    // a different format from the input.
    const tezo_from_float_t from_float = tezo_internal_get_type_traits(dst->type).from_float;
    // For a quantized type the stride in the first dimension is the size of a block, so this
    // requires the blocks of a row to be adjacent, as to_float reads the row in one call.
    TEZO_ASSERT(nb00 == tezo_type_size(type));
    TEZO_ASSERT(nb10 == sizeof(float));
    // Strides must not shrink from one dimension to the next, which rejects a dst with its
    // dimensions swapped.
    TEZO_ASSERT(nb0 <= nb1);
    TEZO_ASSERT(nb1 <= nb2);
    TEZO_ASSERT(nb2 <= nb3);
    TEZO_ASSERT(tezo_is_quantized(src0->type));
    TEZO_ASSERT(src1->type == TEZO_TYPE_F32);
    // A format whose row functions are missing, or a destination that can neither take f32
    // sums nor convert them, would be written wrongly: refuse both.
    TEZO_ASSERT(to_float != NULL);
    TEZO_ASSERT(from_float != NULL || dst->type == TEZO_TYPE_F32);

    // Each task has its own row of ne00 floats plus 16 spare ones, so tasks never write to each
    // other's sums. With ne00 = 1024, task 2 starts at float 2080. The work buffer must hold (ne00
    // + 16) floats for every task.
    float * w = (float *) params->wdata + (ne00 + 16) * params->ith;
    const int32_t nr = (int32_t) (ne01 * ne02 * ne03);
    const tezo_row_block b = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t ir = b.ir0; ir < b.ir1; ir++) {
        const row_index r = unravel_row(ir, ne01, ne02);
        const void * x = (const char *) src0->data + r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03;
        const float * y = (const float *) ((const char *) src1->data + r.i1 * nb11 + r.i2 * nb12 + r.i3 * nb13);
        void * z = (char *) dst->data + r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3;
        // The whole row is expanded, summed in place and converted back, because quantized
        // elements share block data and cannot be updated singly.
        to_float(x, w, ne00);
        vec_add(w, 1, y, 1, w, 1, ne00);
        if (from_float != NULL) {
            from_float(w, z, ne00);
        } else {
            // Reached only for an f32 dst, as the assert on from_float guarantees, so the sums are
            // copied as they are.
            memcpy(z, w, (size_t) ne00 * nb0);
        }
    }
}

void add1_quantized(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_ASSERT(tezo_are_same_shape(src0, dst));
    // The value is read once from the start of src1's data and applied to every row, so src1 must
    // hold a single element.
    TEZO_ASSERT(tezo_is_scalar(src1));
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    const tezo_type type = src0->type;
    const tezo_to_float_t to_float = tezo_internal_get_type_traits(type).to_float;
    // Both conversions come from src0's type, which is enough because dst is asserted below to
    // have the same one.
    const tezo_from_float_t from_float = tezo_internal_get_type_traits(type).from_float;
    TEZO_ASSERT(nb00 == tezo_type_size(type));
    TEZO_ASSERT(nb0 <= nb1);
    TEZO_ASSERT(nb1 <= nb2);
    TEZO_ASSERT(nb2 <= nb3);
    TEZO_ASSERT(tezo_is_quantized(src0->type));
    TEZO_ASSERT(dst->type == src0->type);
    TEZO_ASSERT(src1->type == TEZO_TYPE_F32);
    // Formats that cannot be written from f32 cannot hold the sums.
    TEZO_ASSERT(to_float != NULL && from_float != NULL);

    const float v = *(const float *) src1->data;
    // The same layout as in add_quantized: one private row per task, ne0 + 16 floats apart. ne0
    // equals src0's row length by the shape check.
    float * w = (float *) params->wdata + (ne0 + 16) * params->ith;
    const int32_t nr = (int32_t) (ne01 * ne02 * ne03);
    const tezo_row_block b = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t ir = b.ir0; ir < b.ir1; ir++) {
        const row_index r = unravel_row(ir, ne01, ne02);
        to_float((const char *) src0->data + r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03, w, ne0);
        vec_add(w, 1, &v, 0, w, 1, ne0);
        from_float(w, (char *) dst->data + r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3, ne0);
    }
}

// Accepts every quantized format except these two, which end in the dispatcher's assert. A newly
// added quantized format is therefore accepted by ADD automatically, and add_quantized then checks
// that its row functions exist.
bool is_add_quantized_type(tezo_type type) {
    return tezo_is_quantized(type) && type != TEZO_TYPE_Q8_1 && type != TEZO_TYPE_Q8_K;
}

// An explicit list, in contrast to the ADD test above: a format that is not named here is refused
// by ADD1 until it is added.
bool is_add1_quantized_type(tezo_type type) {
    switch (type) {
        case TEZO_TYPE_Q4_0: case TEZO_TYPE_Q4_1: case TEZO_TYPE_Q5_0: case TEZO_TYPE_Q5_1: case TEZO_TYPE_Q8_0:
        case TEZO_TYPE_Q2_K: case TEZO_TYPE_Q3_K: case TEZO_TYPE_Q4_K: case TEZO_TYPE_Q5_K: case TEZO_TYPE_Q6_K:
        case TEZO_TYPE_IQ3_XXS: case TEZO_TYPE_IQ4_NL: case TEZO_TYPE_IQ3_S: case TEZO_TYPE_IQ2_S:
        case TEZO_TYPE_IQ4_XS:
            return true;
        default:
            return false;
    }
}

} // namespace

// Only src0's type chooses the kernel; each kernel then checks src1 and dst itself. Repeating a
// smaller src1 works for f32 alone, since the other two kernels insist on equal shapes.
void tezo_compute_forward_add(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_type type = dst->src[0]->type;
    if (type == TEZO_TYPE_F32) {
        add_f32(params, dst);
    } else if (type == TEZO_TYPE_F16 || type == TEZO_TYPE_BF16) {
        add_16(params, dst, type);
    } else if (is_add_quantized_type(type)) {
        add_quantized(params, dst);
    } else {
        TEZO_ASSERT(false);
    }
}

void tezo_compute_forward_add1(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    const tezo_type type = src0->type;
    // Quantized inputs leave before the checks below, which cover only plain floating types;
    // add1_quantized makes its own.
    if (is_add1_quantized_type(type)) {
        add1_quantized(params, dst);
        return;
    }
    if (type != TEZO_TYPE_F32 && type != TEZO_TYPE_F16 && type != TEZO_TYPE_BF16) {
        TEZO_ASSERT(false);
    }
    if (type == TEZO_TYPE_F32) {
        // The value is read as f32: another type would be misread.
        TEZO_ASSERT(src1->type == TEZO_TYPE_F32);
    } else if (src1->type != type && src1->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    TEZO_ASSERT(tezo_are_same_shape(src0, dst));
    TEZO_ASSERT(tezo_is_scalar(src1));
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    if (type == TEZO_TYPE_F32) {
        TEZO_ASSERT(nb0 == sizeof(float));
        TEZO_ASSERT(nb00 == sizeof(float));
    } else if (type == TEZO_TYPE_F16) {
        TEZO_ASSERT(dst->type == TEZO_TYPE_F16);
        TEZO_ASSERT(nb0 == sizeof(tezo_fp16_t));
        TEZO_ASSERT(nb00 == sizeof(tezo_fp16_t));
    } else {
        TEZO_ASSERT(dst->type == TEZO_TYPE_BF16);
        TEZO_ASSERT(nb0 == sizeof(tezo_bf16_t));
        TEZO_ASSERT(nb00 == sizeof(tezo_bf16_t));
    }
    float v;
    // Widening the scalar once lets the row loop work with an f32 value whether src1 is f32, f16
    // or bf16.
    load_f32(src1->type, src1->data, &v, 1);
    const int32_t nr = (int32_t) (ne01 * ne02 * ne03);
    const tezo_row_block b = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t ir = b.ir0; ir < b.ir1; ir++) {
        const row_index r = unravel_row(ir, ne01, ne02);
        const char * x = (const char *) src0->data + r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03;
        char * z = (char *) dst->data + r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3;
        // f32 rows are added directly from source to destination, without passing through the
        // stack chunks.
        if (type == TEZO_TYPE_F32) {
            vec_add((const float *) x, 1, &v, 0, (float *) z, 1, ne0);
        } else {
            add1_row_mixed(x, type, v, z, type, ne0);
        }
    }
}

void tezo_compute_forward_acc(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    TEZO_ASSERT(tezo_are_same_shape(src0, dst));
    // Contiguity matters twice: the initial copy moves the data as one block, and one byte offset
    // has to mean the same element in both tensors.
    TEZO_ASSERT(tezo_is_contiguous(dst) && tezo_is_contiguous(src0));

    // The view of dst (and of src0) that src1 is added into.
    const size_t nb1 = (size_t) (int64_t) dst->op_params[0];
    const size_t nb2 = (size_t) (int64_t) dst->op_params[1];
    const size_t nb3 = (size_t) (int64_t) dst->op_params[2];
    const size_t offset = (size_t) (int64_t) dst->op_params[3];
    const bool inplace = dst->op_params[4] != 0;

    // Task 0 copies all of src0 before the adding starts, so elements outside the view end up with
    // src0's values. It must be done in this phase, because a copy made while other tasks add
    // would overwrite their sums. For an in-place operation the copy is skipped.
    if (params->type == TEZO_TASK_TYPE_INIT) {
        if (!inplace && params->ith == 0) {
            memcpy(dst->data, src0->data, tezo_nbytes(dst));
        }
        return;
    }
    if (params->type == TEZO_TASK_TYPE_FINALIZE) {
        return;
    }

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = sizeof(float);
    const size_t nb00 = nb0, nb01 = nb1, nb02 = nb2, nb03 = nb3;
    // Sums the offset of the last element the view touches. With offset 0, 3 elements per row, 2
    // rows and nb1 = 16, that is 2 * 4 + 16 = 24, which must lie below the tensor's size. The
    // conditionals keep an empty dimension from contributing -1.
    TEZO_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < tezo_nbytes(dst));
    TEZO_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < tezo_nbytes(src0));
    // The bounds above test the first byte of the last element; whole, aligned elements keep
    // every write inside the tensors.
    TEZO_ASSERT(offset % sizeof(float) == 0 && nb1 % sizeof(float) == 0 && nb2 % sizeof(float) == 0 &&
                nb3 % sizeof(float) == 0);
    TEZO_ASSERT(nb10 == sizeof(float));

    const int32_t nr = (int32_t) (ne11 * ne12 * ne13);
    const tezo_row_block b = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t ir = b.ir0; ir < b.ir1; ir++) {
        // Rows are counted over src1's extents, not dst's, as only the part covered by src1 is
        // changed.
        const row_index r = unravel_row(ir, ne11, ne12);
        // The same byte position serves src0 and dst. With offset 8 and nb1 = 16, row 2 starts at
        // byte 40, which is element 10. src1 is addressed with its own strides instead.
        const size_t p = offset + r.i3 * nb3 + r.i2 * nb2 + r.i1 * nb1;
        const float * y = (const float *) ((const char *) src1->data + r.i1 * nb11 + r.i2 * nb12 + r.i3 * nb13);
        vec_add((const float *) ((const char *) src0->data + p), 1, y, 1, (float *) ((char *) dst->data + p), 1,
                (int32_t) ne10);
    }
}

void tezo_compute_forward_sub(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    // The subtrahend is read as f32: another type would be misread.
    TEZO_ASSERT(src1->type == TEZO_TYPE_F32);
    // Task 0 does the entire subtraction; the other tasks return at once, so no split of rows is
    // needed.
    if (tezo_is_side_phase(params) || params->ith != 0) {
        return;
    }
    TEZO_BINARY_LOCALS;
    TEZO_ASSERT(nb0 == sizeof(float));
    TEZO_ASSERT(nb00 == sizeof(float));
    const int32_t nr = (int32_t) (ne01 * ne02 * ne03);
    for (int32_t ir = 0; ir < nr; ir++) {
        const row_index r = unravel_row(ir, ne01, ne02);
        float * z = (float *) ((char *) dst->data + r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3);
        const float * x = (const float *) ((const char *) src0->data + r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03);
        const char * y = (const char *) src1->data + r.i1 * nb11 + r.i2 * nb12 + r.i3 * nb13;
        if (nb10 == sizeof(float)) {
            // vec_sub takes the subtrahend first, so this yields x - y, in agreement with the
            // scalar loop below.
            tezo::cpu::vec_sub((const float *) y, 1, x, 1, z, 1, ne0);
        } else {
            // Handles a src1 whose elements are not packed, one float at a time by byte stride.
            for (int64_t i0 = 0; i0 < ne0; i0++) {
                float s;
                memcpy(&s, y + i0 * nb10, sizeof(s));
                z[i0] = x[i0] - s;
            }
        }
    }
}

void tezo_compute_forward_mul(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src1 = dst->src[1];
    // broadcast_row reads src1 as floats without looking at its type. The check comes before
    // broadcast_kernel, so it runs in every phase.
    TEZO_ASSERT(src1->type == TEZO_TYPE_F32 && "only f32 src1 supported for now");
    if (dst->src[0]->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    broadcast_kernel(bop::mul, params, dst);
}

void tezo_compute_forward_div(const tezo_compute_params * params, tezo_tensor * dst) {
    if (dst->src[0]->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    // The divisor is read as f32: another type would be misread.
    const tezo_tensor * src1 = dst->src[1];
    TEZO_ASSERT(src1->type == TEZO_TYPE_F32);
    // src0 is the dividend and src1 the divisor, which may be smaller and is repeated. Zero
    // divisors are not filtered out, so they follow floating-point division.
    broadcast_kernel(bop::div, params, dst);
}
