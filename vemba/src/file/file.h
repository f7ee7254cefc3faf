// An open file that knows its size and turns every short transfer into an exception. Model files
// are read through it, and state and adapter files read and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct vemba_file {
    // Opens path with an fopen mode ("rb", "wb"). Throws std::runtime_error "failed to open %s: %s"
    // when it cannot, and "failed to seek %s: %s" when the file has no size (a pipe, say).
    vemba_file(const char * path, const char * mode);
    ~vemba_file();

    vemba_file(const vemba_file &) = delete;
    vemba_file & operator=(const vemba_file &) = delete;

    FILE * stream;    // never null once constructed
    size_t size;  // bytes at open time; later growth is not seen

    // The position; a failing query is fatal.
    size_t tell() const;
    // Moves the position (origin SEEK_SET, SEEK_CUR or SEEK_END); a failing seek is fatal.
    void seek(size_t offset, int whence) const;

    // Reads exactly len bytes. Throws "read error: %s" when the stream fails and "unexpectedly
    // reached end of file" when the file ends first; the bytes before the end may be consumed.
    // len 0 does nothing.
    void read_raw(void * ptr, size_t len) const;
    // Writes exactly len bytes; throws "write error: %s" when they are not taken. len 0 does
    // nothing.
    void write_raw(const void * ptr, size_t len) const;

    // 32-bit values in the machine's byte order.
    uint32_t read_u32() const;
    void     write_u32(uint32_t value) const;
};
