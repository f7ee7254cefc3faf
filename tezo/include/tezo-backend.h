// tezo-backend: where tensor data lives and where graphs run.
//
// A buffer type names a kind of memory and allocates buffers of it; a buffer is one allocation
// that tensors point into (through their `buffer` and `data` fields) without owning it; a backend
// is a compute device that runs graphs; an event marks a point in a backend's queued work. Each
// is a record of operation pointers plus a private context, so backends plug in without their
// callers knowing them. Callers go through the wrapper functions below, never through the
// records: the wrappers supply the default of every operation an implementation leaves null.
//
// Threading: buffers, backends and the registry take no locks. One thread drives a backend and
// the buffers it computes on at a time. Buffer types are immutable and may be queried from any
// thread.
#pragma once

#include "tezo.h"

#include <cstddef>
#include <cstdint>

struct tezo_backend_buffer_type;
struct tezo_backend_buffer;
struct tezo_backend;
struct tezo_backend_event;

typedef tezo_guid * tezo_guid_t;
// A backend's prepared computation of one graph; opaque to everyone but that backend.
typedef void * tezo_backend_graph_plan_t;

enum tezo_backend_buffer_usage : int32_t {
    TEZO_BACKEND_BUFFER_USAGE_ANY = 0,
    TEZO_BACKEND_BUFFER_USAGE_WEIGHTS = 1,  // model weights: their operations stay with this buffer's backend
};

// ---------------------------------------------------------------------------------------------
// Interface records, for the implementations of buffer types, buffers and backends.
// Every operation receives its own record first. "Optional" operations may be null.

struct tezo_backend_buffer_type_i {
    const char *          (*get_name)(tezo_backend_buffer_type * buft);
    // Null on failure; the implementation prints its own message.
    tezo_backend_buffer * (*alloc_buffer)(tezo_backend_buffer_type * buft, size_t size);
    size_t                (*get_alignment)(tezo_backend_buffer_type * buft);
    size_t                (*get_max_size)(tezo_backend_buffer_type * buft);                            // optional: no limit
    size_t                (*get_alloc_size)(tezo_backend_buffer_type * buft, const tezo_tensor * tensor); // optional: tezo_nbytes
    bool                  (*supports_backend)(tezo_backend_buffer_type * buft, tezo_backend * backend);
    bool                  (*is_host)(tezo_backend_buffer_type * buft);                                 // optional: false
};

// Buffer types live for the whole process and are compared by address.
struct tezo_backend_buffer_type {
    tezo_backend_buffer_type_i iface;
    void * context;
};

struct tezo_backend_buffer_i {
    const char * (*get_name)(tezo_backend_buffer * buffer);
    void         (*free_buffer)(tezo_backend_buffer * buffer);  // optional: nothing to release; never frees the record
    void *       (*get_base)(tezo_backend_buffer * buffer);     // never null
    void         (*init_tensor)(tezo_backend_buffer * buffer, tezo_tensor * tensor);  // optional
    void         (*set_tensor)(tezo_backend_buffer * buffer, tezo_tensor * tensor, const void * data, size_t offset,
                               size_t size);
    void         (*get_tensor)(tezo_backend_buffer * buffer, const tezo_tensor * tensor, void * data, size_t offset,
                               size_t size);
    // Copies all of src into dst (which lies in this buffer); false when src lies where this
    // buffer cannot read. Optional: no direct copy.
    bool         (*cpy_tensor)(tezo_backend_buffer * buffer, const tezo_tensor * src, tezo_tensor * dst);
    void         (*clear)(tezo_backend_buffer * buffer, uint8_t value);
    void         (*reset)(tezo_backend_buffer * buffer);  // optional
};

struct tezo_backend_buffer {
    tezo_backend_buffer_i      iface;    // copied at creation: buffers of one type may differ
    tezo_backend_buffer_type * buft;
    void *                     context;
    size_t                     size;
    tezo_backend_buffer_usage  usage;
};

struct tezo_backend_i {
    const char *               (*get_name)(tezo_backend * backend);
    void                       (*free)(tezo_backend * backend);  // releases the context and the record
    tezo_backend_buffer_type * (*get_default_buffer_type)(tezo_backend * backend);

    // Optional asynchronous transfers; absent ones fall back to the synchronous forms.
    void (*set_tensor_async)(tezo_backend * backend, tezo_tensor * tensor, const void * data, size_t offset,
                             size_t size);
    void (*get_tensor_async)(tezo_backend * backend, const tezo_tensor * tensor, void * data, size_t offset,
                             size_t size);
    bool (*cpy_tensor_async)(tezo_backend * backend_src, tezo_backend * backend_dst, const tezo_tensor * src,
                             tezo_tensor * dst);
    void (*synchronize)(tezo_backend * backend);  // optional: nothing is ever queued

    // Optional; the wrappers stop the process when they are missing.
    tezo_backend_graph_plan_t (*graph_plan_create)(tezo_backend * backend, const tezo_cgraph * cgraph);
    void                      (*graph_plan_free)(tezo_backend * backend, tezo_backend_graph_plan_t plan);
    tezo_status               (*graph_plan_compute)(tezo_backend * backend, tezo_backend_graph_plan_t plan);

    // May return before the work is done.
    tezo_status (*graph_compute)(tezo_backend * backend, tezo_cgraph * cgraph);
    bool        (*supports_op)(tezo_backend * backend, const tezo_tensor * op);
    bool        (*offload_op)(tezo_backend * backend, const tezo_tensor * op);  // optional: false

    // Optional events: without event_new the backend has none.
    tezo_backend_event * (*event_new)(tezo_backend * backend);
    void                 (*event_free)(tezo_backend_event * event);
    void                 (*event_record)(tezo_backend_event * event);
    void                 (*event_wait)(tezo_backend * backend, tezo_backend_event * event);
    void                 (*event_synchronize)(tezo_backend_event * event);
};

struct tezo_backend {
    tezo_guid_t    guid;     // identifies the kind of backend
    tezo_backend_i iface;
    void *         context;
};

struct tezo_backend_event {
    tezo_backend * backend;  // its maker, through whose interface every event operation runs
    void *         context;
};

// ---------------------------------------------------------------------------------------------
// Buffer types. None checks its argument for null.

const char *          tezo_backend_buft_name(tezo_backend_buffer_type * buft);
// The size goes to the type unchanged (0 included). Null on failure; the owner of the result
// frees it with tezo_backend_buffer_free.
tezo_backend_buffer * tezo_backend_buft_alloc_buffer(tezo_backend_buffer_type * buft, size_t size);
size_t                tezo_backend_buft_get_alignment(tezo_backend_buffer_type * buft);
// SIZE_MAX when the type sets no limit.
size_t                tezo_backend_buft_get_max_size(tezo_backend_buffer_type * buft);
// Bytes the tensor takes in a buffer of this type; tezo_nbytes unless the type says otherwise.
size_t                tezo_backend_buft_get_alloc_size(tezo_backend_buffer_type * buft, const tezo_tensor * tensor);
bool                  tezo_backend_buft_supports_backend(tezo_backend_buffer_type * buft, tezo_backend * backend);
// True when the CPU reads and writes the memory directly; false unless the type says so.
bool                  tezo_backend_buft_is_host(tezo_backend_buffer_type * buft);

// ---------------------------------------------------------------------------------------------
// Buffers

// A new buffer record for implementations of alloc_buffer and of buffer-from-pointer functions:
// a copy of iface, the type, context and size, usage ANY. Null when the record itself cannot be
// allocated (the caller then still owns what context points to).
tezo_backend_buffer * tezo_backend_buffer_init(tezo_backend_buffer_type * buft, tezo_backend_buffer_i iface,
                                               void * context, size_t size);
// Null is ignored. Runs free_buffer when the buffer has one, then releases the record. Tensors
// placed in the buffer must not be used afterwards.
void   tezo_backend_buffer_free(tezo_backend_buffer * buffer);

const char * tezo_backend_buffer_name(tezo_backend_buffer * buffer);
size_t tezo_backend_buffer_get_size(tezo_backend_buffer * buffer);
// Fatal when the implementation answers null.
void * tezo_backend_buffer_get_base(tezo_backend_buffer * buffer);
tezo_backend_buffer_type * tezo_backend_buffer_get_type(tezo_backend_buffer * buffer);
// The buffer type's answers, with the same defaults.
size_t tezo_backend_buffer_get_alignment(tezo_backend_buffer * buffer);
size_t tezo_backend_buffer_get_max_size(tezo_backend_buffer * buffer);
size_t tezo_backend_buffer_get_alloc_size(tezo_backend_buffer * buffer, const tezo_tensor * tensor);
bool   tezo_backend_buffer_is_host(tezo_backend_buffer * buffer);

void   tezo_backend_buffer_init_tensor(tezo_backend_buffer * buffer, tezo_tensor * tensor);
// Fills all `size` bytes of the buffer with value.
void   tezo_backend_buffer_clear(tezo_backend_buffer * buffer, uint8_t value);
// Forgets per-tensor state before the buffer's tensors are placed again.
void   tezo_backend_buffer_reset(tezo_backend_buffer * buffer);
// On a multi-buffer also sets the usage of every buffer it combines.
void   tezo_backend_buffer_set_usage(tezo_backend_buffer * buffer, tezo_backend_buffer_usage usage);
// Asks the buffer that holds dst (its view source's buffer for a view) to copy all of src into
// dst; false when that buffer has no direct copy or cannot reach src. Layouts are not checked.
bool   tezo_backend_buffer_copy_tensor(const tezo_tensor * src, tezo_tensor * dst);

// ---------------------------------------------------------------------------------------------
// Backends

tezo_guid_t  tezo_backend_guid(tezo_backend * backend);  // null for a null backend
const char * tezo_backend_name(tezo_backend * backend);  // "NULL" for a null backend
// Null is ignored.
void         tezo_backend_free(tezo_backend * backend);

tezo_backend_buffer_type * tezo_backend_get_default_buffer_type(tezo_backend * backend);
// A buffer of the default type, or null; free it with tezo_backend_buffer_free.
tezo_backend_buffer *      tezo_backend_alloc_buffer(tezo_backend * backend, size_t size);
size_t                     tezo_backend_get_alignment(tezo_backend * backend);
size_t                     tezo_backend_get_max_size(tezo_backend * backend);

// Returns when the work queued on the backend is done.
void tezo_backend_synchronize(tezo_backend * backend);

// Fatal when the backend has no plans. The graph must outlive its plan.
tezo_backend_graph_plan_t tezo_backend_graph_plan_create(tezo_backend * backend, tezo_cgraph * cgraph);
void                      tezo_backend_graph_plan_free(tezo_backend * backend, tezo_backend_graph_plan_t plan);
tezo_status               tezo_backend_graph_plan_compute(tezo_backend * backend, tezo_backend_graph_plan_t plan);
// Computes and waits: the backend's status (ALLOC_FAILED without working memory, ABORTED when an
// abort callback stopped it), after a synchronize that runs whatever the status.
tezo_status tezo_backend_graph_compute(tezo_backend * backend, tezo_cgraph * cgraph);
// The same without waiting.
tezo_status tezo_backend_graph_compute_async(tezo_backend * backend, tezo_cgraph * cgraph);
bool        tezo_backend_supports_op(tezo_backend * backend, const tezo_tensor * op);
// False unless the backend asks to run op although its weights lie with another backend.
bool        tezo_backend_offload_op(tezo_backend * backend, const tezo_tensor * op);

// ---------------------------------------------------------------------------------------------
// Events. The backends of this system have none: tezo_backend_event_new answers null.

tezo_backend_event * tezo_backend_event_new(tezo_backend * backend);
void                 tezo_backend_event_free(tezo_backend_event * event);  // null is ignored
// These three are fatal when the backend lacks the operation.
void                 tezo_backend_event_record(tezo_backend_event * event);
void                 tezo_backend_event_synchronize(tezo_backend_event * event);
void                 tezo_backend_event_wait(tezo_backend * backend, tezo_backend_event * event);

// ---------------------------------------------------------------------------------------------
// Tensor transfer. Offsets and sizes are bytes within the tensor's own data; a view goes
// through its view source's buffer. A tensor without buffer or data, and a range that reaches
// past tezo_nbytes(tensor), are fatal.

void tezo_backend_tensor_set(tezo_tensor * tensor, const void * data, size_t offset, size_t size);
void tezo_backend_tensor_get(const tezo_tensor * tensor, void * data, size_t offset, size_t size);
// Queued on backend when it can; the host memory must stay untouched until
// tezo_backend_synchronize(backend).
void tezo_backend_tensor_set_async(tezo_backend * backend, tezo_tensor * tensor, const void * data, size_t offset,
                                   size_t size);
void tezo_backend_tensor_get_async(tezo_backend * backend, const tezo_tensor * tensor, void * data, size_t offset,
                                   size_t size);
// Whole tensor into a tensor of the same layout (fatal otherwise), by the most direct path the
// buffers offer, else through host memory.
void tezo_backend_tensor_copy(tezo_tensor * src, tezo_tensor * dst);
void tezo_backend_tensor_copy_async(tezo_backend * backend_src, tezo_backend * backend_dst, tezo_tensor * src,
                                    tezo_tensor * dst);

// ---------------------------------------------------------------------------------------------
// Placing tensors in buffers (see tezo-alloc.h for the allocators built on these)

// Places an unplaced, non-view tensor at addr, which lies inside buffer with room for the
// tensor's allocation size. Every precondition is fatal.
void tezo_backend_tensor_alloc(tezo_backend_buffer * buffer, tezo_tensor * tensor, void * addr);
// Points a view without a buffer at its placed source's memory and records buffer as its buffer.
void tezo_backend_view_init(tezo_backend_buffer * buffer, tezo_tensor * tensor);

// ---------------------------------------------------------------------------------------------
// Multi-buffers: one buffer handle over several buffers of one type. Tensors never lie in the
// multi-buffer itself; each names the combined buffer that holds it.

// Takes over the n_buffers (at least one) buffers: freeing the result frees them. The array is
// copied. The result has the first buffer's type and the sum of the sizes.
tezo_backend_buffer * tezo_backend_multi_buffer_alloc_buffer(tezo_backend_buffer ** buffers, size_t n_buffers);
bool tezo_backend_buffer_is_multi_buffer(tezo_backend_buffer * buffer);
// Sets usage on every combined buffer. Fatal for a buffer that is not a multi-buffer.
void tezo_backend_multi_buffer_set_usage(tezo_backend_buffer * buffer, tezo_backend_buffer_usage usage);

// ---------------------------------------------------------------------------------------------
// The CPU backend: graphs run on the CPU engine over ordinary host memory.

#define TEZO_TENSOR_ALIGNMENT 32

// A new CPU backend with 4 threads, no abort callback and no work buffer yet; null when memory
// runs out. Free it with tezo_backend_free.
tezo_backend * tezo_backend_cpu_init(void);
bool           tezo_backend_is_cpu(tezo_backend * backend);  // false for null
// Both apply to later computations; fatal unless backend_cpu is a CPU backend.
void tezo_backend_cpu_set_n_threads(tezo_backend * backend_cpu, int n_threads);
// The callback is called from the computing threads.
void tezo_backend_cpu_set_abort_callback(tezo_backend * backend_cpu, tezo_abort_callback abort_callback,
                                         void * abort_callback_data);

// The host-memory buffer type "CPU": alignment 32, no size limit.
tezo_backend_buffer_type * tezo_backend_cpu_buffer_type(void);
// A CPU buffer over size bytes at ptr (a multiple of 32, else fatal) that the caller keeps
// owning: freeing the buffer leaves the memory alone. Null when the record cannot be allocated.
tezo_backend_buffer * tezo_backend_cpu_buffer_from_ptr(void * ptr, size_t size);

// ---------------------------------------------------------------------------------------------
// The registry of the backend kinds this build offers. Filled on first use ("CPU" here); the
// first use must not race with another, later reads may come from any thread.

#define TEZO_REG_MAX_BACKENDS 16

// Creates a backend from a parameter text and the user data given at registration; null on
// failure.
typedef tezo_backend * (*tezo_backend_init_fn)(const char * params, void * user_data);

// The registry's creation function for "CPU": ignores its arguments.
tezo_backend * tezo_backend_reg_cpu_init(const char * params, void * user_data);

// Appends a kind (its name cut to 127 characters). Fatal when the registry is full. Does not
// register the built-in kinds first.
void   tezo_backend_register(const char * name, tezo_backend_init_fn init_fn,
                             tezo_backend_buffer_type * default_buffer_type, void * user_data);
size_t tezo_backend_reg_get_count(void);
// The index of the first kind named exactly name, or SIZE_MAX.
size_t tezo_backend_reg_find_by_name(const char * name);
// "NAME" or "NAME:PARAMS". A name no kind carries prints a message and returns null; otherwise
// the kind's creation function decides. Free the result with tezo_backend_free.
tezo_backend * tezo_backend_reg_init_backend_from_str(const char * backend_str);
// The functions below are fatal for an index not below the count.
tezo_backend *             tezo_backend_reg_init_backend(size_t i, const char * params);
const char *               tezo_backend_reg_get_name(size_t i);
tezo_backend_buffer_type * tezo_backend_reg_get_default_buffer_type(size_t i);
tezo_backend_buffer *      tezo_backend_reg_alloc_buffer(size_t i, size_t size);

// ---------------------------------------------------------------------------------------------
// The scheduler: one graph spread over several backends in priority order, the CPU last. It
// assigns a backend to every tensor, cuts the graph into splits (runs of consecutive nodes on
// one backend), gives each split copies of the tensors it reads from other backends, places
// the intermediates in one compute buffer per backend and computes the splits in order. One
// thread drives a scheduler and its backends at a time; it takes no locks.
//
// Per graph: tezo_backend_sched_reset, build the graph (optionally assigning tensors with
// tezo_backend_sched_set_tensor_backend), then tezo_backend_sched_graph_compute (which splits
// and allocates it) or tezo_backend_sched_alloc_graph first.

#define TEZO_SCHED_MAX_BACKENDS 16
#define TEZO_SCHED_MAX_SPLITS 2048
#define TEZO_SCHED_MAX_SPLIT_INPUTS 10
#define TEZO_SCHED_MAX_COPIES 4

typedef struct tezo_backend_sched * tezo_backend_sched_t;

// Asked with ask true for each node: whether the caller wants to see it once computed. Called
// with ask false for a node it asked for, when that node's data is readable
// (tezo_backend_tensor_get); answering false skips the rest of the node's split.
typedef bool (*tezo_backend_sched_eval_callback)(tezo_tensor * t, bool ask, void * user_data);

// A scheduler over n_backends backends (1 to 16, the last one the CPU backend: fatal otherwise),
// each with its compute buffer type (null bufts: each backend's default; a type the backend
// cannot use is fatal). graph_size bounds the tensors of the largest graph to be split, with room
// to spare for the copies. parallel asks for 4 pipeline copies of every input, so the host can
// prepare the next computation while a backend finishes the previous one. The caller owns the
// result and the backends (which must outlive it); free it with tezo_backend_sched_free.
tezo_backend_sched_t tezo_backend_sched_new(tezo_backend ** backends, tezo_backend_buffer_type ** bufts,
                                            int n_backends, size_t graph_size, bool parallel);
void tezo_backend_sched_free(tezo_backend_sched_t sched);  // null is ignored; frees the compute buffers

// Splits measure_graph and grows the compute buffers to hold it. False (with a message naming
// the buffer) when a buffer cannot be allocated. On success the scheduler is reset.
bool tezo_backend_sched_reserve(tezo_backend_sched_t sched, tezo_cgraph * measure_graph);

int    tezo_backend_sched_get_n_splits(tezo_backend_sched_t sched);
int    tezo_backend_sched_get_n_copies(tezo_backend_sched_t sched);
// Bytes of the backend's compute buffer, 0 before one exists. Fatal for a foreign backend.
size_t tezo_backend_sched_get_buffer_size(tezo_backend_sched_t sched, tezo_backend * backend);

// Pins node to backend (fatal when the backend is not one of the scheduler's); no pass of the
// splitting overrides it. Valid until the next reset.
void           tezo_backend_sched_set_tensor_backend(tezo_backend_sched_t sched, tezo_tensor * node,
                                                     tezo_backend * backend);
// The backend assigned to node, or null.
tezo_backend * tezo_backend_sched_get_tensor_backend(tezo_backend_sched_t sched, tezo_tensor * node);

// Splits and places graph in the compute buffers, reserving again when it outgrew them. False,
// with a message, when the memory cannot be obtained.
bool        tezo_backend_sched_alloc_graph(tezo_backend_sched_t sched, tezo_cgraph * graph);
// Allocates graph when needed and computes it split by split; the backends' status is passed on
// (a failing split stops the rest), ALLOC_FAILED when it cannot be allocated, FAILED when the
// scheduler was allocated for another graph and not reset. The async form may return before the
// backends finish; the other synchronizes every backend first.
tezo_status tezo_backend_sched_graph_compute(tezo_backend_sched_t sched, tezo_cgraph * graph);
tezo_status tezo_backend_sched_graph_compute_async(tezo_backend_sched_t sched, tezo_cgraph * graph);
void        tezo_backend_sched_synchronize(tezo_backend_sched_t sched);

// Forgets every tensor assignment and the allocation; call it before building each new graph.
void tezo_backend_sched_reset(tezo_backend_sched_t sched);

// Installs callback (null removes it). Observing a node costs a backend synchronize.
void tezo_backend_sched_set_eval_callback(tezo_backend_sched_t sched, tezo_backend_sched_eval_callback callback,
                                          void * user_data);

// ---------------------------------------------------------------------------------------------
// Graph copy and backend comparison: services for testing a backend against a trusted one.

// A copy of an allocated graph on another backend; every field is null when the copy failed.
struct tezo_backend_graph_copy_record {
    tezo_backend_buffer * buffer;           // data of the copied tensors on the target backend
    tezo_context *        ctx_allocated;    // copies that own data, and graph
    tezo_context *        ctx_unallocated;  // copies that are views
    tezo_cgraph *         graph;            // the copied nodes, in order
};

// Twins of every tensor graph reaches (same layout, operation, parameters, name and sources; the
// flags are not copied), placed in a new buffer of backend and filled with the current data.
// Every reached tensor must have data (fatal otherwise). On failure prints a message and returns
// the null record. Free the result with tezo_backend_graph_copy_free.
tezo_backend_graph_copy_record tezo_backend_graph_copy(tezo_backend * backend, tezo_cgraph * graph);
void tezo_backend_graph_copy_free(tezo_backend_graph_copy_record copy);

// Receives the results of node node_index on both backends; false stops the comparison.
typedef bool (*tezo_backend_eval_callback)(int node_index, tezo_tensor * t1, tezo_tensor * t2, void * user_data);

// Runs the allocated graph on backend1 and a copy of it on backend2 node by node, handing each
// pair of results that is not a view operation to callback. False when the copy cannot be made
// or a node fails to compute on either backend (with a message); true once the comparison ran,
// whether or not the callback stopped it.
bool tezo_backend_compare_graph_backend(tezo_backend * backend1, tezo_backend * backend2, tezo_cgraph * graph,
                                        tezo_backend_eval_callback callback, void * user_data);
