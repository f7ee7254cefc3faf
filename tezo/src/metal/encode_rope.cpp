// Encoding of ROPE: one threadgroup per row, the positions of dimension 2 from src1.
#include "metal/encode.h"

#include <algorithm>

bool tezo_metal_encode_rope(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;
    const tezo_tensor * dst = n.dst;
    TEZO_ASSERT(n.src1->ne[0] == src0->ne[2]);  // one position per plane
    tezo_metal_kernel_type type;
    switch (src0->type) {
        case TEZO_TYPE_F32: type = TEZO_METAL_KERNEL_TYPE_ROPE_F32; break;
        case TEZO_TYPE_F16: type = TEZO_METAL_KERNEL_TYPE_ROPE_F16; break;
        default: TEZO_ASSERT(false);
    }
    const int64_t nth = std::min<int64_t>(1024, src0->ne[0]);
    tezo_metal_use(n, type);
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_src1, n.offs_src1, 1);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 2);
    tezo_metal_set_shape(n, src0, 3);
    tezo_metal_set_shape(n, dst, 11);
    tezo_metal_set_i32(n, tezo_metal_param_i32(dst, 0), 19);  // n_past, unused by the kernel
    tezo_metal_set_i32(n, tezo_metal_param_i32(dst, 1), 20);  // n_dims
    tezo_metal_set_i32(n, tezo_metal_param_i32(dst, 2), 21);  // mode
    tezo_metal_set_i32(n, tezo_metal_param_i32(dst, 4), 22);  // n_orig_ctx
    for (int i = 0; i < 6; i++) {
        // freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow
        tezo_metal_set_f32(n, tezo_metal_param_f32(dst, 5 + i), (uint32_t) (23 + i));
    }
    tezo_metal_dispatch(n, src0->ne[1], src0->ne[2], src0->ne[3], (uint64_t) nth, 1, 1);
    return true;
}
