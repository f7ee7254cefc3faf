// ---- fused attention --------------------------------------------------------------------------
//
// O = softmax(scale q K^T + slope mask) V for every query row over the whole cache in one pass,
// without the attention matrix: the scores come 32 cache entries at a time, each query keeps its
// running maximum M and sum of exponentials S, and its partial output is rescaled by
// exp(M - M') whenever the maximum grows to M'. The SIMD groups of a threadgroup take the cache
// in turns of 32 entries and merge their states at the end. Scores are summed in float; the
// query, the keys, the values and the output accumulator are half precision.
//
// q is f32 (D, ne01 queries, ne02 heads, ne03 sequences); k and v are f16 of the same extents
// (D, ne11 cache entries, ne12 heads, ne13), ne11 a multiple of 32, query head iq2 reading
// key-value head iq2 / (ne02 / ne12) and sequence iq3 reading iq3 / (ne03 / ne13). The mask
// (f16, row i for query i, ne11 columns at least) is absent when it is bound at q. The output
// row of (iq1, iq2, iq3) is the D floats at ((iq3 ne2 + iq1) ne1 + iq2) D. A query that sees no
// entry at all (every score minus infinity) gets zeros instead of the NaNs of 0/0.

#define FA_Q 8   // queries per threadgroup of the block kernel
#define FA_C 32  // cache entries a SIMD group takes per step

// Block kernel, threadgroup (x, iq2, iq3): queries 8 x .. 8 x + 7 of head iq2 with ntg.y SIMD
// groups, on SIMD-group 8 x 8 matrices. Threadgroup memory holds per query a row of T halves:
// the query (D halves; zeros for rows past the last query), then one scratch area of FA_C +
// FA_Q floats per SIMD group: the 32 scores (later the probabilities) and an 8-float stretch
// that, over the 8 rows, forms the 8 x 8 diagonal matrix of the rescaling factors.
template <short D>
kernel void kernel_flash_attn_ext_f16(
        device const  char * q,
        device const  char * k,
        device const  char * v,
        device const  char * mask,
        device       float * dst,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant   int64_t & ne03,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant  uint64_t & nb03,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant   int64_t & ne13,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant  uint64_t & nb13,
        constant  uint64_t & nb21,
        constant  uint64_t & nb22,
        constant  uint64_t & nb23,
        constant  uint64_t & nb31,
        constant   int64_t & ne1,
        constant   int64_t & ne2,
        constant     float & scale,
        constant     float & max_bias,
        constant     float & m0,
        constant     float & m1,
        constant  uint32_t & n_head_log2,
        threadgroup   half * shared,
        uint3  tgpig[[threadgroup_position_in_grid]],
        uint3    ntg[[threads_per_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]]) {
    const short nsg = (short) ntg.y;
    const short D8  = D/8;
    const short SH  = FA_C + FA_Q;   // scratch floats per SIMD group and query
    const short T   = D + 2*nsg*SH;  // halves per query row
    const short TF  = T/2;           // the same in floats

    const int64_t iq1 = (int64_t) tgpig.x*FA_Q;
    const int64_t iq2 = tgpig.y;
    const int64_t iq3 = tgpig.z;
    const int64_t ik2 = iq2/(ne02/ne12);
    const int64_t ik3 = iq3/(ne03/ne13);

    threadgroup half  * sq = shared;                                          // query j at sq + j T
    threadgroup float * ss = (threadgroup float *) (shared + D + 2*sgitg*SH); // scratch of query j at ss + j TF

    for (short j = sgitg; j < FA_Q; j += nsg) {
        const bool valid = iq1 + j < ne01;
        device const float * pq = (device const float *) (q + (valid ? iq1 + j : 0)*nb01 + iq2*nb02 + iq3*nb03);
        for (short i = tiisg; i < D; i += N_SIMDWIDTH) {
            sq[j*T + i] = valid ? (half) pq[i] : (half) 0.0f;
        }
    }
    for (short j = 0; j < FA_Q; j++) {
        for (short i = tiisg; i < SH; i += N_SIMDWIDTH) {
            ss[j*TF + i] = 0.0f;
        }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    simdgroup_half8x8 mq[D8];  // the queries, 8 dimensions per matrix
    simdgroup_half8x8 lo[D8];  // the output, 8 dimensions per matrix
    for (short i = 0; i < D8; i++) {
        simdgroup_load(mq[i], sq + 8*i, T);
        lo[i] = make_filled_simdgroup_matrix<half, 8>((half) 0.0f);
    }

    float M[FA_Q];
    float S[FA_Q];
    for (short j = 0; j < FA_Q; j++) {
        M[j] = -FLT_MAX/2;
        S[j] = 0.0f;
    }

    const bool  masked = mask != q;
    const float slope  = tezo_alibi_slope(max_bias, (uint) iq2, n_head_log2, m0, m1);

    for (int64_t ic0 = 0; ic0 < ne11; ic0 += FA_C*nsg) {
        const int64_t ic = ic0 + FA_C*sgitg;
        if (ic >= ne11) {
            break;
        }
        // The previous step has read the scratch.
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // Scores of the 8 queries and 32 entries: 4 tiles of 8 entries, each the sum over the
        // dimensions of a query matrix times a key tile loaded transposed.
        for (short cc = 0; cc < FA_C/8; cc++) {
            simdgroup_float8x8 mqk = make_filled_simdgroup_matrix<float, 8>(0.0f);
            device const half * pk = (device const half *) (k + (ic + 8*cc)*nb11 + ik2*nb12 + ik3*nb13);
            for (short i = 0; i < D8; i++) {
                simdgroup_half8x8 mk;
                simdgroup_load(mk, pk + 8*i, nb11/2, ulong2(0, 0), true);
                simdgroup_multiply_accumulate(mqk, mq[i], mk, mqk);
            }
            simdgroup_store(mqk, ss + 8*cc, TF);
        }
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // Online soft-max, lane p on entry ic + p: the scratch takes the probabilities and the
        // diagonal the factors by which each query's output shrinks.
        float smax = -INFINITY;
        for (short j = 0; j < FA_Q; j++) {
            float s = -INFINITY;  // a row past the last query sees nothing
            if (iq1 + j < ne01) {
                s = ss[j*TF + tiisg]*scale;
                if (masked) {
                    s += slope*(float) ((device const half *) (mask + (iq1 + j)*nb31))[ic + tiisg];
                }
            }
            smax = max(smax, s);
            const float m = M[j];
            M[j] = simd_max(max(M[j], s));
            const float ms = exp(m - M[j]);
            const float vs = exp(s - M[j]);
            S[j] = S[j]*ms + simd_sum(vs);
            ss[j*TF + tiisg] = vs;
            if (tiisg == j) {
                ss[j*TF + FA_C + j] = ms;
            }
        }
        // A block that no query sees changes nothing.
        if (simd_max(smax) == -INFINITY) {
            continue;
        }
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // O = diag(ms) O + P V.
        {
            simdgroup_float8x8 mm;
            simdgroup_load(mm, ss + FA_C, TF);
            for (short i = 0; i < D8; i++) {
                simdgroup_multiply(lo[i], mm, lo[i]);
            }
        }
        for (short cc = 0; cc < FA_C/8; cc++) {
            simdgroup_float8x8 mp;
            simdgroup_load(mp, ss + 8*cc, TF);
            device const half * pv = (device const half *) (v + (ic + 8*cc)*nb21 + ik2*nb22 + ik3*nb23);
            for (short i = 0; i < D8; i++) {
                simdgroup_half8x8 mv;
                simdgroup_load(mv, pv + 8*i, nb21/2);
                simdgroup_multiply_accumulate(lo[i], mp, mv, lo[i]);
            }
        }
    }

    // Each SIMD group's sums and maxima in the first two floats of its scratch rows.
    simdgroup_barrier(mem_flags::mem_threadgroup);
    if (tiisg == 0) {
        for (short j = 0; j < FA_Q; j++) {
            ss[j*TF + 0] = S[j];
            ss[j*TF + 1] = M[j];
        }
    }

    // SIMD groups 1 .. nsg - 1 merge into group 0 one after the other, through the query rows.
    for (short sg = 1; sg < nsg; sg++) {
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (sgitg == sg) {
            for (short i = 0; i < D8; i++) {
                simdgroup_store(lo[i], sq + 8*i, T);
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (sgitg == 0) {
            threadgroup float * ss1 = (threadgroup float *) (shared + D + 2*sg*SH);
            for (short j = 0; j < FA_Q; j++) {
                const float S1  = ss1[j*TF + 0];
                const float M1  = ss1[j*TF + 1];
                const float Mn  = max(M[j], M1);
                const float ms0 = exp(M[j] - Mn);
                const float ms1 = exp(M1 - Mn);
                S[j] = S[j]*ms0 + S1*ms1;
                M[j] = Mn;
                if (tiisg == j) {
                    ss[j*TF + FA_C + j]  = ms0;
                    ss1[j*TF + FA_C + j] = ms1;
                }
            }
            simdgroup_barrier(mem_flags::mem_threadgroup);
            simdgroup_float8x8 mm0;
            simdgroup_float8x8 mm1;
            simdgroup_load(mm0, ss  + FA_C, TF);
            simdgroup_load(mm1, ss1 + FA_C, TF);
            for (short i = 0; i < D8; i++) {
                simdgroup_half8x8 t;
                simdgroup_load(t, sq + 8*i, T);
                simdgroup_multiply(lo[i], mm0, lo[i]);
                simdgroup_multiply_accumulate(lo[i], mm1, t, lo[i]);
            }
        }
    }

    if (sgitg == 0) {
        simdgroup_barrier(mem_flags::mem_threadgroup);
        for (short i = 0; i < D8; i++) {
            simdgroup_store(lo[i], sq + 8*i, T);
        }
        simdgroup_barrier(mem_flags::mem_threadgroup);
        for (short j = 0; j < FA_Q && iq1 + j < ne01; j++) {
            const float inv = S[j] == 0.0f ? 0.0f : 1.0f/S[j];
            threadgroup const half * row = sq + j*T;
            device float4 * out = (device float4 *) (dst + ((iq3*ne2 + iq1 + j)*ne1 + iq2)*D);
            for (short i = tiisg; i < D/4; i += N_SIMDWIDTH) {
                out[i] = float4((float) row[4*i], (float) row[4*i + 1], (float) row[4*i + 2], (float) row[4*i + 3])*inv;
            }
        }
    }
}

typedef decltype(kernel_flash_attn_ext_f16<64>) kernel_flash_attn_ext_f16_t;

TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h64,  kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<64>)
TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h80,  kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<80>)
TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h96,  kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<96>)
TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h112, kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<112>)
TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h128, kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<128>)
TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h256, kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<256>)

// Vector kernel, threadgroup (iq1, iq2, iq3): one query with ntg.y SIMD groups (a power of two).
// Lane l of a group holds the query's half4 slices l, l + 32, ... and the same slices of its
// output. Threadgroup memory: the query (D halves), one scratch area of FA_C + 1 floats per SIMD
// group (the scores, later the probabilities; at the end its sum and maximum), then one result
// area of D halves per SIMD group for the merge.
template <short D>
kernel void kernel_flash_attn_ext_vec_f16(
        device const  char * q,
        device const  char * k,
        device const  char * v,
        device const  char * mask,
        device       float * dst,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant   int64_t & ne03,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant  uint64_t & nb03,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant   int64_t & ne13,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant  uint64_t & nb13,
        constant  uint64_t & nb21,
        constant  uint64_t & nb22,
        constant  uint64_t & nb23,
        constant  uint64_t & nb31,
        constant   int64_t & ne1,
        constant   int64_t & ne2,
        constant     float & scale,
        constant     float & max_bias,
        constant     float & m0,
        constant     float & m1,
        constant  uint32_t & n_head_log2,
        threadgroup   half * shared,
        uint3  tgpig[[threadgroup_position_in_grid]],
        uint3    ntg[[threads_per_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]]) {
    const short nsg = (short) ntg.y;
    const short D4  = D/4;
    const short NL  = D4/N_SIMDWIDTH;  // slices per lane
    const short SH  = FA_C + 1;        // scratch floats per SIMD group
    const short T   = D + 2*nsg*SH;    // halves before the result areas

    const int64_t iq1 = tgpig.x;
    const int64_t iq2 = tgpig.y;
    const int64_t iq3 = tgpig.z;
    const int64_t ik2 = iq2/(ne02/ne12);
    const int64_t ik3 = iq3/(ne03/ne13);

    threadgroup half4 * sq4 = (threadgroup half4 *) shared;
    threadgroup float * ss  = (threadgroup float *) (shared + D + 2*sgitg*SH);
    threadgroup half4 * sr4 = (threadgroup half4 *) (shared + T);  // group g's result at sr4 + g D4

    device const float * pq = (device const float *) (q + iq1*nb01 + iq2*nb02 + iq3*nb03);
    for (short i = sgitg*N_SIMDWIDTH + tiisg; i < D4; i += nsg*N_SIMDWIDTH) {
        sq4[i] = half4(pq[4*i], pq[4*i + 1], pq[4*i + 2], pq[4*i + 3]);
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    half4 mq[NL];
    half4 lo[NL];
    for (short ii = 0; ii < NL; ii++) {
        mq[ii] = sq4[ii*N_SIMDWIDTH + tiisg];
        lo[ii] = half4((half) 0.0f);
    }

    float M = -FLT_MAX/2;
    float S = 0.0f;

    const bool  masked = mask != q;
    device const half * pm = (device const half *) (mask + iq1*nb31);
    const float slope = tezo_alibi_slope(max_bias, (uint) iq2, n_head_log2, m0, m1);

    for (int64_t ic0 = 0; ic0 < ne11; ic0 += FA_C*nsg) {
        const int64_t ic = ic0 + FA_C*sgitg;
        if (ic >= ne11) {
            break;
        }
        // The previous step has read the scratch.
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // Scores of 4 entries at a time: each lane's share of the 4 dot products, summed over
        // the group.
        for (short cc = 0; cc < FA_C/4; cc++) {
            float4 mqk = float4(0.0f);
            for (short e = 0; e < 4; e++) {
                device const half4 * pk4 = (device const half4 *) (k + (ic + 4*cc + e)*nb11 + ik2*nb12 + ik3*nb13);
                float sum = 0.0f;
                for (short ii = 0; ii < NL; ii++) {
                    sum += dot(float4(mq[ii]), float4(pk4[ii*N_SIMDWIDTH + tiisg]));
                }
                mqk[e] = sum;
            }
            mqk += simd_shuffle_down(mqk, 16);
            mqk += simd_shuffle_down(mqk, 8);
            mqk += simd_shuffle_down(mqk, 4);
            mqk += simd_shuffle_down(mqk, 2);
            mqk += simd_shuffle_down(mqk, 1);
            if (tiisg == 0) {
                for (short e = 0; e < 4; e++) {
                    const short c = 4*cc + e;
                    ss[c] = mqk[e]*scale + (masked ? slope*(float) pm[ic + c] : 0.0f);
                }
            }
        }
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // Online soft-max, lane p on entry ic + p.
        const float s    = ss[tiisg];
        const float smax = simd_max(s);
        const float m    = M;
        M = max(M, smax);
        const float ms = exp(m - M);
        const float vs = exp(s - M);
        S = S*ms + simd_sum(vs);
        // A block without a visible entry changes nothing.
        if (smax == -INFINITY) {
            continue;
        }
        ss[tiisg] = vs;
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // O = ms O + the 32 probabilities times their value rows.
        float4 acc[NL];
        for (short ii = 0; ii < NL; ii++) {
            acc[ii] = float4(0.0f);
        }
        for (short c = 0; c < FA_C; c++) {
            const float e = ss[c];
            device const half4 * pv4 = (device const half4 *) (v + (ic + c)*nb21 + ik2*nb22 + ik3*nb23);
            for (short ii = 0; ii < NL; ii++) {
                acc[ii] += float4(pv4[ii*N_SIMDWIDTH + tiisg])*e;
            }
        }
        for (short ii = 0; ii < NL; ii++) {
            lo[ii] = half4(float4(lo[ii])*ms + acc[ii]);
        }
    }

    simdgroup_barrier(mem_flags::mem_threadgroup);
    if (tiisg == 0) {
        ss[0] = S;
        ss[1] = M;
    }
    for (short ii = 0; ii < NL; ii++) {
        sr4[sgitg*D4 + ii*N_SIMDWIDTH + tiisg] = lo[ii];
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    // Tree merge: in each round the groups below r take in group + r.
    for (short r = nsg/2; r > 0; r /= 2) {
        if (sgitg < r) {
            threadgroup float * ss1 = ss + r*SH;
            const float S0  = ss[0];
            const float M0  = ss[1];
            const float S1  = ss1[0];
            const float M1  = ss1[1];
            const float Mn  = max(M0, M1);
            const float ms0 = exp(M0 - Mn);
            const float ms1 = exp(M1 - Mn);
            simdgroup_barrier(mem_flags::mem_threadgroup);
            if (tiisg == 0) {
                ss[0] = S0*ms0 + S1*ms1;
                ss[1] = Mn;
            }
            for (short ii = 0; ii < NL; ii++) {
                const short i = sgitg*D4 + ii*N_SIMDWIDTH + tiisg;
                sr4[i] = half4(float4(sr4[i])*ms0 + float4(sr4[i + r*D4])*ms1);
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }

    if (sgitg == 0) {
        const float inv = ss[0] == 0.0f ? 0.0f : 1.0f/ss[0];
        device float4 * out = (device float4 *) (dst + ((iq3*ne2 + iq1)*ne1 + iq2)*D);
        for (short i = tiisg; i < D4; i += N_SIMDWIDTH) {
            out[i] = float4(sr4[i])*inv;
        }
    }
}

typedef decltype(kernel_flash_attn_ext_vec_f16<128>) kernel_flash_attn_ext_vec_f16_t;

TEZO_HOST_NAME(kernel_flash_attn_ext_vec_f16_h128, kernel_flash_attn_ext_vec_f16_t, kernel_flash_attn_ext_vec_f16<128>)
TEZO_HOST_NAME(kernel_flash_attn_ext_vec_f16_h256, kernel_flash_attn_ext_vec_f16_t, kernel_flash_attn_ext_vec_f16<256>)
