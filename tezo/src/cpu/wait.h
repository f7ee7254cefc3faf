// Waiting for another thread without holding a core: a bounded spin, then sleep in the kernel.
//
// A thread that spins keeps its core even when the thread it waits for has been pushed off its
// own core by another program; every waiter then holds up the one that is late. A thread that
// sleeps at once pays a wake-up on every wait, which on a virtual machine (an idle virtual core
// has to be scheduled again by the host) costs tens of microseconds. So waits spin for a bounded
// time, long enough to cover the gaps between the phases of a busy graph, and then sleep.
#pragma once

#include <atomic>
#include <cstdint>

namespace tezo::cpu {

// A 32-bit word that threads wait on to change, with the count of those asleep on it so that
// a change wakes nobody, and costs no system call, while everyone is still spinning.
struct wait_word {
    std::atomic<uint32_t> value{0};
    std::atomic<int32_t> sleepers{0};
};

// How long a wait spins before it sleeps, in nanoseconds: inside a computation, and for an idle
// worker between computations (a caller usually starts the next graph within a few hundred
// microseconds while generating, and an idle pool must not keep its cores after that).
constexpr int64_t SPIN_IN_GRAPH_NS = 200 * 1000;
constexpr int64_t SPIN_IDLE_NS = 500 * 1000;

// Returns once w.value differs from seen (acquire): spins for up to spin_ns, then sleeps until a
// bump wakes it. Any thread may call; spurious returns do not happen.
void wait_for_change(wait_word & w, uint32_t seen, int64_t spin_ns);

// Changes w.value (release) and wakes up to n of its sleepers (every one when n < 0). Any thread
// may call.
void bump(wait_word & w, int n);

} // namespace tezo::cpu
