// Matrix products: dst[i0, i1] = dot(row i0 of src0, row i1 of src1) (MUL_MAT, MUL_MAT_ID) and
// dst[i0, i1] = sum over i01 of src0[i0, i01] * src1[i1, i01] (OUT_PROD).
#include "cpu/ops/matmul_kernels.h"
#include "cpu/platform_vec.h"
#include "quants/tiled/sgemm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tezo::cpu::scalar {

void axpy_rows(int64_t n, float * y, const float * const * rows, const float * v, int nrows) {
    for (int64_t j = 0; j < n; j++) {
        float acc = y[j];
        for (int r = 0; r < nrows; r++) {
            acc = std::fma(rows[r][j], v[r], acc);
        }
        y[j] = acc;
    }
}

} // namespace tezo::cpu::scalar

namespace {

constexpr int64_t BLOCK = 16;  // output block of the dot-product loops: 16 rows by 16 columns

// One entry of MUL_MAT_ID's per-expert map, after the converted src1 rows in the work buffer.
struct expert_entry {
    int32_t i1;  // slot: position in the token's id list
    int32_t i2;  // token
};

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Calls f(c) for this task's chunks of 0 .. total-1 of the node dst: each task takes its own run of
// consecutive chunks, then those the others have not begun (tezo_chunks), so a slow or
// descheduled task holds up nobody.
template <typename F>
void for_each_chunk(const tezo_compute_params * params, tezo_compute_state * state, const tezo_tensor * dst,
                    int64_t total, F && f) {
    tezo_chunks chunks = tezo_chunks_begin(params, state, total, dst);
    for (int64_t c; (c = tezo_chunks_next(params, state, &chunks)) >= 0;) {
        f(c);
    }
}

// The tasks that one plane of a product of `planes` planes is cut for: the chunks are wanted a
// few per task over the whole product, not per plane. The attention's products have a plane per
// head, and cut for every task each, their chunks of a few rows cost more to take and to set up
// than to compute. Which chunk holds an element never changes its bits.
int tasks_per_plane(int nth, int64_t planes) {
    return (int) std::max<int64_t>(1, (nth + planes - 1) / std::max<int64_t>(planes, 1));
}

// Offers every 2-D slice of the product to the tiled kernel, with the src1 rows at b_data
// (plane (i12, i13) at i12 * b_nb12 + i13 * b_nb13, rows ldb units apart) of type btype. False
// when the kernel does not take this shape and type pair; it then has written nothing. In
// COMPUTE the slices' chunks are numbered one after another (for_each_chunk).
bool mul_mat_tiled(const tezo_compute_params * params, const tezo_tensor * dst, const char * b_data, size_t b_nb12,
                   size_t b_nb13, int64_t ldb, tezo_type btype, tezo_compute_state * state) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_BINARY_LOCALS;
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;
    const int64_t k = ne00 / tezo_blck_size(src0->type);
    const int64_t lda = (int64_t) (nb01 / tezo_type_size(src0->type));
    const int64_t ldc = (int64_t) (nb1 / tezo_type_size(dst->type));
    // The answer depends on the shapes and types only, so the first slice asks for all of them;
    // outside COMPUTE that is all there is to do.
    if (!vembafile_sgemm(ne01, ne11, k, src0->data, lda, b_data, ldb, dst->data, ldc, params->ith, params->nth,
                         TEZO_TASK_TYPE_INIT, src0->type, btype, dst->type)) {
        return false;
    }
    if (params->type != TEZO_TASK_TYPE_COMPUTE) {
        return true;
    }
    const int nth = tasks_per_plane(params->nth, ne12 * ne13);
    const int64_t per_slice = vembafile_sgemm_chunks(ne01, ne11, k, nth, src0->type, btype, dst->type);
    for_each_chunk(params, state, dst, per_slice * ne12 * ne13, [&](int64_t c) {
        const int64_t slice = c / per_slice;
        const int64_t i13 = slice / ne12;
        const int64_t i12 = slice - i13 * ne12;
        const char * a = (const char *) src0->data + (i12 / r2) * nb02 + (i13 / r3) * nb03;
        const char * b = b_data + i12 * b_nb12 + i13 * b_nb13;
        char * out = (char *) dst->data + i12 * nb2 + i13 * nb3;
        vembafile_sgemm_chunk(ne01, ne11, k, a, lda, b, ldb, out, ldc, c - slice * per_slice, nth, src0->type,
                              btype, dst->type);
    });
    return true;
}

// Weight rows (columns of the result) in one part of a product the node's own tasks share.
constexpr int64_t BLAS_PART_COLUMNS = 64;

// A product the BLAS would run on one thread is shared by the node's tasks instead, in parts of
// BLAS_PART_COLUMNS weight rows shared as chunks (for_each_chunk): handed whole to the BLAS, it
// would keep the other tasks waiting for task 0. The parts depend on the shape alone, so the result is
// the same at every thread count.
void mul_mat_blas_parts(const tezo_compute_params * params, tezo_tensor * dst, tezo_compute_state * state,
                        const float * converted) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_BINARY_LOCALS;
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;
    const int64_t per_plane = (ne01 + BLAS_PART_COLUMNS - 1) / BLAS_PART_COLUMNS;
    for_each_chunk(params, state, dst, per_plane * ne12 * ne13, [&](int64_t c) {
        const int64_t plane = c / per_plane;
        const int64_t i13 = plane / ne12;
        const int64_t i12 = plane - i13 * ne12;
        const int64_t col0 = (c - plane * per_plane) * BLAS_PART_COLUMNS;
        const int64_t cols = std::min(BLAS_PART_COLUMNS, ne01 - col0);
        const float * a = (const float *) ((const char *) src1->data + i12 * nb12 + i13 * nb13);
        const float * b = src0->type == TEZO_TYPE_F32
                              ? (const float *) ((const char *) src0->data + (i12 / r2) * nb02 + (i13 / r3) * nb03)
                              : converted + (i13 * ne12 + i12) * ne01 * ne00;
        float * out = (float *) ((char *) dst->data + i12 * nb2 + i13 * nb3);
        tezo::cpu::sgemm_part(false, true, ne11, cols, ne10, a, ne10, b + col0 * ne00, ne00, out + col0,
                              (int64_t) (nb1 / sizeof(float)));
    });
}

// The BLAS runs threads of its own on the same cores as ours. Instead of spinning at the
// end of the phase while task 0 is in the BLAS, the other tasks sleep on the shared done flag: 0
// while the product runs, 1 once it is done.
void mul_mat_blas(const tezo_compute_params * params, tezo_tensor * dst, tezo_compute_state * state) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_BINARY_LOCALS;
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;
    float * const converted = (float *) params->wdata;
    std::atomic<int32_t> * const done = state != nullptr ? &state->shared->current_chunk : nullptr;
    const bool in_parts = tezo_mul_mat_blas_parts(dst) > 0;
    if (params->type == TEZO_TASK_TYPE_INIT) {
        // published to every task by the end of the phase, before COMPUTE
        if (params->ith == 0 && in_parts) {
            tezo::cpu::sgemm_begin_parts();
        } else if (params->ith == 0 && done != nullptr) {
            done->store(0);
        }
        if (src0->type == TEZO_TYPE_F32) {
            return;
        }
        // Weights of another type are widened once per node, each plane by all tasks.
        const tezo_to_float_t to_float = tezo_internal_get_type_traits(src0->type).to_float;
        if (to_float == nullptr) {
            TEZO_ASSERT(false);
        }
        TEZO_ASSERT(params->wsize >= sizeof(float) * (size_t) (ne00 * ne01 * ne12 * ne13));
        for (int64_t i13 = 0; i13 < ne13; i13++) {
            for (int64_t i12 = 0; i12 < ne12; i12++) {
                const char * plane = (const char *) src0->data + (i12 / r2) * nb02 + (i13 / r3) * nb03;
                float * out = converted + (i13 * ne12 + i12) * ne01 * ne00;
                for (int64_t i01 = params->ith; i01 < ne01; i01 += params->nth) {
                    to_float(plane + i01 * nb01, out + i01 * ne00, ne00);
                }
            }
        }
        return;
    }
    if (params->type != TEZO_TASK_TYPE_COMPUTE) {
        return;
    }
    if (in_parts) {
        mul_mat_blas_parts(params, dst, state, converted);
        return;
    }
    if (params->ith != 0) {
        if (done != nullptr) {
            while (done->load(std::memory_order_acquire) == 0) {
                done->wait(0, std::memory_order_acquire);
            }
        }
        return;
    }
    for (int64_t i13 = 0; i13 < ne13; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            const float * a = (const float *) ((const char *) src1->data + i12 * nb12 + i13 * nb13);
            const float * b = src0->type == TEZO_TYPE_F32
                                  ? (const float *) ((const char *) src0->data + (i12 / r2) * nb02 + (i13 / r3) * nb03)
                                  : converted + (i13 * ne12 + i12) * ne01 * ne00;
            float * c = (float *) ((char *) dst->data + i12 * nb2 + i13 * nb3);
            tezo::cpu::sgemm(false, true, ne11, ne01, ne10, a, ne10, b, ne00, c, (int64_t) (nb1 / sizeof(float)));
        }
    }
    if (done != nullptr) {
        done->store(1, std::memory_order_release);
        done->notify_all();
    }
}

// The tiled kernel's packed form: in INIT every task packs its share of the activations of
// every plane into the work buffer (plane (i12, i13) at (i13 * ne12 + i12) * the plane's packed
// size); in COMPUTE the planes' chunks are numbered one after another (for_each_chunk).
void mul_mat_panels(const tezo_compute_params * params, tezo_tensor * dst, tezo_compute_state * state) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_BINARY_LOCALS;
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;
    const size_t plane_bytes = vembafile_sgemm_packed_size(ne11, ne10, src0->type);
    char * const packed = (char *) params->wdata;
    if (params->type == TEZO_TASK_TYPE_INIT) {
        TEZO_ASSERT(params->wsize >= plane_bytes * (size_t) (ne12 * ne13));
        for (int64_t i13 = 0; i13 < ne13; i13++) {
            for (int64_t i12 = 0; i12 < ne12; i12++) {
                const float * b = (const float *) ((const char *) src1->data + i12 * nb12 + i13 * nb13);
                vembafile_sgemm_pack(ne11, ne10, b, (int64_t) (nb11 / sizeof(float)),
                                     packed + (i13 * ne12 + i12) * plane_bytes, params->ith, params->nth, src0->type);
            }
        }
        return;
    }
    if (params->type != TEZO_TASK_TYPE_COMPUTE) {
        return;
    }
    const int nth = tasks_per_plane(params->nth, ne12 * ne13);
    const int64_t per_plane = vembafile_sgemm_packed_chunks(ne01, ne11, ne10, nth, src0->type);
    for_each_chunk(params, state, dst, per_plane * ne12 * ne13, [&](int64_t c) {
        const int64_t plane = c / per_plane;
        const int64_t i13 = plane / ne12;
        const int64_t i12 = plane - i13 * ne12;
        const char * a = (const char *) src0->data + (i12 / r2) * nb02 + (i13 / r3) * nb03;
        float * out = (float *) ((char *) dst->data + i12 * nb2 + i13 * nb3);
        vembafile_sgemm_packed_chunk(ne01, ne11, ne10, a, (int64_t) nb01, packed + plane * plane_bytes, out,
                                     (int64_t) (nb1 / sizeof(float)), c - plane * per_plane, nth, src0->type);
    });
}

// The 16 x 16 blocks of one chunk of the dot-product loop: columns [c0, c1), rows [r0, r1).
struct dot_rows {
    const tezo_tensor * src0;
    const tezo_tensor * src1;
    tezo_tensor * dst;
    tezo_vec_dot_t vec_dot;
    const char * rows;  // packed src1 rows (R bytes each), or null to read src1 through its strides
    size_t R;
    bool f16_rows;      // f16 weights against f16 rows: rows that share a weight plane go together
};

// The most src1 rows that one f16 weight row is multiplied with at once.
constexpr int F16_ROWS = 8;

// Short weight rows far apart (a head's keys in the cache, whose cells hold every head's keys
// side by side) are read this many rows ahead: each row is a line or two, too few for the
// processor's own prefetching to follow the stride before the loop has moved on. Measured on
// this machine (the scores of 12 heads over 4 after 3,936 cells, one token, 8 threads, 32
// layers' caches, medians of alternated runs): 125-149 us a layer without it, 90-108 with 12 or
// 16 rows ahead, 97-117 with 24; bench_mul_mat's BM_cached_scores, against the same keys read
// as dense planes, 0.73-0.84 of the dense rate without it and 0.87-1.17 with it. Long rows are
// left to the hardware, which follows a run of lines within a row.
constexpr int64_t READ_AHEAD_ROWS = 16;
constexpr size_t READ_AHEAD_MAX_ROW = 256;

inline void read_ahead_row(const char * row, size_t bytes) {
    for (size_t off = 0; off < bytes; off += 64) {
        __builtin_prefetch(row + off, 0, 3);
    }
}

void mul_mat_chunk(const dot_rows & d, int64_t c0, int64_t c1, int64_t r0, int64_t r1) {
    const tezo_tensor * src0 = d.src0;
    const tezo_tensor * src1 = d.src1;
    const tezo_tensor * dst = d.dst;
    TEZO_BINARY_LOCALS;
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;
    float tmp[BLOCK];
    const size_t row_bytes = tezo_row_size(src0->type, ne00);
    const int64_t ahead = nb01 > row_bytes && row_bytes <= READ_AHEAD_MAX_ROW ? READ_AHEAD_ROWS : 0;
    for (int64_t iir1 = r0; iir1 < r1; iir1 += BLOCK) {
        const int64_t rend = std::min(iir1 + BLOCK, r1);
        // each row's weight plane, its src1 row and where its results go
        const char * plane[BLOCK];
        const char * row1[BLOCK];
        char * out[BLOCK];
        for (int64_t ir1 = iir1; ir1 < rend; ir1++) {
            const int64_t i13 = ir1 / (ne12 * ne1);
            const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
            const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;
            const int64_t b = ir1 - iir1;
            plane[b] = (const char *) src0->data + (i12 / r2) * nb02 + (i13 / r3) * nb03;
            row1[b] = d.rows ? d.rows + (i11 + i12 * ne11 + i13 * ne12 * ne11) * (int64_t) d.R
                             : (const char *) src1->data + i11 * nb11 + i12 * nb12 + i13 * nb13;
            out[b] = (char *) dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3;
        }
        for (int64_t iir0 = c0; iir0 < c1; iir0 += BLOCK) {
            const int64_t cend = std::min(iir0 + BLOCK, c1);
            for (int64_t b = 0; b < rend - iir1;) {
                // A run of rows over the same plane (the query heads of one key head, say) reads
                // each weight row once for all of them; every result is the one-row dot's.
                int64_t n = 1;
                while (d.f16_rows && n < F16_ROWS && b + n < rend - iir1 && plane[b + n] == plane[b]) {
                    n++;
                }
                if (n == 1) {
                    for (int64_t ir0 = iir0; ir0 < cend; ir0++) {
                        if (ahead) {
                            read_ahead_row(plane[b] + (ir0 + ahead) * nb01, row_bytes);
                        }
                        d.vec_dot((int) ne00, &tmp[ir0 - iir0], 0, plane[b] + ir0 * nb01, 0, row1[b], 0, 1);
                    }
                    memcpy(out[b] + iir0 * (int64_t) nb0, tmp, (size_t) (cend - iir0) * sizeof(float));
                    b++;
                    continue;
                }
                float run[BLOCK][F16_ROWS];
                const tezo_fp16_t * ys[F16_ROWS];
                for (int64_t r = 0; r < n; r++) {
                    ys[r] = (const tezo_fp16_t *) row1[b + r];
                }
                for (int64_t ir0 = iir0; ir0 < cend; ir0++) {
                    if (ahead) {
                        read_ahead_row(plane[b] + (ir0 + ahead) * nb01, row_bytes);
                    }
                    tezo::cpu::kernels().vec_dot_f16_rows((int) ne00, run[ir0 - iir0],
                                                         (const tezo_fp16_t *) (plane[b] + ir0 * nb01), ys, (int) n);
                }
                for (int64_t r = 0; r < n; r++) {
                    for (int64_t ir0 = iir0; ir0 < cend; ir0++) {
                        tmp[ir0 - iir0] = run[ir0 - iir0][r];
                    }
                    memcpy(out[b + r] + iir0 * (int64_t) nb0, tmp, (size_t) (cend - iir0) * sizeof(float));
                }
                b += n;
            }
        }
    }
}

// Converts the src1 rows [r0, r1) (in the order i13, i12, i11) into the packed rows of
// vec_dot_type at wdata.
void convert_src1(const tezo_compute_params * params, const tezo_tensor * src1, tezo_type vec_dot_type, int64_t r0,
                  int64_t r1) {
    const tezo_from_float_t from_float = tezo_internal_get_type_traits(vec_dot_type).from_float;
    if (from_float == nullptr) {
        TEZO_ASSERT(false);
    }
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t R = tezo_row_size(vec_dot_type, ne10);
    TEZO_ASSERT(params->wsize >= R * (size_t) (ne11 * ne12 * ne13));
    for (int64_t r = r0; r < r1; r++) {
        const int64_t i13 = r / (ne12 * ne11);
        const int64_t i12 = (r - i13 * ne12 * ne11) / ne11;
        const int64_t i11 = r - i13 * ne12 * ne11 - i12 * ne11;
        const char * row = (const char *) src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
        from_float((const float *) row, (char *) params->wdata + r * (int64_t) R, ne10);
    }
}

void convert_src1(const tezo_compute_params * params, const tezo_tensor * src1, tezo_type vec_dot_type) {
    convert_src1(params, src1, vec_dot_type, 0, tezo_nrows(src1));
}

// Activations of this many values or more are converted by all the node's tasks, each a run of
// rows: one thread takes a few microseconds for them (the soft-max rows over a cache of 3,900
// cells of the 125M model's 12 heads, 46,800 values, to f16; a prompt's activations), longer than
// the executor takes to hand the INIT phase to the other threads and back. Below it task 0
// converts them alone while the others wait.
constexpr int64_t SHARED_CONVERSION_VALUES = 32768;

bool converts_shared(const tezo_tensor * node) {
    const tezo_tensor * src1 = node->src[1];
    return src1->type != tezo_internal_get_type_traits(node->src[0]->type).vec_dot_type &&
           tezo_nelements(src1) >= SHARED_CONVERSION_VALUES;
}

void mul_mat_generic(const tezo_compute_params * params, tezo_tensor * dst, tezo_compute_state * state) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_BINARY_LOCALS;
    const tezo_type_traits traits = tezo_internal_get_type_traits(src0->type);
    const tezo_type vec_dot_type = traits.vec_dot_type;
    const bool convert = src1->type != vec_dot_type;
    const size_t R = tezo_row_size(vec_dot_type, ne10);

    if (params->type == TEZO_TASK_TYPE_INIT) {
        if (!convert) {
            return;
        }
        TEZO_ASSERT(src1->type == TEZO_TYPE_F32);
        // when the executor gives INIT to task 0 alone, it converts everything
        if (converts_shared(dst)) {
            const auto [r0, r1] = tezo_rows_of_task((int32_t) tezo_nrows(src1), params->ith, params->nth);
            convert_src1(params, src1, vec_dot_type, r0, r1);
        } else if (params->ith == 0) {
            convert_src1(params, src1, vec_dot_type);
        }
        return;
    }
    if (params->type != TEZO_TASK_TYPE_COMPUTE) {
        return;
    }
    if (convert && mul_mat_tiled(params, dst, (const char *) params->wdata, ne11 * R, ne12 * ne11 * R,
                                 (int64_t) (R / tezo_type_size(vec_dot_type)), vec_dot_type, state)) {
        return;
    }
    if (traits.vec_dot == nullptr) {
        TEZO_ASSERT(false);
    }

    const dot_rows d = { src0, src1, dst, traits.vec_dot,
                         convert ? (const char *) params->wdata
                                 : (tezo_is_contiguous(src1) ? (const char *) src1->data : nullptr),
                         R, src0->type == TEZO_TYPE_F16 && vec_dot_type == TEZO_TYPE_F16 };

    const int64_t nr0 = ne0;
    const int64_t nr1 = ne1 * ne2 * ne3;
    // One token (or one weight row): the rows of a chunk stream from memory, and a chunk of 64
    // rows per 4096 would leave 8 chunks per task at 8 tasks, so that one slow task holds up the
    // end by as much as an eighth of the product. Chunks of at least 8 rows, about 16 per task,
    // keep the end close together; the rest keep 16.
    const int64_t chunk = (nr0 == 1 || nr1 == 1)
                              ? std::clamp<int64_t>(ceil_div(std::max(nr0, nr1), 16 * (int64_t) params->nth), 8, 64)
                              : 16;
    int64_t nchunk0 = ceil_div(nr0, chunk);
    int64_t nchunk1 = ceil_div(nr1, chunk);
    if (nchunk0 * nchunk1 < 4 * params->nth || tezo_is_numa()) {
        // Too few chunks to balance dynamically: one per task along the longer side.
        nchunk0 = nr0 > nr1 ? params->nth : 1;
        nchunk1 = nr0 > nr1 ? 1 : params->nth;
    }
    const int64_t dr0 = ceil_div(nr0, nchunk0);
    const int64_t dr1 = ceil_div(nr1, nchunk1);
    const int64_t nchunk = nchunk0 * nchunk1;

    // Each task's run of chunks is consecutive along the columns: one task's weight rows are
    // one stretch of memory.
    for_each_chunk(params, state, dst, nchunk, [&](int64_t c) {
        const int64_t c0 = dr0 * (c % nchunk0);
        const int64_t r0 = dr1 * (c / nchunk0);
        const int64_t c1 = std::min(c0 + dr0, nr0);
        const int64_t r1 = std::min(r0 + dr1, nr1);
        if (c0 < c1 && r0 < r1) {
            mul_mat_chunk(d, c0, c1, r0, r1);
        }
    });
}

} // namespace

// The packed form packs its activations with every task, the BLAS path widens weights with every
// task; the other paths convert with task 0 alone unless the activations are large.
bool tezo_mul_mat_init_by_first_task(const tezo_tensor * node) {
    return tezo_mul_mat_path_of(node) == tezo_mul_mat_path::own && !converts_shared(node);
}

bool tezo_mul_mat_reads_init_of(const tezo_tensor * a, const tezo_tensor * b) {
    if (tezo_mul_mat_init_by_first_task(a)) {
        return tezo_mul_mat_init_by_first_task(b) && tezo_internal_get_type_traits(a->src[0]->type).vec_dot_type ==
                                                         tezo_internal_get_type_traits(b->src[0]->type).vec_dot_type;
    }
    return tezo_mul_mat_path_of(a) == tezo_mul_mat_path::panels && tezo_mul_mat_path_of(b) == tezo_mul_mat_path::panels &&
           vembafile_sgemm_packed_alike(a->src[1]->ne[0], a->src[0]->type, b->src[0]->type);
}

int64_t tezo_mul_mat_blas_parts(const tezo_tensor * node) {
    const tezo_tensor * src0 = node->src[0];
    const tezo_tensor * src1 = node->src[1];
    if (!tezo::cpu::sgemm_fits_one_thread(src1->ne[1], src0->ne[1], src1->ne[0])) {
        return 0;
    }
    return (src0->ne[1] + BLAS_PART_COLUMNS - 1) / BLAS_PART_COLUMNS * src1->ne[2] * src1->ne[3];
}

void tezo_compute_forward_mul_mat(const tezo_compute_params * params, tezo_tensor * dst, tezo_compute_state * state) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_BINARY_LOCALS;
    const tezo_type type = src0->type;
    TEZO_ASSERT(ne0 == ne01);
    TEZO_ASSERT(ne1 == ne11);
    TEZO_ASSERT(ne2 == ne12);
    TEZO_ASSERT(ne3 == ne13);
    TEZO_ASSERT(nb00 == tezo_type_size(type));
    TEZO_ASSERT(nb10 == tezo_type_size(src1->type));
    TEZO_ASSERT(nb0 == sizeof(float));
    TEZO_ASSERT(nb0 <= nb1);
    TEZO_ASSERT(nb1 <= nb2);
    TEZO_ASSERT(nb2 <= nb3);

    // The path depends on shapes and types only, so every phase takes the same one.
    switch (tezo_mul_mat_path_of(dst)) {
    case tezo_mul_mat_path::blas:
        mul_mat_blas(params, dst, state);
        return;
    case tezo_mul_mat_path::panels:
        mul_mat_panels(params, dst, state);
        return;
    case tezo_mul_mat_path::own:
        break;
    }
    if (tezo_is_contiguous(src1) &&
        mul_mat_tiled(params, dst, (const char *) src1->data, nb12, nb13,
                      (int64_t) (nb11 / tezo_type_size(src1->type)), src1->type, state)) {
        return;
    }
    mul_mat_generic(params, dst, state);
}

void tezo_compute_forward_mul_mat_id(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    const tezo_tensor * ids = dst->src[2];
    TEZO_BINARY_LOCALS;
    const tezo_type type = src0->type;
    TEZO_ASSERT(nb00 == tezo_type_size(type));
    TEZO_ASSERT(nb10 == tezo_type_size(src1->type));
    TEZO_ASSERT(nb0 == sizeof(float));
    TEZO_ASSERT(nb0 <= nb1);
    TEZO_ASSERT(nb1 <= nb2);
    TEZO_ASSERT(nb2 <= nb3);

    const tezo_type_traits traits = tezo_internal_get_type_traits(type);
    const tezo_type vec_dot_type = traits.vec_dot_type;
    const bool convert = src1->type != vec_dot_type;
    const size_t R = tezo_row_size(vec_dot_type, ne10);
    const int32_t n_as = (int32_t) ne02;
    const int32_t n_ids = (int32_t) ids->ne[0];
    const int64_t n_tokens = ids->ne[1];

    // The map holds every (slot, token) use once, grouped by expert in token order: expert a's
    // uses start at starts[a]. A token may name one expert in several slots, so an expert can
    // have more uses than there are tokens; each use is its own product into its own row.
    const size_t rows_bytes = convert ? R * (size_t) (ne11 * ne12 * ne13) : 0;
    const size_t counts_at = TEZO_PAD(rows_bytes, sizeof(int64_t));
    const size_t starts_at = counts_at + sizeof(int64_t) * (size_t) n_as;
    const size_t map_at = starts_at + sizeof(int64_t) * (size_t) n_as;
    TEZO_ASSERT(params->wsize >= map_at + sizeof(expert_entry) * (size_t) n_ids * (size_t) n_tokens);
    int64_t * const counts = (int64_t *) ((char *) params->wdata + counts_at);
    int64_t * const starts = (int64_t *) ((char *) params->wdata + starts_at);
    expert_entry * const map = (expert_entry *) ((char *) params->wdata + map_at);
    const auto id_at = [&](int64_t t, int32_t s) {
        return *(const int32_t *) ((const char *) ids->data + t * ids->nb[1] + s * ids->nb[0]);
    };

    if (params->type == TEZO_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        if (convert) {
            // The activations are read as f32; any other type would be misread.
            TEZO_ASSERT(src1->type == TEZO_TYPE_F32);
            convert_src1(params, src1, vec_dot_type);
        }
        memset(counts, 0, sizeof(int64_t) * (size_t) n_as);
        for (int64_t t = 0; t < n_tokens; t++) {
            for (int32_t s = 0; s < n_ids; s++) {
                const int32_t a = id_at(t, s);
                // Ids come from the graph (a router's choice); one outside the stack must not
                // reach memory.
                if (a < 0 || a >= n_as) {
                    fprintf(stderr, "%s: expert id %d of token %lld is outside 0 .. %d\n", __func__, a, (long long) t,
                            n_as - 1);
                    TEZO_ASSERT(a >= 0 && a < n_as);
                }
                counts[a] += 1;
            }
        }
        int64_t next = 0;
        for (int32_t a = 0; a < n_as; a++) {
            starts[a] = next;
            next += counts[a];
            counts[a] = 0;
        }
        for (int64_t t = 0; t < n_tokens; t++) {
            for (int32_t s = 0; s < n_ids; s++) {
                const int32_t a = id_at(t, s);
                map[starts[a] + counts[a]] = { s, (int32_t) t };
                counts[a] += 1;
            }
        }
        return;
    }
    if (params->type != TEZO_TASK_TYPE_COMPUTE) {
        return;
    }
    if (traits.vec_dot == nullptr) {
        TEZO_ASSERT(false);
    }
    const char * rows = convert ? (const char *) params->wdata
                                : (tezo_is_contiguous(src1) ? (const char *) src1->data : nullptr);
    float tmp[BLOCK];
    for (int32_t a = 0; a < n_as; a++) {
        const int64_t cne1 = counts[a];
        if (cne1 == 0) {
            continue;
        }
        const int64_t nr0 = ne01;
        const int64_t nr1 = cne1;
        const int64_t nth0 = nr0 > nr1 ? params->nth : 1;
        const int64_t nth1 = nr0 > nr1 ? 1 : params->nth;
        const int64_t dr0 = ceil_div(nr0, nth0);
        const int64_t dr1 = ceil_div(nr1, nth1);
        const int64_t c0 = dr0 * (params->ith % nth0);
        const int64_t c1 = std::min(c0 + dr0, nr0);
        const int64_t e0 = dr1 * (params->ith / nth0);
        const int64_t e1 = std::min(e0 + dr1, nr1);
        if (c0 >= c1 || e0 >= e1) {
            continue;
        }
        const char * plane = (const char *) src0->data + a * nb02;
        for (int64_t iir1 = e0; iir1 < e1; iir1 += BLOCK) {
            for (int64_t iir0 = c0; iir0 < c1; iir0 += BLOCK) {
                const int64_t cend = std::min(iir0 + BLOCK, c1);
                for (int64_t e = iir1; e < std::min(iir1 + BLOCK, e1); e++) {
                    const expert_entry entry = map[starts[a] + e];
                    const int64_t i11 = entry.i1 % ne11;
                    const char * row1 = rows ? rows + (i11 + entry.i2 * ne11) * (int64_t) R
                                             : (const char *) src1->data + i11 * nb11 + entry.i2 * nb12;
                    for (int64_t ir0 = iir0; ir0 < cend; ir0++) {
                        traits.vec_dot((int) ne00, &tmp[ir0 - iir0], 0, plane + ir0 * nb01, 0, row1, 0, 1);
                    }
                    memcpy((char *) dst->data + entry.i1 * nb1 + entry.i2 * nb2 + iir0 * (int64_t) nb0, tmp,
                           (size_t) (cend - iir0) * sizeof(float));
                }
            }
        }
    }
}

namespace {

// The dst rows [r0, r1) of task ith: dst row (i1, i2, i3) += src0 row (i01, i2, i3) * src1[i1, i01, i2, i3]
// for every i01 in ascending order, in blocks of 16 dst rows by 32 src0 rows. rowf(i01, i2, i3)
// gives the f32 src0 row.
template <typename RowF>
void out_prod_rows(const tezo_tensor * dst, int64_t r0, int64_t r1, RowF rowf) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_BINARY_LOCALS;
    constexpr int64_t BLOCK_DST = 16;
    constexpr int BLOCK_SRC = 32;
    const float * srows[BLOCK_SRC];
    float v[BLOCK_SRC];
    for (int64_t bir = r0; bir < r1; bir += BLOCK_DST) {
        const int64_t bend = std::min(bir + BLOCK_DST, r1);
        for (int64_t bi01 = 0; bi01 < ne01; bi01 += BLOCK_SRC) {
            const int nrows = (int) std::min<int64_t>(BLOCK_SRC, ne01 - bi01);
            for (int64_t ir = bir; ir < bend; ir++) {
                const int64_t i3 = ir / (ne2 * ne1);
                const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
                const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
                for (int r = 0; r < nrows; r++) {
                    const int64_t i01 = bi01 + r;
                    srows[r] = rowf(i01, i2, i3);
                    v[r] = *(const float *) ((const char *) src1->data + i1 * nb10 + i01 * nb11 + i2 * nb12 + i3 * nb13);
                }
                tezo::cpu::kernels().axpy_rows(ne0, (float *) ((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3), srows, v, nrows);
            }
        }
    }
}

bool out_prod_use_blas(const tezo_tensor * dst) {
#if TEZO_HAVE_BLAS
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    // src1 read as a plain matrix: contiguous, or the transpose of a contiguous matrix.
    const bool src1_plain = tezo_is_contiguous(src1) ||
                            (src1->ne[2] == 1 && src1->ne[3] == 1 && src1->nb[1] == sizeof(float) &&
                             src1->nb[0] == sizeof(float) * (size_t) src1->ne[1]);
    return src0->ne[2] == 1 && src0->ne[3] == 1 && tezo_is_contiguous(src0) && src1_plain && tezo_is_contiguous(dst);
#else
    (void) dst;
    return false;
#endif
}

void out_prod_zero(const tezo_compute_params * params, tezo_tensor * dst) {
    if (params->ith == 0) {
        TEZO_ASSERT(tezo_is_contiguous(dst));
        memset(dst->data, 0, sizeof(float) * (size_t) tezo_nelements(dst));
    }
}

void out_prod_f32(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_BINARY_LOCALS;
    TEZO_ASSERT(ne0 == ne00);
    TEZO_ASSERT(ne1 == ne10);
    TEZO_ASSERT(ne2 == ne02);
    TEZO_ASSERT(ne02 == ne12);
    TEZO_ASSERT(ne3 == ne13);
    TEZO_ASSERT(ne03 == ne13);
    TEZO_ASSERT(nb00 == sizeof(float));
    TEZO_ASSERT(nb0 == sizeof(float));
    const bool blas = out_prod_use_blas(dst);
    if (params->type == TEZO_TASK_TYPE_INIT) {
        if (!blas) {
            out_prod_zero(params, dst);
        }
        return;
    }
    if (params->type != TEZO_TASK_TYPE_COMPUTE) {
        return;
    }
    if (blas) {
        if (params->ith != 0) {
            return;
        }
        const bool transposed = !tezo_is_contiguous(src1);
        const int64_t M = ne10, N = ne00, K = ne01;
        tezo::cpu::sgemm(!transposed, false, M, N, K, (const float *) src1->data, transposed ? K : M,
                         (const float *) src0->data, N, (float *) dst->data, N);
        return;
    }
    const auto [r0, r1] = tezo_rows_of_task((int32_t) (ne1 * ne2 * ne3), params->ith, params->nth);
    out_prod_rows(dst, r0, r1, [&](int64_t i01, int64_t i2, int64_t i3) {
        return (const float *) ((const char *) src0->data + i01 * nb01 + i2 * nb02 + i3 * nb03);
    });
}

void out_prod_q(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_BINARY_LOCALS;
    TEZO_ASSERT(ne02 == ne12);
    TEZO_ASSERT(ne03 == ne13);
    TEZO_ASSERT(ne2 == ne12);
    TEZO_ASSERT(ne3 == ne13);
    TEZO_ASSERT(nb00 == tezo_type_size(src0->type));
    TEZO_ASSERT(nb0 == sizeof(float));
    TEZO_ASSERT(ne0 == ne00);
    TEZO_ASSERT(ne1 == ne10);
    if (params->type == TEZO_TASK_TYPE_INIT) {
        out_prod_zero(params, dst);
        return;
    }
    if (params->type != TEZO_TASK_TYPE_COMPUTE) {
        return;
    }
    const tezo_to_float_t to_float = tezo_internal_get_type_traits(src0->type).to_float;
    const auto [r0, r1] = tezo_rows_of_task((int32_t) (ne1 * ne2 * ne3), params->ith, params->nth);
    if (r0 >= r1) {
        return;
    }
    // Each task's scratch row is (ne0 + 16) floats from its neighbour's: a cache line apart.
    const size_t first = (size_t) (ne0 + 16) * (size_t) params->ith;
    TEZO_ASSERT(params->wdata != nullptr && params->wsize >= (first + (size_t) ne0) * sizeof(float));
    float * const scratch = (float *) params->wdata + first;
    for (int64_t ir = r0; ir < r1; ir++) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        float * drow = (float *) ((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
        for (int64_t i01 = 0; i01 < ne01; i01++) {
            to_float((const char *) src0->data + i01 * nb01 + i2 * nb02 + i3 * nb03, scratch, ne00);
            const float v = *(const float *) ((const char *) src1->data + i1 * nb10 + i01 * nb11 + i2 * nb12 + i3 * nb13);
            const float * rows[1] = { scratch };
            tezo::cpu::kernels().axpy_rows(ne0, drow, rows, &v, 1);
        }
    }
}

} // namespace

void tezo_compute_forward_out_prod(const tezo_compute_params * params, tezo_tensor * dst) {
    switch (dst->src[0]->type) {
        case TEZO_TYPE_F32:
            out_prod_f32(params, dst);
            return;
        case TEZO_TYPE_Q4_0:
        case TEZO_TYPE_Q4_1:
        case TEZO_TYPE_Q5_0:
        case TEZO_TYPE_Q5_1:
        case TEZO_TYPE_Q8_0:
        case TEZO_TYPE_Q2_K:
        case TEZO_TYPE_Q3_K:
        case TEZO_TYPE_Q4_K:
        case TEZO_TYPE_Q5_K:
        case TEZO_TYPE_Q6_K:
        case TEZO_TYPE_IQ2_XXS:
        case TEZO_TYPE_IQ2_XS:
        case TEZO_TYPE_IQ3_XXS:
        case TEZO_TYPE_IQ1_S:
        case TEZO_TYPE_IQ4_NL:
        case TEZO_TYPE_IQ3_S:
        case TEZO_TYPE_IQ2_S:
        case TEZO_TYPE_IQ4_XS:
        case TEZO_TYPE_IQ1_M:
            if (tezo_internal_get_type_traits(dst->src[0]->type).to_float == nullptr) {
                TEZO_ASSERT(false);
            }
            out_prod_q(params, dst);
            return;
        default:
            // F16 weights and every other type have no outer product here.
            TEZO_ASSERT(false);
    }
}
