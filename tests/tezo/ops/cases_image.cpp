// Rows for the rotary, convolution, pooling, image and sequence constructors.
#include "op_cases.h"

namespace ops_test {

namespace {

// Builds the expected parameter list of a rope op, so that the rows name values rather than slot
// positions. The order is the contract: a slot moved here changes the expectation of every rope
// row at once. The arguments follow slot order, and as most are plain numbers, two swapped ones
// would still compile.
std::vector<int32_t> rope_slots(int n_dims, int mode, int n_ctx, int n_orig_ctx, float base, float scale, float ext,
                                float attn, float beta_fast, float beta_slow, float xpos_base, bool down) {
    // Thirteen slots. The first is a constant 0 that no argument controls, so n_dims sits at index
    // 1 and mode at index 2. The seven floats go through bits() to fit an integer list, and the
    // flag becomes 1 or 0.
    return { 0, n_dims, mode, n_ctx, n_orig_ctx, bits(base), bits(scale), bits(ext), bits(attn), bits(beta_fast),
             bits(beta_slow), bits(xpos_base), down ? 1 : 0 };
}

} // namespace

// The rope rows share two parameter lists built up front, which lets a plain call and its in-place
// form be held to the same expectation. The other rows spell out their parameters. Unlike many
// element-wise in-place rows, the three in-place rope rows here expect G::marks.
std::vector<op_case> image_cases() {
    // The short calls pass only 64, 2 and 512. The rest of this list is what the constructor must
    // fill in by itself: base 10000, scale 1, attn 1 and zeros elsewhere. A changed default in the
    // library shows up as a mismatch here.
    const auto plain = rope_slots(64, 2, 512, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false);
    // These values are repeated as literals in the rope_custom and rope_custom_inplace calls
    // below, so both places must change together. Except for xpos_base and down, which those calls
    // do not take, they differ from the defaults in plain wherever the caller can set a float, so
    // a dropped argument is noticed.
    const auto custom = rope_slots(64, 2, 512, 4096, 5e5f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f, 0.0f, false);
    // Shapes worked by hand: im2col 1d has rows of 3 * 4 = 12 and width (10 + 2 - 2 - 1) / 1 + 1 =
    // 10. conv_transpose_1d gives (10 - 1) * 2 + 3 = 21, and the 2d form (6 - 1) * 2 + 3 = 13 by
    // (7 - 1) * 2 + 2 = 14. pool_1d gives (10 + 2 - 3) / 2 + 1 = 5, rounding down. In pool_2d the
    // padding 0.5 counts in the shape but is expected as parameter 0. arange covers 0, 3, 6, 9,
    // hence 4. timestep_embedding rounds the odd 7 up to 8 in the shape yet keeps 7 as its
    // parameter.
    return {
        { "rope", [](env & e) { return tezo_rope(e.ctx, e.f("a", 128, 8, 6), e.i32("b", 6), 64, 2, 512); },
          TEZO_OP_ROPE, F32, { 128, 8, 6, 1 }, plain, { 0, 1 }, NOT_VIEW, G::marks },
        { "rope_inplace", [](env & e) { return tezo_rope_inplace(e.ctx, e.f("a", 128, 8, 6), e.i32("b", 6), 64, 2, 512); },
          TEZO_OP_ROPE, F32, { 128, 8, 6, 1 }, plain, { 0, 1 }, 0, G::marks, "a (view)" },
        { "rope_custom", [](env & e) { return tezo_rope_custom(e.ctx, e.f("a", 128, 8, 6), e.i32("b", 6), 64, 2, 512, 4096,
                                                               5e5f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f); },
          TEZO_OP_ROPE, F32, { 128, 8, 6, 1 }, custom, { 0, 1 }, NOT_VIEW, G::marks },
        { "rope_custom_inplace", [](env & e) { return tezo_rope_custom_inplace(e.ctx, e.f("a", 128, 8, 6), e.i32("b", 6), 64, 2,
                                                                               512, 4096, 5e5f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f); },
          TEZO_OP_ROPE, F32, { 128, 8, 6, 1 }, custom, { 0, 1 }, 0, G::marks, "a (view)" },
        { "rope_xpos_inplace", [](env & e) { return tezo_rope_xpos_inplace(e.ctx, e.f("a", 128, 8, 6), e.i32("b", 6), 64, 512.0f, true); },
          TEZO_OP_ROPE, F32, { 128, 8, 6, 1 },
          rope_slots(64, 0, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 512.0f, true), { 0, 1 }, 0, G::marks, "a (view)" },
        { "rope_back", [](env & e) { return tezo_rope_back(e.ctx, e.f("a", 128, 8, 6), e.i32("b", 6), 64, 2, 512, 4096,
                                                           5e5f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f, 256.0f, true); },
          TEZO_OP_ROPE_BACK, F32, { 128, 8, 6, 1 },
          rope_slots(64, 2, 512, 4096, 5e5f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f, 256.0f, true), { 0, 1 }, NOT_VIEW, G::never },

        { "im2col 1d", [](env & e) { return tezo_im2col(e.ctx, e.t("a", F16, 3, 4, 8), e.f("b", 10, 4, 2), 1, 0, 1, 0, 1, 0, false, F16); },
          TEZO_OP_IM2COL, F16, { 12, 10, 2, 1 }, { 1, 0, 1, 0, 1, 0, 0 }, { 0, 1 }, NOT_VIEW, G::refuses },
        { "im2col 2d", [](env & e) { return tezo_im2col(e.ctx, e.t("a", F16, 3, 3, 4, 8), e.f("b", 9, 7, 4, 2), 2, 1, 1, 0, 1, 2,
                                                        true, F32); },
          // OW = (9 + 2 - 2 - 1) / 2 + 1 = 5, OH = (7 + 0 - 4 - 1) / 1 + 1 = 3
          TEZO_OP_IM2COL, F32, { 36, 5, 3, 2 }, { 2, 1, 1, 0, 1, 2, 1 }, { 0, 1 }, NOT_VIEW, G::refuses },
        { "conv_transpose_1d", [](env & e) { return tezo_conv_transpose_1d(e.ctx, e.f("a", 3, 4, 8), e.f("b", 10, 8), 2, 0, 1); },
          TEZO_OP_CONV_TRANSPOSE_1D, F32, { 21, 4, 1, 1 }, { 2, 0, 1 }, { 0, 1 }, NOT_VIEW, G::refuses },
        { "conv_transpose_2d_p0", [](env & e) { return tezo_conv_transpose_2d_p0(e.ctx, e.t("a", F16, 3, 2, 5, 4), e.f("b", 6, 7, 4, 2), 2); },
          TEZO_OP_CONV_TRANSPOSE_2D, F32, { 13, 14, 5, 2 }, { 2 }, { 0, 1 }, NOT_VIEW, G::refuses },

        { "pool_1d", [](env & e) { return tezo_pool_1d(e.ctx, e.f("a", 10, 3, 2), TEZO_OP_POOL_AVG, 3, 2, 1); },
          TEZO_OP_POOL_1D, F32, { 5, 3, 2, 1 }, { TEZO_OP_POOL_AVG, 3, 2, 1 }, { 0 }, NOT_VIEW, G::refuses },
        { "pool_2d", [](env & e) { return tezo_pool_2d(e.ctx, e.f("a", 10, 8, 3, 2), TEZO_OP_POOL_MAX, 3, 2, 2, 2, 0.5f, 1.0f); },
          // ne0: (10 + 1 - 3) / 2 + 1 = 5; ne1: (8 + 2 - 2) / 2 + 1 = 5; dimension 3 is not kept
          TEZO_OP_POOL_2D, F32, { 5, 5, 3, 1 }, { TEZO_OP_POOL_MAX, 3, 2, 2, 2, 0, 1 }, { 0 }, NOT_VIEW, G::refuses },
        { "upscale", [](env & e) { return tezo_upscale(e.ctx, e.t("a", F16, 4, 4, 3), 2); },
          TEZO_OP_UPSCALE, F16, { 8, 8, 3, 1 }, {}, { 0 }, NOT_VIEW, G::refuses },
        { "upscale_ext", [](env & e) { return tezo_upscale_ext(e.ctx, e.f("a", 4, 4, 3), 5, 6, 3, 2); },
          TEZO_OP_UPSCALE, F32, { 5, 6, 3, 2 }, {}, { 0 }, NOT_VIEW, G::refuses },
        { "pad", [](env & e) { return tezo_pad(e.ctx, e.f("a", 4, 4, 3), 1, 2, 0, 3); },
          TEZO_OP_PAD, F32, { 5, 6, 3, 4 }, {}, { 0 }, NOT_VIEW, G::refuses },

        { "arange", [](env & e) { return tezo_arange(e.ctx, 0.0f, 10.0f, 3.0f); },
          TEZO_OP_ARANGE, F32, { 4, 1, 1, 1 }, { bits(0.0f), bits(10.0f), bits(3.0f) }, {}, NOT_VIEW, G::never },
        { "timestep_embedding", [](env & e) { return tezo_timestep_embedding(e.ctx, e.f("a", 6), 7, 10000); },
          TEZO_OP_TIMESTEP_EMBEDDING, F32, { 8, 6, 1, 1 }, { 7, 10000 }, { 0 }, NOT_VIEW, G::refuses },
        { "argsort", [](env & e) { return tezo_argsort(e.ctx, e.f("a", 10, 3, 2), TEZO_SORT_ORDER_DESC); },
          TEZO_OP_ARGSORT, I32, { 10, 3, 2, 1 }, { TEZO_SORT_ORDER_DESC }, { 0 }, NOT_VIEW, G::never },
    };
}

// Most rows break one condition and keep the related ones true, so the expected text points at a
// single cause. With 6 slices in a, for example, the positions tensor of 6 by 2 has the right
// length and fails only for not being a vector, while lengths 5 and 7 miss the count from both
// sides.
std::vector<death_case> image_deaths() {
    // "rope_back positions" also passes mode 4, which the glm row shows is refused, so it pins the
    // order too: the vector condition has to fire first. Some rows fail on a computed size. A
    // kernel of 9 over 3 inputs at stride 2 gives (3 - 8 - 1) / 2 + 1 = -2, pad gives 4 - 5 = -1,
    // and top_k passes -1 through, since 10 >= -1 holds. In arange, a zero step makes the count
    // infinite and a negative one makes it -5; one condition catches both. A second stride of 0 is
    // refused for 2d im2col only, as the 1d case above passes it.
    return {
        { "rope positions vector", [](env & e) { tezo_rope(e.ctx, e.f(128, 8, 6), e.i32(6, 2), 64, 0, 0); },
          "tezo_is_vector(b)" },
        { "rope positions type", [](env & e) { tezo_rope(e.ctx, e.f(128, 8, 6), e.t(TEZO_TYPE_I64, 6), 64, 0, 0); },
          "b->type == TEZO_TYPE_I32" },
        { "rope positions count", [](env & e) { tezo_rope_inplace(e.ctx, e.f(128, 8, 6), e.i32(5), 64, 0, 0); },
          "a->ne[2] == b->ne[0]" },
        { "rope_custom positions", [](env & e) { tezo_rope_custom(e.ctx, e.f(128, 8, 6), e.i32(7), 64, 0, 0, 0, 1e4f, 1, 0, 1, 32, 1); },
          "a->ne[2] == b->ne[0]" },
        { "rope_xpos_inplace positions", [](env & e) { tezo_rope_xpos_inplace(e.ctx, e.f(128, 8, 6), e.f(6), 64, 512.0f, false); },
          "b->type == TEZO_TYPE_I32" },
        { "rope_back positions", [](env & e) { tezo_rope_back(e.ctx, e.f(128, 8, 6), e.i32(6, 2), 64, 4, 0, 0, 1e4f, 1, 0, 1, 32, 1, 0, false); },
          "tezo_is_vector(b)" },
        { "rope_back glm", [](env & e) { tezo_rope_back(e.ctx, e.f(128, 8, 6), e.i32(6), 64, 4, 0, 0, 1e4f, 1, 0, 1, 32, 1, 0, false); },
          "(mode & 4) == 0 && \"tezo_rope_back() for ChatGLM not implemented yet\"" },
        { "im2col 1d channels", [](env & e) { tezo_im2col(e.ctx, e.f(3, 4, 8), e.f(10, 5, 2), 1, 0, 1, 0, 1, 0, false, F16); },
          "a->ne[1] == b->ne[1]" },
        { "im2col 2d channels", [](env & e) { tezo_im2col(e.ctx, e.f(3, 3, 4, 8), e.f(9, 7, 5), 1, 1, 0, 0, 1, 1, true, F16); },
          "a->ne[2] == b->ne[2]" },
        { "im2col zero stride", [](env & e) { tezo_im2col(e.ctx, e.f(3, 4, 8), e.f(10, 4, 2), 0, 0, 1, 0, 1, 0, false, F16); },
          "s0 > 0" },
        { "im2col 2d zero stride", [](env & e) { tezo_im2col(e.ctx, e.f(3, 3, 4, 8), e.f(9, 7, 4), 1, 0, 0, 0, 1, 1, true, F16); },
          "s1 > 0" },
        { "im2col kernel past the input", [](env & e) { tezo_im2col(e.ctx, e.f(9, 4, 8), e.f(3, 4, 2), 2, 0, 0, 0, 1, 0, false, F16); },
          "ne[i] >= 0" },
        { "conv_transpose_1d matrix", [](env & e) { tezo_conv_transpose_1d(e.ctx, e.f(3, 4, 8), e.f(10, 8, 2), 1, 0, 1); },
          "tezo_is_matrix(b)" },
        { "conv_transpose_1d channels", [](env & e) { tezo_conv_transpose_1d(e.ctx, e.f(3, 4, 8), e.f(10, 7), 1, 0, 1); },
          "a->ne[2] == b->ne[1]" },
        { "conv_transpose_1d 4d", [](env & e) { tezo_conv_transpose_1d(e.ctx, e.f(3, 4, 8, 2), e.f(10, 8), 1, 0, 1); },
          "a->ne[3] == 1" },
        { "conv_transpose_1d padding", [](env & e) { tezo_conv_transpose_1d(e.ctx, e.f(3, 4, 8), e.f(10, 8), 1, 1, 1); },
          "p0 == 0" },
        { "conv_transpose_1d dilation", [](env & e) { tezo_conv_transpose_1d(e.ctx, e.f(3, 4, 8), e.f(10, 8), 1, 0, 2); },
          "d0 == 1" },
        { "conv_transpose_2d_p0", [](env & e) { tezo_conv_transpose_2d_p0(e.ctx, e.f(3, 3, 5, 4), e.f(6, 6, 3), 1); },
          "a->ne[3] == b->ne[2]" },
        { "pool_1d zero stride", [](env & e) { tezo_pool_1d(e.ctx, e.f(10), TEZO_OP_POOL_MAX, 3, 0, 0); }, "s0 > 0" },
        { "pool_2d zero stride", [](env & e) { tezo_pool_2d(e.ctx, e.f(10, 10), TEZO_OP_POOL_MAX, 3, 3, 1, 0, 0, 0); },
          "s0 > 0 && s1 > 0" },
        { "upscale_ext ne0", [](env & e) { tezo_upscale_ext(e.ctx, e.f(4, 4, 3), 3, 8, 3, 1); }, "a->ne[0] <= ne0" },
        { "upscale_ext ne1", [](env & e) { tezo_upscale_ext(e.ctx, e.f(4, 4, 3), 8, 3, 3, 1); }, "a->ne[1] <= ne1" },
        { "upscale_ext ne2", [](env & e) { tezo_upscale_ext(e.ctx, e.f(4, 4, 3), 8, 8, 2, 1); }, "a->ne[2] <= ne2" },
        { "upscale_ext ne3", [](env & e) { tezo_upscale_ext(e.ctx, e.f(4, 4, 3, 2), 8, 8, 3, 1); }, "a->ne[3] <= ne3" },
        { "pad below zero", [](env & e) { tezo_pad(e.ctx, e.f(4, 4), -5, 0, 0, 0); }, "ne[i] >= 0" },
        { "arange", [](env & e) { tezo_arange(e.ctx, 5.0f, 5.0f, 1.0f); }, "stop > start" },
        { "arange zero step", [](env & e) { tezo_arange(e.ctx, 0.0f, 5.0f, 0.0f); }, "steps >= 0.0f && steps < 9.0e18f" },
        { "arange negative step", [](env & e) { tezo_arange(e.ctx, 0.0f, 5.0f, -1.0f); }, "steps >= 0.0f && steps < 9.0e18f" },
        { "top_k", [](env & e) { tezo_top_k(e.ctx, e.f(10, 3), 11); }, "a->ne[0] >= k" },
        { "top_k negative", [](env & e) { tezo_top_k(e.ctx, e.f(10, 3), -1); }, "ne[i] >= 0" },
    };
}

} // namespace ops_test
