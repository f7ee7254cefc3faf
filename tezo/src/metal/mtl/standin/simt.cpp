// The SIMT simulator: threadgroups over the worker pool, threads as loops or fibers.
#include "metal/mtl/standin/simt.h"

#include "metal/mtl/standin/fiber.h"
#include "metal/mtl/standin/task_pool.h"
#include "tezo.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace tezo::mtl::sim {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t fiber_stack_size = 512 * 1024;  // instrumented frames are several times larger
#else
// The stacks are kept per worker: 1024 threads in a threadgroup need 1024 * 128 KiB = 128 MiB of
// address space on each thread that runs such groups, guard pages aside.
constexpr size_t fiber_stack_size = 128 * 1024;
#endif

// The first failure of one dispatch wins; later ones are dropped.
struct dispatch_state {
    // Read without the mutex, so that workers can stop cheaply between threadgroups. It is set
    // after message with release order, and run_dispatch() reads it with acquire order before it
    // takes the message.
    std::atomic<bool> failed{ false };
    std::mutex mutex;
    std::string message;  // guarded by mutex

    // Only records the failure. The threadgroup that reports it still runs to its end, and
    // run_groups() starts no further one.
    void fail(const std::string & why) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed.load(std::memory_order_relaxed)) {
            message = why;
            failed.store(true, std::memory_order_release);
        }
    }
};

struct group;

} // namespace

// One simulated thread. Its state tells the scheduler in run_fibers() what to do next: ready lanes
// are resumed, the two waiting states are released back to ready, and done lanes are left alone.
struct lane {
    lane_ids ids;
    group *  grp;
    fiber *  fib;  // null for a thread run as a plain call
    uint32_t simd_lane;
    uint32_t simd_group;
    enum state_t : uint8_t { ready, at_barrier, at_simd, done } state;
    // The operation the lane waits in. in and out point into the lane's own stack frame.
    resolve_fn   fn;
    // Both stay valid while the lane waits, because its fiber is suspended inside collective() and
    // the caller's frame is still on the stack.
    const void * in;
    void *       out;
    uint32_t     size;
    uint32_t     arg;
    // The source line of the call, used to tell apart lanes that wait at different places.
    int          line;
};

namespace {

struct group {
    const launch *   L;
    dispatch_state * ds;
    void * const *   args;  // the launch's arguments with this group's threadgroup memory
    lane *           lanes;
    uint32_t         n;     // threads
    // Counted down by lane_main(); run_fibers() is finished when it reaches 0.
    uint32_t         live;  // threads not yet returned
};

// Set before a kernel's code runs and null outside it. One variable per system thread is enough,
// since a scheduler and its fibers share a thread and only one of them runs at a time.
thread_local lane * current_lane = nullptr;

// What each thread running threadgroups keeps between them.
struct worker {
    unsigned char * tgmem = nullptr;
    size_t tgmem_size = 0;
    std::vector<std::unique_ptr<fiber>> fibers;
    std::vector<lane> lanes;
    std::vector<void *> args;

    ~worker() { ::operator delete(tgmem, std::align_val_t(64)); }

    unsigned char * threadgroup_memory(size_t size) {
        // The block only grows and is not cleared, so a kernel finds what earlier threadgroups
        // left in it. Growing does not keep the contents.
        if (size > tgmem_size) {
            ::operator delete(tgmem, std::align_val_t(64));
            tgmem = static_cast<unsigned char *>(::operator new(size, std::align_val_t(64)));
            tgmem_size = size;
        }
        return tgmem;
    }

    // False when a stack cannot be mapped.
    bool ensure_fibers(uint32_t n) {
        // Fibers mapped before a failure stay in the vector, so a later call continues from there.
        while (fibers.size() < n) {
            auto f = std::make_unique<fiber>(fiber_stack_size);
            if (!f->valid()) {
                return false;
            }
            fibers.push_back(std::move(f));
        }
        return true;
    }
};

thread_local worker tls_worker;

task_pool & pool() {
    // Never destroyed: worker threads may outlive static destruction in a process that exits
    // while a command queue still runs.
    static task_pool * p = new task_pool(worker_count() - 1);
    return *p;
}

// Apart from the threadgroup's position these values hold for the whole dispatch, so run_groups()
// calls this once and then updates the position alone. The SIMD group count rounds up: one thread
// more than simd_width makes 2 groups.
void fill_group_ids(const launch & L, uint64_t gx, uint64_t gy, uint64_t gz, lane_ids & ids) {
    auto set = [&ids](index_attr a, uint64_t x, uint64_t y, uint64_t z) {
        ids.v[(int) a] = { (uint32_t) x, (uint32_t) y, (uint32_t) z };
    };
    const uint64_t nt = L.threads[0] * L.threads[1] * L.threads[2];
    set(index_attr::threadgroup_position_in_grid, gx, gy, gz);
    set(index_attr::threads_per_threadgroup, L.threads[0], L.threads[1], L.threads[2]);
    set(index_attr::threads_per_simdgroup, simd_width, 0, 0);
    set(index_attr::simdgroups_per_threadgroup, (nt + simd_width - 1) / simd_width, 0, 0);
    set(index_attr::threadgroups_per_grid, L.grid[0], L.grid[1], L.grid[2]);
    set(index_attr::threads_per_grid, L.grid[0] * L.threads[0], L.grid[1] * L.threads[1], L.grid[2] * L.threads[2]);
}

// Needs the threadgroup's position already in ids: for group x = 2 with 8 threads across, thread x
// = 3 gets grid position 2 * 8 + 3 = 19.
void fill_lane_ids(const launch & L, uint64_t tx, uint64_t ty, uint64_t tz, uint32_t index, lane_ids & ids) {
    const uvec3 g = ids.v[(int) index_attr::threadgroup_position_in_grid];
    ids.v[(int) index_attr::thread_position_in_threadgroup] = { (uint32_t) tx, (uint32_t) ty, (uint32_t) tz };
    ids.v[(int) index_attr::thread_position_in_grid] = { (uint32_t) (g.x * L.threads[0] + tx),
                                                         (uint32_t) (g.y * L.threads[1] + ty),
                                                         (uint32_t) (g.z * L.threads[2] + tz) };
    ids.v[(int) index_attr::thread_index_in_threadgroup] = { index, 0, 0 };
    ids.v[(int) index_attr::thread_index_in_simdgroup] = { index % simd_width, 0, 0 };
    ids.v[(int) index_attr::simdgroup_index_in_threadgroup] = { index / simd_width, 0, 0 };
}

// The body of each fiber. The state must be done before this returns, because the fiber then exits
// for good and the scheduler must not resume it.
void lane_main(void * p) {
    lane * l = static_cast<lane *>(p);
    const launch & L = *l->grp->L;
    L.entry->invoke(l->grp->args, L.attrs, l->ids);
    l->state = lane::done;
    l->grp->live--;
}

// Every thread in turn, each to its end.
void run_plain(group & g, const lane_ids & group_ids) {
    const launch & L = *g.L;
    lane & l = g.lanes[0];
    l.grp = &g;
    // The null fiber is what collective() and threadgroup_barrier() test to know that they cannot
    // yield here.
    l.fib = nullptr;
    l.state = lane::ready;
    // Copied once for the group; fill_lane_ids() overwrites just the per-thread values on each
    // turn of the loop.
    l.ids = group_ids;
    current_lane = &l;
    uint32_t index = 0;
    for (uint64_t tz = 0; tz < L.threads[2]; tz++) {
        for (uint64_t ty = 0; ty < L.threads[1]; ty++) {
            for (uint64_t tx = 0; tx < L.threads[0]; tx++, index++) {
                fill_lane_ids(L, tx, ty, tz, index, l.ids);
                l.simd_lane = index % simd_width;
                l.simd_group = index / simd_width;
                L.entry->invoke(g.args, L.attrs, l.ids);
            }
        }
    }
    current_lane = nullptr;
}

// The waiting lanes of one SIMD group, grouped by call site, each group resolved at once.
// True when some lane was released.
bool resolve_simd_group(group & g, uint32_t first, uint32_t end) {
    // Large enough because the caller passes a range of at most simd_width lanes.
    lane * waiting[simd_width];
    uint32_t n_waiting = 0;
    for (uint32_t i = first; i < end; i++) {
        if (g.lanes[i].state == lane::at_simd) {
            waiting[n_waiting++] = &g.lanes[i];
        }
    }
    bool released = false;
    while (n_waiting > 0) {
        const lane * key = waiting[0];
        lane * part[simd_width];
        uint32_t n_part = 0;
        uint32_t n_rest = 0;
        for (uint32_t i = 0; i < n_waiting; i++) {
            lane * l = waiting[i];
            if (l->fn == key->fn && l->line == key->line) {
                if (l->size != key->size) {
                    g.ds->fail("lanes of one SIMD group call one operation with operands of different sizes");
                }
                part[n_part++] = l;
            } else {
                // Compacts in place: n_rest never passes i, so no unread entry is overwritten, and
                // key points at the lane itself rather than at this array.
                waiting[n_rest++] = l;
            }
        }
        n_waiting = n_rest;
        // Runs on the scheduler's stack while the lanes are suspended, reading and writing their
        // operands through the pointers they left.
        key->fn(part, n_part);
        for (uint32_t i = 0; i < n_part; i++) {
            part[i]->state = lane::ready;
        }
        released = true;
    }
    return released;
}

// Threads as fibers, scheduled round-robin until every one has returned.
void run_fibers(group & g, const lane_ids & group_ids, worker & w) {
    const launch & L = *g.L;
    if (!w.ensure_fibers(g.n)) {
        g.ds->fail("cannot map the stacks of a threadgroup's threads");
        return;
    }
    uint32_t index = 0;
    for (uint64_t tz = 0; tz < L.threads[2]; tz++) {
        for (uint64_t ty = 0; ty < L.threads[1]; ty++) {
            for (uint64_t tx = 0; tx < L.threads[0]; tx++, index++) {
                lane & l = g.lanes[index];
                l.ids = group_ids;
                fill_lane_ids(L, tx, ty, tz, index, l.ids);
                l.grp = &g;
                l.fib = w.fibers[index].get();
                l.simd_lane = index % simd_width;
                l.simd_group = index / simd_width;
                l.state = lane::ready;
                // Restarting is allowed because the previous threadgroup left run_fibers() only
                // after its threads had all returned.
                l.fib->start(&lane_main, &l);
            }
        }
    }
    g.live = g.n;
    for (;;) {
        for (uint32_t i = 0; i < g.n; i++) {
            lane & l = g.lanes[i];
            if (l.state == lane::ready) {
                current_lane = &l;
                // Comes back when the lane waits or has returned; either way its state is no
                // longer ready.
                l.fib->resume();
            }
        }
        current_lane = nullptr;
        if (g.live == 0) {
            return;
        }
        // Every thread still running waits now, at a barrier or in a SIMD-group operation.
        bool released = false;
        // SIMD-group operations go first, and barriers open only when none is left to resolve. If
        // lane 0 waits at a barrier and lane 1 in an operation, lane 1 is released, runs on to the
        // barrier, and then both pass.
        for (uint32_t s = 0; s < g.n; s += simd_width) {
            released |= resolve_simd_group(g, s, std::min(g.n, s + simd_width));
        }
        if (released) {
            continue;
        }
        // The lanes not done are all at a barrier by now. Threads that have returned are not
        // waited for.
        const lane * first = nullptr;
        for (uint32_t i = 0; i < g.n; i++) {
            lane & l = g.lanes[i];
            if (l.state != lane::at_barrier) {
                continue;
            }
            if (first == nullptr) {
                first = &l;
            } else if (l.line != first->line) {
                // The lanes are still released after this, so the threads can run to their end and
                // the loop can finish.
                g.ds->fail("threads of one threadgroup wait at different barriers");
            }
            l.state = lane::ready;
        }
    }
}

// Threadgroups [begin, end) on the calling thread: what they share is set up once.
void run_groups(const launch & L, dispatch_state & ds, uint64_t begin, uint64_t end) {
    worker & w = tls_worker;
    const uint32_t n = (uint32_t) (L.threads[0] * L.threads[1] * L.threads[2]);
    const uint32_t n_params = L.entry->n_params;
    w.args.resize(n_params > 0 ? n_params : 1);
    unsigned char * tgmem = L.tg_size > 0 ? w.threadgroup_memory(L.tg_size) : nullptr;
    for (uint32_t i = 0; i < n_params; i++) {
        // Threadgroup slots point into this worker's own memory, so groups running on other
        // workers do not share it. Other parameters keep the launch's address.
        w.args[i] = L.tg_slot[i] == no_threadgroup_slot ? L.args[i] : tgmem + L.tg_offset[L.tg_slot[i]];
    }
    // Resized before the group takes the address of the lanes, which must not move while fibers
    // hold pointers to them.
    if (w.lanes.size() < n) {
        w.lanes.resize(n);
    }
    group g{ &L, &ds, w.args.data(), w.lanes.data(), n, n };
    lane_ids group_ids;
    // Turns the flat index into a position with x running fastest: in a grid of 4 by 3 by 2, index
    // 17 gives x = 17 % 4 = 1, y = 4 % 3 = 1, z = 17 / 12 = 1.
    uint64_t gx = begin % L.grid[0];
    uint64_t gy = begin / L.grid[0] % L.grid[1];
    uint64_t gz = begin / (L.grid[0] * L.grid[1]);
    fill_group_ids(L, gx, gy, gz, group_ids);
    // A lone thread needs no partner for a barrier or SIMD-group operation.
    const bool plain = !L.fibers || n == 1;
    for (uint64_t t = begin; t < end && !ds.failed.load(std::memory_order_relaxed); t++) {
        group_ids.v[(int) index_attr::threadgroup_position_in_grid] = { (uint32_t) gx, (uint32_t) gy, (uint32_t) gz };
        g.live = n;
        if (plain) {
            run_plain(g, group_ids);
        } else {
            run_fibers(g, group_ids, w);
        }
        // Steps to the next position by carrying from x to y to z, which matches the flat order
        // without dividing again.
        if (++gx == L.grid[0]) {
            gx = 0;
            if (++gy == L.grid[1]) {
                gy = 0;
                gz++;
            }
        }
    }
}

} // namespace

// These accessors are how a resolve function, which receives only lane pointers, reaches the
// operands of the lanes it combines.
const void * lane_in(const lane * l) { return l->in; }
void *       lane_out(lane * l) { return l->out; }
uint32_t     lane_arg(const lane * l) { return l->arg; }
uint32_t     lane_index(const lane * l) { return l->simd_lane; }

// The width is that of the lane's actual group, so a last group cut short reports fewer lanes:
// with simd_width + 8 threads, the second group gets 8. The threads_per_simdgroup index value
// stays at the full simd_width.
void simd_position(uint32_t * index, uint32_t * width) {
    const lane * l = current_lane;
    TEZO_ASSERT(l != nullptr && "a SIMD-group query outside a kernel");
    *index = l->simd_lane;
    *width = std::min(simd_width, l->grp->n - l->simd_group * simd_width);
}

// Returns once fn has run for the lanes waiting at the same call, with this lane's result in out.
// The line is part of what makes lanes match, so two calls of one operation on different lines are
// resolved apart.
void collective(resolve_fn fn, const void * in, void * out, uint32_t size, uint32_t arg, int line) {
    lane * l = current_lane;
    TEZO_ASSERT(l != nullptr && "a SIMD-group operation outside a kernel");
    l->fn = fn;
    l->in = in;
    l->out = out;
    l->size = size;
    l->arg = arg;
    l->line = line;
    if (l->fib == nullptr) {
        if (l->grp->n != 1) {
            l->grp->ds->fail("a SIMD-group operation in a kernel run without fibers");
        }
        // With no fiber to suspend, the operation is resolved at once for this lane alone.
        lane * self = l;
        fn(&self, 1);
        return;
    }
    // The state has to change before the yield: a lane still marked ready would be resumed without
    // its operation being resolved.
    l->state = lane::at_simd;
    l->fib->yield();
}

void threadgroup_barrier(int line) {
    lane * l = current_lane;
    TEZO_ASSERT(l != nullptr && "a barrier outside a kernel");
    if (l->fib == nullptr) {
        if (l->grp->n != 1) {
            l->grp->ds->fail("a threadgroup barrier in a kernel run without fibers");
        }
        return;
    }
    l->line = line;
    l->state = lane::at_barrier;
    l->fib->yield();
}

namespace {
// Gives simdgroup_barrier() a function of its own to match on, so it uses the waiting and grouping
// of collective() without moving data.
void resolve_nothing(lane * const *, uint32_t) {}
} // namespace

void simdgroup_barrier(int line) {
    collective(&resolve_nothing, nullptr, nullptr, 0, 0, line);
}

// Returns to the kernel, which keeps running; the message becomes the dispatch's result unless
// another failure came first.
void fail(const char * message) {
    lane * l = current_lane;
    TEZO_ASSERT(l != nullptr && "a kernel failure outside a kernel");
    l->grp->ds->fail(message);
}

// hardware_concurrency() may return 0 when the count is unknown, and the lower bound then gives 1;
// 4 stays 4, and 64 becomes 8.
unsigned worker_count() {
    // The machine is shared: a few workers show the parallel paths without crowding it.
    static const unsigned n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    return n;
}

bool run_dispatch(const launch & L, std::string & message) {
    const uint64_t n_groups = L.grid[0] * L.grid[1] * L.grid[2];
    if (n_groups == 0 || L.threads[0] * L.threads[1] * L.threads[2] == 0) {
        return true;
    }
    dispatch_state ds;
    // Aims at about 8 chunks per worker, to even out groups of unequal cost: with 8 workers, 1000
    // groups go in chunks of 1000 / 64 = 15, and 40 groups in chunks of 1.
    const uint64_t chunk = std::max<uint64_t>(1, n_groups / (8 * (uint64_t) worker_count()));
    pool().run((size_t) n_groups, (size_t) chunk, [&](size_t begin, size_t end) { run_groups(L, ds, begin, end); });
    if (ds.failed.load(std::memory_order_acquire)) {
        message = ds.message;
        return false;
    }
    return true;
}

} // namespace tezo::mtl::sim
