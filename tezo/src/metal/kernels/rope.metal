// ---- rotary position embedding --------------------------------------------------------------

// The rotary dimension at which a wavelength of 2 pi n_orig_ctx / n_rot turns over.
inline float tezo_rope_yarn_corr_factor(int n_dims, int n_orig_ctx, float n_rot, float base) {
    return (float) n_dims * log((float) n_orig_ctx / (n_rot * 2.0f * M_PI_F)) / (2.0f * log(base));
}

// [low, high]: the range in which YaRN blends interpolated and extrapolated angles.
inline void tezo_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                                     thread float * dims) {
    dims[0] = max(0.0f, floor(tezo_rope_yarn_corr_factor(n_dims, n_orig_ctx, beta_fast, freq_base)));
    dims[1] = min((float) (n_dims - 1), ceil(tezo_rope_yarn_corr_factor(n_dims, n_orig_ctx, beta_slow, freq_base)));
}

inline float tezo_rope_yarn_ramp(float low, float high, int i0) {
    const float y = ((float) (i0 / 2) - low) / max(0.001f, high - low);
    return 1.0f - min(1.0f, max(0.0f, y));
}

// cos and sin of the angle of column i0: the interpolated angle, blended towards the
// extrapolated one inside the correction range, both scaled by the magnitude correction.
inline void tezo_rope_yarn(float theta_extrap, float freq_scale, thread const float * corr_dims, int i0,
                           float ext_factor, float mscale, thread float * cos_theta, thread float * sin_theta) {
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float ramp_mix = tezo_rope_yarn_ramp(corr_dims[0], corr_dims[1], i0) * ext_factor;
        theta = theta_interp * (1.0f - ramp_mix) + theta_extrap * ramp_mix;
        mscale *= 1.0f + 0.1f * log(1.0f / freq_scale);
    }
    *cos_theta = cos(theta) * mscale;
    *sin_theta = sin(theta) * mscale;
}

// One row (i1, i2, i3) per threadgroup; the position of plane i2 is src1[i2]. The normal form
// turns adjacent pairs of the whole row; the NeoX form (mode & 2) turns x[i] with
// x[i + n_dims/2] for i < n_dims/2 and copies the columns from n_dims on.
template <typename T>
kernel void kernel_rope(
        device const    void * src0,
        device const int32_t * src1,
        device         void * dst,
        constant     int64_t & ne00,
        constant     int64_t & ne01,
        constant     int64_t & ne02,
        constant     int64_t & ne03,
        constant    uint64_t & nb00,
        constant    uint64_t & nb01,
        constant    uint64_t & nb02,
        constant    uint64_t & nb03,
        constant     int64_t & ne0,
        constant     int64_t & ne1,
        constant     int64_t & ne2,
        constant     int64_t & ne3,
        constant    uint64_t & nb0,
        constant    uint64_t & nb1,
        constant    uint64_t & nb2,
        constant    uint64_t & nb3,
        constant     int32_t & n_past,
        constant     int32_t & n_dims,
        constant     int32_t & mode,
        constant     int32_t & n_orig_ctx,
        constant       float & freq_base,
        constant       float & freq_scale,
        constant       float & ext_factor,
        constant       float & attn_factor,
        constant       float & beta_fast,
        constant       float & beta_slow,
        uint  tiitg[[thread_index_in_threadgroup]],
        uint3  tptg[[threads_per_threadgroup]],
        uint3 tgpig[[threadgroup_position_in_grid]]) {
    const int64_t i3 = tgpig[2];
    const int64_t i2 = tgpig[1];
    const int64_t i1 = tgpig[0];

    const bool is_neox = (mode & 2) != 0;

    float corr_dims[2];
    tezo_rope_yarn_corr_dims(n_dims, n_orig_ctx, freq_base, beta_fast, beta_slow, corr_dims);

    const float theta_base = (float) src1[i2];
    const float inv_ndims = -1.0f/(float) n_dims;

    device const char * src_row = (device const char *) src0 + i3*nb03 + i2*nb02 + i1*nb01;
    device       char * dst_row = (device       char *) dst  + i3*nb3  + i2*nb2  + i1*nb1;

    if (!is_neox) {
        for (int64_t i0 = 2*tiitg; i0 < ne0; i0 += 2*tptg[0]) {
            const float theta = theta_base * pow(freq_base, inv_ndims*(float) i0);
            float cos_theta;
            float sin_theta;
            tezo_rope_yarn(theta, freq_scale, corr_dims, (int) i0, ext_factor, attn_factor, &cos_theta, &sin_theta);

            device const T * x0 = (device const T *) (src_row + i0*nb00);
            device const T * x1 = (device const T *) (src_row + (i0 + 1)*nb00);
            device       T * y0 = (device       T *) (dst_row + i0*nb0);
            device       T * y1 = (device       T *) (dst_row + (i0 + 1)*nb0);

            const float a = (float) x0[0];
            const float b = (float) x1[0];
            y0[0] = (T) (a*cos_theta - b*sin_theta);
            y1[0] = (T) (a*sin_theta + b*cos_theta);
        }
    } else {
        for (int64_t ic = 2*tiitg; ic < ne0; ic += 2*tptg[0]) {
            if (ic < n_dims) {
                const int64_t i0 = ic/2;
                const float theta = theta_base * pow(freq_base, inv_ndims*(float) ic);
                // The ramp of every pair is the one of column 0.
                float cos_theta;
                float sin_theta;
                tezo_rope_yarn(theta, freq_scale, corr_dims, 0, ext_factor, attn_factor, &cos_theta, &sin_theta);

                device const T * x0 = (device const T *) (src_row + i0*nb00);
                device const T * x1 = (device const T *) (src_row + (i0 + n_dims/2)*nb00);
                device       T * y0 = (device       T *) (dst_row + i0*nb0);
                device       T * y1 = (device       T *) (dst_row + (i0 + n_dims/2)*nb0);

                const float a = (float) x0[0];
                const float b = (float) x1[0];
                y0[0] = (T) (a*cos_theta - b*sin_theta);
                y1[0] = (T) (a*sin_theta + b*cos_theta);
            } else {
                device const T * x0 = (device const T *) (src_row + ic*nb00);
                device const T * x1 = (device const T *) (src_row + (ic + 1)*nb00);
                device       T * y0 = (device       T *) (dst_row + ic*nb0);
                device       T * y1 = (device       T *) (dst_row + (ic + 1)*nb0);
                y0[0] = x0[0];
                y1[0] = x1[0];
            }
        }
    }
}

typedef decltype(kernel_rope<float>) kernel_rope_t;

TEZO_HOST_NAME(kernel_rope_f32, kernel_rope_t, kernel_rope<float>)
TEZO_HOST_NAME(kernel_rope_f16, kernel_rope_t, kernel_rope<half>)
