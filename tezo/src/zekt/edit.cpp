// Building and editing a zekt_context in memory: set-or-add records, tensor descriptions and the
// offset invariant of the data section.
#include "zekt/zekt_impl.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The block has one byte more than n, and that zeroed byte is the terminator: "abc" gives n = 3 in
// 4 bytes. So data works as a C string while n stays the length that goes to disk.
zekt_str copy_str(const char * s) {
    const size_t n = strlen(s);
    zekt_str result;
    result.n = n;
    result.data = (char *) tezo_calloc(n + 1, 1);
    memcpy(result.data, s, n);
    return result;
}

// Grows a heap array of records by one (zeroed); growing has no failure path of its own.
template <typename T>
T * grow_by_one(T * array, uint64_t n) {
    // realloc may move the array, so pointers into the old one are dead afterwards and the caller
    // must store the result. With n = 0 the array may still be null, and realloc then acts as
    // malloc. Raising the count is left to the caller.
    T * result = (T *) realloc((void *) array, (size_t) (n + 1) * sizeof(T));
    TEZO_ASSERT(result != NULL);
    memset((void *) &result[n], 0, sizeof(T));
    return result;
}

// The record to overwrite: the first with this key, else a new one appended. Its old value is
// released, its key kept.
zekt_kv * get_or_add_key(zekt_context * ctx, const char * key) {
    const int id = zekt_find_key(ctx, key);
    if (id >= 0) {
        zekt_kv * kv = &ctx->kv[id];
        zekt_str old_key = kv->key;
        // The key is blanked first because zekt_free_kv releases the whole record. Keeping the old
        // key, not a fresh copy, also means that a key argument pointing at it stays valid for the
        // alignment check in store().
        kv->key = zekt_str{ 0, nullptr };
        zekt_free_kv(kv);
        kv->key = old_key;
        return kv;
    }
    ctx->kv = grow_by_one(ctx->kv, ctx->header.n_kv);
    // The count still holds the old value here, so it is the index of the new slot; it goes up
    // only once the key is in place.
    zekt_kv * kv = &ctx->kv[ctx->header.n_kv];
    kv->key = copy_str(key);
    ctx->header.n_kv++;
    return kv;
}

// n must be a power of two, since n - 1 serves as the bit mask. With n = 32, 33 becomes 64, while
// 32 and 0 stay as they are.
size_t pad(size_t x, size_t n) { return (x + n - 1) & ~(n - 1); }

// Re-lays the descriptions from index first on: each starts where the previous padded one ends.
void relayout(zekt_context * ctx, uint64_t first) {
    for (uint64_t i = first; i < ctx->header.n_tensors; i++) {
        zekt_tensor_info & info = ctx->infos[i];
        // Each offset is built from the entry before it, so the loop must run upwards and the
        // entries below first must already be right. With alignment 32 and sizes 40 and 10, the
        // first three offsets are 0, 64 and 96.
        info.offset = i == 0 ? 0 : ctx->infos[i - 1].offset + pad(ctx->infos[i - 1].size, ctx->alignment);
    }
}

// The writer lays the data out with the context's alignment and the reader takes the alignment
// from the record, so the two are kept the same: a written file always reads back.
void sync_alignment(zekt_context * ctx) {
    // Starting from the default covers a missing record, so removing the key brings the default
    // alignment back.
    size_t alignment = ZEKT_DEFAULT_ALIGNMENT;
    const int id = zekt_find_key(ctx, ZEKT_KEY_GENERAL_ALIGNMENT);
    if (id >= 0) {
        const zekt_kv & kv = ctx->kv[id];
        TEZO_ASSERT(kv.type == ZEKT_TYPE_UINT32 && "general.alignment must be u32");
        const uint32_t value = kv.value.uint32;
        // Zero needs its own test, because 0 & (0 - 1) is 0 too and would pass as a power of two.
        TEZO_ASSERT(value != 0 && (value & (value - 1)) == 0 && "general.alignment must be a power of two");
        alignment = value;
    }
    if (alignment != ctx->alignment) {
        ctx->alignment = alignment;
        // The alignment enters every padded size, so all offsets are laid out again from the first
        // tensor.
        relayout(ctx, 0);
    }
}

bool is_alignment_key(const char * key) { return strcmp(key, ZEKT_KEY_GENERAL_ALIGNMENT) == 0; }

// Stores a value that the caller has already copied, under the record of key.
void store(zekt_context * ctx, const char * key, zekt_type type, const zekt_value & value) {
    zekt_kv * kv = get_or_add_key(ctx, key);
    kv->type = type;
    // The record takes over any heap block inside value, so callers must not free it afterwards.
    kv->value = value;
    if (is_alignment_key(key)) {
        // This has to come after the type and value are stored, since sync_alignment looks the
        // record up again and reads both.
        sync_alignment(ctx);
    }
}

template <typename T>
void set_scalar(zekt_context * ctx, const char * key, zekt_type type, T val) {
    static_assert(sizeof(T) <= sizeof(zekt_value));
    zekt_value value{};
    // The bytes go to the start of a zeroed value, where bwrite_value picks up 1, 2, 4 or 8 of
    // them according to the type.
    memcpy(&value, &val, sizeof(T));
    store(ctx, key, type, value);
}

// type is the element type; the record itself is tagged ZEKT_TYPE_ARRAY. data must be a heap
// block, for a string array one of zekt_str, and it passes to the record.
void set_array(zekt_context * ctx, const char * key, zekt_type type, int n, void * data) {
    zekt_value value{};
    value.arr.type = type;
    value.arr.n = (uint64_t) n;
    value.arr.data = data;
    store(ctx, key, ZEKT_TYPE_ARRAY, value);
}

zekt_tensor_info * find_info(zekt_context * ctx, const char * name) {
    const int id = zekt_find_tensor(ctx, name);
    if (id < 0) {
        TEZO_ASSERT(false && "tensor not found");
    }
    // The pointer goes into the infos array, so it holds only until zekt_add_tensor grows that
    // array.
    return &ctx->infos[id];
}

} // namespace

zekt_context * zekt_init_empty(void) {
    // The zeroed block gives both counts 0 and both arrays null, a state from which grow_by_one
    // can start.
    zekt_context * ctx = (zekt_context *) tezo_calloc(1, sizeof(zekt_context));
    memcpy(ctx->header.magic, ZEKT_MAGIC, sizeof(ctx->header.magic));
    ctx->header.version = ZEKT_VERSION;
    ctx->alignment = ZEKT_DEFAULT_ALIGNMENT;
    return ctx;
}

// In all these setters the type tag must match the width of val, because the writer derives the
// number of bytes from the tag alone.
void zekt_set_val_u8  (zekt_context * ctx, const char * key, uint8_t  val) { set_scalar(ctx, key, ZEKT_TYPE_UINT8, val); }
void zekt_set_val_i8  (zekt_context * ctx, const char * key, int8_t   val) { set_scalar(ctx, key, ZEKT_TYPE_INT8, val); }
void zekt_set_val_u16 (zekt_context * ctx, const char * key, uint16_t val) { set_scalar(ctx, key, ZEKT_TYPE_UINT16, val); }
void zekt_set_val_i16 (zekt_context * ctx, const char * key, int16_t  val) { set_scalar(ctx, key, ZEKT_TYPE_INT16, val); }
void zekt_set_val_u32 (zekt_context * ctx, const char * key, uint32_t val) { set_scalar(ctx, key, ZEKT_TYPE_UINT32, val); }
void zekt_set_val_i32 (zekt_context * ctx, const char * key, int32_t  val) { set_scalar(ctx, key, ZEKT_TYPE_INT32, val); }
void zekt_set_val_f32 (zekt_context * ctx, const char * key, float    val) { set_scalar(ctx, key, ZEKT_TYPE_FLOAT32, val); }
void zekt_set_val_u64 (zekt_context * ctx, const char * key, uint64_t val) { set_scalar(ctx, key, ZEKT_TYPE_UINT64, val); }
void zekt_set_val_i64 (zekt_context * ctx, const char * key, int64_t  val) { set_scalar(ctx, key, ZEKT_TYPE_INT64, val); }
void zekt_set_val_f64 (zekt_context * ctx, const char * key, double   val) { set_scalar(ctx, key, ZEKT_TYPE_FLOAT64, val); }
void zekt_set_val_bool(zekt_context * ctx, const char * key, bool val) {
    set_scalar(ctx, key, ZEKT_TYPE_BOOL, (uint8_t) (val ? 1 : 0));
}

// The setters copy the new value before the record is touched: the source may be the record's
// own old value.
void zekt_set_val_str(zekt_context * ctx, const char * key, const char * val) {
    zekt_value value{};
    value.str = copy_str(val);
    store(ctx, key, ZEKT_TYPE_STRING, value);
}

void zekt_set_arr_data(zekt_context * ctx, const char * key, zekt_type type, const void * data, int n) {
    TEZO_ASSERT(0 <= type && type < ZEKT_TYPE_COUNT);
    // Raw string records would be freed as if the context owned them: strings go through
    // zekt_set_arr_str, and arrays do not nest.
    TEZO_ASSERT(type != ZEKT_TYPE_STRING && type != ZEKT_TYPE_ARRAY);
    const size_t nbytes = (size_t) n * zekt_type_size(type);
    void * copy = tezo_calloc((size_t) n, zekt_type_size(type));
    // An empty array skips the copy, so data may be null when n is 0.
    if (nbytes > 0) {
        memcpy(copy, data, nbytes);
    }
    set_array(ctx, key, type, n, copy);
}

void zekt_set_arr_str(zekt_context * ctx, const char * key, const char ** data, int n) {
    // The copy is two levels deep: the array of zekt_str and each string in it are separate
    // blocks, all handed to the record.
    zekt_str * copy = (zekt_str *) tezo_calloc((size_t) n, sizeof(zekt_str));
    for (int i = 0; i < n; i++) {
        copy[i] = copy_str(data[i]);
    }
    set_array(ctx, key, ZEKT_TYPE_STRING, n, copy);
}

// Going through the setters gives ctx its own copies. A key already in ctx is overwritten, its
// other keys stay, and an alignment record in src also moves the offsets of the tensors in ctx.
void zekt_set_kv(zekt_context * ctx, const zekt_context * src) {
    for (uint64_t i = 0; i < src->header.n_kv; i++) {
        const zekt_kv & kv = src->kv[i];
        const char * key = kv.key.data;
        switch (kv.type) {
            case ZEKT_TYPE_UINT8:   zekt_set_val_u8  (ctx, key, kv.value.uint8);   break;
            case ZEKT_TYPE_INT8:    zekt_set_val_i8  (ctx, key, kv.value.int8);    break;
            case ZEKT_TYPE_UINT16:  zekt_set_val_u16 (ctx, key, kv.value.uint16);  break;
            case ZEKT_TYPE_INT16:   zekt_set_val_i16 (ctx, key, kv.value.int16);   break;
            case ZEKT_TYPE_UINT32:  zekt_set_val_u32 (ctx, key, kv.value.uint32);  break;
            case ZEKT_TYPE_INT32:   zekt_set_val_i32 (ctx, key, kv.value.int32);   break;
            case ZEKT_TYPE_FLOAT32: zekt_set_val_f32 (ctx, key, kv.value.float32); break;
            case ZEKT_TYPE_UINT64:  zekt_set_val_u64 (ctx, key, kv.value.uint64);  break;
            case ZEKT_TYPE_INT64:   zekt_set_val_i64 (ctx, key, kv.value.int64);   break;
            case ZEKT_TYPE_FLOAT64: zekt_set_val_f64 (ctx, key, kv.value.float64); break;
            // The byte is kept as read, so a copy writes the same file.
            case ZEKT_TYPE_BOOL:    set_scalar(ctx, key, ZEKT_TYPE_BOOL, kv.value.bool_); break;
            case ZEKT_TYPE_STRING:  zekt_set_val_str (ctx, key, kv.value.str.data); break;
            case ZEKT_TYPE_ARRAY: {
                if (kv.value.arr.type == ZEKT_TYPE_STRING) {
                    // The record holds zekt_str elements but the setter wants plain char pointers,
                    // hence this temporary list. It only borrows the strings, which the setter
                    // copies before the list goes away.
                    std::vector<const char *> strs(kv.value.arr.n);
                    for (uint64_t j = 0; j < kv.value.arr.n; j++) {
                        strs[j] = ((const zekt_str *) kv.value.arr.data)[j].data;
                    }
                    zekt_set_arr_str(ctx, key, strs.data(), (int) kv.value.arr.n);
                } else if (kv.value.arr.type == ZEKT_TYPE_ARRAY) {
                    TEZO_ASSERT(false && "nested arrays not supported");
                } else {
                    zekt_set_arr_data(ctx, key, kv.value.arr.type, kv.value.arr.data, (int) kv.value.arr.n);
                }
                break;
            }
            default: TEZO_ASSERT(false && "invalid type");
        }
    }
}

void zekt_remove_key(zekt_context * ctx, const char * key) {
    const int id = zekt_find_key(ctx, key);
    if (id < 0) {
        return;
    }
    // The value and key must be released before the move below overwrites the only pointers to
    // them.
    zekt_free_kv(&ctx->kv[id]);
    const uint64_t n = ctx->header.n_kv;
    // Closes the gap and keeps the order of the rest: with n = 5 and id = 1, the three records
    // behind it move down; for the last record the length is 0.
    memmove((void *) &ctx->kv[id], (const void *) &ctx->kv[id + 1], (size_t) (n - 1 - (uint64_t) id) * sizeof(zekt_kv));
    ctx->header.n_kv = n - 1;
    if (ctx->header.n_kv == 0) {
        // The last record is handled apart because realloc to size 0 has no dependable result; the
        // null pointer lets a later add start afresh.
        free(ctx->kv);
        ctx->kv = nullptr;
    } else {
        ctx->kv = (zekt_kv *) realloc((void *) ctx->kv, (size_t) ctx->header.n_kv * sizeof(zekt_kv));
        TEZO_ASSERT(ctx->kv != NULL);
    }
    if (is_alignment_key(key)) {
        sync_alignment(ctx);
    }
}

void zekt_add_tensor(zekt_context * ctx, const tezo_tensor * tensor) {
    if (zekt_find_tensor(ctx, tensor->name) != -1) {
        TEZO_ASSERT(false && "duplicated tensor name");
    }
    const uint64_t i = ctx->header.n_tensors;
    ctx->infos = grow_by_one(ctx->infos, i);
    zekt_tensor_info & info = ctx->infos[i];
    info.name = copy_str(tensor->name);
    // Extents beyond n_dims stay 1, so a product over the whole ne array still gives the element
    // count.
    for (uint64_t & e : info.ne) {
        e = 1;
    }
    info.n_dims = (uint32_t) tezo_n_dims(tensor);
    for (uint32_t d = 0; d < info.n_dims; d++) {
        info.ne[d] = (uint64_t) tensor->ne[d];
    }
    info.type = tensor->type;
    // Only the pointer is kept, so the tensor's data must stay alive until it has been written.
    info.data = tensor->data;
    info.size = tezo_nbytes(tensor);
    // The count goes up before relayout, which stops at n_tensors; otherwise the new entry would
    // keep offset 0.
    ctx->header.n_tensors++;
    relayout(ctx, i);
}

void zekt_set_tensor_type(zekt_context * ctx, const char * name, tezo_type type) {
    // Only the type changes here; size and offsets stay put until zekt_set_tensor_data supplies a
    // new byte count.
    find_info(ctx, name)->type = type;
}

void zekt_set_tensor_data(zekt_context * ctx, const char * name, const void * data, size_t size) {
    zekt_tensor_info * info = find_info(ctx, name);
    info->data = data;
    info->size = size;
    // The tensor's own offset depends only on those before it, so the layout restarts one entry
    // later: a change to index 2 moves 3 and up, and a change to the last moves nothing.
    relayout(ctx, (uint64_t) (info - ctx->infos) + 1);
}
