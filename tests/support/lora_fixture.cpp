/*
 * Writes adapter files as raw fields in a fixed order: the header, then for each record its sizes,
 * name, zero padding and data. add_matrix converts values and appends a record; bytes serialises
 * whatever the fields hold at that moment without checking them, so tests may alter records in
 * between.
 */
#include "support/lora_fixture.h"

#include "tezo.h"

#include <cstring>

namespace vk_test {
namespace {

template <typename T> void put(std::vector<uint8_t> & out, T v) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    memcpy(out.data() + at, &v, sizeof(T));
}

} // namespace

std::vector<float> lora_fixture::add_matrix(const std::string & name, int32_t ne0, int32_t ne1, int32_t type,
                                            const std::vector<float> & values) {
    lora_record rec;
    rec.type = type;
    rec.ne = { ne0, ne1 };
    rec.name = name;
    std::vector<float> stored(values);
    for (float & v : stored) {
        if (type == 1) {
            const tezo_fp16_t h = tezo_fp32_to_fp16(v);
            // The value goes through half precision and back, so the returned matrix carries the
            // same rounding as the file.
            v = tezo_fp16_to_fp32(h);
            put(rec.data, h);
        } else {
            // Any type number but 1 is stored with 32-bit floats, so a record can carry an unknown
            // type.
            put(rec.data, v);
        }
    }
    records.push_back(rec);
    return stored;
}

std::vector<uint8_t> lora_fixture::bytes() const {
    std::vector<uint8_t> out;
    put(out, magic);
    put(out, version);
    put(out, r);
    put(out, alpha);
    for (const lora_record & rec : records) {
        put(out, rec.n_dims);
        put(out, rec.name_len == -2 ? (int32_t) rec.name.size() : rec.name_len);
        put(out, rec.type);
        for (int32_t n : rec.ne) {
            put(out, n);
        }
        out.insert(out.end(), rec.name.begin(), rec.name.end());
        // Padding counts from the start of the file: a size of 61 grows to 64, and 64 stays.
        out.resize((out.size() + 31) / 32 * 32, 0);
        out.insert(out.end(), rec.data.begin(), rec.data.end());
    }
    if (cut > 0 && cut < out.size()) {
        out.resize(cut);
    }
    return out;
}

std::string lora_fixture::write(const temp_dir & dir, const std::string & name) const {
    const std::vector<uint8_t> b = bytes();
    return dir.write_file(name, b.data(), b.size());
}

} // namespace vk_test
