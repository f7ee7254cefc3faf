// Internal to the CPU engine: the kernels of the matrix products (MUL_MAT, MUL_MAT_ID, OUT_PROD)
// and of the copies (DUP, CPY, CONT). Their row kernels are in kernels/kernels.h.
#pragma once

#include "cpu/cpu_impl.h"
#include "kernels/kernels.h"

// dst = src0 x src1 row by row (dst[i0, i1] = dot(row i0 of src0, row i1 of src1)), by the
// platform BLAS, the tiled kernel or the chunked dot-product loop. state is the calling worker;
// it carries the shared chunk counter. A null state (a caller outside the executor) makes every
// task take the chunks ith, ith + nth, ... instead.
void tezo_compute_forward_mul_mat(const tezo_compute_params * params, tezo_tensor * dst, tezo_compute_state * state);
// dst[:, s, t] = expert ids[s, t] of src0 x row s of token t. An id outside the expert stack is
// a fatal error, checked before anything is written.
void tezo_compute_forward_mul_mat_id(const tezo_compute_params * params, tezo_tensor * dst);
// dst[i0, i1] = sum over i01 of src0[i0, i01] * src1[i1, i01], src0 f32 or block-quantized.
void tezo_compute_forward_out_prod(const tezo_compute_params * params, tezo_tensor * dst);

// DUP, CPY and CONT: the elements of src0 in row-major order into dst in row-major order,
// converted to dst's type.
void tezo_compute_forward_dup(const tezo_compute_params * params, tezo_tensor * dst);
// The copy of two contiguous tensors of one type: one memory copy per task.
void tezo_compute_forward_dup_same_cont(const tezo_compute_params * params, tezo_tensor * dst);
