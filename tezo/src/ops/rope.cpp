// Rotary position embedding constructors and the YaRN correction range their kernels use.
#include "ops/ops_impl.h"

#include <algorithm>
#include <cmath>

using namespace tezo::ops;

namespace {

// Gathers the rotary settings in one record, packs them into the result's op_params and builds the
// ROPE or ROPE_BACK node. The forward forms fill the record through plain_rope or custom_rope and
// pass it to rope_impl, which checks the positions, creates the result, stores the slots and
// finishes it. The backward form takes every setting from its caller and does these steps itself.
// The YaRN range function stands apart: it touches no tensor and turns two beta values into a pair
// of dimensions.
struct rope_args {
    int n_dims, mode, n_ctx, n_orig_ctx;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    bool xpos_down;
};

// The 13 slots the rotary kernels read: 0 (unused), four integers, seven floats, the flag.
void store_rope_params(tezo_tensor * result, const rope_args & r) {
    // The order is a contract with whoever reads the slots: n_dims in 1, mode in 2, n_ctx in 3,
    // n_orig_ctx in 4, then freq_base in 5 through xpos_base in 11.
    int32_t params[13] = { 0, r.n_dims, r.mode, r.n_ctx, r.n_orig_ctx };
    const float floats[7] = { r.freq_base, r.freq_scale, r.ext_factor, r.attn_factor, r.beta_fast, r.beta_slow,
                              r.xpos_base };
    // Copied as bits, because assigning a float to an int32_t would convert it and a freq_scale of
    // 0.5 would become 0.
    memcpy(params + 5, floats, sizeof(floats));
    memcpy(params + 12, &r.xpos_down, sizeof(bool));   // the lowest byte; the rest stay 0
    tezo_set_op_params(result, params, sizeof(params));
}

// Axis 2 of a needs one int32 position per index, so a of {64, 8, 10, 1} takes a vector b of 10
// entries.
void check_positions(const tezo_tensor * a, const tezo_tensor * b) {
    TEZO_ASSERT(tezo_is_vector(b));
    TEZO_ASSERT(b->type == TEZO_TYPE_I32);
    TEZO_ASSERT(a->ne[2] == b->ne[0]);
}

tezo_tensor * rope_impl(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, const rope_args & r, bool inplace) {
    check_positions(a, b);
    // Only a decides; the integer positions take no part in differentiation.
    const bool is_node = any_grad({ a });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    store_rope_params(result, r);
    return finish(ctx, result, TEZO_OP_ROPE, is_node, { a, b });
}

rope_args plain_rope(int n_dims, int mode, int n_ctx) {
    // These values are positional and must follow the field order of rope_args: n_orig_ctx 0,
    // freq_base 10000, freq_scale 1, ext_factor 0, attn_factor 1, then zeros for both betas and
    // xpos_base.
    return { n_dims, mode, n_ctx, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false };
}

rope_args custom_rope(int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base, float freq_scale,
                      float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return { n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow,
             0.0f, false };
}

} // namespace

tezo_tensor * tezo_rope(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, int mode, int n_ctx) {
    return rope_impl(ctx, a, b, plain_rope(n_dims, mode, n_ctx), false);
}

tezo_tensor * tezo_rope_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, int mode, int n_ctx) {
    return rope_impl(ctx, a, b, plain_rope(n_dims, mode, n_ctx), true);
}

tezo_tensor * tezo_rope_custom(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, int mode, int n_ctx,
                               int n_orig_ctx, float freq_base, float freq_scale, float ext_factor,
                               float attn_factor, float beta_fast, float beta_slow) {
    return rope_impl(ctx, a, b, custom_rope(n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor,
                                            attn_factor, beta_fast, beta_slow), false);
}

tezo_tensor * tezo_rope_custom_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, int mode,
                                       int n_ctx, int n_orig_ctx, float freq_base, float freq_scale,
                                       float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return rope_impl(ctx, a, b, custom_rope(n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor,
                                            attn_factor, beta_fast, beta_slow), true);
}

tezo_tensor * tezo_rope_xpos_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, float base,
                                     bool down) {
    rope_args r = plain_rope(n_dims, 0, 0);
    // Must follow plain_rope, which sets xpos_base to 0 and the flag to false.
    r.xpos_base = base;
    r.xpos_down = down;
    return rope_impl(ctx, a, b, r, true);
}

// Gives the result no gradient even when a has one, and writes to a fresh tensor, never into a.
tezo_tensor * tezo_rope_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, int mode, int n_ctx,
                             int n_orig_ctx, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                             float beta_fast, float beta_slow, float xpos_base, bool xpos_down) {
    check_positions(a, b);
    // A mode with the bit of value 4 set stops here; the string is always true and does not alter
    // the test.
    TEZO_ASSERT((mode & 4) == 0 && "tezo_rope_back() for ChatGLM not implemented yet");
    tezo_tensor * result = tezo_dup_tensor(ctx, a);
    store_rope_params(result, { n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                                beta_fast, beta_slow, xpos_base, xpos_down });
    return finish(ctx, result, TEZO_OP_ROPE_BACK, false, { a, b });
}

// The rotary dimension at which a wavelength of 2*pi*n_orig_ctx / beta turns over:
// n_dims * log(n_orig_ctx / (beta * 2 * pi)) / (2 * log(base)).
static float rope_yarn_corr_dim(int n_dims, int n_orig_ctx, float n_rot, float base) {
    const float pi = 3.14159274f;
    // Both sums are doublings, 2 * n_rot and 2 * log(base). With a base above 1, a larger n_rot
    // gives a smaller dimension.
    return ((float) n_dims * logf((float) n_orig_ctx / ((n_rot + n_rot) * pi))) / (logf(base) + logf(base));
}

// With n_dims 128, n_orig_ctx 2048, freq_base 10000, beta_fast 32 and beta_slow 1, the raw
// dimensions are about 16.1 and 40.2, so dims becomes {16, 41}.
void tezo_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                              float dims[2]) {
    const float start = floorf(rope_yarn_corr_dim(n_dims, n_orig_ctx, beta_fast, freq_base));
    const float end = ceilf(rope_yarn_corr_dim(n_dims, n_orig_ctx, beta_slow, freq_base));
    // Rounding outward can leave the valid dimensions, so the low end is held at 0 or above and
    // the high end at n_dims - 1 or below.
    dims[0] = std::max(0.0f, start);
    dims[1] = std::min((float) (n_dims - 1), end);
}
