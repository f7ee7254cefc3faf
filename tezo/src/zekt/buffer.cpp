// The serialiser's output buffer: grows by half again whenever it runs out, so that a whole file
// is built in memory and written with one call; with no data it only counts.
#include "zekt/zekt_impl.h"

#include <cstdlib>
#include <cstring>

zekt_buf zekt_buf_init(size_t size) {
    zekt_buf buf;
    buf.data = size == 0 ? nullptr : tezo_calloc(1, size);
    buf.size = size;
    buf.offset = 0;
    return buf;
}

void zekt_buf_free(zekt_buf buf) { free(buf.data); }

namespace {

void buf_reserve(zekt_buf * buf, size_t n) {
    if (buf->offset + n <= buf->size) {
        return;
    }
    buf->size = (size_t) ((double) (buf->offset + n) * 1.5);
    if (buf->data != nullptr) {
        buf->data = realloc(buf->data, buf->size);
        TEZO_ASSERT(buf->data != NULL);
    }
}

} // namespace

void zekt_bwrite_el(zekt_buf * buf, const void * val, size_t n) {
    buf_reserve(buf, n);
    if (buf->data != nullptr && n > 0) {
        memcpy((char *) buf->data + buf->offset, val, n);
    }
    buf->offset += n;
}

void zekt_bwrite_zeros(zekt_buf * buf, size_t n) {
    buf_reserve(buf, n);
    if (buf->data != nullptr && n > 0) {
        memset((char *) buf->data + buf->offset, 0, n);
    }
    buf->offset += n;
}

void zekt_bwrite_str(zekt_buf * buf, const zekt_str * val) {
    buf_reserve(buf, sizeof(val->n) + val->n);
    if (buf->data != nullptr) {
        memcpy((char *) buf->data + buf->offset, &val->n, sizeof(val->n));
        if (val->n > 0) {
            memcpy((char *) buf->data + buf->offset + sizeof(val->n), val->data, val->n);
        }
    }
    buf->offset += sizeof(val->n) + val->n;
}
