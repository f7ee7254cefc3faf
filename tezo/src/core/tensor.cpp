// Tensor records: creation with its data placement rules, views, names and shape predicates.
#include "tezo.h"
#include "core/tezo_impl.h"

#include <cstdarg>
#include <cstring>

// Creates tensor records in a context's pool and answers questions about their names, shapes and
// strides. The creation functions lead to tezo_new_tensor_impl, which places the data inside a
// view's base, in the scratch area, right behind the record, or nowhere in a no_alloc context. It
// also fills the sizes ne and byte strides nb that the predicates read. Scalar constants override
// the context's placement settings for the length of one call.
size_t tezo_tensor_overhead(void) { return TEZO_OBJECT_SIZE + sizeof(tezo_tensor); }

// The array ne must hold n_dims entries, and view_offs counts bytes. A null result means the
// scratch area is too small; a full pool stops the process instead.
tezo_tensor * tezo_new_tensor_impl(tezo_context * ctx, tezo_type type, int n_dims, const int64_t * ne,
                                   tezo_tensor * view_src, size_t view_offs) {
    TEZO_ASSERT(n_dims >= 1 && n_dims <= TEZO_MAX_DIMS);
    // Retired types have a block size of 0, so this also keeps the row size below from dividing by
    // zero.
    TEZO_ASSERT(type < TEZO_TYPE_COUNT && tezo_blck_size(type) > 0);

    // Every view records its base directly, so one step of folding suffices.
    if (view_src != nullptr && view_src->view_src != nullptr) {
        // Offsets add up: a view at 64 into a view at 128 ends up at 192 in the base.
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    // The packed size, without gaps between rows: an f32 tensor of 3 by 4 takes 12 * 4 = 48 bytes.
    size_t data_size = tezo_row_size(type, ne[0]);
    for (int i = 1; i < n_dims; i++) {
        data_size *= ne[i];
    }

    // Checked after folding, so the limit is the end of the base and not that of an intermediate
    // view. Empty views pass with any offset.
    TEZO_ASSERT(view_src == NULL || data_size == 0 || data_size + view_offs <= tezo_nbytes(view_src));

    void * data = nullptr;
    size_t obj_alloc_size = 0;
    if (view_src != nullptr) {
        // A base without data gives a view without data; the view is not updated if the base gets
        // its data later.
        data = view_src->data ? (char *) view_src->data + view_offs : nullptr;
    } else if (!ctx->no_alloc) {
        if (ctx->scratch.data != nullptr) {
            // Tested before the pool object is made, so a failure leaves both the scratch offset
            // and the pool as they were.
            if (ctx->scratch.offs + data_size > ctx->scratch.size) {
                printf("%s: not enough space in the scratch memory pool (needed %zu, available %zu)\n",
                       "tezo_new_tensor_impl", ctx->scratch.offs + data_size, ctx->scratch.size);
                return nullptr;
            }
            data = (char *) ctx->scratch.data + ctx->scratch.offs;
            ctx->scratch.offs += data_size;
        } else {
            obj_alloc_size = data_size;
        }
    }

    tezo_object * const obj_new = tezo_new_object(ctx, TEZO_OBJECT_TYPE_TENSOR, sizeof(tezo_tensor) + obj_alloc_size);
    if (obj_new == nullptr) {
        tezo_out_of_pool("tensor allocation failed: the context's memory pool is full");
    }

    tezo_tensor * const result = (tezo_tensor *) ((char *) ctx->mem_buffer + obj_new->offs);
    // Clears the record only, including its name, sources and gradient. Data bytes keep whatever
    // the memory held.
    memset((void *) result, 0, sizeof(*result));
    result->type = type;
    result->op = TEZO_OP_NONE;
    result->view_src = view_src;
    result->view_offs = view_src ? view_offs : 0;
    if (obj_alloc_size > 0) {
        // The address is known only now, since it depends on where the pool put the object.
        data = (char *) result + sizeof(tezo_tensor);
    }
    result->data = data;

    for (int i = 0; i < TEZO_MAX_DIMS; i++) {
        // Unused dimensions become 1, so products over all four sizes still hold.
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    // The first stride is the size of a block, not of an element. An f32 tensor of 3 by 4 gets
    // strides 4, 12, 48 and 48; a q8_1 row of 64 values spans two blocks.
    result->nb[0] = tezo_type_size(type);
    result->nb[1] = result->nb[0] * (size_t) (result->ne[0] / tezo_blck_size(type));
    for (int i = 2; i < TEZO_MAX_DIMS; i++) {
        result->nb[i] = result->nb[i - 1] * (size_t) result->ne[i - 1];
    }

    ctx->n_objects++;
    return result;
}

tezo_tensor * tezo_new_tensor(tezo_context * ctx, tezo_type type, int n_dims, const int64_t * ne) {
    return tezo_new_tensor_impl(ctx, type, n_dims, ne, nullptr, 0);
}

tezo_tensor * tezo_new_tensor_1d(tezo_context * ctx, tezo_type type, int64_t ne0) {
    return tezo_new_tensor(ctx, type, 1, &ne0);
}

tezo_tensor * tezo_new_tensor_2d(tezo_context * ctx, tezo_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = { ne0, ne1 };
    return tezo_new_tensor(ctx, type, 2, ne);
}

tezo_tensor * tezo_new_tensor_3d(tezo_context * ctx, tezo_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return tezo_new_tensor(ctx, type, 3, ne);
}

tezo_tensor * tezo_new_tensor_4d(tezo_context * ctx, tezo_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return tezo_new_tensor(ctx, type, 4, ne);
}

// Takes over type and shape only. The copy has packed strides, its own data placement and no name.
tezo_tensor * tezo_dup_tensor(tezo_context * ctx, const tezo_tensor * a) {
    return tezo_new_tensor(ctx, a->type, TEZO_MAX_DIMS, a->ne);
}

tezo_tensor * tezo_view_tensor(tezo_context * ctx, tezo_tensor * a) {
    tezo_tensor * result = tezo_new_tensor_impl(ctx, a->type, TEZO_MAX_DIMS, a->ne, a, 0);
    tezo_format_name(result, "%s (view)", a->name);
    // Creation computed packed strides; without the base's own, a view of a permuted tensor would
    // read elements in the wrong order.
    for (int i = 0; i < TEZO_MAX_DIMS; i++) {
        result->nb[i] = a->nb[i];
    }
    return result;
}

static tezo_tensor * new_scalar(tezo_context * ctx, tezo_type type) {
    // A constant always carries its value, even in a no_alloc context or with a scratch area.
    ctx->no_alloc_save = ctx->no_alloc;
    ctx->no_alloc = false;
    ctx->scratch_save = ctx->scratch;
    // With no scratch area and no_alloc off, the value lands behind the record in the pool. Both
    // settings are put back afterwards, so later tensors follow the caller's choice.
    ctx->scratch.data = nullptr;
    tezo_tensor * result = tezo_new_tensor_1d(ctx, type, 1);
    ctx->scratch = ctx->scratch_save;
    ctx->no_alloc = ctx->no_alloc_save;
    return result;
}

tezo_tensor * tezo_new_i32(tezo_context * ctx, int32_t value) {
    return tezo_set_i32(new_scalar(ctx, TEZO_TYPE_I32), value);
}

tezo_tensor * tezo_new_f32(tezo_context * ctx, float value) {
    return tezo_set_f32(new_scalar(ctx, TEZO_TYPE_F32), value);
}

const char * tezo_get_name(const tezo_tensor * t) { return t->name; }

tezo_tensor * tezo_set_name(tezo_tensor * t, const char * name) {
    // strncpy writes no terminator when the name fills the limit, so the last byte is set
    // separately. Longer names are cut.
    strncpy(t->name, name, sizeof(t->name) - 1);
    t->name[sizeof(t->name) - 1] = '\0';
    return t;
}

tezo_tensor * tezo_format_name(tezo_tensor * t, const char * fmt, ...) {
    // Formatting into a local buffer first lets the arguments include the tensor's own name. Text
    // that does not fit is cut.
    char buf[TEZO_MAX_NAME];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    memcpy(t->name, buf, sizeof(buf));
    return t;
}

tezo_tensor * tezo_get_tensor(tezo_context * ctx, const char * name) {
    for (tezo_tensor * t = tezo_get_first_tensor(ctx); t != nullptr; t = tezo_get_next_tensor(ctx, t)) {
        if (strcmp(t->name, name) == 0) {
            return t;
        }
    }
    return nullptr;
}

void * tezo_get_data(const tezo_tensor * t) { return t->data; }
float * tezo_get_data_f32(const tezo_tensor * t) { return (float *) t->data; }

bool tezo_is_empty(const tezo_tensor * t) {
    for (int i = 0; i < TEZO_MAX_DIMS; i++) {
        if (t->ne[i] == 0) {
            return true;
        }
    }
    return false;
}

bool tezo_is_scalar(const tezo_tensor * t) { return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
bool tezo_is_vector(const tezo_tensor * t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
bool tezo_is_matrix(const tezo_tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1; }
bool tezo_is_3d(const tezo_tensor * t) { return t->ne[3] == 1; }

// Finds the highest dimension larger than 1: sizes 5, 1, 3, 1 give 3. A scalar gives 1, and a size
// of 0 does not count as a dimension either.
int tezo_n_dims(const tezo_tensor * t) {
    for (int i = TEZO_MAX_DIMS - 1; i >= 1; --i) {
        if (t->ne[i] > 1) {
            return i + 1;
        }
    }
    return 1;
}

bool tezo_is_transposed(const tezo_tensor * t) { return t->nb[0] > t->nb[1]; }

// Looks for strides that fall instead of rise. Swapping two dimensions with equal strides goes
// unnoticed.
bool tezo_is_permuted(const tezo_tensor * t) {
    return t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3];
}

// Requires the strides of a freshly created tensor; for f32 sizes 3, 4, 1, 1 these are 4, 12, 48,
// 48.
bool tezo_is_contiguous(const tezo_tensor * t) {
    return t->nb[0] == tezo_type_size(t->type) &&
           t->nb[1] == (t->nb[0] * t->ne[0]) / tezo_blck_size(t->type) &&
           t->nb[2] == t->nb[1] * t->ne[1] &&
           t->nb[3] == t->nb[2] * t->ne[2];
}

// Leaves out the test of the row stride, so rows may have padding: three f32 values per row with a
// stride of 16 pass if the higher strides build on 16.
bool tezo_is_padded_1d(const tezo_tensor * t) {
    return t->nb[0] == tezo_type_size(t->type) &&
           t->nb[2] == t->nb[1] * t->ne[1] &&
           t->nb[3] == t->nb[2] * t->ne[2];
}

bool tezo_are_same_shape(const tezo_tensor * a, const tezo_tensor * b) {
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

bool tezo_are_same_stride(const tezo_tensor * a, const tezo_tensor * b) {
    return a->nb[0] == b->nb[0] && a->nb[1] == b->nb[1] && a->nb[2] == b->nb[2] && a->nb[3] == b->nb[3];
}

bool tezo_are_same_layout(const tezo_tensor * a, const tezo_tensor * b) {
    return a->type == b->type && tezo_are_same_shape(a, b) && tezo_are_same_stride(a, b);
}

void tezo_set_input(tezo_tensor * t) { t->flags |= TEZO_TENSOR_FLAG_INPUT; }

void tezo_set_output(tezo_tensor * t) { t->flags |= TEZO_TENSOR_FLAG_OUTPUT; }

bool tezo_can_repeat(const tezo_tensor * t0, const tezo_tensor * t1) {
    // Handled first because a size of 0 in t0 would make the remainders below divide by zero.
    if (tezo_is_empty(t0)) {
        return tezo_is_empty(t1);
    }
    // Each size of t1 must be a whole multiple of t0's: 2 by 1 repeats into 4 by 3, but not into 5
    // by 3.
    return t1->ne[0] % t0->ne[0] == 0 && t1->ne[1] % t0->ne[1] == 0 &&
           t1->ne[2] % t0->ne[2] == 0 && t1->ne[3] % t0->ne[3] == 0;
}

bool tezo_can_repeat_rows(const tezo_tensor * t0, const tezo_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && tezo_can_repeat(t0, t1);
}

// The first sizes must agree, while t0 may repeat over the two upper dimensions of t1; a size of 1
// there fits any count. The upper sizes of t0 must not be 0.
bool tezo_can_mul_mat(const tezo_tensor * t0, const tezo_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t1->ne[2] % t0->ne[2] == 0 && t1->ne[3] % t0->ne[3] == 0;
}

bool tezo_can_out_prod(const tezo_tensor * t0, const tezo_tensor * t1) {
    return t0->ne[1] == t1->ne[1] && t1->ne[2] % t0->ne[2] == 0 && t1->ne[3] % t0->ne[3] == 0;
}
