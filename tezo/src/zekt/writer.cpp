// The zekt writer: header, records, descriptions, padding to the alignment, then the tensor
// data, each tensor padded; what the reader consumes before the data offset is exactly this.
#include "zekt/zekt_impl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t INITIAL_BUF_SIZE = 16 * 1024;

// Writes the value's bytes as they lie in memory, so the type of val fixes the field's width.
// Enums are therefore turned into uint32_t first, the width the reader expects.
template <typename T>
void bwrite(zekt_buf * buf, const T & val) { zekt_bwrite_el(buf, &val, sizeof(val)); }

// Zero bytes up to the next multiple of alignment, in one write: a file may ask for a large one.
void bwrite_pad(zekt_buf * buf, size_t alignment) {
    // At offset 100 with alignment 32, rem is 4 and 28 zero bytes lead to 128; at a multiple
    // nothing is added.
    const size_t rem = buf->offset % alignment;
    if (rem != 0) {
        zekt_bwrite_zeros(buf, alignment - rem);
    }
}

void bwrite_value(zekt_buf * buf, const zekt_kv & kv) {
    switch (kv.type) {
        case ZEKT_TYPE_UINT8:
        case ZEKT_TYPE_INT8:
        case ZEKT_TYPE_BOOL:    zekt_bwrite_el(buf, &kv.value, 1); break;
        case ZEKT_TYPE_UINT16:
        case ZEKT_TYPE_INT16:   zekt_bwrite_el(buf, &kv.value, 2); break;
        case ZEKT_TYPE_UINT32:
        case ZEKT_TYPE_INT32:
        case ZEKT_TYPE_FLOAT32: zekt_bwrite_el(buf, &kv.value, 4); break;
        case ZEKT_TYPE_UINT64:
        case ZEKT_TYPE_INT64:
        case ZEKT_TYPE_FLOAT64: zekt_bwrite_el(buf, &kv.value, 8); break;
        case ZEKT_TYPE_STRING:  zekt_bwrite_str(buf, &kv.value.str); break;
        case ZEKT_TYPE_ARRAY: {
            const zekt_type etype = kv.value.arr.type;
            const uint32_t etype_u32 = (uint32_t) etype;
            bwrite(buf, etype_u32);
            bwrite(buf, kv.value.arr.n);
            if (etype == ZEKT_TYPE_STRING) {
                // String elements hold pointers and differ in length, so each is written singly,
                // unlike the fixed-size elements below, which go out as one block.
                for (uint64_t j = 0; j < kv.value.arr.n; j++) {
                    zekt_bwrite_str(buf, &((const zekt_str *) kv.value.arr.data)[j]);
                }
            } else if (etype == ZEKT_TYPE_ARRAY || etype < 0 || etype >= ZEKT_TYPE_COUNT) {
                TEZO_ASSERT(false && "invalid type");
            } else {
                zekt_bwrite_el(buf, kv.value.arr.data, (size_t) kv.value.arr.n * zekt_type_size(etype));
            }
            break;
        }
        default: TEZO_ASSERT(false && "invalid type");
    }
}

} // namespace

void zekt_write_to_buf(const zekt_context * ctx, zekt_buf * buf, bool only_meta) {
    // The reader takes these fields in the same order: the tensor count comes before the record
    // count, although the records themselves come first.
    zekt_bwrite_el(buf, ctx->header.magic, sizeof(ctx->header.magic));
    bwrite(buf, ctx->header.version);
    bwrite(buf, ctx->header.n_tensors);
    bwrite(buf, ctx->header.n_kv);

    for (uint64_t i = 0; i < ctx->header.n_kv; i++) {
        const zekt_kv & kv = ctx->kv[i];
        zekt_bwrite_str(buf, &kv.key);
        const uint32_t type = (uint32_t) kv.type;
        bwrite(buf, type);
        bwrite_value(buf, kv);
    }

    for (uint64_t i = 0; i < ctx->header.n_tensors; i++) {
        const zekt_tensor_info & info = ctx->infos[i];
        zekt_bwrite_str(buf, &info.name);
        bwrite(buf, info.n_dims);
        // Only the extents in use are stored; the reader sets the others to 1.
        for (uint32_t d = 0; d < info.n_dims; d++) {
            bwrite(buf, info.ne[d]);
        }
        const uint32_t type = (uint32_t) info.type;
        bwrite(buf, type);
        bwrite(buf, info.offset);
    }

    // The padding is part of the metadata even with only_meta, so its size equals the offset where
    // the data begins. It counts from the start of buf, which must therefore be empty on entry.
    bwrite_pad(buf, ctx->alignment);
    if (only_meta) {
        return;
    }

    const size_t offset_start = buf->offset;
    for (uint64_t i = 0; i < ctx->header.n_tensors; i++) {
        const zekt_tensor_info * info = &ctx->infos[i];
        const size_t offset = buf->offset - offset_start;
        // Offsets are relative to the data section, not the file. This ties the stored
        // descriptions to the bytes really written, so a context whose offsets do not follow
        // relayout's packing stops here.
        TEZO_ASSERT(offset == info->offset);
        TEZO_ASSERT(info->data != NULL || info->size == 0);
        zekt_bwrite_el(buf, info->data, info->size);
        bwrite_pad(buf, ctx->alignment);
    }
}

size_t zekt_get_meta_size(const zekt_context * ctx) {
    // Runs the real writer and keeps only the final offset, so the size agrees with what
    // zekt_get_meta_data copies.
    zekt_buf buf = zekt_buf_init(0);
    zekt_write_to_buf(ctx, &buf, true);
    return buf.offset;
}

void zekt_get_meta_data(const zekt_context * ctx, void * dst) {
    zekt_buf buf = zekt_buf_init(INITIAL_BUF_SIZE);
    zekt_write_to_buf(ctx, &buf, true);
    // dst must have room for zekt_get_meta_size bytes, as no length is passed in to check against.
    memcpy(dst, buf.data, buf.offset);
    zekt_buf_free(buf);
}

bool zekt_write_to_file(const zekt_context * ctx, const char * fname, bool only_meta) {
    static const char * const FN = "zekt_write_to_file";
    // Built first, so that a file that cannot be opened is the only thing left to fail.
    zekt_buf buf = zekt_buf_init(INITIAL_BUF_SIZE);
    zekt_write_to_buf(ctx, &buf, only_meta);

    FILE * file = tezo_fopen(fname, "wb");
    if (file == nullptr) {
        fprintf(stderr, "%s: failed to open '%s' for writing: %s\n", FN, fname, strerror(errno));
        zekt_buf_free(buf);
        return false;
    }
    const bool written = fwrite(buf.data, 1, buf.offset, file) == buf.offset;
    // Saved at once, because the calls that follow may change errno. The message uses this value
    // for a short write and the current errno when only the close failed.
    const int write_errno = errno;
    zekt_buf_free(buf);
    // A full disk may show only when the stream is flushed at close.
    const bool closed = fclose(file) == 0;
    if (!written || !closed) {
        fprintf(stderr, "%s: failed to write '%s': %s\n", FN, fname, strerror(written ? errno : write_errno));
        return false;
    }
    return true;
}
