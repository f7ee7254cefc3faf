// Fibers for the SIMT simulator: each runs a function on a stack of its own and gives control
// back to its scheduler when it yields or ends. A scheduler and its fibers share one thread.
#pragma once

#include <cstddef>

namespace tezo::mtl::sim {

class fiber {
public:
    using entry_fn = void (*)(void * arg);

    // A stack of stack_size bytes (rounded up to pages) below a guard page.
    explicit fiber(size_t stack_size);
    ~fiber();
    fiber(const fiber &) = delete;
    fiber & operator=(const fiber &) = delete;

    bool valid() const { return stack_ != nullptr; }

    // Prepares the fiber to run fn(arg) from the top of its stack on the next resume. The
    // previous run must have ended (or never have started, or be abandoned).
    void start(entry_fn fn, void * arg);
    // From the scheduler: runs the fiber until it yields or ends.
    void resume();
    // From inside the fiber: back to the scheduler; returns at the next resume.
    void yield();
    // From inside the fiber: back to the scheduler for good.
    [[noreturn]] void exit();

private:
    static void trampoline(void * self);
    static void context_entry();  // the portable switch's first entry

    void *  stack_ = nullptr;  // the mapping, guard page included
    size_t  mapped_ = 0;
    void *  sp_ = nullptr;        // the fiber's saved stack pointer while it is switched out
    void *  sched_sp_ = nullptr;  // the scheduler's while the fiber runs
    entry_fn fn_ = nullptr;
    void *  arg_ = nullptr;
    // Address-sanitizer bookkeeping of the stacks switched between.
    void *  fake_stack_ = nullptr;
    const void * sched_bottom_ = nullptr;
    size_t  sched_size_ = 0;
    void *  ucontext_ = nullptr;  // the portable switch's contexts, where it is used
};

} // namespace tezo::mtl::sim
