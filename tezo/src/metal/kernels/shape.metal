// ---- shape kernels --------------------------------------------------------------------------

// Image to columns: the threadgroup (ic, oh, ow) with thread (n, kh, kw) writes one value of
// the kernel patch of output (oh, ow) of image n, 0 where the patch reaches past the image.
template <typename T>
kernel void kernel_im2col(
        device const float * x,
        device         T * dst,
        constant   int32_t & ofs0,
        constant   int32_t & ofs1,
        constant   int32_t & IW,
        constant   int32_t & IH,
        constant   int32_t & CHW,
        constant   int32_t & s0,
        constant   int32_t & s1,
        constant   int32_t & p0,
        constant   int32_t & p1,
        constant   int32_t & d0,
        constant   int32_t & d1,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3  tgpg[[threadgroups_per_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int32_t ic = (int32_t) tgpig[0];
    const int32_t oh = (int32_t) tgpig[1];
    const int32_t ow = (int32_t) tgpig[2];
    const int32_t n  = (int32_t) tpitg[0];
    const int32_t kh = (int32_t) tpitg[1];
    const int32_t kw = (int32_t) tpitg[2];
    const int32_t OH = (int32_t) tgpg[1];
    const int32_t OW = (int32_t) tgpg[2];
    const int32_t KH = (int32_t) ntg[1];
    const int32_t KW = (int32_t) ntg[2];

    const int32_t iiw = ow*s0 + kw*d0 - p0;
    const int32_t iih = oh*s1 + kh*d1 - p1;

    const int64_t offset_dst = ((int64_t) n*OH*OW + (int64_t) oh*OW + ow)*CHW + ((int64_t) ic*KH*KW + kh*KW + kw);

    if (iih < 0 || iih >= IH || iiw < 0 || iiw >= IW) {
        dst[offset_dst] = (T) 0.0f;
    } else {
        const int64_t offset_src = (int64_t) n*ofs0 + (int64_t) ic*ofs1;
        dst[offset_dst] = (T) x[offset_src + (int64_t) iih*IW + iiw];
    }
}

typedef decltype(kernel_im2col<float>) kernel_im2col_f32_t;
typedef decltype(kernel_im2col<half>)  kernel_im2col_f16_t;

TEZO_HOST_NAME(kernel_im2col_f32, kernel_im2col_f32_t, kernel_im2col<float>)
TEZO_HOST_NAME(kernel_im2col_f16, kernel_im2col_f16_t, kernel_im2col<half>)

// Nearest-neighbour upscaling: destination element (i0, i1, i2, i3) takes the source element
// at (i0/sf0, i1/sf1, i2/sf2, i3/sf3), the quotients in f32 and truncated.
kernel void kernel_upscale_f32(
        device const  char * src0,
        device        char * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant   int64_t & ne03,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant  uint64_t & nb03,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant   int64_t & ne2,
        constant   int64_t & ne3,
        constant  uint64_t & nb0,
        constant  uint64_t & nb1,
        constant  uint64_t & nb2,
        constant  uint64_t & nb3,
        constant     float & sf0,
        constant     float & sf1,
        constant     float & sf2,
        constant     float & sf3,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int64_t i3 = tgpig.z;
    const int64_t i2 = tgpig.y;
    const int64_t i1 = tgpig.x;

    const int64_t i03 = (int64_t) ((float) i3/sf3);
    const int64_t i02 = (int64_t) ((float) i2/sf2);
    const int64_t i01 = (int64_t) ((float) i1/sf1);

    for (int64_t i0 = tpitg.x; i0 < ne0; i0 += ntg.x) {
        const int64_t i00 = (int64_t) ((float) i0/sf0);
        device const float * x = (device const float *) (src0 + i03*nb03 + i02*nb02 + i01*nb01 + i00*nb00);
        device       float * y = (device       float *) (dst  + i3*nb3   + i2*nb2   + i1*nb1   + i0*nb0);
        y[0] = x[0];
    }
}

// Zero padding at the ends of every dimension: destination rows inside the source extents
// copy the source row and are 0 past it; all other rows are 0.
kernel void kernel_pad_f32(
        device const  char * src0,
        device        char * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant   int64_t & ne03,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant  uint64_t & nb03,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant   int64_t & ne2,
        constant   int64_t & ne3,
        constant  uint64_t & nb0,
        constant  uint64_t & nb1,
        constant  uint64_t & nb2,
        constant  uint64_t & nb3,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int64_t i3 = tgpig.z;
    const int64_t i2 = tgpig.y;
    const int64_t i1 = tgpig.x;

    device char * dst_row = dst + i3*nb3 + i2*nb2 + i1*nb1;

    if (i1 < ne01 && i2 < ne02 && i3 < ne03) {
        device const char * src_row = src0 + i3*nb03 + i2*nb02 + i1*nb01;
        for (int64_t i0 = tpitg.x; i0 < ne0; i0 += ntg.x) {
            device float * y = (device float *) (dst_row + i0*nb0);
            y[0] = i0 < ne00 ? *((device const float *) (src_row + i0*nb00)) : 0.0f;
        }
    } else {
        for (int64_t i0 = tpitg.x; i0 < ne0; i0 += ntg.x) {
            device float * y = (device float *) (dst_row + i0*nb0);
            y[0] = 0.0f;
        }
    }
}

// dst[i] = start + step*i.
kernel void kernel_arange_f32(
        device      float * dst,
        constant  int64_t & ne0,
        constant    float & start,
        constant    float & step,
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    for (int64_t i0 = tpitg.x; i0 < ne0; i0 += ntg.x) {
        dst[i0] = start + step * (float) i0;
    }
}

// Sinusoidal embedding of timestep t = src0[i] in the row at dst + i*nb1: cos(t*f_j) at j and
// sin(t*f_j) at j + dim/2 with f_j = exp(-ln(max_period) j / (dim/2)). An odd dim leaves two
// columns, dim - 1 and dim, which get 0.
kernel void kernel_timestep_embedding_f32(
        device const float * src0,
        device       float * dst,
        constant  uint64_t & nb1,
        constant   int32_t & dim,
        constant   int32_t & max_period,
        uint tgpig[[threadgroup_position_in_grid]],
        uint tpitg[[thread_position_in_threadgroup]],
        uint   ntg[[threads_per_threadgroup]]) {
    const int i = tgpig;
    device float * embed_data = (device float *) ((device char *) dst + i*nb1);

    const int half_ = dim / 2;
    for (int j = tpitg; j < half_; j += ntg) {
        const float timestep = src0[i];
        const float freq = exp(-log((float) max_period) * (float) j / (float) half_);
        const float arg = timestep * freq;
        embed_data[j        ] = cos(arg);
        embed_data[j + half_] = sin(arg);
    }

    if (dim % 2 != 0 && tpitg == 0) {
        embed_data[2*half_] = 0.0f;
        embed_data[dim] = 0.0f;
    }
}

// The order of each row by a bitonic sort over ncols_pad slots, one thread per slot, the
// indices in threadgroup memory. Slots from ncols on (the padding) count as larger than every
// value, so they end behind the row's own indices, which alone are written.
template <tezo_sort_order order>
kernel void kernel_argsort_f32_i32(
        device const   float * x,
        device       int32_t * dst,
        constant     int64_t & ncols,
        constant     int64_t & ncols_pad,
        threadgroup  int32_t * shared_values,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]]) {
    const int col = tpitg[0];
    const int row = tgpig[1];

    if (col >= ncols_pad) {
        return;
    }

    device const float   * x_row   = x + (int64_t) row*ncols;
    threadgroup  int32_t * dst_row = shared_values;

    dst_row[col] = col;
    threadgroup_barrier(mem_flags::mem_threadgroup);

    for (int k = 2; k <= ncols_pad; k *= 2) {
        for (int j = k / 2; j > 0; j /= 2) {
            const int ixj = col ^ j;
            if (ixj > col) {
                const int a = dst_row[col];
                const int b = dst_row[ixj];
                bool swap;
                if ((col & k) == 0) {
                    swap = a >= ncols ||
                           (b < ncols && (order == TEZO_SORT_ORDER_ASC ? x_row[a] > x_row[b] : x_row[a] < x_row[b]));
                } else {
                    swap = b >= ncols ||
                           (a < ncols && (order == TEZO_SORT_ORDER_ASC ? x_row[a] < x_row[b] : x_row[a] > x_row[b]));
                }
                if (swap) {
                    SWAP(dst_row[col], dst_row[ixj]);
                }
            }
            threadgroup_barrier(mem_flags::mem_threadgroup);
        }
    }

    if (col < ncols) {
        dst[(int64_t) row*ncols + col] = dst_row[col];
    }
}

typedef decltype(kernel_argsort_f32_i32<TEZO_SORT_ORDER_ASC>) kernel_argsort_t;

TEZO_HOST_NAME(kernel_argsort_f32_i32_asc,  kernel_argsort_t, kernel_argsort_f32_i32<TEZO_SORT_ORDER_ASC>)
TEZO_HOST_NAME(kernel_argsort_f32_i32_desc, kernel_argsort_t, kernel_argsort_f32_i32<TEZO_SORT_ORDER_DESC>)

// Concatenation along dimension 2: destination row (i1, i2, i3) is source-0 row (i1, i2, i3)
// for i2 < ne02, else source-1 row (i1 mod ne11, i2 - ne02, i3 mod ne13).
kernel void kernel_concat(
        device const  char * src0,
        device const  char * src1,
        device        char * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant   int64_t & ne03,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant  uint64_t & nb03,
        constant   int64_t & ne10,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant   int64_t & ne13,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant  uint64_t & nb13,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant   int64_t & ne2,
        constant   int64_t & ne3,
        constant  uint64_t & nb0,
        constant  uint64_t & nb1,
        constant  uint64_t & nb2,
        constant  uint64_t & nb3,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int64_t i3 = tgpig.z;
    const int64_t i2 = tgpig.y;
    const int64_t i1 = tgpig.x;

    const bool first = i2 < ne02;
    device const char * src_row = first ? src0 + i3*nb03 + i2*nb02 + i1*nb01
                                        : src1 + (i3 % ne13)*nb13 + (i2 - ne02)*nb12 + (i1 % ne11)*nb11;
    const uint64_t      src_nb0 = first ? nb00 : nb10;
    device       char * dst_row = dst + i3*nb3 + i2*nb2 + i1*nb1;

    for (int64_t i0 = tpitg.x; i0 < ne0; i0 += ntg.x) {
        *((device float *) (dst_row + i0*nb0)) = *((device const float *) (src_row + i0*src_nb0));
    }
}
