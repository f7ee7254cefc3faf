// The zekt_context's lifetime, its read-only accessors and the zeroing allocation helper.
#include "zekt/zekt_impl.h"

#include <cstdlib>
#include <cstring>

namespace {

// In-memory element sizes: STRING is one zekt_str record, ARRAY has no element size.
constexpr size_t ZEKT_TYPE_SIZE[ZEKT_TYPE_COUNT] = {
    1, 1, 2, 2, 4, 4, 4, 1, sizeof(zekt_str), 0, 8, 8, 8,
};
static_assert(sizeof(zekt_str) == 16, "a string record is the 16-byte unit of string arrays");

// Indexed by enumerator value like ZEKT_TYPE_SIZE, so both lists must follow the enum's order. A
// missing entry would compile and leave a null name or a zero size at the end.
constexpr const char * ZEKT_TYPE_NAME[ZEKT_TYPE_COUNT] = {
    "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64",
};

// Clearing the fields makes a repeated call harmless, since free accepts null.
void free_str(zekt_str * s) {
    free(s->data);
    s->data = nullptr;
    s->n = 0;
}

// The bounds check also stops the -1 that zekt_find_key returns for an absent key.
const zekt_kv & checked_kv(const zekt_context * ctx, int key_id) {
    TEZO_ASSERT(key_id >= 0 && key_id < zekt_get_n_kv(ctx));
    return ctx->kv[key_id];
}

// Index of the first of n records whose string member equals s, or -1.
template <typename T>
int find_str(const T * records, uint64_t n, zekt_str T::*member, const char * s) {
    // Lengths are compared first, so memcmp stays inside the stored string and a mere prefix does
    // not match. With duplicates the lowest index wins, and n = 0 returns -1 without touching
    // records.
    const size_t len = strlen(s);
    for (uint64_t i = 0; i < n; i++) {
        const zekt_str & cur = records[i].*member;
        if (cur.n == len && memcmp(cur.data, s, len) == 0) {
            return (int) i;
        }
    }
    return -1;
}

} // namespace

// Memory comes back zero-filled. A request for zero bytes returns null after a warning, so null
// here means an empty request and not exhaustion, which ends in the assertion.
void * tezo_calloc(size_t num, size_t size) {
    if (num == 0 || size == 0) {
        printf("WARNING: Behavior may be unexpected when allocating 0 bytes for tezo_calloc!\n");
        return nullptr;
    }
    void * result = calloc(num, size);
    if (result == nullptr) {
        // The size is multiplied as doubles, so the message stays meaningful even where the
        // product would wrap in size_t.
        printf("%s: failed to allocate %6.2f MB\n", "tezo_calloc", (double) num * (double) size / (1024.0 * 1024.0));
        TEZO_ASSERT(false);
    }
    return result;
}

// A plain table lookup: type must already be known to be below ZEKT_TYPE_COUNT. Arrays give 0, so
// their byte size has to come from the element type and count.
size_t zekt_type_size(zekt_type type) { return ZEKT_TYPE_SIZE[type]; }

const char * zekt_type_name(zekt_type type) { return ZEKT_TYPE_NAME[type]; }

// Frees what the record owns but not the record itself, which lies inside the ctx->kv array.
void zekt_free_kv(zekt_kv * kv) {
    free_str(&kv->key);
    if (kv->type == ZEKT_TYPE_STRING) {
        free_str(&kv->value.str);
    } else if (kv->type == ZEKT_TYPE_ARRAY) {
        // A string array owns each element's characters as well, so these go before the array that
        // holds their pointers. Null data skips the walk whatever n says.
        if (kv->value.arr.type == ZEKT_TYPE_STRING && kv->value.arr.data != nullptr) {
            zekt_str * strs = (zekt_str *) kv->value.arr.data;
            for (uint64_t j = 0; j < kv->value.arr.n; j++) {
                free_str(&strs[j]);
            }
        }
        free(kv->value.arr.data);
        kv->value.arr.data = nullptr;
    }
    // With a scalar type and a null key, a second call on the same record finds nothing to free.
    kv->type = ZEKT_TYPE_UINT8;
}

// Accepts null and a context whose arrays were not yet allocated. The loops trust the header
// counts, so each record up to n_kv and n_tensors must be filled in or zeroed before this runs.
void zekt_free(zekt_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->kv != nullptr) {
        for (uint64_t i = 0; i < ctx->header.n_kv; i++) {
            zekt_free_kv(&ctx->kv[i]);
        }
        free(ctx->kv);
    }
    if (ctx->infos != nullptr) {
        for (uint64_t i = 0; i < ctx->header.n_tensors; i++) {
            free_str(&ctx->infos[i].name);
        }
        free(ctx->infos);
    }
    // ctx->data is not freed here; only the records, their strings and the context are.
    free(ctx);
}

int    zekt_get_version(const zekt_context * ctx) { return (int) ctx->header.version; }
size_t zekt_get_alignment(const zekt_context * ctx) { return ctx->alignment; }
size_t zekt_get_data_offset(const zekt_context * ctx) { return ctx->offset; }
void * zekt_get_data(const zekt_context * ctx) { return ctx->data; }
// The counts are narrowed to int to match the int ids used by the accessors, so they have to fit
// that type.
int    zekt_get_n_kv(const zekt_context * ctx) { return (int) ctx->header.n_kv; }
int    zekt_get_n_tensors(const zekt_context * ctx) { return (int) ctx->header.n_tensors; }

// Returns -1 if the key is absent; test for it before calling a getter, which would assert.
int zekt_find_key(const zekt_context * ctx, const char * key) {
    return find_str(ctx->kv, ctx->header.n_kv, &zekt_kv::key, key);
}

// Same search over the tensor records. The tensor accessors at the end index without a check, so a
// -1 from here must not reach them.
int zekt_find_tensor(const zekt_context * ctx, const char * name) {
    return find_str(ctx->infos, ctx->header.n_tensors, &zekt_tensor_info::name, name);
}

// The pointer refers to the context's own string and dies with the record.
const char * zekt_get_key(const zekt_context * ctx, int key_id) { return checked_kv(ctx, key_id).key.data; }
zekt_type zekt_get_kv_type(const zekt_context * ctx, int key_id) { return checked_kv(ctx, key_id).type; }

zekt_type zekt_get_arr_type(const zekt_context * ctx, int key_id) {
    // The range assertion has to come first, because the type assertion already reads kv[key_id].
    TEZO_ASSERT(key_id >= 0 && key_id < zekt_get_n_kv(ctx));
    TEZO_ASSERT(ctx->kv[key_id].type == ZEKT_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.type;
}

int zekt_get_arr_n(const zekt_context * ctx, int key_id) {
    TEZO_ASSERT(key_id >= 0 && key_id < zekt_get_n_kv(ctx));
    TEZO_ASSERT(ctx->kv[key_id].type == ZEKT_TYPE_ARRAY);
    return (int) ctx->kv[key_id].value.arr.n;
}

// For a string array this points to zekt_str records, not to characters; zekt_get_arr_str picks
// out one string.
const void * zekt_get_arr_data(const zekt_context * ctx, int key_id) {
    TEZO_ASSERT(key_id >= 0 && key_id < zekt_get_n_kv(ctx));
    TEZO_ASSERT(ctx->kv[key_id].type == ZEKT_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.data;
}

// Only the record's type is asserted. The caller must ensure that the elements are strings and
// that i lies in 0..zekt_get_arr_n - 1.
const char * zekt_get_arr_str(const zekt_context * ctx, int key_id, int i) {
    TEZO_ASSERT(key_id >= 0 && key_id < zekt_get_n_kv(ctx));
    TEZO_ASSERT(ctx->kv[key_id].type == ZEKT_TYPE_ARRAY);
    return ((const zekt_str *) ctx->kv[key_id].value.arr.data)[i].data;
}

// The getters assert the record's type with the enumerator spelled out, so that a failure names it.
#define ZEKT_GETTER(NAME, RET, ENUM, MEMBER)                                  \
    RET NAME(const zekt_context * ctx, int key_id) {                          \
        TEZO_ASSERT(key_id >= 0 && key_id < zekt_get_n_kv(ctx));              \
        TEZO_ASSERT(ctx->kv[key_id].type == ENUM);                            \
        return ctx->kv[key_id].value.MEMBER;                                  \
    }

// Types must match exactly, with no widening: zekt_get_val_u32 on a u64 record asserts even if the
// value would fit.
ZEKT_GETTER(zekt_get_val_u8,  uint8_t,  ZEKT_TYPE_UINT8,   uint8)
ZEKT_GETTER(zekt_get_val_i8,  int8_t,   ZEKT_TYPE_INT8,    int8)
ZEKT_GETTER(zekt_get_val_u16, uint16_t, ZEKT_TYPE_UINT16,  uint16)
ZEKT_GETTER(zekt_get_val_i16, int16_t,  ZEKT_TYPE_INT16,   int16)
ZEKT_GETTER(zekt_get_val_u32, uint32_t, ZEKT_TYPE_UINT32,  uint32)
ZEKT_GETTER(zekt_get_val_i32, int32_t,  ZEKT_TYPE_INT32,   int32)
ZEKT_GETTER(zekt_get_val_f32, float,    ZEKT_TYPE_FLOAT32, float32)
ZEKT_GETTER(zekt_get_val_u64, uint64_t, ZEKT_TYPE_UINT64,  uint64)
ZEKT_GETTER(zekt_get_val_i64, int64_t,  ZEKT_TYPE_INT64,   int64)
ZEKT_GETTER(zekt_get_val_f64, double,   ZEKT_TYPE_FLOAT64, float64)

#undef ZEKT_GETTER

bool zekt_get_val_bool(const zekt_context * ctx, int key_id) {
    TEZO_ASSERT(key_id >= 0 && key_id < zekt_get_n_kv(ctx));
    TEZO_ASSERT(ctx->kv[key_id].type == ZEKT_TYPE_BOOL);
    // The stored flag is an integer, so any non-zero value reads as true.
    return ctx->kv[key_id].value.bool_ != 0;
}

const char * zekt_get_val_str(const zekt_context * ctx, int key_id) {
    TEZO_ASSERT(key_id >= 0 && key_id < zekt_get_n_kv(ctx));
    TEZO_ASSERT(ctx->kv[key_id].type == ZEKT_TYPE_STRING);
    return ctx->kv[key_id].value.str.data;
}

// Untyped access for copying a scalar: zekt_type_size of the record's type tells how many bytes to
// read. Strings and arrays are refused because their value holds pointers, not the content itself.
const void * zekt_get_val_data(const zekt_context * ctx, int key_id) {
    TEZO_ASSERT(key_id >= 0 && key_id < zekt_get_n_kv(ctx));
    TEZO_ASSERT(ctx->kv[key_id].type != ZEKT_TYPE_ARRAY);
    TEZO_ASSERT(ctx->kv[key_id].type != ZEKT_TYPE_STRING);
    // This address lies inside the record, so it is valid only as long as the record is.
    return &ctx->kv[key_id].value;
}

// These three read infos[i] directly; i must be in 0..zekt_get_n_tensors - 1.
const char * zekt_get_tensor_name(const zekt_context * ctx, int i) { return ctx->infos[i].name.data; }
size_t zekt_get_tensor_offset(const zekt_context * ctx, int i) { return ctx->infos[i].offset; }
tezo_type zekt_get_tensor_type(const zekt_context * ctx, int i) { return ctx->infos[i].type; }
