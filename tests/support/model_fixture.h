// Small model files for loader tests, described in memory and written field by field. It shares
// no code with the library's own zekt writer, so a layout fault in one cannot hide in the other,
// and its mutators make the faulty files that a loader must refuse.
#pragma once

#include "support/temp_dir.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk_test {

class model_fixture {
public:
    struct kv {
        std::string          key;
        uint32_t             type;   // zekt value type
        std::vector<uint8_t> value;  // the value's bytes as the file stores them
    };
    struct tensor {
        std::string             name;
        std::vector<uint64_t>   ne;      // as many extents as the description has dimensions
        uint32_t                type;    // tezo type number
        std::vector<uint8_t>    data;
        std::optional<uint64_t> offset;  // stored instead of the laid-out offset when set
    };

    // Metadata: set-or-replace by key, in first-set order.
    model_fixture & set_u16(const std::string & key, uint16_t v);
    model_fixture & set_u32(const std::string & key, uint32_t v);
    model_fixture & set_i32(const std::string & key, int32_t v);
    model_fixture & set_f32(const std::string & key, float v);
    model_fixture & set_bool(const std::string & key, bool v);
    model_fixture & set_str(const std::string & key, const std::string & v);
    model_fixture & set_arr_i32(const std::string & key, const std::vector<int32_t> & v);
    model_fixture & set_arr_f32(const std::string & key, const std::vector<float> & v);
    model_fixture & set_arr_str(const std::string & key, const std::vector<std::string> & v);
    model_fixture & set_raw(const std::string & key, uint32_t type, std::vector<uint8_t> value);
    model_fixture & remove_key(const std::string & key);

    // A tensor whose bytes come from a generator seeded by its name. Every byte is below 0x40, so
    // no float field of any type reads as infinite or NaN until inject says so.
    model_fixture & add(const std::string & name, const std::vector<uint64_t> & ne, uint32_t type);
    // A tensor with the given bytes, which must be exactly the data of ne elements of type.
    model_fixture & add_data(const std::string & name, const std::vector<uint64_t> & ne, uint32_t type,
                             std::vector<uint8_t> data);

    // Mutators.
    model_fixture & drop(const std::string & name);
    model_fixture & rename(const std::string & name, const std::string & to);
    // New extents (and data of the new size); the data is regenerated.
    model_fixture & reshape(const std::string & name, const std::vector<uint64_t> & ne);
    model_fixture & retype(const std::string & name, uint32_t type);
    // Writes NaN (or infinity) into the first clear float value of block (element, for plain
    // types) number block: the element itself for F32, F16 and BF16, the scale d for Q4_0,
    // Q5_0, Q8_0 and IQ4_NL.
    model_fixture & inject(const std::string & name, size_t block, bool nan = true);
    // The offset the description stores; the data stays where the layout puts it.
    model_fixture & patch_offset(const std::string & name, uint64_t offset);
    // Writes "general.alignment" and lays the data out with it.
    model_fixture & alignment(uint32_t alignment);
    // Cuts the written single file after n bytes.
    model_fixture & truncate_at(size_t n);
    // Leaves a split key out of every file write_split makes.
    model_fixture & omit_split_key(const std::string & key);

    const tensor & get(const std::string & name) const;
    const std::vector<tensor> & tensors() const { return tensors_; }
    const std::vector<kv> & kvs() const { return kvs_; }

    // The layout of a file holding these tensors: the data section's file offset and each
    // tensor's offset inside it.
    uint64_t data_offset() const { return layout(kvs_, tensors_).data_offset; }
    uint64_t offset_of(const std::string & name) const;

    // The whole file (cut as truncate_at says).
    std::vector<uint8_t> bytes() const;
    // Writes bytes() as dir/name and returns the path.
    std::string write(const temp_dir & dir, const std::string & name) const;

    // Writes "<prefix>-%05d-of-%05d.zekt" files into dir, split i holding the tensors named in groups[i]
    // (a name may appear in two groups). The first file holds all metadata; every file has
    // "split.no", "split.count" and "split.tensors.count" (the group sizes summed) unless the
    // metadata sets them already. Returns the paths in split order.
    std::vector<std::string> write_split(const temp_dir & dir, const std::string & prefix,
                                         const std::vector<std::vector<std::string>> & groups) const;
    // The same with the tensors dealt in order into n nearly equal groups.
    std::vector<std::string> write_split(const temp_dir & dir, const std::string & prefix, int n) const;

private:
    struct laid_out {
        uint64_t              data_offset;
        std::vector<uint64_t> offsets;
        uint64_t              data_size;
    };

    tensor & find(const std::string & name);
    laid_out layout(const std::vector<kv> & kvs, const std::vector<tensor> & ts) const;
    std::vector<uint8_t> encode(const std::vector<kv> & kvs, const std::vector<tensor> & ts) const;

    std::vector<kv>       kvs_;
    std::vector<tensor>   tensors_;
    uint32_t              alignment_ = 32;
    std::optional<size_t> truncate_;
    std::vector<std::string> omitted_;
};

// The data size of n_elements of a tezo type, from the fixture's own table of block sizes.
size_t fixture_nbytes(uint32_t type, uint64_t n_elements);

} // namespace vk_test
