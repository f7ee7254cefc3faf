// The bounded spin and the sleep of tezo::cpu::wait_word: a futex on Linux, the standard
// atomic wait elsewhere.
#include "cpu/wait.h"

#include "kernels/isa.h"

#include <chrono>
#include <climits>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tezo::cpu {

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_while(std::atomic<uint32_t> & value, uint32_t seen) {
#if defined(__linux__)
    // Returns at once when the word no longer holds seen, so a bump between the caller's last
    // look and the call is never lost.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&value), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
    value.wait(seen, std::memory_order_seq_cst);
#endif
}

void wake(std::atomic<uint32_t> & value, int n) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&value), FUTEX_WAKE_PRIVATE, n < 0 ? INT_MAX : n, nullptr, nullptr,
            0);
#else
    if (n == 1) {
        value.notify_one();
    } else {
        value.notify_all();
    }
#endif
}

} // namespace

void wait_for_change(wait_word & w, uint32_t seen, int64_t spin_ns) {
    if (w.value.load(std::memory_order_acquire) != seen) {
        return;
    }
    // The clock is read once per a few dozen pauses: its cost stays out of the reaction time.
    const int64_t start = now_ns();
    do {
        for (int i = 0; i < 32; i++) {
            if (w.value.load(std::memory_order_acquire) != seen) {
                return;
            }
            tezo_isa_pause();
        }
    } while (now_ns() - start < spin_ns);

    // Registering as a sleeper before the last look pairs with bump's change before its look at
    // the count (both sequentially consistent): either the bumper sees the sleeper and wakes it,
    // or the sleeper sees the change and does not sleep.
    while (true) {
        w.sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (w.value.load(std::memory_order_seq_cst) != seen) {
            w.sleepers.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
        sleep_while(w.value, seen);
        w.sleepers.fetch_sub(1, std::memory_order_relaxed);
        if (w.value.load(std::memory_order_acquire) != seen) {
            break;
        }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
}

void bump(wait_word & w, int n) {
    w.value.fetch_add(1, std::memory_order_seq_cst);
    if (n != 0 && w.sleepers.load(std::memory_order_seq_cst) > 0) {
        wake(w.value, n);
    }
}

} // namespace tezo::cpu
