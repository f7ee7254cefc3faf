// The bounds-checked stream reader of the zekt reader.
#include "zekt/cursor.h"

bool zekt_cursor::read(void * dst, size_t n) {
    if (!has(n)) {
        return false;
    }
    if (n > 0 && fread(dst, 1, n, file_) != n) {
        return false;
    }
    pos_ += n;
    return true;
}

bool zekt_cursor::seek(uint64_t p) {
    // Forward only: a target behind pos_ would make left() grow again, and one beyond limit_ would
    // make its unsigned subtraction wrap to a huge count.
    if (p < pos_ || p > limit_) {
        return false;
    }
    if (p == pos_) {
        return true;
    }
    if (fseeko(file_, (off_t) p, SEEK_SET) != 0) {
        return false;
    }
    pos_ = p;
    return true;
}
