// Fibers: a hand-written switch of the callee-saved registers on x86-64, the C library's
// contexts elsewhere (and on x86-64 when built with TEZO_FIBER_PORTABLE, to try that path). The
// address sanitizer is told about every switch, so it follows the stacks.
#include "metal/mtl/standin/fiber.h"

#include "tezo.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define TEZO_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEZO_FIBER_ASAN 1
#endif
#endif

#if defined(TEZO_FIBER_ASAN)
extern "C" void __sanitizer_start_switch_fiber(void ** fake_stack_save, const void * bottom, size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void * fake_stack_save, const void ** bottom_old, size_t * size_old);
extern "C" void __asan_unpoison_memory_region(void const volatile * addr, size_t size);
#endif

#if defined(__x86_64__) && !defined(TEZO_FIBER_PORTABLE)
#define TEZO_FIBER_ASM 1
// Saves rbp, rbx, r12-r15 and the floating-point control words on the current stack, stores
// the stack pointer at *save, loads load and restores the same from there.
extern "C" void tezo_mtl_fiber_switch(void ** save, void * load);
// The first return of a new fiber lands here with the entry in r12 and its argument in r13.
extern "C" void tezo_mtl_fiber_start(void);
asm(R"(
    .text
    .p2align 4
    .globl tezo_mtl_fiber_switch
    .hidden tezo_mtl_fiber_switch
    .type tezo_mtl_fiber_switch, @function
tezo_mtl_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size tezo_mtl_fiber_switch, .-tezo_mtl_fiber_switch

    .p2align 4
    .globl tezo_mtl_fiber_start
    .hidden tezo_mtl_fiber_start
    .type tezo_mtl_fiber_start, @function
tezo_mtl_fiber_start:
    movq %r13, %rdi
    callq *%r12
    ud2
    .size tezo_mtl_fiber_start, .-tezo_mtl_fiber_start
)");
#else
#include <ucontext.h>
#endif

namespace tezo::mtl::sim {

namespace {

size_t page_bytes() {
    static const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    return page;
}

#if !defined(TEZO_FIBER_ASM)
struct contexts {
    ucontext_t fiber;
    ucontext_t sched;
};
thread_local fiber * starting = nullptr;
#endif

} // namespace

fiber::fiber(size_t stack_size) {
    const size_t page = page_bytes();
    const size_t size = (stack_size + page - 1) / page * page;
    void * base = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        return;
    }
    // The lowest page stays unmapped for access: an overflow faults instead of corrupting.
    mprotect(base, page, PROT_NONE);
    stack_ = base;
    mapped_ = size + page;
#if !defined(TEZO_FIBER_ASM)
    ucontext_ = new contexts;
#endif
}

fiber::~fiber() {
    if (stack_ != nullptr) {
#if defined(TEZO_FIBER_ASAN)
        // The red zones of frames that never returned stay marked in the shadow after the
        // unmapping: memory mapped later at these addresses would read as a stack.
        __asan_unpoison_memory_region(stack_, mapped_);
#endif
        munmap(stack_, mapped_);
    }
#if !defined(TEZO_FIBER_ASM)
    delete static_cast<contexts *>(ucontext_);
#endif
}

void fiber::trampoline(void * self) {
    fiber * f = static_cast<fiber *>(self);
#if defined(TEZO_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &f->sched_bottom_, &f->sched_size_);
#endif
    f->fn_(f->arg_);
    f->exit();
}

#if !defined(TEZO_FIBER_ASM)
void fiber::context_entry() {
    fiber * f = starting;
    starting = nullptr;
    trampoline(f);
}
#endif

void fiber::start(entry_fn fn, void * arg) {
    TEZO_ASSERT(stack_ != nullptr);
    fn_ = fn;
    arg_ = arg;
    fake_stack_ = nullptr;
    const size_t page = page_bytes();
    char * bottom = (char *) stack_ + page;
    char * top = bottom + (mapped_ - page);
#if defined(TEZO_FIBER_ASAN)
    // The frames of the last run never returned: their red zones are still marked.
    __asan_unpoison_memory_region(bottom, (size_t) (top - bottom));
#endif
#if defined(TEZO_FIBER_ASM)
    // The frame tezo_mtl_fiber_switch pops, under a 16-byte aligned top.
    uintptr_t a = ((uintptr_t) top - 16) & ~(uintptr_t) 15;
    uint64_t * frame = (uint64_t *) a - 8;
    uint32_t mxcsr;
    uint16_t fpucw;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    frame[0] = (uint64_t) mxcsr | ((uint64_t) fpucw << 32);
    frame[1] = 0;                          // r15
    frame[2] = 0;                          // r14
    frame[3] = (uint64_t) (uintptr_t) this;       // r13: the argument
    frame[4] = (uint64_t) (uintptr_t) &trampoline; // r12: the entry
    frame[5] = 0;                          // rbx
    frame[6] = 0;                          // rbp: the end of the frame chain
    frame[7] = (uint64_t) (uintptr_t) &tezo_mtl_fiber_start;
    sp_ = frame;
#else
    contexts * c = static_cast<contexts *>(ucontext_);
    getcontext(&c->fiber);
    c->fiber.uc_stack.ss_sp = bottom;
    c->fiber.uc_stack.ss_size = (size_t) (top - bottom);
    c->fiber.uc_link = nullptr;
    makecontext(&c->fiber, &context_entry, 0);
#endif
}

void fiber::resume() {
    const size_t page = page_bytes();
#if defined(TEZO_FIBER_ASAN)
    void * fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, (char *) stack_ + page, mapped_ - page);
#else
    (void) page;
#endif
#if defined(TEZO_FIBER_ASM)
    tezo_mtl_fiber_switch(&sched_sp_, sp_);
#else
    contexts * c = static_cast<contexts *>(ucontext_);
    starting = this;
    swapcontext(&c->sched, &c->fiber);
#endif
#if defined(TEZO_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void fiber::yield() {
#if defined(TEZO_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&fake_stack_, sched_bottom_, sched_size_);
#endif
#if defined(TEZO_FIBER_ASM)
    tezo_mtl_fiber_switch(&sp_, sched_sp_);
#else
    contexts * c = static_cast<contexts *>(ucontext_);
    swapcontext(&c->fiber, &c->sched);
#endif
#if defined(TEZO_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack_, &sched_bottom_, &sched_size_);
#endif
}

void fiber::exit() {
#if defined(TEZO_FIBER_ASAN)
    // A null save tells the sanitizer this stack is done with.
    __sanitizer_start_switch_fiber(nullptr, sched_bottom_, sched_size_);
#endif
#if defined(TEZO_FIBER_ASM)
    void * dead;
    tezo_mtl_fiber_switch(&dead, sched_sp_);
#else
    contexts * c = static_cast<contexts *>(ucontext_);
    setcontext(&c->sched);
#endif
    __builtin_unreachable();
}

} // namespace tezo::mtl::sim
