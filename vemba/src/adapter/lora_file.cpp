/*
 * Walks an adapter file from front to back and builds an index of its matrices. The header is
 * checked once, then each pass of the loop reads one record's description, steps over its padding
 * and data, and notes where that data lies. The file position is the only link between the steps,
 * so the fields must be read in the order they are stored.
 */
#include "adapter/lora_file.h"

#include "file/file.h"
#include "string_format.h"

#include <cstdio>
#include <stdexcept>

namespace {

constexpr uint32_t LORA_MAGIC   = 0x776F736Bu;  // "wosk"
constexpr uint32_t LORA_VERSION = 1;
constexpr size_t   LORA_ALIGN   = 32;
constexpr int32_t  NAME_MAX_LEN = TEZO_MAX_NAME - 1;

bool ends_with(const std::string & s, const char * suffix) {
    const std::string t(suffix);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

int32_t read_i32(vemba_file & file) {
    return (int32_t) file.read_u32();
}

} // namespace

vemba_lora_file vemba_lora_read(vemba_file & file, const char * fn) {
    vemba_lora_file lora;
    if (file.read_u32() != LORA_MAGIC) {
        throw std::runtime_error(format("%s: bad file magic", fn));
    }
    if (file.read_u32() != LORA_VERSION) {
        throw std::runtime_error(format("%s: unsupported file version", fn));
    }
    lora.r = read_i32(file);
    lora.alpha = read_i32(file);
    if (lora.r <= 0) {
        throw std::runtime_error(format("%s: invalid rank r = %d", fn, lora.r));
    }

    // The position must meet the size exactly, so bytes left after the last record are read as
    // another record. A header alone gives an empty map.
    while (file.tell() != file.size) {
        const int32_t n_dims = read_i32(file);
        const int32_t length = read_i32(file);
        const int32_t type = read_i32(file);
        if (n_dims != 1 && n_dims != 2) {
            throw std::runtime_error(format("%s: unsupported tensor dimension %d", fn, n_dims));
        }
        int64_t ne[2] = { 1, 1 };
        for (int32_t i = 0; i < n_dims; i++) {
            ne[i] = read_i32(file);
            if (ne[i] <= 0) {
                throw std::runtime_error(format("%s: invalid tensor extent %lld", fn, (long long) ne[i]));
            }
        }
        // Checked before the string is made, since a negative length would become a huge size in
        // its constructor.
        if (length < 0 || length > NAME_MAX_LEN) {
            throw std::runtime_error(format("%s: invalid tensor name length %d (at most %d)", fn, length, NAME_MAX_LEN));
        }
        std::string name(length, '\0');
        file.read_raw(name.data(), name.size());
        if (name.size() <= 6 || !(ends_with(name, ".loraA") || ends_with(name, ".loraB"))) {
            throw std::runtime_error(format("%s: error: '%s' is not a lora tensor", fn, name.c_str()));
        }
        if ((uint32_t) type != TEZO_TYPE_F32 && (uint32_t) type != TEZO_TYPE_F16) {
            throw std::runtime_error(format("%s: invalid tensor data type '%d'", fn, type));
        }
        // Rounds up to a multiple of 32: position 100 gives 131 / 32 * 32 = 128, while 96 stays
        // 96.
        const size_t offset = (file.tell() + LORA_ALIGN - 1) / LORA_ALIGN * LORA_ALIGN;
        const size_t row = tezo_row_size((tezo_type) type, ne[0]);
        // Both extents are below 2^31 and a row at most 4 bytes an element: the size fits.
        const size_t nbytes = row * (size_t) ne[1];
        // offset is tested first so that file.size - offset cannot wrap below zero.
        if (offset > file.size || nbytes > file.size - offset) {
            throw std::runtime_error(format("%s: the data of tensor '%s' lies past the end of the file", fn,
                                            name.c_str()));
        }
        file.seek(offset + nbytes, SEEK_SET);
        lora.tensors.emplace(name, vemba_lora_tensor_meta{ (tezo_type) type, ne[0], ne[1], offset, nbytes });
    }
    return lora;
}
