/*
 * Builds file images in memory and moves them to and from disk. Each writer appends through raw
 * and returns the object, so calls chain and their order is the layout of the file. Nothing is
 * checked for consistency: counts and offsets go in as given. A finished byte vector is handed to
 * temp_file, whose destructor deletes the path.
 */
#include "support/zekt_bytes.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace vk_test {

zekt_bytes & zekt_bytes::raw(const void * data, size_t n) {
    const uint8_t * p = (const uint8_t *) data;
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
}

zekt_bytes & zekt_bytes::header(uint32_t version, uint64_t n_tensors, uint64_t n_kv, std::string_view magic) {
    return raw(magic.data(), magic.size()).u32(version).u64(n_tensors).u64(n_kv);
}

zekt_bytes & zekt_bytes::tensor(std::string_view name, const std::vector<uint64_t> & ne, uint32_t type, uint64_t offset) {
    str(name).u32((uint32_t) ne.size());
    for (uint64_t e : ne) {
        u64(e);
    }
    return u32(type).u64(offset);
}

// Adds nothing when the size is already a multiple; alignment must not be zero.
zekt_bytes & zekt_bytes::pad_to(size_t alignment) {
    while (bytes_.size() % alignment != 0) {
        bytes_.push_back(0);
    }
    return *this;
}

temp_file::temp_file(std::string_view name) {
    const char * dir = getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vk-" + std::to_string(getpid()) + "-" + std::string(name);
}

temp_file::~temp_file() { remove(path_.c_str()); }

void temp_file::write(const std::vector<uint8_t> & bytes) const {
    FILE * f = fopen(path_.c_str(), "wb");
    // An empty vector still creates an empty file. The result of fclose counts as well, because
    // buffered bytes may fail to reach the disk only when they are flushed.
    if (f == nullptr || (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) || fclose(f) != 0) {
        throw std::runtime_error("cannot write " + path_);
    }
}

std::vector<uint8_t> temp_file::read() const {
    std::vector<uint8_t> bytes;
    FILE * f = fopen(path_.c_str(), "rb");
    if (f == nullptr) {
        throw std::runtime_error("cannot read " + path_);
    }
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    fclose(f);
    return bytes;
}

} // namespace vk_test
