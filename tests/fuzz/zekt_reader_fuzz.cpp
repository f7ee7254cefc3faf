// Feeds arbitrary bytes to the zekt reader as a file: it must refuse or read them without a
// crash, an out-of-bounds access or a leak, and whatever it reads must serialise again.
#include "zekt.h"
#include "zekt/zekt_impl.h"

#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;   // an in-memory stream cannot be empty
    }
    for (int mode = 0; mode < 3; mode++) {
        FILE * file = fmemopen((void *) data, size, "rb");
        if (file == nullptr) {
            return 0;
        }
        tezo_context * tctx = nullptr;
        zekt_init_params params = { mode == 2, mode == 0 ? nullptr : &tctx };
        zekt_context * ctx = zekt_init_from_stream(file, size, params);
        fclose(file);
        if (ctx == nullptr) {
            continue;
        }
        for (int i = 0; i < zekt_get_n_kv(ctx); i++) {
            if (zekt_get_kv_type(ctx, i) == ZEKT_TYPE_ARRAY && zekt_get_arr_type(ctx, i) == ZEKT_TYPE_STRING) {
                for (int j = 0; j < zekt_get_arr_n(ctx, i); j++) {
                    (void) zekt_get_arr_str(ctx, i, j);
                }
            }
        }
        // What was read serialises to exactly the bytes the reader consumed before the data.
        // A file may ask for an alignment of up to 2^31 bytes: its padding is only counted.
        const size_t meta_size = zekt_get_meta_size(ctx);
        if (meta_size != zekt_get_data_offset(ctx)) {
            __builtin_trap();
        }
        if (meta_size <= (1u << 20)) {
            std::vector<uint8_t> meta(meta_size);
            zekt_get_meta_data(ctx, meta.data());
            // Everything before the padding is the file's own bytes, byte for byte.
            const size_t alignment = ctx->alignment;
            ctx->alignment = 1;
            const size_t unpadded = zekt_get_meta_size(ctx);
            ctx->alignment = alignment;
            if (unpadded > size || memcmp(meta.data(), data, unpadded) != 0) {
                __builtin_trap();
            }
        }
        zekt_free(ctx);
        tezo_free(tctx);
    }
    return 0;
}
