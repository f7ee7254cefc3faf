// Encoding of DUP, CPY and CONT: a threadgroup per source row, the kernel chosen by the pair of
// element types.
#include "metal/encode.h"

#include <algorithm>

// The source type is switched on first and the target type within it; a pair without a kernel ends
// in an assert, so the return value is true whenever the function returns.
bool tezo_metal_encode_cpy(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;
    const tezo_tensor * dst = n.dst;
    const int64_t ne00 = src0->ne[0];
    TEZO_ASSERT(ne00 % tezo_blck_size(src0->type) == 0);
    // One thread per source block, at most 1024. The sources accepted below have one-value blocks,
    // so a row of 512 gets 512 threads and a row of 4096 gets 1024.
    const int64_t nth = std::min<int64_t>(1024, ne00 / tezo_blck_size(src0->type));

    tezo_metal_kernel_type type = TEZO_METAL_KERNEL_TYPE_COUNT;
    switch (src0->type) {
        case TEZO_TYPE_F32:
            // An f32 source can be written to block formats, where a row must fill whole blocks.
            // The f16 branch has only f32 and f16 targets and needs no such test.
            TEZO_ASSERT(dst->ne[0] % tezo_blck_size(dst->type) == 0);
            switch (dst->type) {
                case TEZO_TYPE_F32:    type = TEZO_METAL_KERNEL_TYPE_CPY_F32_F32; break;
                case TEZO_TYPE_F16:    type = TEZO_METAL_KERNEL_TYPE_CPY_F32_F16; break;
                case TEZO_TYPE_Q8_0:   type = TEZO_METAL_KERNEL_TYPE_CPY_F32_Q8_0; break;
                case TEZO_TYPE_Q4_0:   type = TEZO_METAL_KERNEL_TYPE_CPY_F32_Q4_0; break;
                case TEZO_TYPE_Q4_1:   type = TEZO_METAL_KERNEL_TYPE_CPY_F32_Q4_1; break;
                case TEZO_TYPE_Q5_0:   type = TEZO_METAL_KERNEL_TYPE_CPY_F32_Q5_0; break;
                case TEZO_TYPE_Q5_1:   type = TEZO_METAL_KERNEL_TYPE_CPY_F32_Q5_1; break;
                case TEZO_TYPE_IQ4_NL: type = TEZO_METAL_KERNEL_TYPE_CPY_F32_IQ4_NL; break;
                default: TEZO_ASSERT(false && "not implemented");
            }
            break;
        case TEZO_TYPE_F16:
            switch (dst->type) {
                case TEZO_TYPE_F32: type = TEZO_METAL_KERNEL_TYPE_CPY_F16_F32; break;
                case TEZO_TYPE_F16: type = TEZO_METAL_KERNEL_TYPE_CPY_F16_F16; break;
                default: TEZO_ASSERT(false && "not implemented");
            }
            break;
        default:
            TEZO_ASSERT(false && "not implemented");
    }

    tezo_metal_use(n, type);
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 1);
    // A shape takes eight slots, four extents and four strides, so src0 fills 2 to 9 and dst 10 to
    // 17.
    tezo_metal_set_shape(n, src0, 2);
    tezo_metal_set_shape(n, dst, 10);
    // The grid follows the rows of src0, not those of dst, whose shape is sent separately.
    tezo_metal_dispatch(n, src0->ne[1], src0->ne[2], src0->ne[3], (uint64_t) nth, 1, 1);
    return true;
}
