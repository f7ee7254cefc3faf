// Writes a few small valid zekt files into the directory given, as the fuzzer's starting corpus.
#include "zekt.h"

#include <string>

// Builds one set of keys, covering scalars, strings and arrays, plus an F32 and a Q4_0 tensor, and
// writes it twice, with the last argument of the write call false and then true. Both contexts are
// freed only after the second write, since the tensors belong to tctx.
int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    tezo_context * tctx = tezo_init({ 1 << 16, nullptr, false });
    tezo_tensor * a = tezo_set_name(tezo_new_tensor_2d(tctx, TEZO_TYPE_F32, 4, 2), "a");
    tezo_tensor * b = tezo_set_name(tezo_new_tensor_1d(tctx, TEZO_TYPE_Q4_0, 32), "b");
    tezo_set_zero(a);

    zekt_context * ctx = zekt_init_empty();
    zekt_set_val_str(ctx, "general.name", "seed");
    zekt_set_val_u32(ctx, "general.alignment", 16);
    zekt_set_val_f32(ctx, "f", 0.5f);
    zekt_set_val_bool(ctx, "flag", true);
    // The last entry is empty, so the corpus has a zero-length string.
    const char * tokens[] = { "a", "bc", "" };
    zekt_set_arr_str(ctx, "tokens", tokens, 3);
    const int32_t ints[] = { 1, -2, 3 };
    zekt_set_arr_data(ctx, "ints", ZEKT_TYPE_INT32, ints, 3);
    zekt_add_tensor(ctx, a);
    zekt_add_tensor(ctx, b);

    bool ok = zekt_write_to_file(ctx, (dir + "/full.zekt").c_str(), false);
    // The call stands before ok, so this file is written even if the first one failed.
    ok = zekt_write_to_file(ctx, (dir + "/meta.zekt").c_str(), true) && ok;
    zekt_free(ctx);
    tezo_free(tctx);
    return ok ? 0 : 1;
}
