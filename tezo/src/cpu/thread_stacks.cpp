// Creating a thread with a stack of glibc's choosing maps a fresh stack whenever its cache of
// freed stacks is full (a handful of default-sized stacks fill it), and every exit discards the
// stack's pages. Each call of the executor starts and joins its threads, so on many cores that
// mapping, unmapping and refaulting cost more than the threads' work on small graphs, and the
// unmapping interrupts every core running the process (including a BLAS's own threads). Stacks
// handed to pthread_create ourselves are neither unmapped nor discarded.
#include "cpu/thread_stacks.h"

#include <cstddef>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace tezo::cpu {

namespace {

struct stack_block {
    void * base;  // the guard page, then the usable stack
    size_t size;  // usable bytes
};

struct thread_slot {
    pthread_t thread;
    stack_block stack;
};

std::mutex pool_mutex;
std::vector<stack_block> free_stacks;  // guarded by pool_mutex
std::vector<thread_slot> live;         // threads started with a pooled stack; guarded by pool_mutex

size_t page_bytes() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? (size_t) page : 4096;
}

// The size a thread would get from default attributes, so that kernels see the same stack.
size_t default_stack_bytes() {
    static const size_t bytes = [] {
        pthread_attr_t attr;
        size_t size = 0;
        if (pthread_attr_init(&attr) == 0) {
            if (pthread_attr_getstacksize(&attr, &size) != 0) {
                size = 0;
            }
            pthread_attr_destroy(&attr);
        }
        const size_t page = page_bytes();
        size = size < (1u << 20) ? (8u << 20) : size;
        return (size + page - 1) / page * page;
    }();
    return bytes;
}

bool take_stack(stack_block * out) {
    {
        std::lock_guard<std::mutex> lock(pool_mutex);
        if (!free_stacks.empty()) {
            *out = free_stacks.back();
            free_stacks.pop_back();
            return true;
        }
    }
    const size_t page = page_bytes();
    const size_t size = default_stack_bytes();
    void * base = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        return false;
    }
    // The guard page turns an overflow into a fault instead of a write into other memory.
    if (mprotect(base, page, PROT_NONE) != 0) {
        munmap(base, size + page);
        return false;
    }
    *out = { base, size };
    return true;
}

void give_back(const stack_block & stack) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    free_stacks.push_back(stack);
}

} // namespace

int start_thread(pthread_t * thread, void * (*fn)(void *), void * arg) {
    stack_block stack;
    if (!take_stack(&stack)) {
        return pthread_create(thread, nullptr, fn, arg);
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstack(&attr, (char *) stack.base + page_bytes(), stack.size);
        if (rc == 0) {
            // The slot is recorded before the thread exists, so join_thread always finds it.
            std::lock_guard<std::mutex> lock(pool_mutex);
            rc = pthread_create(thread, &attr, fn, arg);
            if (rc == 0) {
                live.push_back({ *thread, stack });
            }
        }
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        give_back(stack);
    }
    return rc;
}

int join_thread(pthread_t thread) {
    const int rc = pthread_join(thread, nullptr);
    std::lock_guard<std::mutex> lock(pool_mutex);
    for (size_t i = 0; i < live.size(); i++) {
        if (pthread_equal(live[i].thread, thread)) {
            // A thread that was not joined may still be running on its stack.
            if (rc == 0) {
                free_stacks.push_back(live[i].stack);
            }
            live[i] = live.back();
            live.pop_back();
            break;
        }
    }
    return rc;
}

} // namespace tezo::cpu
