/*
 * Moves whole buffers through a stdio stream that the object owns from constructor to destructor.
 * The 32-bit helpers go through read_raw and write_raw, so they fail in the same way. Reads,
 * writes and seeks share one stream position, so even const methods affect what the next call
 * sees.
 */
#include "file/file.h"

#include "string_format.h"
#include "tezo.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

vemba_file::vemba_file(const char * path, const char * mode) {
    stream = tezo_fopen(path, mode);
    if (stream == nullptr) {
        throw std::runtime_error(format("failed to open %s: %s", path, strerror(errno)));
    }
    // A path the user names may be something without a size; refuse it rather than stop.
    off_t end = -1;
    if (fseeko(stream, 0, SEEK_END) != 0 || (end = ftello(stream)) < 0 || fseeko(stream, 0, SEEK_SET) != 0) {
        // fclose may overwrite errno, so it is saved first for the message.
        const int err = errno;
        fclose(stream);
        throw std::runtime_error(format("failed to seek %s: %s", path, strerror(err)));
    }
    size = (size_t) end;
}

vemba_file::~vemba_file() {
    fclose(stream);
}

size_t vemba_file::tell() const {
    const off_t ret = ftello(stream);
    TEZO_ASSERT(ret != -1);
    return (size_t) ret;
}

void vemba_file::seek(size_t offset, int whence) const {
    const int ret = fseeko(stream, (off_t) offset, whence);
    TEZO_ASSERT(ret == 0);
}

void vemba_file::read_raw(void * ptr, size_t len) const {
    // fread returns 0 for a zero length, which the check below would take for end of file.
    if (len == 0) {
        return;
    }
    errno = 0;
    // One item of len bytes makes the result 1 or 0: with 3 bytes left, a 4-byte read gives 0 and
    // throws.
    const size_t ret = fread(ptr, len, 1, stream);
    if (ferror(stream)) {
        throw std::runtime_error(format("read error: %s", strerror(errno)));
    }
    if (ret != 1) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
}

void vemba_file::write_raw(const void * ptr, size_t len) const {
    if (len == 0) {
        return;
    }
    errno = 0;
    const size_t ret = fwrite(ptr, len, 1, stream);
    if (ret != 1) {
        throw std::runtime_error(format("write error: %s", strerror(errno)));
    }
}

uint32_t vemba_file::read_u32() const {
    uint32_t value;
    read_raw(&value, sizeof(value));
    return value;
}

void vemba_file::write_u32(uint32_t value) const {
    write_raw(&value, sizeof(value));
}
