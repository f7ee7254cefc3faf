// Hand-made zekt files for reader tests: writes fields one by one, little-endian, so a test can
// lay out any file, valid or not, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk_test {

class zekt_bytes {
public:
    zekt_bytes & u8(uint8_t v) { return raw(&v, 1); }
    zekt_bytes & u32(uint32_t v) { return raw(&v, 4); }
    zekt_bytes & u64(uint64_t v) { return raw(&v, 8); }
    zekt_bytes & f32(float v) { return raw(&v, 4); }
    zekt_bytes & raw(const void * data, size_t n);
    zekt_bytes & zeros(size_t n) { bytes_.resize(bytes_.size() + n, 0); return *this; }
    // A string as the file stores it: u64 length, then the bytes.
    zekt_bytes & str(std::string_view s) { return u64(s.size()).raw(s.data(), s.size()); }

    zekt_bytes & header(uint32_t version, uint64_t n_tensors, uint64_t n_kv, std::string_view magic = "ZEKT");
    // One key/value record: key, value type, then the value bytes the caller adds.
    zekt_bytes & key(std::string_view k, uint32_t type) { return str(k).u32(type); }
    zekt_bytes & kv_u32(std::string_view k, uint32_t v) { return key(k, 4).u32(v); }
    zekt_bytes & kv_str(std::string_view k, std::string_view v) { return key(k, 8).str(v); }
    // One tensor description with the extents as given (their count is n_dims).
    zekt_bytes & tensor(std::string_view name, const std::vector<uint64_t> & ne, uint32_t type, uint64_t offset);
    // Zero bytes up to a multiple of alignment, counted from the start.
    zekt_bytes & pad_to(size_t alignment);

    const std::vector<uint8_t> & bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// A file path in the temporary directory, unique per process and name, removed on destruction.
class temp_file {
public:
    explicit temp_file(std::string_view name);
    ~temp_file();
    temp_file(const temp_file &) = delete;
    temp_file & operator=(const temp_file &) = delete;

    const char * path() const { return path_.c_str(); }
    void write(const std::vector<uint8_t> & bytes) const;
    std::vector<uint8_t> read() const;

private:
    std::string path_;
};

} // namespace vk_test
