// The zekt reader: one pass over the file with exact-length reads. The file is untrusted, so
// every count and length is compared with the bytes left before anything is allocated for it,
// and every size and offset derived from it is computed without overflow.
#include "zekt/zekt_impl.h"
#include "zekt/cursor.h"
#include "core/tezo_impl.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>

namespace {

const char * const FN = "zekt_init_from_file";

// The fewest bytes a record can take on disk: used to refuse counts that cannot fit in the file.
constexpr uint64_t MIN_KV_BYTES     = 8 + 4 + 1;        // empty key, type, one-byte value
constexpr uint64_t MIN_TENSOR_BYTES = 8 + 4 + 4 + 8;    // empty name, n_dims 0, type, offset
constexpr uint64_t MIN_STR_BYTES    = 8;                // the length alone

bool is_pow2(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// a + b without wrap-around; false when it would not fit.
bool add_ok(uint64_t a, uint64_t b, uint64_t * out) { return !__builtin_add_overflow(a, b, out); }
bool mul_ok(uint64_t a, uint64_t b, uint64_t * out) { return !__builtin_mul_overflow(a, b, out); }
bool pad_ok(uint64_t x, uint64_t align, uint64_t * out) {
    uint64_t t;
    if (!add_ok(x, align - 1, &t)) {
        return false;
    }
    *out = t & ~(align - 1);
    return true;
}

// Reads a string into s. On failure s holds nothing that needs freeing.
bool read_str(zekt_cursor & cur, zekt_str * s) {
    s->n = 0;
    s->data = nullptr;
    uint64_t n;
    if (!cur.read(n)) {
        return false;
    }
    if (n == ZEKT_STR_INVALID_LENGTH) {
        fprintf(stderr, "%s: invalid string length (%" PRIu64 ")\n", "zekt_fread_str", n);
        return false;
    }
    if (!cur.has(n)) {
        fprintf(stderr, "%s: string length (%" PRIu64 ") exceeds the %" PRIu64 " bytes left in the file\n",
                "zekt_fread_str", n, cur.left());
        return false;
    }
    char * data = (char *) tezo_calloc(n + 1, 1);
    if (!cur.read(data, n)) {
        free(data);
        return false;
    }
    s->n = n;
    s->data = data;
    return true;
}

bool read_array(zekt_cursor & cur, zekt_kv * kv) {
    uint32_t type;
    uint64_t n;
    if (!cur.read(type) || !cur.read(n)) {
        return false;
    }
    if (type == ZEKT_TYPE_ARRAY) {
        fprintf(stderr, "%s: key '%s' is an array of arrays, which the format does not allow\n", FN, kv->key.data);
        return false;
    }
    if (type >= ZEKT_TYPE_COUNT) {
        fprintf(stderr, "%s: key '%s' has an array of invalid element type %" PRIu32 "\n", FN, kv->key.data, type);
        return false;
    }
    const zekt_type etype = (zekt_type) type;
    const size_t esize = zekt_type_size(etype);
    // On disk a string element takes at least its length; any other element its size.
    const uint64_t min_disk = etype == ZEKT_TYPE_STRING ? MIN_STR_BYTES : esize;
    if (n >= UINT64_MAX / esize || n > cur.left() / min_disk) {
        fprintf(stderr, "%s: array size is too large (%" PRIu64 ")\n", FN, n);
        return false;
    }

    kv->value.arr.type = etype;
    kv->value.arr.n = 0;
    kv->value.arr.data = tezo_calloc(n, esize);
    if (etype != ZEKT_TYPE_STRING) {
        kv->value.arr.n = n;
        return cur.read(kv->value.arr.data, n * esize);
    }
    // n counts the strings read so far, so that freeing the record frees exactly those.
    zekt_str * strs = (zekt_str *) kv->value.arr.data;
    for (uint64_t j = 0; j < n; j++) {
        if (!read_str(cur, &strs[j])) {
            return false;
        }
        kv->value.arr.n = j + 1;
    }
    return true;
}

// Reads one record's value. kv->type is set first so that a partly read value is freed right.
bool read_value(zekt_cursor & cur, zekt_kv * kv, uint32_t type) {
    if (type >= ZEKT_TYPE_COUNT) {
        fprintf(stderr, "%s: key '%s' has invalid value type %" PRIu32 "\n", FN, kv->key.data, type);
        return false;
    }
    kv->type = (zekt_type) type;
    switch (kv->type) {
        case ZEKT_TYPE_STRING: return read_str(cur, &kv->value.str);
        case ZEKT_TYPE_ARRAY:  return read_array(cur, kv);
        default:               return cur.read(&kv->value, zekt_type_size(kv->type));
    }
}

bool read_kvs(zekt_cursor & cur, zekt_context * ctx, uint64_t n_kv) {
    ctx->kv = (zekt_kv *) tezo_calloc(n_kv, sizeof(zekt_kv));
    // Counts finished records only: zekt_free releases exactly those, plus the one in progress
    // which is released here.
    ctx->header.n_kv = 0;
    for (uint64_t i = 0; i < n_kv; i++) {
        zekt_kv * kv = &ctx->kv[i];
        uint32_t type;
        bool ok = read_str(cur, &kv->key);
        if (ok) {
            ok = cur.read(type) && read_value(cur, kv, type);
        }
        if (!ok) {
            zekt_free_kv(kv);
            fprintf(stderr, "%s: failed to read key-value pairs\n", FN);
            return false;
        }
        ctx->header.n_kv++;
    }
    return true;
}

// The checks of one description that need nothing but the description itself.
bool check_info(const zekt_tensor_info & info) {
    for (uint32_t d = 0; d < info.n_dims; d++) {
        if (info.ne[d] == 0) {
            fprintf(stderr, "%s: tensor '%s' has a zero extent in dimension %" PRIu32 "\n", FN, info.name.data, d);
            return false;
        }
    }
    const uint64_t * ne = info.ne;
    if (INT64_MAX / ne[1] <= ne[0] || INT64_MAX / ne[2] <= ne[0] * ne[1] || INT64_MAX / ne[3] <= ne[0] * ne[1] * ne[2]) {
        fprintf(stderr, "%s: tensor '%s' has more elements than a 64-bit count holds\n", FN, info.name.data);
        return false;
    }
    return true;
}

bool read_infos(zekt_cursor & cur, zekt_context * ctx, uint64_t n_tensors) {
    ctx->infos = (zekt_tensor_info *) tezo_calloc(n_tensors, sizeof(zekt_tensor_info));
    ctx->header.n_tensors = 0;
    // Earlier names, to find twins without comparing every pair.
    std::unordered_map<std::string_view, int> seen;
    for (uint64_t i = 0; i < n_tensors; i++) {
        zekt_tensor_info * info = &ctx->infos[i];
        for (uint64_t & e : info->ne) {
            e = 1;
        }
        bool ok = read_str(cur, &info->name);
        if (ok) {
            // Counted as soon as its name exists, so that zekt_free releases the name.
            ctx->header.n_tensors++;
            ok = cur.read(info->n_dims) && info->n_dims <= TEZO_MAX_DIMS;
        }
        for (uint32_t d = 0; ok && d < info->n_dims; d++) {
            ok = cur.read(info->ne[d]);
        }
        uint32_t type = 0;
        ok = ok && cur.read(type) && cur.read(info->offset);
        if (ok && type >= TEZO_TYPE_COUNT) {
            fprintf(stderr, "%s: tensor '%s' has invalid type %" PRIu32 "\n", FN, info->name.data, type);
            ok = false;
        }
        if (ok) {
            info->type = (tezo_type) type;
            const int twins = seen[std::string_view(info->name.data, info->name.n)]++;
            for (int j = 0; j < twins; j++) {
                fprintf(stderr, "%s: duplicated tensor name %s\n", FN, info->name.data);
            }
            ok = twins == 0 && check_info(*info);
        }
        if (!ok) {
            fprintf(stderr, "%s: failed to read tensor info\n", FN);
            return false;
        }
    }
    return true;
}

// Alignment from the first "general.alignment" record, which must be a UINT32 power of two.
bool read_alignment(zekt_context * ctx) {
    ctx->alignment = ZEKT_DEFAULT_ALIGNMENT;
    const int id = zekt_find_key(ctx, ZEKT_KEY_GENERAL_ALIGNMENT);
    if (id < 0) {
        return true;
    }
    if (ctx->kv[id].type != ZEKT_TYPE_UINT32) {
        fprintf(stderr, "%s: %s has type %s, it must be u32\n", FN, ZEKT_KEY_GENERAL_ALIGNMENT,
                zekt_type_name(ctx->kv[id].type));
        return false;
    }
    const uint32_t alignment = ctx->kv[id].value.uint32;
    if (!is_pow2(alignment)) {
        fprintf(stderr, "%s: invalid %s %" PRIu32 ": it must be a power of two\n", FN, ZEKT_KEY_GENERAL_ALIGNMENT, alignment);
        return false;
    }
    ctx->alignment = alignment;
    return true;
}

// Sums the padded tensor sizes and checks that every tensor lies inside the data section.
bool compute_data_size(zekt_context * ctx) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < ctx->header.n_tensors; i++) {
        const zekt_tensor_info & info = ctx->infos[i];
        const int64_t ne = (int64_t) (info.ne[0] * info.ne[1] * info.ne[2] * info.ne[3]);
        const int blck = tezo_blck_size(info.type);
        if (blck == 0 || ne % blck != 0) {
            fprintf(stderr, "%s: tensor '%s' of type %d (%s) number of elements (%" PRId64 ") is not a multiple of block size (%d)\n",
                    FN, info.name.data, (int) info.type, tezo_type_name(info.type), ne, blck);
            return false;
        }
        uint64_t size;
        uint64_t padded;
        if (!mul_ok((uint64_t) (ne / blck), tezo_type_size(info.type), &size) ||
            !pad_ok(size, ctx->alignment, &padded) || !add_ok(total, padded, &total)) {
            fprintf(stderr, "%s: the data section's size does not fit in 64 bits\n", FN);
            return false;
        }
    }
    for (uint64_t i = 0; i < ctx->header.n_tensors; i++) {
        const zekt_tensor_info & info = ctx->infos[i];
        // Cannot overflow any more: each size is at most the total just computed.
        const uint64_t size = (uint64_t) (info.ne[0] * info.ne[1] * info.ne[2] * info.ne[3]) /
                              (uint64_t) tezo_blck_size(info.type) * tezo_type_size(info.type);
        if (info.offset > total || size > total - info.offset) {
            fprintf(stderr, "%s: tensor '%s' at offset %" PRIu64 " with %" PRIu64 " bytes lies outside the data section (%" PRIu64 " bytes)\n",
                    FN, info.name.data, info.offset, size, total);
            return false;
        }
    }
    ctx->size = (size_t) total;
    return true;
}

// Builds the tezo context the caller asked for: the data section (unless no_alloc) and one tensor
// per description.
bool make_tensors(zekt_cursor & cur, zekt_context * ctx, zekt_init_params params) {
    const uint64_t n_tensors = ctx->header.n_tensors;
    const size_t overhead = tezo_tensor_overhead();
    uint64_t mem_size = 0;
    if (params.no_alloc) {
        mem_size = n_tensors * overhead;
    } else {
        // The data must be in the file before a pool of its size is asked for.
        if (ctx->size > cur.left() || !cur.seek(ctx->offset) || ctx->size > cur.left()) {
            fprintf(stderr, "%s: failed to read tensor data\n", FN);
            return false;
        }
        // The data tensor's object is padded to the pool's alignment, so the pool is too.
        if (!add_ok((n_tensors + 1) * overhead, TEZO_PAD((uint64_t) ctx->size, TEZO_MEM_ALIGN), &mem_size)) {
            fprintf(stderr, "%s: failed to read tensor data\n", FN);
            return false;
        }
    }

    tezo_context * tctx = tezo_init_or_null(mem_size, params.no_alloc);
    if (tctx == nullptr) {
        fprintf(stderr, "%s: failed to create a tezo context of %" PRIu64 " bytes\n", FN, mem_size);
        return false;
    }
    *params.ctx = tctx;

    if (!params.no_alloc) {
        tezo_tensor * data = tezo_new_tensor_1d(tctx, TEZO_TYPE_I8, (int64_t) ctx->size);
        if (data == nullptr || !cur.read(data->data, ctx->size)) {
            fprintf(stderr, "%s: failed to read tensor data\n", FN);
            return false;
        }
        ctx->data = data->data;
    }

    tezo_set_no_alloc(tctx, true);
    for (uint64_t i = 0; i < n_tensors; i++) {
        const zekt_tensor_info & info = ctx->infos[i];
        const int64_t ne[TEZO_MAX_DIMS] = { (int64_t) info.ne[0], (int64_t) info.ne[1], (int64_t) info.ne[2], (int64_t) info.ne[3] };
        // A description without extents is a scalar: one dimension of extent 1.
        const int n_dims = info.n_dims == 0 ? 1 : (int) info.n_dims;
        tezo_tensor * t = tezo_new_tensor(tctx, info.type, n_dims, ne);
        if (t == nullptr) {
            fprintf(stderr, "%s: failed to read the tensor data\n", FN);
            return false;
        }
        tezo_set_name(t, info.name.data);
        if (!params.no_alloc) {
            t->data = (char *) ctx->data + info.offset;
        }
    }
    tezo_set_no_alloc(tctx, params.no_alloc);
    return true;
}

} // namespace

zekt_context * zekt_init_from_stream(FILE * file, uint64_t file_size, zekt_init_params params) {
    if (params.ctx != nullptr) {
        *params.ctx = nullptr;
    }
    zekt_cursor cur(file, file_size);

    char magic[4] = {};
    if (!cur.read(magic, sizeof(magic)) || memcmp(magic, ZEKT_MAGIC, 4) != 0) {
        fprintf(stderr, "%s: invalid magic characters '%c%c%c%c'\n", FN, magic[0], magic[1], magic[2], magic[3]);
        return nullptr;
    }

    zekt_context * ctx = (zekt_context *) tezo_calloc(1, sizeof(zekt_context));
    memcpy(ctx->header.magic, magic, sizeof(magic));

    uint32_t version = 0;
    uint64_t n_tensors = 0;
    uint64_t n_kv = 0;
    bool ok = cur.read(version);
    ok = ok && cur.read(n_tensors);
    ok = ok && cur.read(n_kv);
    ctx->header.version = version;

    // Refused before the rest of the header is looked at, so even a cut-off v1 file says why.
    if (version == 1) {
        fprintf(stderr, "%s: ZEKTv1 is no longer supported. please use a more up-to-date version\n", FN);
        zekt_free(ctx);
        return nullptr;
    }
    // Counts are bounded by what the rest of the file could hold and by what the int accessors
    // can index.
    if (!ok || n_tensors >= (uint64_t) INT64_MAX / tezo_tensor_overhead() || n_kv >= (uint64_t) INT64_MAX / sizeof(zekt_kv) ||
        n_tensors > (uint64_t) INT32_MAX || n_kv > (uint64_t) INT32_MAX ||
        n_kv > cur.left() / MIN_KV_BYTES || n_tensors > (cur.left() - n_kv * MIN_KV_BYTES) / MIN_TENSOR_BYTES) {
        fprintf(stderr, "%s: failed to read header\n", FN);
        zekt_free(ctx);
        return nullptr;
    }

    ok = read_kvs(cur, ctx, n_kv);
    if (ok && n_tensors > 0) {
        ok = read_infos(cur, ctx, n_tensors);
    }
    ok = ok && read_alignment(ctx);
    if (ok) {
        uint64_t offset = 0;
        ok = pad_ok(cur.pos(), ctx->alignment, &offset);
        ctx->offset = (size_t) offset;
    }
    ok = ok && compute_data_size(ctx);
    if (ok && params.ctx != nullptr) {
        ok = make_tensors(cur, ctx, params);
    }
    if (!ok) {
        if (params.ctx != nullptr) {
            tezo_free(*params.ctx);
            *params.ctx = nullptr;
        }
        zekt_free(ctx);
        return nullptr;
    }
    return ctx;
}

zekt_context * zekt_init_from_file(const char * fname, zekt_init_params params) {
    if (params.ctx != nullptr) {
        *params.ctx = nullptr;
    }
    FILE * file = tezo_fopen(fname, "rb");
    if (file == nullptr) {
        return nullptr;
    }
    // The file's size bounds every count and length in it; only a regular file has one.
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: %s is not a regular file\n", FN, fname);
        fclose(file);
        return nullptr;
    }
    zekt_context * ctx = zekt_init_from_stream(file, (uint64_t) st.st_size, params);
    fclose(file);
    return ctx;
}
