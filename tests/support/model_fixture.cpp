/*
 * Builds model files in memory from an ordered list of key records and an ordered list of tensors.
 * The setters and tensor edits only change these lists and return the fixture, so calls can be
 * chained. Offsets are worked out anew by layout whenever a file is encoded or offset_of is asked,
 * so they follow every earlier edit. encode turns a pair of lists into file bytes; bytes uses it
 * for the whole model, and write_split for each part with its own keys and tensors.
 */
#include "support/model_fixture.h"

#include "support/zekt_bytes.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace vk_test {

namespace {

// zekt value types and tezo type numbers, spelled out here so the fixture depends on neither
// library's tables.
enum : uint32_t { KV_U16 = 2, KV_U32 = 4, KV_I32 = 5, KV_F32 = 6, KV_BOOL = 7, KV_STR = 8, KV_ARR = 9 };

// Sizes are per block because quantised types pack several elements together; plain types have
// blocks of one element.
struct type_row {
    uint32_t type;
    uint32_t block;  // elements per block
    uint32_t size;   // bytes per block
};

constexpr type_row TYPES[] = {
    { 0, 1, 4 },      // F32
    { 1, 1, 2 },      // F16
    { 2, 32, 18 },    // Q4_0
    { 3, 32, 20 },    // Q4_1
    { 6, 32, 22 },    // Q5_0
    { 7, 32, 24 },    // Q5_1
    { 8, 32, 34 },    // Q8_0
    { 10, 256, 84 },  // Q2_K
    { 11, 256, 110 }, // Q3_K
    { 12, 256, 144 }, // Q4_K
    { 13, 256, 176 }, // Q5_K
    { 14, 256, 210 }, // Q6_K
    { 15, 256, 292 }, // Q8_K
    { 20, 32, 18 },   // IQ4_NL
    { 24, 1, 1 },     // I8
    { 25, 1, 2 },     // I16
    { 26, 1, 4 },     // I32
    { 27, 1, 8 },     // I64
    { 28, 1, 8 },     // F64
    { 30, 1, 2 },     // BF16
};

const type_row & row_of(uint32_t type) {
    for (const type_row & r : TYPES) {
        if (r.type == type) {
            return r;
        }
    }
    // A type missing from the table cannot be sized, so a test that uses one fails here instead of
    // writing data of a wrong length.
    throw std::invalid_argument("model_fixture: no block size known for type " + std::to_string(type));
}

uint64_t elements(const std::vector<uint64_t> & ne) {
    // Starting from 1 gives an empty shape one element; a zero extent gives 0.
    uint64_t n = 1;
    for (uint64_t e : ne) {
        n *= e;
    }
    return n;
}

uint64_t pad(uint64_t x, uint64_t alignment) {
    // Rounds up to a multiple: with alignment 32, 33 becomes 64 and 32 stays 32. The alignment
    // must not be 0.
    return (x + alignment - 1) / alignment * alignment;
}

template <typename T> std::vector<uint8_t> bytes_of(const T & v) {
    std::vector<uint8_t> b(sizeof(T));
    memcpy(b.data(), &v, sizeof(T));
    return b;
}

std::vector<uint8_t> str_bytes(const std::string & s) {
    // A string is a 64-bit length followed by its bytes, with no terminator, so embedded zero
    // bytes survive.
    std::vector<uint8_t> b(8 + s.size());
    const uint64_t n = s.size();
    memcpy(b.data(), &n, 8);
    memcpy(b.data() + 8, s.data(), s.size());
    return b;
}

// Bytes below 0x40 from a generator seeded by the name: distinct per tensor and per position,
// and finite under every float reading (no exponent field can be all ones).
std::vector<uint8_t> pattern(const std::string & name, size_t n) {
    // The lowest bit is forced on because the shifts and xors below would keep a state of 0 at 0
    // for ever.
    uint64_t state = std::hash<std::string>{}(name) | 1;
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b[i] = (uint8_t) (state & 0x3F);
    }
    return b;
}

} // namespace

// Only the total count has to fill whole blocks, not each row. A 64 x 64 tensor of type 12 passes
// as 4096 / 256 = 16 blocks of 144 bytes, 2304 in all, although its rows are shorter than a block;
// tests can so build files with such rows.
size_t fixture_nbytes(uint32_t type, uint64_t n_elements) {
    const type_row & r = row_of(type);
    if (n_elements % r.block != 0) {
        throw std::invalid_argument("model_fixture: element count is not a whole number of blocks");
    }
    return (size_t) (n_elements / r.block * r.size);
}

model_fixture & model_fixture::set_raw(const std::string & key, uint32_t type, std::vector<uint8_t> value) {
    // A key that exists keeps its place in the file and takes the new type and value, so setting a
    // key twice leaves one record. New keys go to the end.
    for (kv & k : kvs_) {
        if (k.key == key) {
            k.type = type;
            k.value = std::move(value);
            return *this;
        }
    }
    kvs_.push_back({ key, type, std::move(value) });
    return *this;
}

model_fixture & model_fixture::set_u16(const std::string & key, uint16_t v) { return set_raw(key, KV_U16, bytes_of(v)); }
model_fixture & model_fixture::set_u32(const std::string & key, uint32_t v) { return set_raw(key, KV_U32, bytes_of(v)); }
model_fixture & model_fixture::set_i32(const std::string & key, int32_t v) { return set_raw(key, KV_I32, bytes_of(v)); }
model_fixture & model_fixture::set_f32(const std::string & key, float v) { return set_raw(key, KV_F32, bytes_of(v)); }
model_fixture & model_fixture::set_bool(const std::string & key, bool v) { return set_raw(key, KV_BOOL, { (uint8_t) v }); }
model_fixture & model_fixture::set_str(const std::string & key, const std::string & v) { return set_raw(key, KV_STR, str_bytes(v)); }

namespace {

// An array record of scalars: element type, count, the elements.
template <typename T> std::vector<uint8_t> scalar_array(uint32_t type, const std::vector<T> & v) {
    std::vector<uint8_t> b = bytes_of<uint32_t>(type);
    const std::vector<uint8_t> n = bytes_of<uint64_t>(v.size());
    b.insert(b.end(), n.begin(), n.end());
    for (T x : v) {
        const std::vector<uint8_t> e = bytes_of(x);
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

} // namespace

model_fixture & model_fixture::set_arr_i32(const std::string & key, const std::vector<int32_t> & v) {
    return set_raw(key, KV_ARR, scalar_array(KV_I32, v));
}

model_fixture & model_fixture::set_arr_f32(const std::string & key, const std::vector<float> & v) {
    return set_raw(key, KV_ARR, scalar_array(KV_F32, v));
}

model_fixture & model_fixture::set_arr_str(const std::string & key, const std::vector<std::string> & v) {
    // After the element type and the count, each string brings its own length, unlike the
    // fixed-width elements of scalar_array.
    std::vector<uint8_t> b = bytes_of<uint32_t>(KV_STR);
    const std::vector<uint8_t> n = bytes_of<uint64_t>(v.size());
    b.insert(b.end(), n.begin(), n.end());
    for (const std::string & s : v) {
        const std::vector<uint8_t> e = str_bytes(s);
        b.insert(b.end(), e.begin(), e.end());
    }
    return set_raw(key, KV_ARR, std::move(b));
}

model_fixture & model_fixture::remove_key(const std::string & key) {
    // Removing a key that is not set changes nothing, whereas drop throws for an unknown tensor.
    kvs_.erase(std::remove_if(kvs_.begin(), kvs_.end(), [&](const kv & k) { return k.key == key; }), kvs_.end());
    return *this;
}

model_fixture & model_fixture::add(const std::string & name, const std::vector<uint64_t> & ne, uint32_t type) {
    // The empty last field means that no offset was patched, so encode uses the computed one.
    // Names are not checked for duplicates, and later edits by name reach the first match.
    tensors_.push_back({ name, ne, type, pattern(name, fixture_nbytes(type, elements(ne))), std::nullopt });
    return *this;
}

// The reference points into tensors_, so it must not be kept across a call that adds or drops
// tensors.
model_fixture::tensor & model_fixture::find(const std::string & name) {
    for (tensor & t : tensors_) {
        if (t.name == name) {
            return t;
        }
    }
    throw std::invalid_argument("model_fixture: no tensor " + name);
}

const model_fixture::tensor & model_fixture::get(const std::string & name) const {
    // The cast only shares the search: find changes nothing itself, and the result is const again.
    return const_cast<model_fixture *>(this)->find(name);
}

model_fixture & model_fixture::drop(const std::string & name) {
    // Called for its exception, so that a misspelt name fails the test rather than dropping
    // nothing.
    find(name);
    tensors_.erase(std::remove_if(tensors_.begin(), tensors_.end(), [&](const tensor & t) { return t.name == name; }),
                   tensors_.end());
    return *this;
}

model_fixture & model_fixture::rename(const std::string & name, const std::string & to) {
    // The data stays as it was generated from the old name; a later reshape or retype generates it
    // from the new one.
    find(name).name = to;
    return *this;
}

model_fixture & model_fixture::reshape(const std::string & name, const std::vector<uint64_t> & ne) {
    tensor & t = find(name);
    t.ne = ne;
    // The data is generated again to fit the new shape, which discards injected values and data
    // given by the caller.
    t.data = pattern(name, fixture_nbytes(t.type, elements(ne)));
    return *this;
}

model_fixture & model_fixture::retype(const std::string & name, uint32_t type) {
    tensor & t = find(name);
    t.type = type;
    // The shape stays, so its element count must fill whole blocks of the new type, or
    // fixture_nbytes throws.
    t.data = pattern(name, fixture_nbytes(type, elements(t.ne)));
    return *this;
}

// Overwrites one number with a quiet NaN or positive infinity. For plain types a block is a single
// element; for the quantised types handled here it is the scale at the start of the block, which
// affects every value decoded from it.
model_fixture & model_fixture::inject(const std::string & name, size_t block, bool nan) {
    tensor & t = find(name);
    const type_row & r = row_of(t.type);
    // The bound is the number of blocks: 64 elements of type 8 make two blocks of 34 bytes, so
    // only 0 and 1 are accepted.
    if (block >= t.data.size() / r.size) {
        throw std::invalid_argument("model_fixture: no such block");
    }
    uint8_t * at = t.data.data() + block * r.size;
    switch (t.type) {
        case 0: {  // F32
            // In each of these patterns the exponent bits are all ones; the top mantissa bit makes
            // it a NaN, and an empty mantissa makes it infinity.
            const uint32_t bits = nan ? 0x7FC00000u : 0x7F800000u;
            memcpy(at, &bits, 4);
            break;
        }
        case 30: {  // BF16
            const uint16_t bits = nan ? 0x7FC0 : 0x7F80;
            memcpy(at, &bits, 2);
            break;
        }
        case 1: case 2: case 6: case 8: case 20: {  // F16, and blocks that open with a half scale
            const uint16_t bits = nan ? 0x7E00 : 0x7C00;
            memcpy(at, &bits, 2);
            break;
        }
        default:
            throw std::invalid_argument("model_fixture: inject does not know where type " + std::to_string(t.type) +
                                        " keeps its scale");
    }
    return *this;
}

model_fixture & model_fixture::patch_offset(const std::string & name, uint64_t offset) {
    // Only the offset recorded in the file changes. The data is still written at its computed
    // place, so the record can point somewhere else.
    find(name).offset = offset;
    return *this;
}

model_fixture & model_fixture::alignment(uint32_t alignment) {
    // The member drives the padding and the key tells the reader. Setting general.alignment
    // through set_u32 alone changes the key but not the layout, which gives a file that disagrees
    // with itself.
    alignment_ = alignment;
    return set_u32("general.alignment", alignment);
}

model_fixture & model_fixture::truncate_at(size_t n) {
    truncate_ = n;
    return *this;
}

model_fixture & model_fixture::omit_split_key(const std::string & key) {
    // The list is consulted by write_split alone; bytes and write ignore it.
    omitted_.push_back(key);
    return *this;
}

// Encodes the metadata once just to measure it, with 0 in place of the offsets. The sequence of
// header, keys and tensor records must match the one in encode, or data_offset will not be where
// the data starts.
model_fixture::laid_out model_fixture::layout(const std::vector<kv> & kvs, const std::vector<tensor> & ts) const {
    zekt_bytes meta;
    meta.header(3, ts.size(), kvs.size());
    for (const kv & k : kvs) {
        meta.key(k.key, k.type).raw(k.value.data(), k.value.size());
    }
    for (const tensor & t : ts) {
        meta.tensor(t.name, t.ne, t.type, 0);
    }
    laid_out l;
    l.data_offset = pad(meta.size(), alignment_);
    // Offsets count from the start of the data, not of the file. With alignment 32, tensors of 100
    // and 64 bytes get offsets 0 and 128, and data_size is 192.
    uint64_t at = 0;
    for (const tensor & t : ts) {
        l.offsets.push_back(at);
        at += pad(t.data.size(), alignment_);
    }
    l.data_size = at;
    return l;
}

uint64_t model_fixture::offset_of(const std::string & name) const {
    const laid_out l = layout(kvs_, tensors_);
    for (size_t i = 0; i < tensors_.size(); i++) {
        if (tensors_[i].name == name) {
            return l.offsets[i];
        }
    }
    throw std::invalid_argument("model_fixture: no tensor " + name);
}

std::vector<uint8_t> model_fixture::encode(const std::vector<kv> & kvs, const std::vector<tensor> & ts) const {
    const laid_out l = layout(kvs, ts);
    zekt_bytes file;
    file.header(3, ts.size(), kvs.size());
    for (const kv & k : kvs) {
        file.key(k.key, k.type).raw(k.value.data(), k.value.size());
    }
    for (size_t i = 0; i < ts.size(); i++) {
        // A patched offset wins over the computed one.
        file.tensor(ts[i].name, ts[i].ne, ts[i].type, ts[i].offset.value_or(l.offsets[i]));
    }
    file.pad_to(alignment_);
    for (const tensor & t : ts) {
        // Padding follows every tensor, the last included, in step with the sums in layout.
        file.raw(t.data.data(), t.data.size()).pad_to(alignment_);
    }
    return file.bytes();
}

std::vector<uint8_t> model_fixture::bytes() const {
    std::vector<uint8_t> b = encode(kvs_, tensors_);
    // A cut at or beyond the end leaves the file whole. Split files are encoded directly and are
    // not cut.
    if (truncate_ && *truncate_ < b.size()) {
        b.resize(*truncate_);
    }
    return b;
}

std::string model_fixture::write(const temp_dir & dir, const std::string & name) const {
    const std::vector<uint8_t> b = bytes();
    return dir.write_file(name, b.data(), b.size());
}

std::vector<std::string> model_fixture::write_split(const temp_dir & dir, const std::string & prefix,
                                                    const std::vector<std::vector<std::string>> & groups) const {
    const int n = (int) groups.size();
    int total = 0;
    for (const auto & g : groups) {
        // The total counts the names listed in the groups, so a tensor left out of them is neither
        // written nor counted.
        total += (int) g.size();
    }
    std::vector<std::string> paths;
    for (int i = 0; i < n; i++) {
        // The test's own value of a split key wins, so that faulty split sets can be written.
        const auto value_of = [&](const std::string & key, uint32_t type, std::vector<uint8_t> value) {
            const auto it = std::find_if(kvs_.begin(), kvs_.end(), [&](const kv & k) { return k.key == key; });
            return it != kvs_.end() ? *it : kv{ key, type, std::move(value) };
        };
        const auto is_set = [&](const std::string & key) {
            return std::any_of(kvs_.begin(), kvs_.end(), [&](const kv & k) { return k.key == key; });
        };
        std::vector<kv> kvs;
        if (i == 0) {
            // The first file carries all the model's keys; the others get only the alignment, if
            // set, and the split keys.
            kvs = kvs_;
        } else if (is_set("general.alignment")) {
            kvs.push_back(value_of("general.alignment", KV_U32, {}));  // each file lays out its own data
        }
        const kv split_keys[] = {
            i == 0 ? value_of("split.no", KV_U16, bytes_of<uint16_t>(0)) : kv{ "split.no", KV_U16, bytes_of<uint16_t>((uint16_t) i) },
            value_of("split.count", KV_U16, bytes_of<uint16_t>((uint16_t) n)),
            value_of("split.tensors.count", KV_I32, bytes_of<int32_t>(total)),
        };
        for (const kv & k : split_keys) {
            const bool omitted = std::find(omitted_.begin(), omitted_.end(), k.key) != omitted_.end();
            // In the first file a split key set by the test already came in with kvs_, so adding
            // it here would write it twice.
            if (!omitted && (i > 0 || !is_set(k.key))) {
                kvs.push_back(k);
            }
        }

        std::vector<tensor> ts;
        for (const std::string & name : groups[i]) {
            ts.push_back(get(name));
        }
        char suffix[64];
        // File names count from 1 while split.no counts from 0: the first of three files ends in
        // -00001-of-00003.zekt and holds split.no 0.
        snprintf(suffix, sizeof(suffix), "-%05d-of-%05d.zekt", i + 1, n);
        const std::vector<uint8_t> b = encode(kvs, ts);
        paths.push_back(dir.write_file(prefix + suffix, b.data(), b.size()));
    }
    return paths;
}

std::vector<std::string> model_fixture::write_split(const temp_dir & dir, const std::string & prefix, int n) const {
    std::vector<std::vector<std::string>> groups(n);
    for (size_t i = 0; i < tensors_.size(); i++) {
        // Spreads the tensors in order over n runs of nearly equal length: five tensors in two
        // files give 0, 0, 0, 1, 1. With more files than tensors some groups stay empty, and their
        // files hold only metadata.
        groups[i * n / tensors_.size()].push_back(tensors_[i].name);
    }
    return write_split(dir, prefix, groups);
}

} // namespace vk_test
