// Rows for fused attention, state-space, window, custom, loss and parameter constructors.
#include "op_cases.h"

namespace ops_test {

namespace {

// Supplies two tables of tensor-constructor checks: attention_cases() pairs a lambda that builds
// one node with the op, type, shape, parameter slots and sources expected on it, and
// attention_deaths() pairs a lambda that breaks a precondition with the assertion text expected.
// The lambdas capture nothing and take their context from the env passed in, so building a table
// creates no tensor. Callback rows share the empty functions and userdata_target below: the same
// address goes into the constructor and, split into 32-bit slots, into the expected parameters. No
// row calls a callback itself.
void unary_fn(int, float *, const float *) {}
void binary_fn(int, float *, const float *, const float *) {}
void custom1_f32_fn(tezo_tensor *, const tezo_tensor *) {}
void custom2_f32_fn(tezo_tensor *, const tezo_tensor *, const tezo_tensor *) {}
void custom3_f32_fn(tezo_tensor *, const tezo_tensor *, const tezo_tensor *, const tezo_tensor *) {}
// These three take two ints and a void * after the tensors, unlike the _f32 callbacks above. That
// difference decides which helper a row needs: fn_params for a bare function pointer,
// custom_params for a pointer stored with a task count and userdata.
void custom1_fn(tezo_tensor *, const tezo_tensor *, int, int, void *) {}
void custom2_fn(tezo_tensor *, const tezo_tensor *, const tezo_tensor *, int, int, void *) {}
void custom3_fn(tezo_tensor *, const tezo_tensor *, const tezo_tensor *, const tezo_tensor *, int, int, void *) {}

// Only the address is used; the value is never read here. It must be the same object in the
// constructor call and in custom_params, or the userdata slots would differ. Making it const would
// stop &userdata_target from converting to void *.
int userdata_target = 0;

// Covers callbacks whose whole parameter record is the function pointer, held as two 32-bit slots.
// The slot order is whatever fn_slots produces, so it must match the way the pointer lies in the
// node's parameters.
std::vector<int32_t> fn_params(std::array<int32_t, 2> fn) { return { fn[0], fn[1] }; }

// The custom record: function, task count, 0, userdata.
template <typename F> std::vector<int32_t> custom_params(F * fn, int n_tasks) {
    // The template accepts the function's exact type, so one helper serves the one, two and three
    // operand callbacks without a cast at the call site.
    const auto f = fn_slots(fn);
    // Going through uintptr_t and then widening to uint64_t fills two slots whatever the pointer
    // width of the platform.
    const auto u = slots64((uint64_t) (uintptr_t) &userdata_target);
    // Six slots, 24 bytes: function in 0 and 1, task count in 2, a zero in 3, userdata in 4 and 5.
    // The zero puts userdata at byte 16, a multiple of eight, as an 8-byte pointer after a 4-byte
    // count needs. It is an expected value like the others, so leftover bytes in that gap would
    // count as a mismatch. For custom_params(custom2_fn, 3) slot 2 is 3.
    return { f[0], f[1], n_tasks, 0, u[0], u[1] };
}

// A query batch of 7 over 256 cached keys; the mask rows are padded to 32.
tezo_tensor * flash_ext(env & e, bool masked) {
    // The 32 query heads are served by 8 key and value heads, which is allowed because 32 is a
    // multiple of 8. The "flash_attn_ext heads" death row uses 30 query heads, which leaves a
    // remainder of 6 and fails tezo_can_mul_mat(k, q).
    tezo_tensor * q = e.f("a", 128, 7, 32);
    // Keys and values are F16 while the query is F32, and both rows built from this helper still
    // expect an F32 result. The values have the same 128 by 256 layout as the keys here, whereas
    // the tezo_flash_attn row passes them transposed, as 16 by 64 against keys of 64 by 16.
    tezo_tensor * k = e.t("b", F16, 128, 256, 8);
    tezo_tensor * v = e.t("c", F16, 128, 256, 8);
    // Without a mask the fourth operand is null, so the unmasked row lists sources 0, 1 and 2
    // only. With one, its 32 rows cover the 7 queries rounded up to the padding; 31 rows are
    // refused in the death table.
    tezo_tensor * mask = masked ? e.t("d", F16, 256, 32) : nullptr;
    // The bias has to drop to 0.0f together with the mask, because a positive bias with a null
    // mask trips an assertion, as the "bias without mask" death row shows. Both floats reappear in
    // the rows through bits(): parameters are 32-bit integers, and converting 0.125 by value would
    // give 0.
    return tezo_flash_attn_ext(e.ctx, q, k, v, mask, 0.125f, masked ? 8.0f : 0.0f);
}

} // namespace

// Each in-place row repeats the op, shape and sources of its plain twin but expects 0 instead of
// NOT_VIEW, G::never and the name "a (view)", since the result shares the first operand's data.
// Operands are created inside the argument list, where C++ leaves the evaluation order open, so a
// row must not depend on which is created first; the letters follow argument position. The
// map_custom1_inplace row passes TEZO_N_TASKS_MAX and expects -1 in the task slot.
std::vector<op_case> attention_cases() {
    // Some expected shapes need arithmetic. ssm_conv packs outputs and states into one row: 16 * 5
    // + 4 * 16 * 2 = 208. ssm_scan does likewise: 32 * 5 + 16 * 32 * 2 = 1184. win_part pads 10 by
    // 7 up to 12 by 8, which gives 3 by 2 windows of side 4, hence 6 slices and parameters 3, 2,
    // 4; win_unpart needs the original 10 and 7 passed back because the padding hides them.
    // flash_attn_ext puts heads before queries, 128, 32, 7, where flash_attn keeps the query's
    // shape.
    return {
        { "flash_attn", [](env & e) { return tezo_flash_attn(e.ctx, e.f("a", 64, 7, 8), e.f("b", 64, 16, 4), e.f("c", 16, 64, 4), true); },
          TEZO_OP_FLASH_ATTN, F32, { 64, 7, 8, 1 }, { 1 }, { 0, 1, 2 }, NOT_VIEW, G::marks },
        { "flash_attn_ext", [](env & e) { return flash_ext(e, true); },
          TEZO_OP_FLASH_ATTN_EXT, F32, { 128, 32, 7, 1 }, { bits(0.125f), bits(8.0f), TEZO_PREC_DEFAULT }, { 0, 1, 2, 3 },
          NOT_VIEW, G::marks },
        { "flash_attn_ext unmasked", [](env & e) { return flash_ext(e, false); },
          TEZO_OP_FLASH_ATTN_EXT, F32, { 128, 32, 7, 1 }, { bits(0.125f), bits(0.0f), TEZO_PREC_DEFAULT }, { 0, 1, 2 },
          NOT_VIEW, G::marks },
        { "flash_ff", [](env & e) { return tezo_flash_ff(e.ctx, e.f("a", 16, 4), e.f("b", 16, 32), e.f("c", 32), e.f("d", 32, 16), e.f("e", 16)); },
          TEZO_OP_FLASH_FF, F32, { 16, 4, 1, 1 }, {}, { 0, 1, 2, 3, 4 }, NOT_VIEW, G::marks },
        { "flash_attn_back", [](env & e) { return tezo_flash_attn_back(e.ctx, e.f("a", 64, 5, 2), e.f("b", 64, 7, 2), e.f("c", 7, 64, 2),
                                                                       e.f("d", 64, 5, 2), true); },
          // (2560 + 2 * 3584) / 4
          TEZO_OP_FLASH_ATTN_BACK, F32, { 2432, 1, 1, 1 }, { 1 }, { 0, 1, 2, 3 }, NOT_VIEW, G::never },

        { "ssm_conv", [](env & e) { return tezo_ssm_conv(e.ctx, e.f("a", 3, 16, 2), e.f("b", 16, 5), e.f("c", 4, 16), e.i32("d", 2, 5)); },
          TEZO_OP_SSM_CONV, F32, { 208, 1, 1, 1 }, {}, { 0, 1, 2, 3 }, NOT_VIEW, G::refuses },
        { "ssm_scan", [](env & e) { return tezo_ssm_scan(e.ctx, e.f("a", 16, 32, 2), e.f("b", 32, 5), e.f("c", 32, 5), e.f("d", 16, 32),
                                                         e.f("e", 16, 5), e.f("f", 16, 5), e.i32("g", 2, 5)); },
          TEZO_OP_SSM_SCAN, F32, { 1184, 1, 1, 1 }, {}, { 0, 1, 2, 3, 4, 5, 6 }, NOT_VIEW, G::refuses },

        { "win_part", [](env & e) { return tezo_win_part(e.ctx, e.f("a", 8, 10, 7), 4); },
          TEZO_OP_WIN_PART, F32, { 8, 4, 4, 6 }, { 3, 2, 4 }, { 0 }, NOT_VIEW, G::refuses },
        { "win_unpart", [](env & e) { return tezo_win_unpart(e.ctx, e.f("a", 8, 4, 4, 6), 10, 7, 4); },
          TEZO_OP_WIN_UNPART, F32, { 8, 10, 7, 1 }, { 4 }, { 0 }, NOT_VIEW, G::refuses },
        { "get_rel_pos", [](env & e) { return tezo_get_rel_pos(e.ctx, e.f("a", 16, 27), 14, 14); },
          TEZO_OP_GET_REL_POS, F16, { 16, 14, 14, 1 }, {}, { 0 }, NOT_VIEW, G::refuses },
        { "add_rel_pos", [](env & e) { return tezo_add_rel_pos(e.ctx, e.f("a", 16, 12, 2), e.f("b", 4, 3, 4, 2), e.f("c", 4, 3, 4, 2)); },
          TEZO_OP_ADD_REL_POS, F32, { 16, 12, 2, 1 }, { 0 }, { 0, 1, 2 }, NOT_VIEW, G::marks },
        { "add_rel_pos_inplace", [](env & e) { return tezo_add_rel_pos_inplace(e.ctx, e.f("a", 16, 12, 2), e.f("b", 4, 3, 4, 2),
                                                                               e.f("c", 4, 3, 4, 2)); },
          TEZO_OP_ADD_REL_POS, F32, { 16, 12, 2, 1 }, { 1 }, { 0, 1, 2 }, 0, G::never, "a (view)" },

        { "map_unary_f32", [](env & e) { return tezo_map_unary_f32(e.ctx, e.f("a", 4, 3), unary_fn); },
          TEZO_OP_MAP_UNARY, F32, { 4, 3, 1, 1 }, fn_params(fn_slots(unary_fn)), { 0 }, NOT_VIEW, G::marks },
        { "map_unary_inplace_f32", [](env & e) { return tezo_map_unary_inplace_f32(e.ctx, e.f("a", 4, 3), unary_fn); },
          TEZO_OP_MAP_UNARY, F32, { 4, 3, 1, 1 }, fn_params(fn_slots(unary_fn)), { 0 }, 0, G::never, "a (view)" },
        { "map_binary_f32", [](env & e) { return tezo_map_binary_f32(e.ctx, e.f("a", 4, 3), e.f("b", 4, 3), binary_fn); },
          TEZO_OP_MAP_BINARY, F32, { 4, 3, 1, 1 }, fn_params(fn_slots(binary_fn)), { 0, 1 }, NOT_VIEW, G::marks },
        { "map_binary_inplace_f32", [](env & e) { return tezo_map_binary_inplace_f32(e.ctx, e.f("a", 4, 3), e.f("b", 4, 3), binary_fn); },
          TEZO_OP_MAP_BINARY, F32, { 4, 3, 1, 1 }, fn_params(fn_slots(binary_fn)), { 0, 1 }, 0, G::never, "a (view)" },
        { "map_custom1_f32", [](env & e) { return tezo_map_custom1_f32(e.ctx, e.f("a", 4, 3), custom1_f32_fn); },
          TEZO_OP_MAP_CUSTOM1_F32, F32, { 4, 3, 1, 1 }, fn_params(fn_slots(custom1_f32_fn)), { 0 }, NOT_VIEW, G::marks },
        { "map_custom1_inplace_f32", [](env & e) { return tezo_map_custom1_inplace_f32(e.ctx, e.f("a", 4, 3), custom1_f32_fn); },
          TEZO_OP_MAP_CUSTOM1_F32, F32, { 4, 3, 1, 1 }, fn_params(fn_slots(custom1_f32_fn)), { 0 }, 0, G::never, "a (view)" },
        { "map_custom2_f32", [](env & e) { return tezo_map_custom2_f32(e.ctx, e.f("a", 4, 3), e.f("b", 2), custom2_f32_fn); },
          TEZO_OP_MAP_CUSTOM2_F32, F32, { 4, 3, 1, 1 }, fn_params(fn_slots(custom2_f32_fn)), { 0, 1 }, NOT_VIEW, G::marks },
        { "map_custom2_inplace_f32", [](env & e) { return tezo_map_custom2_inplace_f32(e.ctx, e.f("a", 4, 3), e.f("b", 2), custom2_f32_fn); },
          TEZO_OP_MAP_CUSTOM2_F32, F32, { 4, 3, 1, 1 }, fn_params(fn_slots(custom2_f32_fn)), { 0, 1 }, 0, G::never, "a (view)" },
        { "map_custom3_f32", [](env & e) { return tezo_map_custom3_f32(e.ctx, e.f("a", 4, 3), e.f("b", 2), e.f("c", 5), custom3_f32_fn); },
          TEZO_OP_MAP_CUSTOM3_F32, F32, { 4, 3, 1, 1 }, fn_params(fn_slots(custom3_f32_fn)), { 0, 1, 2 }, NOT_VIEW, G::marks },
        { "map_custom3_inplace_f32", [](env & e) { return tezo_map_custom3_inplace_f32(e.ctx, e.f("a", 4, 3), e.f("b", 2), e.f("c", 5),
                                                                                       custom3_f32_fn); },
          TEZO_OP_MAP_CUSTOM3_F32, F32, { 4, 3, 1, 1 }, fn_params(fn_slots(custom3_f32_fn)), { 0, 1, 2 }, 0, G::never, "a (view)" },
        { "map_custom1", [](env & e) { return tezo_map_custom1(e.ctx, e.f("a", 4, 3), custom1_fn, 2, &userdata_target); },
          TEZO_OP_MAP_CUSTOM1, F32, { 4, 3, 1, 1 }, custom_params(custom1_fn, 2), { 0 }, NOT_VIEW, G::marks },
        { "map_custom1_inplace", [](env & e) { return tezo_map_custom1_inplace(e.ctx, e.f("a", 4, 3), custom1_fn, TEZO_N_TASKS_MAX,
                                                                              &userdata_target); },
          TEZO_OP_MAP_CUSTOM1, F32, { 4, 3, 1, 1 }, custom_params(custom1_fn, -1), { 0 }, 0, G::never, "a (view)" },
        { "map_custom2", [](env & e) { return tezo_map_custom2(e.ctx, e.f("a", 4, 3), e.f("b", 7), custom2_fn, 3, &userdata_target); },
          TEZO_OP_MAP_CUSTOM2, F32, { 4, 3, 1, 1 }, custom_params(custom2_fn, 3), { 0, 1 }, NOT_VIEW, G::marks },
        { "map_custom2_inplace", [](env & e) { return tezo_map_custom2_inplace(e.ctx, e.f("a", 4, 3), e.f("b", 7), custom2_fn, 3,
                                                                              &userdata_target); },
          TEZO_OP_MAP_CUSTOM2, F32, { 4, 3, 1, 1 }, custom_params(custom2_fn, 3), { 0, 1 }, 0, G::never, "a (view)" },
        { "map_custom3", [](env & e) { return tezo_map_custom3(e.ctx, e.f("a", 4, 3), e.f("b", 7), e.f("c", 1), custom3_fn, 1,
                                                               &userdata_target); },
          TEZO_OP_MAP_CUSTOM3, F32, { 4, 3, 1, 1 }, custom_params(custom3_fn, 1), { 0, 1, 2 }, NOT_VIEW, G::marks },
        { "map_custom3_inplace", [](env & e) { return tezo_map_custom3_inplace(e.ctx, e.f("a", 4, 3), e.f("b", 7), e.f("c", 1), custom3_fn,
                                                                              1, &userdata_target); },
          TEZO_OP_MAP_CUSTOM3, F32, { 4, 3, 1, 1 }, custom_params(custom3_fn, 1), { 0, 1, 2 }, 0, G::never, "a (view)" },

        { "cross_entropy_loss", [](env & e) { return tezo_cross_entropy_loss(e.ctx, e.f("a", 8, 3), e.f("b", 8, 3)); },
          TEZO_OP_CROSS_ENTROPY_LOSS, F32, { 1, 1, 1, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },
        { "cross_entropy_loss_back", [](env & e) { return tezo_cross_entropy_loss_back(e.ctx, e.f("a", 8, 3), e.f("b", 8, 3), e.f("c", 1)); },
          TEZO_OP_CROSS_ENTROPY_LOSS_BACK, F32, { 8, 3, 1, 1 }, {}, { 0, 1, 2 }, NOT_VIEW, G::never },
    };
}

// The second string is spelled as the C expression of the assertion, with the constructor's own
// parameter names and spacing, so renaming a parameter there means editing the row here. Keep all
// other operands valid when changing a row, otherwise an earlier assertion may fire and the text
// will not match. Operands carry no names since no finished node is inspected.
std::vector<death_case> attention_deaths() {
    // Most rows miss a limit narrowly. A relative position table for size 14 needs 2 * 14 - 1 = 27
    // rows, and 26 is given. A width of 15 is not 4 * 4. ssm_conv with a kernel of 4 wants 3 saved
    // columns and gets 4. Transposing is used where the shape must stay right but the strides
    // wrong: transposing 5 by 16 yields a 16 by 5 B whose elements are not adjacent. Task counts 0
    // and -2 both fail, being neither positive nor the -1 of TEZO_N_TASKS_MAX.
    return {
        { "flash_attn", [](env & e) { tezo_flash_attn(e.ctx, e.f(64, 7, 8), e.f(32, 16, 4), e.f(16, 64, 4), false); },
          "tezo_can_mul_mat(k, q)" },
        { "flash_attn_ext heads", [](env & e) { tezo_flash_attn_ext(e.ctx, e.f(128, 7, 30), e.f(128, 256, 8), e.f(128, 256, 8),
                                                                    e.f(256, 32), 1.0f, 0.0f); },
          "tezo_can_mul_mat(k, q)" },
        { "flash_attn_ext mask contiguous", [](env & e) { tezo_flash_attn_ext(e.ctx, e.f(128, 7, 32), e.f(128, 256, 8), e.f(128, 256, 8),
                                                                              tezo_transpose(e.ctx, e.f(32, 256)), 1.0f, 0.0f); },
          "tezo_is_contiguous(mask)" },
        { "flash_attn_ext mask 3d", [](env & e) { tezo_flash_attn_ext(e.ctx, e.f(128, 7, 32), e.f(128, 256, 8), e.f(128, 256, 8),
                                                                      e.f(256, 32, 2), 1.0f, 0.0f); },
          "mask->ne[2] == 1" },
        { "flash_attn_ext mask 4d", [](env & e) { tezo_flash_attn_ext(e.ctx, e.f(128, 7, 32), e.f(128, 256, 8), e.f(128, 256, 8),
                                                                      e.f(256, 32, 1, 2), 1.0f, 0.0f); },
          "mask->ne[3] == 1" },
        { "flash_attn_ext mask padding", [](env & e) { tezo_flash_attn_ext(e.ctx, e.f(128, 7, 32), e.f(128, 256, 8), e.f(128, 256, 8),
                                                                           e.f(256, 31), 1.0f, 0.0f); },
          "mask->ne[1] >= TEZO_PAD(q->ne[1], TEZO_KQ_MASK_PAD) && \"the Flash-Attention kernel requires the mask to be padded to "
          "TEZO_KQ_MASK_PAD and at least n_queries big\"" },
        { "flash_attn_ext bias without mask", [](env & e) { tezo_flash_attn_ext(e.ctx, e.f(128, 7, 32), e.f(128, 256, 8), e.f(128, 256, 8),
                                                                                nullptr, 1.0f, 8.0f); },
          "mask" },
        { "flash_attn_ext_set_prec", [](env & e) { tezo_flash_attn_ext_set_prec(tezo_mul_mat(e.ctx, e.f(4, 4), e.f(4, 4)), TEZO_PREC_F32); },
          "a->op == TEZO_OP_FLASH_ATTN_EXT" },
        { "flash_ff", [](env & e) { tezo_flash_ff(e.ctx, e.f(16, 4), e.f(8, 32), e.f(32), e.f(32, 16), e.f(16)); },
          "tezo_can_mul_mat(b0, a)" },
        { "flash_attn_back q k", [](env & e) { tezo_flash_attn_back(e.ctx, e.f(64, 5, 2), e.f(32, 7, 2), e.f(7, 64, 2), e.f(64, 5, 2), false); },
          "tezo_can_mul_mat(k, q)" },
        { "flash_attn_back v rows", [](env & e) { tezo_flash_attn_back(e.ctx, e.f(64, 5, 2), e.f(64, 7, 2), e.f(6, 64, 2), e.f(64, 5, 2), false); },
          "v->ne[0] == M" },
        { "flash_attn_back v cols", [](env & e) { tezo_flash_attn_back(e.ctx, e.f(64, 5, 2), e.f(64, 7, 2), e.f(7, 32, 2), e.f(64, 5, 2), false); },
          "v->ne[1] == D" },
        { "flash_attn_back d rows", [](env & e) { tezo_flash_attn_back(e.ctx, e.f(64, 5, 2), e.f(64, 7, 2), e.f(7, 64, 2), e.f(32, 5, 2), false); },
          "d->ne[0] == D" },
        { "flash_attn_back d slices", [](env & e) { tezo_flash_attn_back(e.ctx, e.f(64, 5, 2), e.f(64, 7, 2), e.f(7, 64, 2), e.f(64, 5, 1), false); },
          "d->ne[2] == ne2" },

        { "ssm_conv s", [](env & e) { tezo_ssm_conv(e.ctx, e.f(3, 16, 2, 2), e.f(16, 5), e.f(4, 16), e.i32(2, 5)); }, "tezo_is_3d(s)" },
        { "ssm_conv x", [](env & e) { tezo_ssm_conv(e.ctx, e.f(3, 16, 2), e.f(16, 5, 2), e.f(4, 16), e.i32(2, 5)); }, "tezo_is_matrix(x)" },
        { "ssm_conv sq type", [](env & e) { tezo_ssm_conv(e.ctx, e.f(3, 16, 2), e.f(16, 5), e.f(4, 16), e.f(2, 5)); },
          "sq->type == TEZO_TYPE_I32" },
        { "ssm_conv d_conv", [](env & e) { tezo_ssm_conv(e.ctx, e.f(4, 16, 2), e.f(16, 5), e.f(4, 16), e.i32(2, 5)); },
          "s->ne[0] == d_conv - 1" },
        { "ssm_conv n_tokens", [](env & e) { tezo_ssm_conv(e.ctx, e.f(3, 16, 2), e.f(16, 5), e.f(4, 16), e.i32(2, 4)); },
          "sq->ne[1] == n_tokens" },
        { "ssm_scan s", [](env & e) { tezo_ssm_scan(e.ctx, tezo_transpose(e.ctx, e.f(32, 16)), e.f(32, 5), e.f(32, 5), e.f(16, 32),
                                                    e.f(16, 5), e.f(16, 5), e.i32(2, 5)); },
          "tezo_is_contiguous(s)" },
        { "ssm_scan B stride", [](env & e) { tezo_ssm_scan(e.ctx, e.f(16, 32, 2), e.f(32, 5), e.f(32, 5), e.f(16, 32),
                                                           tezo_transpose(e.ctx, e.f(5, 16)), e.f(16, 5), e.i32(2, 5)); },
          "B->nb[0] == tezo_type_size(B->type)" },
        { "ssm_scan dt", [](env & e) { tezo_ssm_scan(e.ctx, e.f(16, 32, 2), e.f(32, 5), e.f(32, 4), e.f(16, 32), e.f(16, 5), e.f(16, 5),
                                                     e.i32(2, 5)); },
          "tezo_are_same_shape(x, dt)" },
        { "ssm_scan C tokens", [](env & e) { tezo_ssm_scan(e.ctx, e.f(16, 32, 2), e.f(32, 5), e.f(32, 5), e.f(16, 32), e.f(16, 5), e.f(16, 4),
                                                           e.i32(2, 5)); },
          "C->ne[1] == n_tokens" },

        { "win_part 4d", [](env & e) { tezo_win_part(e.ctx, e.f(8, 10, 7, 2), 4); }, "a->ne[3] == 1" },
        { "win_part type", [](env & e) { tezo_win_part(e.ctx, e.t(F16, 8, 10, 7), 4); }, "a->type == TEZO_TYPE_F32" },
        { "win_part zero window", [](env & e) { tezo_win_part(e.ctx, e.f(8, 10, 7), 0); }, "w > 0" },
        { "win_unpart type", [](env & e) { tezo_win_unpart(e.ctx, e.t(F16, 8, 4, 4, 6), 10, 7, 4); }, "a->type == TEZO_TYPE_F32" },
        { "get_rel_pos heights", [](env & e) { tezo_get_rel_pos(e.ctx, e.f(16, 27), 14, 13); }, "qh == kh" },
        { "get_rel_pos table", [](env & e) { tezo_get_rel_pos(e.ctx, e.f(16, 26), 14, 14); }, "2*MAX(qh, kh) - 1 == a->ne[1]" },
        { "add_rel_pos shapes", [](env & e) { tezo_add_rel_pos(e.ctx, e.f(16, 12, 2), e.f(4, 3, 4, 2), e.f(4, 4, 3, 2)); },
          "tezo_are_same_shape(pw, ph)" },
        { "add_rel_pos type", [](env & e) { tezo_add_rel_pos(e.ctx, e.f(16, 12, 2), e.f(4, 3, 4, 2), e.t(F16, 4, 3, 4, 2)); },
          "ph->type == TEZO_TYPE_F32" },
        { "add_rel_pos width", [](env & e) { tezo_add_rel_pos_inplace(e.ctx, e.f(15, 12, 2), e.f(4, 3, 4, 2), e.f(4, 3, 4, 2)); },
          "pw->ne[0]*pw->ne[0] == a->ne[0]" },

        { "map_binary_f32", [](env & e) { tezo_map_binary_f32(e.ctx, e.f(4, 3), e.f(4, 2), binary_fn); }, "tezo_are_same_shape(a, b)" },
        { "map_custom1 tasks", [](env & e) { tezo_map_custom1(e.ctx, e.f(4), custom1_fn, 0, nullptr); },
          "n_tasks == TEZO_N_TASKS_MAX || n_tasks > 0" },
        { "map_custom2 tasks", [](env & e) { tezo_map_custom2_inplace(e.ctx, e.f(4), e.f(4), custom2_fn, -2, nullptr); },
          "n_tasks == TEZO_N_TASKS_MAX || n_tasks > 0" },
        { "map_custom3 tasks", [](env & e) { tezo_map_custom3(e.ctx, e.f(4), e.f(4), e.f(4), custom3_fn, 0, nullptr); },
          "n_tasks == TEZO_N_TASKS_MAX || n_tasks > 0" },
        { "cross_entropy_loss", [](env & e) { tezo_cross_entropy_loss(e.ctx, e.f(8, 3), e.f(8, 2)); }, "tezo_are_same_shape(a, b)" },
        { "cross_entropy_loss_back", [](env & e) { tezo_cross_entropy_loss_back(e.ctx, e.f(8, 3), e.f(8, 3), e.f(2)); },
          "tezo_is_scalar(c)" },
        { "set_param twice", [](env & e) {
              // Kept in a local because both calls must receive the same tensor; two separate
              // e.f(4) operands would each be marked once.
              tezo_tensor * p = e.f(4);
              tezo_set_param(e.ctx, p);
              // The first call has to succeed and leave a gradient on p; this one then finds
              // tensor->grad already set and trips the check.
              tezo_set_param(e.ctx, p);
          }, "tensor->grad == NULL" },
    };
}

} // namespace ops_test
