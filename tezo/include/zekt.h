// zekt: the model file. Typed key/value metadata, a table of tensor descriptions and one block
// of tensor data, all in one file. The reader turns a file into a zekt_context (and, on request,
// a tezo context with one tensor per description); the editing functions and the writer build
// a context in memory and serialise it in the same layout.
//
// Files come from outside: the reader checks every length, count, extent and offset against the
// file and the format before it allocates or reads, and refuses a bad file with a message on
// standard error and a null result.
//
// Threading: a zekt_context is used by one thread at a time; different contexts are independent.
#pragma once

#include "tezo.h"

#include <cstddef>
#include <cstdint>

// The value types of metadata records. Stored in files: never renumber them.
enum zekt_type : int32_t {
    ZEKT_TYPE_UINT8   = 0,
    ZEKT_TYPE_INT8    = 1,
    ZEKT_TYPE_UINT16  = 2,
    ZEKT_TYPE_INT16   = 3,
    ZEKT_TYPE_UINT32  = 4,
    ZEKT_TYPE_INT32   = 5,
    ZEKT_TYPE_FLOAT32 = 6,
    ZEKT_TYPE_BOOL    = 7,
    ZEKT_TYPE_STRING  = 8,
    ZEKT_TYPE_ARRAY   = 9,
    ZEKT_TYPE_UINT64  = 10,
    ZEKT_TYPE_INT64   = 11,
    ZEKT_TYPE_FLOAT64 = 12,
    ZEKT_TYPE_COUNT,
};

#define ZEKT_MAGIC "ZEKT"
#define ZEKT_VERSION 3
#define ZEKT_DEFAULT_ALIGNMENT 32
#define ZEKT_KEY_GENERAL_ALIGNMENT "general.alignment"

// The metadata and tensor descriptions of one file, read or being written. Opaque.
struct zekt_context;

struct zekt_init_params {
    bool no_alloc;          // with ctx set: make the tensors without data
    tezo_context ** ctx;    // null: read only metadata and descriptions; else receives a new context
};

// Zeroed memory for num elements of size bytes, released with free(). A zero num or size prints a
// warning on standard output and returns null; a failed allocation prints its size and stops the
// process (TEZO_ASSERT). Callers pass sizes that they have already checked for overflow.
void * tezo_calloc(size_t num, size_t size);

// ---------------------------------------------------------------------------------------------
// Reading

// Reads fname. Returns null when the file cannot be opened (silently) or is not a valid zekt file
// (with a message on standard error); nothing allocated survives a null return and *params.ctx is
// then null. With params.ctx set, a new tezo context holding one tensor per description (and,
// unless no_alloc, the whole data section with each tensor pointing into it) is stored there.
// The caller owns both results: zekt_free for the one, tezo_free for the other.
zekt_context * zekt_init_from_file(const char * fname, zekt_init_params params);

// Releases the context and everything it copied or read. Null is ignored. Does not touch a tezo
// context made by the reader nor the tensor data given to the editing functions.
void zekt_free(zekt_context * ctx);

// "u8", "i8", ... "f64". type must be below ZEKT_TYPE_COUNT (not checked).
const char * zekt_type_name(zekt_type type);

int          zekt_get_version(const zekt_context * ctx);
size_t       zekt_get_alignment(const zekt_context * ctx);
size_t       zekt_get_data_offset(const zekt_context * ctx);   // file offset of the data section
void *       zekt_get_data(const zekt_context * ctx);          // loaded data section, or null
int          zekt_get_n_kv(const zekt_context * ctx);
int          zekt_get_n_tensors(const zekt_context * ctx);

// Index of the first record (description) with this key (name), or -1.
int          zekt_find_key(const zekt_context * ctx, const char * key);
int          zekt_find_tensor(const zekt_context * ctx, const char * name);

// Record accessors. key_id must be a valid index and the record of the getter's type: anything
// else is a broken precondition (TEZO_ASSERT). Returned pointers live as long as the record.
const char * zekt_get_key(const zekt_context * ctx, int key_id);
zekt_type    zekt_get_kv_type(const zekt_context * ctx, int key_id);
zekt_type    zekt_get_arr_type(const zekt_context * ctx, int key_id);
int          zekt_get_arr_n(const zekt_context * ctx, int key_id);
// Element storage; for a string array, the in-memory string records.
const void * zekt_get_arr_data(const zekt_context * ctx, int key_id);
// Element i of a string array; the caller keeps to string arrays and to i below the count.
const char * zekt_get_arr_str(const zekt_context * ctx, int key_id, int i);

uint8_t      zekt_get_val_u8  (const zekt_context * ctx, int key_id);
int8_t       zekt_get_val_i8  (const zekt_context * ctx, int key_id);
uint16_t     zekt_get_val_u16 (const zekt_context * ctx, int key_id);
int16_t      zekt_get_val_i16 (const zekt_context * ctx, int key_id);
uint32_t     zekt_get_val_u32 (const zekt_context * ctx, int key_id);
int32_t      zekt_get_val_i32 (const zekt_context * ctx, int key_id);
float        zekt_get_val_f32 (const zekt_context * ctx, int key_id);
uint64_t     zekt_get_val_u64 (const zekt_context * ctx, int key_id);
int64_t      zekt_get_val_i64 (const zekt_context * ctx, int key_id);
double       zekt_get_val_f64 (const zekt_context * ctx, int key_id);
bool         zekt_get_val_bool(const zekt_context * ctx, int key_id);
const char * zekt_get_val_str (const zekt_context * ctx, int key_id);
// Pointer to a scalar value (not an array, not a string).
const void * zekt_get_val_data(const zekt_context * ctx, int key_id);

// Description accessors; i must be below zekt_get_n_tensors (not checked).
const char * zekt_get_tensor_name  (const zekt_context * ctx, int i);
size_t       zekt_get_tensor_offset(const zekt_context * ctx, int i);   // relative to the data section
tezo_type    zekt_get_tensor_type  (const zekt_context * ctx, int i);

// ---------------------------------------------------------------------------------------------
// Editing

// A new empty context: version 3, no records, no descriptions, alignment 32. Pair with zekt_free.
zekt_context * zekt_init_empty(void);

// Set-or-add: the first record with this key is reused (its type may change), else one is
// appended. Keys and values are copied. Setting "general.alignment" also sets the alignment used
// for the description offsets; it must then be a UINT32 non-zero power of two (TEZO_ASSERT).
void zekt_set_val_u8  (zekt_context * ctx, const char * key, uint8_t  val);
void zekt_set_val_i8  (zekt_context * ctx, const char * key, int8_t   val);
void zekt_set_val_u16 (zekt_context * ctx, const char * key, uint16_t val);
void zekt_set_val_i16 (zekt_context * ctx, const char * key, int16_t  val);
void zekt_set_val_u32 (zekt_context * ctx, const char * key, uint32_t val);
void zekt_set_val_i32 (zekt_context * ctx, const char * key, int32_t  val);
void zekt_set_val_f32 (zekt_context * ctx, const char * key, float    val);
void zekt_set_val_u64 (zekt_context * ctx, const char * key, uint64_t val);
void zekt_set_val_i64 (zekt_context * ctx, const char * key, int64_t  val);
void zekt_set_val_f64 (zekt_context * ctx, const char * key, double   val);
void zekt_set_val_bool(zekt_context * ctx, const char * key, bool     val);
void zekt_set_val_str (zekt_context * ctx, const char * key, const char * val);
// An array of n elements of a scalar type (not STRING, not ARRAY: asserted), copied from data.
void zekt_set_arr_data(zekt_context * ctx, const char * key, zekt_type type, const void * data, int n);
// An array of n strings, each copied.
void zekt_set_arr_str (zekt_context * ctx, const char * key, const char ** data, int n);
// Deep-copies every record of src into ctx, in order, overwriting records with the same key.
void zekt_set_kv(zekt_context * ctx, const zekt_context * src);
// Removes the record with this key; an absent key is ignored.
void zekt_remove_key(zekt_context * ctx, const char * key);

// Appends a description of tensor (name, extents, type, size); its data pointer is kept, not
// copied, and must stay valid until the context is written. A duplicate name is a broken
// precondition.
void zekt_add_tensor(zekt_context * ctx, const tezo_tensor * tensor);
// Changes only the type of the named description. Unknown names are a broken precondition.
void zekt_set_tensor_type(zekt_context * ctx, const char * name, tezo_type type);
// Sets the data and size of the named description and moves the later descriptions' offsets.
void zekt_set_tensor_data(zekt_context * ctx, const char * name, const void * data, size_t size);

// ---------------------------------------------------------------------------------------------
// Writing

// Writes the whole file (or, with only_meta, the header, records, descriptions and padding).
// Returns false, with a message on standard error, when the file cannot be opened or a write or
// the final close fails (a full disk); a file that could not be opened is not created.
bool   zekt_write_to_file(const zekt_context * ctx, const char * fname, bool only_meta);
// Bytes of header, records, descriptions and padding: the data offset of the written file.
size_t zekt_get_meta_size(const zekt_context * ctx);
// Writes those bytes to dst, which must hold zekt_get_meta_size bytes.
void   zekt_get_meta_data(const zekt_context * ctx, void * dst);
