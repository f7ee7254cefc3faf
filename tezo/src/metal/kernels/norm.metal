// ---- row reductions: normalisation and soft-max ------------------------------------------------

// The sum of every thread's partial over the whole threadgroup, for every thread: a SIMD-group
// sum, then (with more than one SIMD group) the groups' sums through buf between two barriers
// and a second SIMD-group sum. buf holds 32 floats.
inline float tezo_threadgroup_sum(float partial, threadgroup float * buf, uint ntg, ushort tiisg, ushort sgitg) {
    float sum = simd_sum(partial);
    if (ntg > N_SIMDWIDTH) {
        if (sgitg == 0) {
            buf[tiisg] = 0.0f;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (tiisg == 0) {
            buf[sgitg] = sum;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        sum = simd_sum(buf[tiisg]);
    }
    return sum;
}

// The same for the maximum, with minus infinity where a SIMD group is missing.
inline float tezo_threadgroup_max(float partial, threadgroup float * buf, uint ntg, ushort tiisg, ushort sgitg) {
    float m = simd_max(partial);
    if (ntg > N_SIMDWIDTH) {
        if (sgitg == 0) {
            buf[tiisg] = -INFINITY;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (tiisg == 0) {
            buf[sgitg] = m;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        m = simd_max(buf[tiisg]);
    }
    return m;
}

// The sum of the ntg partials in sum[0 .. ntg) into sum[0], for any ntg: each step folds the
// upper half (rounded down) onto the lower one.
inline void tezo_tree_sum(threadgroup float * sum, uint tpitg, uint ntg) {
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint n = ntg; n > 1; ) {
        const uint half_n = (n + 1)/2;
        if (tpitg < n - half_n) {
            sum[tpitg] += sum[tpitg + half_n];
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        n = half_n;
    }
}

// y = (x - mean) / sqrt(var + eps) over one row per threadgroup; the row at tgpig*nb01, the
// destination rows dense.
kernel void kernel_norm(
        device const void * src0,
        device      float * dst,
        constant  int64_t & ne00,
        constant uint64_t & nb01,
        constant    float & eps,
        threadgroup float * sum,
        uint tgpig[[threadgroup_position_in_grid]],
        uint tpitg[[thread_position_in_threadgroup]],
        uint   ntg[[threads_per_threadgroup]]) {
    device const float * x = (device const float *) ((device const char *) src0 + tgpig*nb01);
    device       float * y = dst + tgpig*ne00;

    sum[tpitg] = 0.0f;
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        sum[tpitg] += x[i00];
    }
    tezo_tree_sum(sum, tpitg, ntg);
    const float mean = sum[0] / (float) ne00;
    // Everyone has read the mean before the partials start over.
    threadgroup_barrier(mem_flags::mem_threadgroup);

    sum[tpitg] = 0.0f;
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        const float d = x[i00] - mean;
        y[i00] = d;
        sum[tpitg] += d*d;
    }
    tezo_tree_sum(sum, tpitg, ntg);
    const float variance = sum[0] / (float) ne00;
    const float scale = 1.0f/sqrt(variance + eps);
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        y[i00] = y[i00] * scale;
    }
}

// y = x / sqrt(mean(x^2) + eps), four values at a time.
kernel void kernel_rms_norm(
        device const  void * src0,
        device       float * dst,
        constant   int64_t & ne00,
        constant  uint64_t & nb01,
        constant     float & eps,
        threadgroup  float * buf,
        uint   tgpig[[threadgroup_position_in_grid]],
        uint   tpitg[[thread_position_in_threadgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        uint     ntg[[threads_per_threadgroup]]) {
    device const float4 * x = (device const float4 *) ((device const char *) src0 + tgpig*nb01);
    device       float4 * y = (device       float4 *) (dst + tgpig*ne00);

    float partial = 0.0f;
    for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
        partial += dot(x[i00], x[i00]);
    }
    const float sum = tezo_threadgroup_sum(partial, buf, ntg, tiisg, sgitg);
    const float scale = 1.0f/sqrt(sum/(float) ne00 + eps);
    for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
        y[i00] = x[i00] * scale;
    }
}

// The source as one dense array of ne00*ne01*ne02 values in groups of whole planes, one group
// per threadgroup; the last group may hold fewer planes.
kernel void kernel_group_norm(
        device const float * src0,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int32_t & n_groups,
        constant     float & eps,
        threadgroup  float * buf,
        uint   tgpig[[threadgroup_position_in_grid]],
        uint   tpitg[[thread_position_in_threadgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        uint     ntg[[threads_per_threadgroup]]) {
    const int64_t ne = ne00*ne01*ne02;
    const int64_t gs = ne00*ne01*((ne02 + n_groups - 1) / n_groups);

    const int64_t start = tgpig*gs;
    const int64_t end   = MIN(start + gs, ne);
    const float   count = (float) (end - start);

    float partial = 0.0f;
    for (int64_t j = start + tpitg; j < end; j += ntg) {
        partial += src0[j];
    }
    const float mean = tezo_threadgroup_sum(partial, buf, ntg, tiisg, sgitg) / count;
    // buf is filled again below: every thread has its sum first.
    threadgroup_barrier(mem_flags::mem_threadgroup);

    partial = 0.0f;
    for (int64_t j = start + tpitg; j < end; j += ntg) {
        const float d = src0[j] - mean;
        dst[j] = d;
        partial += d*d;
    }
    const float variance = tezo_threadgroup_sum(partial, buf, ntg, tiisg, sgitg) / count;
    const float scale = 1.0f/sqrt(variance + eps);
    for (int64_t j = start + tpitg; j < end; j += ntg) {
        dst[j] = dst[j] * scale;
    }
}

// The ALiBi slope of head h: m0^(h + 1) for the first n_head_log2 heads, m1^(2 (h - n_head_log2) + 1)
// after them; 1 without a bias.
inline float tezo_alibi_slope(float max_bias, uint h, uint n_head_log2, float m0, float m1) {
    if (max_bias <= 0.0f) {
        return 1.0f;
    }
    const float base = h < n_head_log2 ? m0 : m1;
    const int   e    = h < n_head_log2 ? (int) h + 1 : 2*((int) h - (int) n_head_log2) + 1;
    return pow(base, (float) e);
}

// y = exp(x*scale + slope*mask - max) / sum over one row per threadgroup (rows dense). The mask
// row is row i01 of src1, shared by every plane; a src1 bound at src0 means no mask. A row
// masked everywhere gets no weight anywhere (zeros) instead of the NaNs of 0/0.
template <typename T>
kernel void kernel_soft_max(
        device const  char * src0,
        device const  char * src1,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant     float & scale,
        constant     float & max_bias,
        constant     float & m0,
        constant     float & m1,
        constant  uint32_t & n_head_log2,
        threadgroup  float * buf,
        uint   tgpig[[threadgroup_position_in_grid]],
        uint   tpitg[[thread_position_in_threadgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        uint     ntg[[threads_per_threadgroup]]) {
    const int64_t i03 = (tgpig) / (ne02*ne01);
    const int64_t i02 = (tgpig - i03*ne02*ne01) / ne01;
    const int64_t i01 = (tgpig - i03*ne02*ne01 - i02*ne01);
    const int64_t row = (i03*ne02 + i02)*ne01 + i01;

    device const float * x    = (device const float *) src0 + row*ne00;
    device const T     * pmask = src1 != src0 ? (device const T *) src1 + i01*ne00 : (device const T *) src0;
    const bool           masked = src1 != src0;
    device       float * y    = dst + row*ne00;

    const float slope = tezo_alibi_slope(max_bias, (uint) i02, n_head_log2, m0, m1);

    float lmax = -INFINITY;
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        const float v = x[i00]*scale + (masked ? slope*(float) pmask[i00] : 0.0f);
        lmax = MAX(lmax, v);
    }
    const float max_val = tezo_threadgroup_max(lmax, buf, ntg, tiisg, sgitg);
    if (max_val == -INFINITY) {
        for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
            y[i00] = 0.0f;
        }
        return;
    }

    float lsum = 0.0f;
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        const float e = exp((x[i00]*scale + (masked ? slope*(float) pmask[i00] : 0.0f)) - max_val);
        lsum += e;
        y[i00] = e;
    }
    // Every thread has read the maximum from buf before the sum takes buf over.
    threadgroup_barrier(mem_flags::mem_none);
    const float sum = tezo_threadgroup_sum(lsum, buf, ntg, tiisg, sgitg);

    const float inv_sum = 1.0f/sum;
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        y[i00] = y[i00] * inv_sum;
    }
}

// The same on rows of ne00/4 float4 values (mask rows of the 4-wide mask type).
template <typename T4>
kernel void kernel_soft_max_4(
        device const  char * src0,
        device const  char * src1,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant     float & scale,
        constant     float & max_bias,
        constant     float & m0,
        constant     float & m1,
        constant  uint32_t & n_head_log2,
        threadgroup  float * buf,
        uint   tgpig[[threadgroup_position_in_grid]],
        uint   tpitg[[thread_position_in_threadgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        uint     ntg[[threads_per_threadgroup]]) {
    const int64_t i03 = (tgpig) / (ne02*ne01);
    const int64_t i02 = (tgpig - i03*ne02*ne01) / ne01;
    const int64_t i01 = (tgpig - i03*ne02*ne01 - i02*ne01);
    const int64_t row = (i03*ne02 + i02)*ne01 + i01;

    device const float4 * x     = (device const float4 *) src0 + row*ne00/4;
    device const T4     * pmask = src1 != src0 ? (device const T4 *) src1 + i01*ne00/4 : (device const T4 *) src0;
    const bool            masked = src1 != src0;
    device       float4 * y     = (device float4 *) dst + row*ne00/4;

    const float slope = tezo_alibi_slope(max_bias, (uint) i02, n_head_log2, m0, m1);

    float4 lmax4 = float4(-INFINITY);
    for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
        const float4 v = x[i00]*scale + (masked ? float4(pmask[i00])*slope : float4(0.0f));
        lmax4 = max(lmax4, v);
    }
    const float lmax = MAX(MAX(lmax4[0], lmax4[1]), MAX(lmax4[2], lmax4[3]));
    const float max_val = tezo_threadgroup_max(lmax, buf, ntg, tiisg, sgitg);
    if (max_val == -INFINITY) {
        for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
            y[i00] = float4(0.0f);
        }
        return;
    }

    float4 lsum4 = float4(0.0f);
    for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
        const float4 e = exp((x[i00]*scale + (masked ? float4(pmask[i00])*slope : float4(0.0f))) - max_val);
        lsum4 += e;
        y[i00] = e;
    }
    const float lsum = lsum4[0] + lsum4[1] + lsum4[2] + lsum4[3];
    // Every thread has read the maximum from buf before the sum takes buf over.
    threadgroup_barrier(mem_flags::mem_none);
    const float sum = tezo_threadgroup_sum(lsum, buf, ntg, tiisg, sgitg);

    const float inv_sum = 1.0f/sum;
    for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
        y[i00] = y[i00] * inv_sum;
    }
}

typedef decltype(kernel_soft_max<float>)    kernel_soft_max_t;
typedef decltype(kernel_soft_max_4<float4>) kernel_soft_max_4_t;

TEZO_HOST_NAME(kernel_soft_max_f16,   kernel_soft_max_t,   kernel_soft_max<half>)
TEZO_HOST_NAME(kernel_soft_max_f32,   kernel_soft_max_t,   kernel_soft_max<float>)
TEZO_HOST_NAME(kernel_soft_max_f16_4, kernel_soft_max_4_t, kernel_soft_max_4<half4>)
TEZO_HOST_NAME(kernel_soft_max_f32_4, kernel_soft_max_4_t, kernel_soft_max_4<float4>)

// The causal mask: minus infinity where column i00 lies past n_past + row i01, else the
// source. Dense tensors, one element per thread.
kernel void kernel_diag_mask_inf(
        device const float * src0,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int32_t & n_past,
        uint3 tpig[[thread_position_in_grid]]) {
    const int64_t i02 = tpig.z;
    const int64_t i01 = tpig.y;
    const int64_t i00 = tpig.x;
    const int64_t i = i02*ne01*ne00 + i01*ne00 + i00;
    dst[i] = i00 > n_past + i01 ? -INFINITY : src0[i];
}

// The same for 8 consecutive elements of one row per thread (rows of a multiple of 8).
kernel void kernel_diag_mask_inf_8(
        device const float * src0,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int32_t & n_past,
        uint tpig[[thread_position_in_grid]]) {
    const int64_t i = 8*(int64_t) tpig;
    const int64_t i02 = i/(ne00*ne01);
    const int64_t i01 = (i - i02*ne00*ne01)/ne00;
    const int64_t i00 = i - i02*ne00*ne01 - i01*ne00;
    for (int64_t k = 0; k < 8; k++) {
        dst[i + k] = i00 + k > n_past + i01 ? -INFINITY : src0[i + k];
    }
}
