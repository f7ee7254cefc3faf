// Encoding of the matrix products MUL_MAT and MUL_MAT_ID and of the row gather GET_ROWS: the
// choice between the matrix-matrix kernels (SIMD-group matrices) and the matrix-vector ones,
// their thread and row counts, and the bindings slot by slot.
#include "metal/encode.h"

namespace {

// The matrix-vector kernel of a block format: threadgroup nth0 x nth1, rows src0 rows per
// threadgroup (grid x is ne01 over it), and the threadgroup memory its tables take.
struct mv_shape {
    // Threads along x and y of the threadgroup. Their product, 64 for all formats but q4_K with
    // 32, is also the narrowest row that `tezo_metal_plan_fits` accepts.
    int nth0;
    int nth1;
    // Divides the row count into the grid: 4096 rows make 512 threadgroups for q4_0 at 8 rows
    // each, and 2048 for q6_K at 2.
    int rows;
    // In bytes; with 0 no threadgroup memory is set at dispatch.
    size_t tg_memory;
};

// In the slot order of the block formats.
const mv_shape mv_shapes[] = {
    { 8, 8, 8, 0 },      // q4_0
    { 8, 8, 8, 0 },      // q4_1
    { 8, 8, 8, 0 },      // q5_0
    { 8, 8, 8, 0 },      // q5_1
    { 8, 8, 8, 0 },      // q8_0
    { 2, 32, 8, 0 },     // q2_K
    { 2, 32, 4, 0 },     // q3_K
    { 4, 8, 4, 0 },      // q4_K
    { 2, 32, 4, 0 },     // q5_K
    { 2, 32, 2, 0 },     // q6_K
    { 4, 16, 8, 2176 },  // iq2_xxs: 256 grid entries and the 128 sign bytes
    { 4, 16, 8, 4224 },  // iq2_xs
    { 4, 16, 8, 1152 },  // iq3_xxs
    { 4, 16, 8, 2048 },  // iq3_s
    { 4, 16, 8, 0 },     // iq2_s
    { 4, 16, 8, 0 },     // iq1_s
    { 4, 16, 8, 0 },     // iq1_m
    { 4, 16, 4, 128 },   // iq4_nl: the 16 values twice
    { 4, 16, 4, 128 },   // iq4_xs
};
// Guards the count but not the order. A new block format needs an entry here, a case in
// `tezo_metal_quant_slot` and a kernel in each family, all at the same position.
static_assert(sizeof(mv_shapes) / sizeof(mv_shapes[0]) == 19, "one shape per block format");

// Relies on the kernels of a family being consecutive enumerators in slot order, so first + 4 is
// the q8_0 kernel.
tezo_metal_kernel_type slot(tezo_metal_kernel_type first, int i) { return (tezo_metal_kernel_type) (first + i); }

// The first quantized slot of each family follows its f32 and f16 slots.
tezo_metal_kernel_type float_or_quant(tezo_type type, tezo_metal_kernel_type f32, tezo_metal_kernel_type f16,
                                      tezo_metal_kernel_type q4_0) {
    // The type must be f32, f16 or a block format. Any other has slot -1 and would select the
    // enumerator before the q4_0 kernel, so the planners turn such types away first.
    if (type == TEZO_TYPE_F32) return f32;
    if (type == TEZO_TYPE_F16) return f16;
    return slot(q4_0, tezo_metal_quant_slot(type));
}

// Fills everything except `matrix`, which the planners set themselves before calling. The third
// thread dimension is 1 in every plan.
void set_plan(tezo_metal_plan * p, tezo_metal_kernel_type kernel, uint64_t gx, uint64_t gy, uint64_t gz, uint64_t tx,
              uint64_t ty, size_t tg_memory) {
    p->kernel = kernel;
    p->grid[0] = gx;
    p->grid[1] = gy;
    p->grid[2] = gz;
    p->threads[0] = tx;
    p->threads[1] = ty;
    p->threads[2] = 1;
    p->tg_memory = tg_memory;
}

} // namespace

// The one numbering shared by the shape table and the kernel families. The -1 also serves as the
// test for "not a block format" and covers f32, f16 and i32 alike.
int tezo_metal_quant_slot(tezo_type type) {
    switch (type) {
        case TEZO_TYPE_Q4_0:    return 0;
        case TEZO_TYPE_Q4_1:    return 1;
        case TEZO_TYPE_Q5_0:    return 2;
        case TEZO_TYPE_Q5_1:    return 3;
        case TEZO_TYPE_Q8_0:    return 4;
        case TEZO_TYPE_Q2_K:    return 5;
        case TEZO_TYPE_Q3_K:    return 6;
        case TEZO_TYPE_Q4_K:    return 7;
        case TEZO_TYPE_Q5_K:    return 8;
        case TEZO_TYPE_Q6_K:    return 9;
        case TEZO_TYPE_IQ2_XXS: return 10;
        case TEZO_TYPE_IQ2_XS:  return 11;
        case TEZO_TYPE_IQ3_XXS: return 12;
        case TEZO_TYPE_IQ3_S:   return 13;
        case TEZO_TYPE_IQ2_S:   return 14;
        case TEZO_TYPE_IQ1_S:   return 15;
        case TEZO_TYPE_IQ1_M:   return 16;
        case TEZO_TYPE_IQ4_NL:  return 17;
        case TEZO_TYPE_IQ4_XS:  return 18;
        default:                return -1;
    }
}

// Decides on kernel, grid and threadgroup from shapes and types alone, without touching an
// encoder. On false, for a type with no kernel, the plan is left unwritten.
bool tezo_metal_plan_mul_mat(const tezo_metal_context * ctx, const tezo_tensor * dst, tezo_metal_plan * p) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const bool quantized = tezo_metal_quant_slot(src0->type) >= 0;
    if (!quantized && src0->type != TEZO_TYPE_F32 && src0->type != TEZO_TYPE_F16) {
        return false;
    }
    // The matrix kernels need rows of at least 64 values in multiples of 32, and more than one
    // src1 row to be chosen. For block formats a batch counts too: with ne11 = 1 and ne12 = 8 a
    // q4_0 product goes to the matrix kernel, an f16 one to the vector kernel.
    p->matrix = ctx->support_simdgroup_mm && !tezo_is_transposed(src0) && !tezo_is_transposed(src1) &&
                src1->type == TEZO_TYPE_F32 && ne00 % 32 == 0 && ne00 >= 64 && (ne11 > 1 || (quantized && ne12 > 1));
    if (p->matrix) {
        const tezo_metal_kernel_type k = float_or_quant(src0->type, TEZO_METAL_KERNEL_TYPE_MUL_MM_F32_F32,
                                                        TEZO_METAL_KERNEL_TYPE_MUL_MM_F16_F32,
                                                        TEZO_METAL_KERNEL_TYPE_MUL_MM_Q4_0_F32);
        // A threadgroup covers a tile of 32 src1 rows by 64 src0 rows, and partial tiles round up:
        // 100 src1 rows against 4096 src0 rows give a grid of 4 x 64, repeated for each of the
        // ne12 * ne13 matrices.
        set_plan(p, k, (uint64_t) ((ne11 + 31) / 32), (uint64_t) ((ne01 + 63) / 64), (uint64_t) (ne12 * ne13), 128, 1, 8192);
        return true;
    }
    if (src0->type == TEZO_TYPE_F32) {
        // One threadgroup per src0 row and per group of up to 4 src1 rows, so 10 src1 rows make 3
        // groups.
        set_plan(p, TEZO_METAL_KERNEL_TYPE_MUL_MV_F32_F32, (uint64_t) ne01, (uint64_t) ((ne11 + 3) / 4),
                 (uint64_t) (ne12 * ne13), 32, 1, 0);
    } else if (src0->type == TEZO_TYPE_F16) {
        tezo_metal_kernel_type k;
        int64_t nrows;  // src1 rows per threadgroup
        // Any src1 that is not f32 takes this kernel, whose second operand is f16.
        if (src1->type != TEZO_TYPE_F32) {
            k = TEZO_METAL_KERNEL_TYPE_MUL_MV_F16_F16;
            nrows = 4;
        } else if (ne11 * ne12 < 4) {
            // Fewer than 4 src1 rows over the batch: each row gets a threadgroup of its own.
            k = TEZO_METAL_KERNEL_TYPE_MUL_MV_F16_F32_1ROW;
            nrows = 1;
        } else if (ne00 % 4 == 0 && ne00 >= 128 && ne01 >= 8) {
            // This kernel takes all src1 rows in one threadgroup, so the rounding below gives a
            // grid height of 1. It is used only when rows are long, divisible by 4 and at least 8
            // in number.
            k = TEZO_METAL_KERNEL_TYPE_MUL_MV_F16_F32_L4;
            nrows = ne11;
        } else {
            k = TEZO_METAL_KERNEL_TYPE_MUL_MV_F16_F32;
            nrows = 4;
        }
        // Rounds up: 10 src1 rows give 3 groups with nrows 4, 10 with nrows 1 and a single one
        // with nrows 10.
        set_plan(p, k, (uint64_t) ne01, (uint64_t) ((ne11 + nrows - 1) / nrows), (uint64_t) (ne12 * ne13), 32, 1, 0);
    } else {
        // Not negative here: the float types were handled above and the unsupported ones have
        // already returned, so it can index the table.
        const int q = tezo_metal_quant_slot(src0->type);
        const mv_shape & s = mv_shapes[q];
        set_plan(p, slot(TEZO_METAL_KERNEL_TYPE_MUL_MV_Q4_0_F32, q), (uint64_t) ((ne01 + s.rows - 1) / s.rows),
                 (uint64_t) ne11, (uint64_t) (ne12 * ne13), (uint64_t) s.nth0, (uint64_t) s.nth1, s.tg_memory);
    }
    return true;
}

// The counterpart of `tezo_metal_plan_mul_mat` for products where ids picks the src0 matrix. The
// grid depth differs by kernel: the matrix form has one layer per expert, the vector form one per
// (slot, token) pair.
bool tezo_metal_plan_mul_mat_id(const tezo_metal_context * ctx, const tezo_tensor * dst, tezo_metal_plan * p) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * ids = dst->src[2];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t dst_rows = ids->ne[0] * ids->ne[1];
    const int q = tezo_metal_quant_slot(src0->type);
    if (q < 0 && src0->type != TEZO_TYPE_F32 && src0->type != TEZO_TYPE_F16) {
        return false;
    }
    // Worth it only with more pairs than experts. With 8 experts and 2 slots, 4 tokens give 8
    // pairs and stay with the vector kernel, while 5 tokens give 10 and go to the matrix one.
    // Transposition and the type of src1 are not tested here because the encoder asserts them
    // before planning.
    p->matrix = ctx->support_simdgroup_mm && ne00 % 32 == 0 && ne00 >= 64 && dst_rows > ne02;
    if (p->matrix) {
        const tezo_metal_kernel_type k = float_or_quant(src0->type, TEZO_METAL_KERNEL_TYPE_MUL_MM_ID_F32_F32,
                                                        TEZO_METAL_KERNEL_TYPE_MUL_MM_ID_F16_F32,
                                                        TEZO_METAL_KERNEL_TYPE_MUL_MM_ID_Q4_0_F32);
        // One expert can take every (slot, token) pair when a token names it in several
        // slots, so the column tiles cover all dst_rows of them; tiles past an expert's count
        // return at once.
        set_plan(p, k, (uint64_t) ((dst_rows + 31) / 32), (uint64_t) ((ne01 + 63) / 64), (uint64_t) ne02, 128, 1,
                 (size_t) (8192 + 4 * dst_rows));
        return true;
    }
    // The vector forms have a grid height of 1, since each layer multiplies a single src1 row.
    if (q < 0) {
        set_plan(p, src0->type == TEZO_TYPE_F32 ? TEZO_METAL_KERNEL_TYPE_MUL_MV_ID_F32_F32 : TEZO_METAL_KERNEL_TYPE_MUL_MV_ID_F16_F32,
                 (uint64_t) ne01, 1, (uint64_t) dst_rows, 32, 1, 0);
    } else {
        const mv_shape & s = mv_shapes[q];
        set_plan(p, slot(TEZO_METAL_KERNEL_TYPE_MUL_MV_ID_Q4_0_F32, q), (uint64_t) ((ne01 + s.rows - 1) / s.rows), 1,
                 (uint64_t) dst_rows, (uint64_t) s.nth0, (uint64_t) s.nth1, s.tg_memory);
    }
    return true;
}

// Checks what the shape planners leave open; p must come from a planner that returned true. It is
// separate from planning so that a kernel can be chosen first and then tested against the tensor's
// layout.
bool tezo_metal_plan_fits(const tezo_tensor * src0, const tezo_metal_plan & p) {
    if (p.matrix) {
        // The row stride must be a multiple of four values, 16 bytes for f32 and 8 for f16. Block
        // formats pass without a stride test.
        return (src0->type != TEZO_TYPE_F32 || src0->nb[1] % 16 == 0) &&
               (src0->type != TEZO_TYPE_F16 || src0->nb[1] % 8 == 0);
    }
    // A block-format row must have at least as many values as the threadgroup has threads: 64 for
    // q4_0, 32 for q4_K. The float vector kernels have no lower bound.
    return tezo_metal_quant_slot(src0->type) < 0 || src0->ne[0] >= (int64_t) (p.threads[0] * p.threads[1]);
}

// Besides the matrix product types, i32 tables can be gathered. On false `*kernel` is not written.
bool tezo_metal_get_rows_kernel(tezo_type type, tezo_metal_kernel_type * kernel) {
    switch (type) {
        case TEZO_TYPE_F32: *kernel = TEZO_METAL_KERNEL_TYPE_GET_ROWS_F32; return true;
        case TEZO_TYPE_F16: *kernel = TEZO_METAL_KERNEL_TYPE_GET_ROWS_F16; return true;
        case TEZO_TYPE_I32: *kernel = TEZO_METAL_KERNEL_TYPE_GET_ROWS_I32; return true;
        default: {
            const int q = tezo_metal_quant_slot(type);
            if (q < 0) {
                return false;
            }
            *kernel = slot(TEZO_METAL_KERNEL_TYPE_GET_ROWS_Q4_0, q);
            return true;
        }
    }
}

namespace {

// Slots first .. first + count - 1: the first count extents (i64) or strides (u64) of t.
void set_ne(const tezo_metal_node & n, const tezo_tensor * t, int count, uint32_t first) {
    // One slot per extent starting at dimension 0, so a count of 3 from slot 9 fills 9, 10 and 11.
    for (int i = 0; i < count; i++) {
        tezo_metal_set_i64(n, t->ne[i], first + (uint32_t) i);
    }
}
void set_nb(const tezo_metal_node & n, const tezo_tensor * t, int count, uint32_t first) {
    for (int i = 0; i < count; i++) {
        tezo_metal_set_u64(n, t->nb[i], first + (uint32_t) i);
    }
}

// Must come after the kernel and its arguments are set, as it issues the work. Threadgroup memory
// is set only for plans that ask for it.
void dispatch(const tezo_metal_node & n, const tezo_metal_plan & p) {
    if (p.tg_memory > 0) {
        tezo_metal_set_threadgroup_memory(n, p.tg_memory, 0);
    }
    tezo_metal_dispatch(n, p.grid[0], p.grid[1], p.grid[2], p.threads[0], p.threads[1], p.threads[2]);
}

} // namespace

// Plans, checks the fit, selects the pipeline, binds and dispatches, in that order. An unsupported
// type or layout ends in an assert before the pipeline is selected.
bool tezo_metal_encode_mul_mat(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;
    const tezo_tensor * src1 = n.src1;
    const tezo_tensor * dst = n.dst;
    TEZO_ASSERT(src0->ne[0] == src1->ne[0]);
    // The outer dimensions of src0 may be repeated over those of src1, a whole number of times.
    // One src0 matrix against 8 in src1 gives an r2 of 8.
    TEZO_ASSERT(src1->ne[2] % src0->ne[2] == 0);
    TEZO_ASSERT(src1->ne[3] % src0->ne[3] == 0);
    const int32_t r2 = (int32_t) (src1->ne[2] / src0->ne[2]);
    const int32_t r3 = (int32_t) (src1->ne[3] / src0->ne[3]);

    tezo_metal_plan p;
    if (!tezo_metal_plan_mul_mat(n.ctx, dst, &p)) {
        TEZO_METAL_LOG_ERROR("Asserting on type %d\n", (int) src0->type);
        TEZO_ASSERT(false && "not implemented");
    }
    TEZO_ASSERT(tezo_metal_plan_fits(src0, p));
    tezo_metal_use(n, p.kernel);
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_src1, n.offs_src1, 1);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 2);
    // The two kernel families read different layouts, so the branch must match `p.kernel`. The
    // matrix layout runs from 3 to 14 with selected extents and strides; the vector one runs from
    // 3 to 18 with three extents and three strides for each source.
    if (p.matrix) {
        tezo_metal_set_i64(n, src0->ne[0], 3);
        tezo_metal_set_i64(n, src0->ne[2], 4);
        tezo_metal_set_u64(n, src0->nb[1], 5);
        tezo_metal_set_u64(n, src0->nb[2], 6);
        tezo_metal_set_i64(n, src1->ne[2], 7);
        tezo_metal_set_u64(n, src1->nb[0], 8);
        tezo_metal_set_u64(n, src1->nb[1], 9);
        tezo_metal_set_u64(n, src1->nb[2], 10);
        tezo_metal_set_i64(n, dst->ne[0], 11);
        tezo_metal_set_i64(n, dst->ne[1], 12);
        tezo_metal_set_i32(n, r2, 13);
        tezo_metal_set_i32(n, r3, 14);
    } else {
        set_ne(n, src0, 3, 3);
        set_nb(n, src0, 3, 6);
        set_ne(n, src1, 3, 9);
        set_nb(n, src1, 3, 12);
        tezo_metal_set_i64(n, dst->ne[0], 15);
        tezo_metal_set_i64(n, dst->ne[1], 16);
        tezo_metal_set_i32(n, r2, 17);
        tezo_metal_set_i32(n, r3, 18);
    }
    dispatch(n, p);
    return true;
}

bool tezo_metal_encode_mul_mat_id(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;
    const tezo_tensor * src1 = n.src1;
    const tezo_tensor * ids = n.src2;
    const tezo_tensor * dst = n.dst;
    TEZO_ASSERT(ids->type == TEZO_TYPE_I32);
    // These hold for both kernel forms and are asserted ahead of the plan, which does not look at
    // src1.
    TEZO_ASSERT(!tezo_is_transposed(src0) && !tezo_is_transposed(src1));
    TEZO_ASSERT(src1->type == TEZO_TYPE_F32);
    const int64_t dst_rows = ids->ne[0] * ids->ne[1];
    // The matrix plan adds 4 bytes of threadgroup memory per pair to its 8192, so this cap keeps
    // it at 16384 bytes or less. It applies to the vector form as well.
    TEZO_ASSERT(dst_rows <= 2048);

    tezo_metal_plan p;
    if (!tezo_metal_plan_mul_mat_id(n.ctx, dst, &p)) {
        if (tezo_metal_quant_slot(src0->type) < 0) {
            TEZO_METAL_LOG_ERROR("Asserting on type %d\n", (int) src0->type);
        }
        TEZO_ASSERT(false && "MUL_MAT_ID not implemented");
    }
    TEZO_ASSERT(tezo_metal_plan_fits(src0, p));
    tezo_metal_use(n, p.kernel);
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_src1, n.offs_src1, 1);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 2);
    // ids takes slot 3 and its sizes 4 to 6, so the tensor arguments start at 7 and not at 3 as in
    // `tezo_metal_encode_mul_mat`.
    n.enc->set_buffer(n.buf_src2, n.offs_src2, 3);
    tezo_metal_set_i64(n, ids->ne[0], 4);
    tezo_metal_set_i64(n, ids->ne[1], 5);
    tezo_metal_set_u64(n, ids->nb[1], 6);
    // After slot 6 the layouts part: the matrix one ends at 19 and the vector one at 22. The src1
    // extents differ too, dimensions 1 to 3 in slots 11 to 13 for the first, all four in 13 to 16
    // for the second.
    if (p.matrix) {
        tezo_metal_set_i64(n, src0->ne[0], 7);
        tezo_metal_set_i64(n, src0->ne[2], 8);
        tezo_metal_set_u64(n, src0->nb[1], 9);
        tezo_metal_set_u64(n, src0->nb[2], 10);
        for (int i = 1; i < 4; i++) {
            tezo_metal_set_i64(n, src1->ne[i], 10 + (uint32_t) i);
        }
        set_nb(n, src1, 3, 14);
        tezo_metal_set_i64(n, dst->ne[0], 17);
        tezo_metal_set_i64(n, dst->ne[1], 18);
        tezo_metal_set_u64(n, dst->nb[1], 19);
    } else {
        set_ne(n, src0, 3, 7);
        set_nb(n, src0, 3, 10);
        set_ne(n, src1, 4, 13);
        set_nb(n, src1, 3, 17);
        tezo_metal_set_i64(n, dst->ne[0], 20);
        tezo_metal_set_i64(n, dst->ne[1], 21);
        tezo_metal_set_u64(n, dst->nb[1], 22);
    }
    dispatch(n, p);
    return true;
}

// Uses no plan, since the kernel depends only on the type of src0 and the threadgroup is the same
// for every type.
bool tezo_metal_encode_get_rows(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;
    const tezo_tensor * src1 = n.src1;
    const tezo_tensor * dst = n.dst;
    tezo_metal_kernel_type kernel;
    if (!tezo_metal_get_rows_kernel(src0->type, &kernel)) {
        TEZO_ASSERT(false && "not implemented");
    }
    tezo_metal_use(n, kernel);
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_src1, n.offs_src1, 1);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 2);
    tezo_metal_set_i64(n, src0->ne[0], 3);
    tezo_metal_set_u64(n, src0->nb[1], 4);
    tezo_metal_set_u64(n, src0->nb[2], 5);
    tezo_metal_set_i64(n, src1->ne[0], 6);
    tezo_metal_set_u64(n, src1->nb[0], 7);
    tezo_metal_set_u64(n, src1->nb[1], 8);
    tezo_metal_set_u64(n, dst->nb[1], 9);
    tezo_metal_set_u64(n, dst->nb[2], 10);
    // The table's row count, against which the kernel checks every index.
    tezo_metal_set_i64(n, src0->ne[1], 11);
    // One threadgroup of 32 threads per index, so 512 indices in one batch give a grid of 512 x 1.
    // The grid comes from src1 alone; the size of the table does not change it.
    tezo_metal_dispatch(n, (uint64_t) src1->ne[0], (uint64_t) src1->ne[1], 1, 32, 1, 1);
    return true;
}
