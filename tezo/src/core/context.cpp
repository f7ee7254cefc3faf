// Memory contexts: a pool of objects appended back to back, released all at once.
#include "tezo.h"
#include "core/tezo_impl.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

// Both tables are indexed by the bit pattern of an F16 input and hold F16 results. They are all
// zero until the first tezo_init fills them.
tezo_fp16_t tezo_table_gelu_f16[1 << 16];
tezo_fp16_t tezo_table_gelu_quick_f16[1 << 16];
// The operations listed in build_tables are set to true there; the rest keep the false of static
// storage.
bool TEZO_OP_HAS_INIT[TEZO_OP_COUNT];
bool TEZO_OP_HAS_FINALIZE[TEZO_OP_COUNT];
uint32_t tezo_numa_n_nodes;

namespace {

// One slot of the fixed context array. Callers get a pointer to the context inside it, which is
// how tezo_free finds the slot again.
struct tezo_context_container {
    bool used;
    tezo_context context;
};

struct tezo_state {
    tezo_context_container contexts[TEZO_MAX_CONTEXTS];
};

tezo_state g_state;
// Read and written inside the critical section, and never cleared, so the tables are built once
// per process.
bool g_tables_built = false;
// Counts the thread inside the critical section plus those just trying to enter; 0 means free.
std::atomic<int32_t> g_state_barrier{0};

constexpr float GELU_COEF_A = 0.044715f;
constexpr float SQRT_2_OVER_PI = 0.79788456080286535587989211986876f;  // bits 0x3F4C422A

// The tanh approximation of GELU. fmaf forms A * x * x + 1 with a single final rounding; a
// separate multiply and add could change the last bits of the result.
float gelu_f32(float x) {
    return (0.5f * x) * (1.0f + tanhf((SQRT_2_OVER_PI * x) * fmaf(GELU_COEF_A * x, x, 1.0f)));
}

// x times the logistic function of 1.702 * x. For a strongly negative x such as -100, expf
// overflows to infinity, the quotient is 0 and the result is -0.
float gelu_quick_f32(float x) {
    return (1.0f / (expf(-1.702f * x) + 1.0f)) * x;
}

void build_tables() {
    // Covers all 65536 patterns, infinities and NaNs included. The counter is wider than the index
    // because a 16-bit one would wrap to 0 and never end the loop.
    for (uint32_t i = 0; i < (1u << 16); i++) {
        const float x = tezo_compute_fp16_to_fp32((tezo_fp16_t) i);
        tezo_table_gelu_f16[i] = tezo_compute_fp32_to_fp16(gelu_f32(x));
        tezo_table_gelu_quick_f16[i] = tezo_compute_fp32_to_fp16(gelu_quick_f32(x));
    }
    // Only the context slots and the NUMA description are reset: the tables just built and the
    // lock live beside them and must survive.
    memset(&g_state, 0, sizeof(g_state));
    tezo_numa_n_nodes = 0;

    for (tezo_op op : { TEZO_OP_ACC, TEZO_OP_MUL_MAT, TEZO_OP_MUL_MAT_ID, TEZO_OP_OUT_PROD, TEZO_OP_SET,
                        TEZO_OP_GET_ROWS_BACK, TEZO_OP_DIAG_MASK_INF, TEZO_OP_DIAG_MASK_ZERO,
                        TEZO_OP_CONV_TRANSPOSE_1D, TEZO_OP_CONV_TRANSPOSE_2D, TEZO_OP_FLASH_ATTN_BACK,
                        TEZO_OP_ADD_REL_POS, TEZO_OP_CROSS_ENTROPY_LOSS }) {
        TEZO_OP_HAS_INIT[op] = true;
    }
    TEZO_OP_HAS_FINALIZE[TEZO_OP_CROSS_ENTROPY_LOSS] = true;
    g_tables_built = true;
}

// Returns page-aligned memory to be released with free. A size of 0 gives null, while a failed
// allocation ends in the assertion instead of returning.
void * aligned_malloc(size_t size) {
    if (size == 0) {
        printf("WARNING: Behavior may be unexpected when allocating 0 bytes for tezo_aligned_malloc!\n");
        return nullptr;
    }
    void * ptr = nullptr;
    const long page = sysconf(_SC_PAGESIZE);
    // posix_memalign reports failure through its return value, so that is tested rather than
    // errno. 4096 stands in when sysconf cannot tell the page size.
    const int result = posix_memalign(&ptr, page > 0 ? (size_t) page : 4096, size);
    if (result != 0) {
        const char * reason = "unknown allocation error";
        if (result == ENOMEM) {
            reason = "insufficient memory";
        } else if (result == EINVAL) {
            reason = "invalid alignment value";
        }
        printf("%s: %s (attempted to allocate %6.2f MB)\n", "tezo_aligned_malloc", reason, size / (1024.0 * 1024.0));
        TEZO_ASSERT(false);
    }
    return ptr;
}

} // namespace

// A spin lock: the thread whose increment finds 0 is in. Another finds 1 or more, takes its
// increment back, yields and tries again. It is not recursive, so a thread that already holds it
// would spin forever.
void tezo_critical_section_start(void) {
    int32_t processing = g_state_barrier.fetch_add(1, std::memory_order_seq_cst);
    while (processing > 0) {
        g_state_barrier.fetch_sub(1, std::memory_order_seq_cst);
        sched_yield();
        processing = g_state_barrier.fetch_add(1, std::memory_order_seq_cst);
    }
}

// Pairs with exactly one start. A surplus call would take the counter to -1, and the next two
// threads, finding -1 and 0, would both enter.
void tezo_critical_section_end(void) {
    g_state_barrier.fetch_sub(1, std::memory_order_seq_cst);
}

tezo_context * tezo_init(tezo_init_params params) {
    tezo_critical_section_start();

    // Must come before the slot search: build_tables clears every slot, which would also wipe one
    // just claimed.
    if (!g_tables_built) {
        build_tables();
    }

    tezo_context * ctx = nullptr;
    for (int i = 0; i < TEZO_MAX_CONTEXTS; i++) {
        if (!g_state.contexts[i].used) {
            g_state.contexts[i].used = true;
            ctx = &g_state.contexts[i].context;
            break;
        }
    }
    // All slots are taken. The lock has to be released on this path too, or every later tezo_init
    // and tezo_free would spin.
    if (ctx == nullptr) {
        tezo_critical_section_end();
        return nullptr;
    }

    // Keeps aligned_malloc from being asked for 0 bytes, for which it returns null and the
    // assertion below would fail.
    if (params.mem_size == 0) {
        params.mem_size = TEZO_MEM_ALIGN;
    }
    // A caller's buffer keeps its exact size, since rounding up would claim bytes beyond its end.
    const size_t mem_size = params.mem_buffer ? params.mem_size : TEZO_PAD(params.mem_size, TEZO_MEM_ALIGN);

    *ctx = tezo_context{};
    ctx->mem_size = mem_size;
    ctx->mem_buffer = params.mem_buffer ? params.mem_buffer : aligned_malloc(mem_size);
    ctx->mem_buffer_owned = params.mem_buffer == nullptr;
    ctx->no_alloc = params.no_alloc;
    ctx->no_alloc_save = params.no_alloc;

    TEZO_ASSERT(ctx->mem_buffer != NULL);
    TEZO_ASSERT(((uintptr_t) (ctx->mem_buffer))%TEZO_MEM_ALIGN == 0);

    tezo_critical_section_end();
    return ctx;
}

// Contexts sized by untrusted files: the pool is allocated here, where a failure can be refused,
// and handed to the context, which then frees it like its own.
tezo_context * tezo_init_or_null(uint64_t mem_size, bool no_alloc) {
    if (mem_size == 0) {
        mem_size = TEZO_MEM_ALIGN;
    }
    // Rounding up near SIZE_MAX would wrap to a tiny size. Where size_t is 32 bits, this also
    // stops a larger value from being cut by the cast below.
    if (mem_size > SIZE_MAX - TEZO_MEM_ALIGN) {
        return nullptr;
    }
    const size_t size = TEZO_PAD((size_t) mem_size, TEZO_MEM_ALIGN);
    const long page = sysconf(_SC_PAGESIZE);
    void * buffer = nullptr;
    if (posix_memalign(&buffer, page > 0 ? (size_t) page : 4096, size) != 0) {
        return nullptr;
    }
    // Passing a buffer keeps tezo_init away from aligned_malloc, whose failure would abort. If no
    // slot is free, the buffer still belongs to this function and is freed here.
    tezo_context * ctx = tezo_init({ size, buffer, no_alloc });
    if (ctx == nullptr) {
        free(buffer);
        return nullptr;
    }
    // tezo_init marks a passed buffer as not owned; without this line tezo_free would leave the
    // pool allocated.
    ctx->mem_buffer_owned = true;
    return ctx;
}

// Null is accepted, and a pointer that matches no slot is ignored. Tensors in an owned pool vanish
// with it, and the slot can be handed out again as soon as the lock is released.
void tezo_free(tezo_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    tezo_critical_section_start();
    for (int i = 0; i < TEZO_MAX_CONTEXTS; i++) {
        if (&g_state.contexts[i].context == ctx) {
            g_state.contexts[i].used = false;
            if (ctx->mem_buffer_owned) {
                free(ctx->mem_buffer);
            }
            break;
        }
    }
    tezo_critical_section_end();
}

// The last object's offs already lies past its header, so the sum covers all headers and padding
// before the end.
size_t tezo_used_mem(const tezo_context * ctx) {
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

void * tezo_get_mem_buffer(const tezo_context * ctx) { return ctx->mem_buffer; }
size_t tezo_get_mem_size(const tezo_context * ctx) { return ctx->mem_size; }
bool tezo_get_no_alloc(tezo_context * ctx) { return ctx->no_alloc; }
void tezo_set_no_alloc(tezo_context * ctx, bool no_alloc) { ctx->no_alloc = no_alloc; }

// Returns how far the previous scratch block was filled, or 0 if there was none.
size_t tezo_set_scratch(tezo_context * ctx, tezo_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

// Appends a header at the current end with the payload right behind it. Supposing 32-byte headers
// and 16-byte alignment, a 100-byte object added after 144 used bytes is padded to 112, with its
// header at 144, its payload at 176 and the next object at 288. When the pool is too full it
// returns null and leaves the list unchanged.
tezo_object * tezo_new_object(tezo_context * ctx, tezo_object_type type, size_t size) {
    tezo_object * obj_cur = ctx->objects_end;
    const size_t cur_end = obj_cur == nullptr ? 0 : obj_cur->offs + obj_cur->size;
    // For a size near SIZE_MAX the padding wraps to a small number, which the size_needed < size
    // test below catches.
    const size_t size_needed = TEZO_PAD(size, TEZO_MEM_ALIGN);

    char * const mem_buffer = (char *) ctx->mem_buffer;
    // Written so that a huge size cannot wrap around the comparison.
    if (size_needed < size || size_needed > ctx->mem_size || cur_end > ctx->mem_size - size_needed ||
        TEZO_OBJECT_SIZE > ctx->mem_size - size_needed - cur_end) {
        printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
               "tezo_new_object", cur_end + size_needed, ctx->mem_size);
        return nullptr;
    }

    tezo_object * obj_new = (tezo_object *) (mem_buffer + cur_end);
    *obj_new = tezo_object{};
    obj_new->offs = cur_end + TEZO_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = nullptr;
    obj_new->type = type;

    TEZO_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%TEZO_MEM_ALIGN == 0);

    if (obj_cur != nullptr) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;
    return obj_new;
}

static tezo_tensor * first_tensor_from(const tezo_context * ctx, const tezo_object * obj) {
    for (; obj != nullptr; obj = obj->next) {
        if (obj->type == TEZO_OBJECT_TYPE_TENSOR) {
            return (tezo_tensor *) ((char *) ctx->mem_buffer + obj->offs);
        }
    }
    return nullptr;
}

tezo_tensor * tezo_get_first_tensor(const tezo_context * ctx) {
    return first_tensor_from(ctx, ctx->objects_begin);
}

tezo_tensor * tezo_get_next_tensor(const tezo_context * ctx, tezo_tensor * tensor) {
    // Steps back from the payload to the header that tezo_new_object placed directly before it, so
    // tensor must be one that lives in this context's pool.
    const tezo_object * obj = (const tezo_object *) ((char *) tensor - TEZO_OBJECT_SIZE);
    return first_tensor_from(ctx, obj->next);
}

size_t tezo_get_max_tensor_size(const tezo_context * ctx) {
    size_t max_size = 0;
    for (tezo_tensor * t = tezo_get_first_tensor(ctx); t != nullptr; t = tezo_get_next_tensor(ctx, t)) {
        const size_t n = tezo_nbytes(t);
        max_size = n > max_size ? n : max_size;
    }
    return max_size;
}

void tezo_print_object(const tezo_object * obj) {
    printf(" - tezo_object: type = %d, offset = %zu, size = %zu, next = %p\n",
           (int) obj->type, obj->offs, obj->size, (const void *) obj->next);
}

void tezo_print_objects(const tezo_context * ctx) {
    printf("%s: objects in context %p:\n", "tezo_print_objects", (const void *) ctx);
    for (const tezo_object * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        tezo_print_object(obj);
    }
    printf("%s: --- end ---\n", "tezo_print_objects");
}
