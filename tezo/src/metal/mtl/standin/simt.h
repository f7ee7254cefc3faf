// The SIMT simulator of the stand-in device: it runs the threads of each threadgroup of a
// dispatch. A kernel without barriers or SIMD-group operations runs its threads as a plain
// loop; any other kernel runs each thread as a cooperatively scheduled fiber, so that a
// threadgroup barrier is a rendezvous of all threads of the group and a SIMD-group operation a
// rendezvous of the (up to 32) lanes of one SIMD group. Threadgroups are spread over a pool of
// worker threads; the threads of one threadgroup always run on one of them.
//
// Two sides use this header: the kernel compatibility header (kernel_entry, the collectives,
// fail) and the stand-in's command execution (launch, run_dispatch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace tezo::mtl::sim {

constexpr uint32_t simd_width = 32;
// The largest operand of a SIMD-group operation, in bytes.
constexpr uint32_t max_collective_bytes = 64;

// The index attributes a kernel parameter may carry, in the order lane_ids keeps them.
enum class index_attr : uint8_t {
    threadgroup_position_in_grid,
    thread_position_in_threadgroup,
    threads_per_threadgroup,
    thread_position_in_grid,
    thread_index_in_threadgroup,
    thread_index_in_simdgroup,
    simdgroup_index_in_threadgroup,
    threads_per_simdgroup,
    simdgroups_per_threadgroup,
    threadgroups_per_grid,
    threads_per_grid,
    count,
};

struct uvec3 {
    uint32_t x, y, z;
};

// The values of every index attribute for one thread (scalar attributes in x).
struct lane_ids {
    uvec3 v[(int) index_attr::count];
};

// What a kernel parameter is in C++: a pointer (device, constant or threadgroup memory), a
// reference (a constant), or a value (an index attribute).
struct param_type {
    enum kind_t : uint8_t { pointer, reference, value } kind;
    uint32_t size;   // of the pointee (1 for void), the referred object or the value
    uint32_t align;
};

// Calls a kernel: args[i] is the address bound to pointer or reference parameter i; value
// parameter i takes attribute attrs[i] of ids.
using invoke_fn = void (*)(void * const * args, const index_attr * attrs, const lane_ids & ids);

// One kernel function of a compiled source, as C++ knows it.
struct kernel_entry {
    const char *       name;
    uint32_t           n_params;
    const param_type * params;
    invoke_fn          invoke;
};

namespace detail {

template <typename T>
constexpr param_type describe() {
    if constexpr (std::is_pointer_v<T>) {
        using P = std::remove_cv_t<std::remove_pointer_t<T>>;
        if constexpr (std::is_void_v<P>) {
            return { param_type::pointer, 1, 1 };
        } else {
            return { param_type::pointer, (uint32_t) sizeof(P), (uint32_t) alignof(P) };
        }
    } else if constexpr (std::is_reference_v<T>) {
        using R = std::remove_cvref_t<T>;
        return { param_type::reference, (uint32_t) sizeof(R), (uint32_t) alignof(R) };
    } else {
        return { param_type::value, (uint32_t) sizeof(T), (uint32_t) alignof(T) };
    }
}

template <typename T>
T index_value(index_attr attr, const lane_ids & ids) {
    const uvec3 & v = ids.v[(int) attr];
    if constexpr (std::is_arithmetic_v<T>) {
        return (T) v.x;
    } else if constexpr (requires(T t) { t.z; }) {
        using E = decltype(T{}.x);
        return T((E) v.x, (E) v.y, (E) v.z);
    } else {
        using E = decltype(T{}.x);
        return T((E) v.x, (E) v.y);
    }
}

template <typename T>
T argument(void * p, index_attr attr, const lane_ids & ids) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<T>(p);
    } else if constexpr (std::is_reference_v<T>) {
        return *static_cast<std::remove_reference_t<T> *>(p);
    } else {
        return index_value<T>(attr, ids);
    }
}

template <typename F>
struct signature;

template <typename... A>
struct signature<void (*)(A...)> {
    static constexpr uint32_t arity = sizeof...(A);
    static constexpr param_type params[sizeof...(A) > 0 ? sizeof...(A) : 1] = { describe<A>()... };

    template <auto F, size_t... I>
    static void call(void * const * args, const index_attr * attrs, const lane_ids & ids, std::index_sequence<I...>) {
        F(argument<A>(args[I], attrs[I], ids)...);
    }

    template <auto F>
    static void invoke(void * const * args, const index_attr * attrs, const lane_ids & ids) {
        call<F>(args, attrs, ids, std::index_sequence_for<A...>{});
    }
};

} // namespace detail

// The entry of kernel function F under its host name.
template <auto F>
constexpr kernel_entry make_entry(const char * name) {
    using S = detail::signature<decltype(F)>;
    return { name, S::arity, S::params, &S::template invoke<F> };
}

// ---------------------------------------------------------------------------------------------
// For kernels: the collectives of the running thread. line names the call site, so lanes that
// diverged into different calls are not merged.

struct lane;

// Computes the results of one SIMD-group operation: lanes are the participants (the lanes of
// the group still running that called it at the same site), in lane order.
using resolve_fn = void (*)(lane * const * lanes, uint32_t n);

const void * lane_in(const lane * l);   // the lane's operand
void *       lane_out(lane * l);        // where its result goes
uint32_t     lane_arg(const lane * l);  // the operation's argument (shuffle distance, lane ...)
uint32_t     lane_index(const lane * l);  // index in the SIMD group

// The running thread's index in its SIMD group and the number of threads of that group (32, or
// fewer in the last group of a threadgroup whose size is not a multiple of 32).
void simd_position(uint32_t * index, uint32_t * width);

// Waits for the other lanes of the SIMD group, then fn has filled out. size is at most
// max_collective_bytes.
void collective(resolve_fn fn, const void * in, void * out, uint32_t size, uint32_t arg, int line);
void threadgroup_barrier(int line);
void simdgroup_barrier(int line);

// Ends the dispatch in error with message (the kernel's threads run on but their results do
// not count).
void fail(const char * message);

// ---------------------------------------------------------------------------------------------
// For the command execution

constexpr uint32_t no_threadgroup_slot = UINT32_MAX;

// One dispatch, resolved: every pointer is valid for the whole run.
struct launch {
    const kernel_entry * entry;
    const index_attr *   attrs;      // per parameter
    const uint32_t *     tg_slot;    // per parameter: its threadgroup memory slot, or no_threadgroup_slot
    void * const *       args;       // per parameter: the bound address (buffers and constants)
    const uint64_t *     tg_offset;  // per threadgroup slot: its offset in a group's memory
    uint64_t             tg_size;    // bytes of threadgroup memory per group
    uint64_t             grid[3];     // threadgroups
    uint64_t             threads[3];  // threads per threadgroup
    bool                 fibers;      // the kernel uses barriers or SIMD-group operations
};

// Runs every threadgroup of L; false with the first failure in message.
bool run_dispatch(const launch & L, std::string & message);

// The number of worker threads the simulator spreads threadgroups over.
unsigned worker_count();

} // namespace tezo::mtl::sim
