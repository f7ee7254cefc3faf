// The reader of one model over its files: the main zekt file and, for a split model, every split
// file, seen as one model. It answers typed metadata questions (caller overrides first), keeps an
// index of every weight with its absolute file offset, creates the model's tensors from that
// index with shape checks, and loads their data from memory mappings or by reading.
//
// Model files come from outside: every offset and size is checked against the real size of its
// file before anything is mapped or read, and every fault of a file is a std::runtime_error with
// a message, never a read past a file or a mapping.
//
// One thread uses a loader at a time. It lives for one load and is then destroyed.
#pragma once

#include "vemba.h"
#include "zekt.h"
#include "file/file.h"
#include "load/metadata_kv.h"
#include "file/mlock.h"
#include "file/mmap.h"
#include "model/names.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct tezo_backend_buffer;

// ---------------------------------------------------------------------------------------------
// Text forms of metadata values and tensor shapes (metadata_text.cpp)

// Element i of data, of the scalar zekt type: integers in decimal, floats as "%f", bools as
// "true"/"false"; any other type gives "unknown type %d".
std::string zekt_data_to_str(zekt_type type, const void * data, int i);

// The value of record i: a string as it is; an array as "[a, b, ...]" with string elements
// escaped and quoted and nested arrays as "???"; any other value by zekt_data_to_str.
std::string zekt_kv_to_str(const zekt_context * ctx, int i);

// "%5lld" for the first extent and ", %5lld" for each further one. An empty list throws
// std::out_of_range.
std::string vemba_format_tensor_shape(const std::vector<int64_t> & ne);
// The same for the tensor's four extents.
std::string vemba_format_tensor_shape(const tezo_tensor * t);

// ---------------------------------------------------------------------------------------------
// The loader

struct vemba_model_loader {
    // One weight of the model: where its data lies and its header.
    struct vemba_tensor_weight {
        uint16_t      idx;     // file number: 0 the main file, then the splits in order
        uint64_t      offset;  // absolute byte offset of the data in that file
        tezo_tensor * tensor;  // header (name, type, extents, strides) without data

        // The weight of description info_index of zekt, whose header is tensor. Throws "tensor
        // '%s' data is not within the file bounds, model is corrupted or incomplete" when its
        // data does not lie wholly inside file.
        vemba_tensor_weight(const vemba_file * file, uint16_t idx, const zekt_context * zekt, int info_index,
                            tezo_tensor * tensor);
    };

    // File number -> the backend buffer built over that file's mapping for one tensor context.
    // An entry holding null places the context's tensors in the mapping as plain host memory.
    using buffer_map = std::unordered_map<uint32_t, tezo_backend_buffer *>;
    using mlock_list = std::vector<std::unique_ptr<vemba_mlock>>;

    int32_t  kv_count      = 0;  // metadata pairs of the main file
    int32_t  tensor_count  = 0;  // weights over all files
    int32_t  created_count = 0;  // model tensors created from the index so far
    int64_t  element_total = 0;
    uint64_t byte_total    = 0;

    bool mmap_enabled = false;  // weights are used from mappings rather than read
    bool check_data   = false;  // weight data is validated while it loads

    std::vector<std::unique_ptr<vemba_file>> files;  // index = file number

    vemba_ftype file_type    = VEMBA_FTYPE_ALL_F32;
    int         file_version = 0;

    std::vector<std::unique_ptr<vemba_mmap>> mappings;  // one per file after init_mappings

    std::vector<vemba_tensor_weight> weight_index;  // main file's weights, then each split's

    std::unordered_map<std::string, vemba_model_kv_override> overrides_by_key;

    zekt_context *              metadata = nullptr;  // the main file's, owned
    std::vector<tezo_context *> tensor_contexts;     // one per file, owned, headers only

    std::string architecture_name;                   // "general.architecture", empty when absent
    llm_arch    architecture = LLM_ARCH_UNKNOWN;     // names the per-architecture keys

    uint64_t bytes_loaded = 0;  // data bytes load_all_data has loaded over all its calls
    uint64_t size_data    = 0;  // data bytes of all weights; 0 until init_mappings
    // Per mapping, the lowest start and highest end of the data placed inside it; (size, 0) for
    // nothing placed.
    std::vector<std::pair<uint64_t, uint64_t>> mapping_used_ranges;

    // Opens the model at path (its first file when split), reads its metadata and the headers of
    // all its weights, registers the overrides (a list ending at an empty key, or null; the
    // first record of a key wins) and logs the metadata. Throws std::runtime_error on any fault
    // of the files, having released everything it opened.
    vemba_model_loader(const std::string & path, bool use_mmap, bool check_tensors,
                       const vemba_model_kv_override * overrides);
    ~vemba_model_loader();

    vemba_model_loader(const vemba_model_loader &) = delete;
    vemba_model_loader & operator=(const vemba_model_loader &) = delete;

    // --- Metadata (loader_metadata.cpp)

    // Stores the value of key in out and returns true. An override of the kind being read wins
    // over the file; otherwise the file's value, which must have exactly that type (else "key %s
    // has wrong type %s but expected type %s"). An absent key throws "key not found in model:
    // %s" when required, else returns false and leaves out untouched. T is one of std::string,
    // uint16_t, int32_t, uint32_t, float, bool.
    template <typename T> bool get_key(const std::string & key, T & out, bool required = true);
    // The same by key enumeration, named for this loader's architecture (a value outside the
    // enumeration throws std::out_of_range). T is one of std::string, uint32_t, float, bool.
    template <typename T> bool get_key(llm_kv kid, T & out, bool required = true);
    // An unsigned 32-bit value by key enumeration; out becomes -1 (unspecified) when absent.
    bool get_key(llm_kv kid, enum vemba_pooling_type & out, bool required = true);

    // The element count of an array record (overrides do not apply). A negative count (one too
    // large for the reader to hand out) throws "key %s has an invalid array length %d".
    bool get_arr_n(const std::string & key, uint32_t & out, bool required = true);
    bool get_arr_n(llm_kv kid, uint32_t & out, bool required = true);

    // --- Weights (loader_tensors.cpp)

    // The first index entry of that name, or null. Linear in the number of weights.
    const vemba_tensor_weight * get_weight(const char * name) const;
    // The same, throwing "%s: tensor '%s' not found" with "require_weight" when absent.
    const vemba_tensor_weight & require_weight(const char * name) const;
    // The weight's header; throws "%s: tensor '%s' not found" with "require_tensor_meta".
    tezo_tensor * require_tensor_meta(const std::string & name) const;

    // The header of weight name after checking its four extents against ne (1 for each extent
    // ne lacks; entries beyond the fourth are ignored). Throws "%s: tensor '%s' has wrong shape;
    // expected %s, got %s" on a difference; an absent weight throws "%s: tensor '%s' not found"
    // when required, else gives null.
    const tezo_tensor * check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne,
                                          bool required) const;

    // A new tensor in ctx with the weight's type, extents and name, without data; counted in
    // created_count. Null only when the weight is absent and not required. Throws as
    // check_tensor_dims does.
    tezo_tensor * create_tensor(tezo_context * ctx, const std::string & name, const std::vector<int64_t> & ne,
                                bool required = true);
    // A view of base at offset with the extents ne and the weight's strides, named name and
    // counted. The weight's type must be base's ("%s: tensor '%s' has wrong type; expected %s,
    // got %s").
    tezo_tensor * create_tensor_as_view(tezo_context * ctx, tezo_tensor * base, const std::string & name,
                                        const std::vector<int64_t> & ne, size_t offset, bool required = true);

    // Throws "%s: wrong number of tensors; expected %d, got %d" unless every weight was created.
    void done_getting_tensors() const;

    // --- Data (loader_data.cpp)

    // With mapping on, maps every file (prefetching it whole when prefetch is set) and, when
    // mlock_mmaps is given, appends one lock per mapping to it. Then sums the weights' sizes
    // into size_data. Call once. A mapping failure throws "mmap failed: %s".
    void init_mappings(bool prefetch = true, mlock_list * mlock_mmaps = nullptr);

    // The smallest range [first, last) of file idx's mapping holding every tensor of ctx stored
    // in that file, and the mapping's base; (mapping size, 0) when none is. Needs the mappings
    // (fatal otherwise); an idx beyond them throws std::out_of_range.
    void get_mapping_range(size_t * first, size_t * last, void ** addr, int idx, tezo_context * ctx) const;

    // Loads the data of every tensor of ctx that is a weight, in context order, and returns
    // true; false when progress_callback asked to stop (checked before each tensor and once
    // more at 1.0 after the last load). With mapping on, a tensor without data whose file has an
    // entry in bufs_mmap is placed in the mapping itself (its file offset must suit the buffer's
    // alignment, else a runtime error), any other is copied from the mapping; with mapping off,
    // tensors are read from their files. With check_data, data is validated on a few background
    // threads while loading goes on: every bad tensor is logged, then "found tensors with invalid
    // data" is thrown. The last call (all data loaded) gives back mapped ranges no tensor uses.
    // Needs init_mappings first (fatal otherwise).
    bool load_all_data(tezo_context * ctx, const buffer_map & bufs_mmap, mlock_list * lmlocks,
                       vemba_progress_callback progress_callback, void * progress_callback_user_data);

    // Loads one weight's data into cur: with mapping on, a tensor without data is pointed into the
    // mapping, else the bytes are copied; with mapping off cur must have data and is read into.
    // With check_data, bad data throws "tensor '%s' has invalid data".
    void load_data_for(tezo_tensor * cur) const;

private:
    int trace = 0;  // "VEMBA_TRACE": above 0 adds per-weight and per-split lines

    void open_splits(const std::string & path, uint16_t n_split);
    void index_file(uint16_t idx, const zekt_context * zekt, tezo_context * ctx);
    void finish_index(const std::string & path);
    void guess_file_type();
    void dump_metadata() const;
    void release();

    // Throws unless n bytes from w's offset lie inside w's file: tensors of a caller's context
    // can be larger than the weight they are named after.
    void check_span(const vemba_tensor_weight & w, const tezo_tensor * cur, size_t n) const;
};

// Whether [offset, offset + size) lies inside a file of file_size bytes, computed without
// wrap-around. Exposed for tests: the zekt reader already refuses most such files.
bool vemba_weight_within_file(uint64_t data_offset, uint64_t tensor_offset, uint64_t size, uint64_t file_size);
