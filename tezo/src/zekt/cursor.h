// A bounds-checked reader over a stream of known length. Every read is exact: it either fills the
// whole destination or fails without consuming the stream further, and nothing past the known end
// is ever asked for, so a count taken from the file can be compared with what is left before
// anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

class zekt_cursor {
public:
    zekt_cursor(FILE * file, uint64_t limit) : file_(file), limit_(limit) {}

    uint64_t pos() const { return pos_; }
    uint64_t left() const { return limit_ - pos_; }

    // True when n more bytes exist; reads never reach past the end.
    bool has(uint64_t n) const { return n <= left(); }

    // Reads exactly n bytes into dst; false on a short stream or a read error.
    bool read(void * dst, size_t n);

    template <typename T>
    bool read(T & value) { return read(&value, sizeof(value)); }

    // Moves the stream to absolute position p (p must not lie behind the current position).
    bool seek(uint64_t p);

private:
    FILE *   file_;
    uint64_t limit_;
    uint64_t pos_ = 0;
};
