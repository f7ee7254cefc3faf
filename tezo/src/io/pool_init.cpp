// Contexts sized by untrusted files: the pool is allocated here, where a failure can be refused,
// and handed to the context, which then frees it like its own.
#include "io/pool_init.h"

#include <cstdlib>
#include <unistd.h>

tezo_context * tezo_init_or_null(uint64_t mem_size, bool no_alloc) {
    if (mem_size == 0) {
        mem_size = TEZO_MEM_ALIGN;
    }
    if (mem_size > SIZE_MAX - TEZO_MEM_ALIGN) {
        return nullptr;
    }
    const size_t size = TEZO_PAD((size_t) mem_size, TEZO_MEM_ALIGN);
    const long page = sysconf(_SC_PAGESIZE);
    void * buffer = nullptr;
    if (posix_memalign(&buffer, page > 0 ? (size_t) page : 4096, size) != 0) {
        return nullptr;
    }
    tezo_context * ctx = tezo_init({ size, buffer, no_alloc });
    if (ctx == nullptr) {
        free(buffer);
        return nullptr;
    }
    ctx->mem_buffer_owned = true;
    return ctx;
}
