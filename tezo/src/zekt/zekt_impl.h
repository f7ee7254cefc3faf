// Internal to the zekt code: the in-memory records of a zekt_context and the serialiser.
#pragma once

#include "zekt.h"

#include <cstdio>

// A string with its byte count; in memory the bytes are followed by a NUL.
struct zekt_str {
    uint64_t n;
    char *   data;
};

// The reader's string length that can never be valid.
inline constexpr uint64_t ZEKT_STR_INVALID_LENGTH = UINT64_MAX;

union zekt_value {
    uint8_t  uint8;
    int8_t   int8;
    uint16_t uint16;
    int16_t  int16;
    uint32_t uint32;
    int32_t  int32;
    float    float32;
    uint64_t uint64;
    int64_t  int64;
    double   float64;
    uint8_t  bool_;     // the file's byte as it was: 0 false, anything else true

    zekt_str str;

    struct {
        zekt_type type;  // element type
        uint64_t  n;
        void *    data;  // n elements of zekt_type_size(type) bytes; zekt_str records for STRING
    } arr;
};

struct zekt_kv {
    zekt_str   key;
    zekt_type  type;
    zekt_value value;
};

struct zekt_header {
    char     magic[4];
    uint32_t version;
    uint64_t n_tensors;
    uint64_t n_kv;
};

struct zekt_tensor_info {
    zekt_str  name;
    uint32_t  n_dims;
    uint64_t  ne[TEZO_MAX_DIMS];
    tezo_type type;
    uint64_t  offset;   // relative to the data section

    // Used by the writer only.
    const void * data;
    size_t       size;
};

struct zekt_context {
    zekt_header header;

    zekt_kv *          kv;
    zekt_tensor_info * infos;

    size_t alignment;
    size_t offset;   // data section's offset in the file
    size_t size;     // data section's size
    void * data;     // loaded data section, or null
};

// In-memory size of one element of an array of this type: the STRING unit is one zekt_str record,
// ARRAY has none (0). type must be below ZEKT_TYPE_COUNT.
size_t zekt_type_size(zekt_type type);

// Releases a record's key and value (and each string of a string array).
void zekt_free_kv(zekt_kv * kv);

// The output buffer of the serialiser. With data null it only counts: offset grows, nothing is
// stored and nothing is allocated.
struct zekt_buf {
    void * data;
    size_t size;     // capacity
    size_t offset;   // bytes written so far
};

zekt_buf zekt_buf_init(size_t size);   // allocates size zeroed bytes; 0 gives a counting buffer
void     zekt_buf_free(zekt_buf buf);
void     zekt_bwrite_el(zekt_buf * buf, const void * val, size_t n);
void     zekt_bwrite_zeros(zekt_buf * buf, size_t n);
void     zekt_bwrite_str(zekt_buf * buf, const zekt_str * val);

void zekt_write_to_buf(const zekt_context * ctx, zekt_buf * buf, bool only_meta);

// The reader over an open stream of a known size in bytes: zekt_init_from_file after opening.
// The stream is left open. Used directly by the fuzz target on an in-memory stream.
zekt_context * zekt_init_from_stream(FILE * file, uint64_t file_size, zekt_init_params params);
