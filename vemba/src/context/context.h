// The inference context: the mutable evaluation state over one read-only model. It owns its
// cache, backends, scheduler and output buffers and refers to the model, which outlives it.
// Decoding, the graph builders, the state files and the timings all work on this record.
#pragma once

#include "context/control_vector.h"
#include "context/cparams.h"
#include "context/kv_cache.h"
#include "vemba.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

struct vemba_model;

// The graph of the last micro-batch decoded, kept while the next one has the same shape. A
// one-token step builds and allocates the same graph every time, which costs as much as a small
// model's arithmetic; only the cells its keys and values go to differ, and the views that store
// them are moved there instead.
struct vemba_kept_graph {
    tezo_cgraph * graph = nullptr;  // null: nothing kept
    uint64_t      build = 0;        // the context's build count right after it was built
    // its shape
    int32_t  n_tokens = 0, n_outputs = 0;
    bool     embd_input = false, causal_attn = false;
    uint32_t kv_n = 0, kv_window_start = 0;
    // its results
    tezo_tensor * res = nullptr;
    tezo_tensor * embd = nullptr;
    // the store views (cache copies and their destinations) with the bytes between two cells
    std::vector<std::pair<tezo_tensor *, size_t>> stores;
};

struct vemba_context {
    explicit vemba_context(const vemba_model & model);
    vemba_context(const vemba_context &) = delete;
    vemba_context & operator=(const vemba_context &) = delete;
    // Frees the scheduler, the backends, the output buffer, the control vector and the cache, in
    // that order.
    ~vemba_context();

    vemba_cparams cparams = {};

    std::vector<tezo_backend *> backends;  // scheduler order: a GPU first when present, CPU last
    tezo_backend * backend_metal = nullptr;  // the GPU's, when the model placed layers on it
    tezo_backend * backend_cpu   = nullptr;

    const vemba_model & model;

    vemba_kv_cache kv_self;

    std::mt19937 rng;  // of the sampling functions

    bool has_evaluated_once = false;

    // Timings, in microseconds of the tensor library's clock.
    int64_t t_start_us;
    int64_t t_load_us;
    int64_t t_sample_us = 0;
    int64_t t_p_eval_us = 0;
    int64_t t_eval_us   = 0;

    int64_t t_compute_start_us = 0;  // 0: no computation pending
    int64_t n_queued_tokens    = 0;  // decoded since the last synchronisation

    int32_t n_sample = 0;
    int32_t n_p_eval = 0;
    int32_t n_eval   = 0;

    // Host output buffer: logits rows, then embedding rows.
    tezo_backend_buffer * buf_output = nullptr;

    size_t  logits_size = 0;        // floats
    float * logits      = nullptr;  // n_vocab floats per output

    std::vector<int32_t> output_ids;  // batch position to output row, -1 without output; n_batch long

    size_t  output_size = 0;  // rows
    int32_t n_outputs   = 0;  // rows written by the last decode

    bool logits_all = false;

    size_t  embd_size = 0;        // floats
    float * embd      = nullptr;  // n_embd floats per output, behind the logits

    std::map<int32_t, std::vector<float>> embd_seq;  // pooled embedding per sequence

    // Where each graph's tensor headers are built, and how many graphs have been built there:
    // each build overwrites the one before.
    std::vector<uint8_t> buf_compute_meta;
    uint64_t             n_graph_builds = 0;

    vemba_kept_graph kept;  // valid while n_graph_builds == kept.build

    tezo_backend_sched_t sched = nullptr;

    tezo_abort_callback abort_callback      = nullptr;
    void *              abort_callback_data = nullptr;

    // The input tensors of the graph being built; null when that graph has no such input.
    tezo_tensor * inp_tokens  = nullptr;  // I32 (n_tokens)
    tezo_tensor * inp_embd    = nullptr;  // F32 (n_embd, n_tokens)
    tezo_tensor * inp_pos     = nullptr;  // I32 (n_tokens)
    tezo_tensor * inp_out_ids = nullptr;  // I32 (n_outputs)
    tezo_tensor * inp_KQ_mask = nullptr;  // F32 (n_kv, n_tokens padded to 32)
    tezo_tensor * inp_K_shift = nullptr;  // I32 (n_ctx)
    tezo_tensor * inp_mean    = nullptr;  // F32 (n_tokens, n_tokens)
    tezo_tensor * inp_cls     = nullptr;  // I32 (n_tokens)
    tezo_tensor * inp_s_copy  = nullptr;  // I32 (kv_size)
    tezo_tensor * inp_s_mask  = nullptr;  // F32 (1, n_kv)
    tezo_tensor * inp_s_seq   = nullptr;  // I32 (n_kv, n_tokens)
    // The key shift of a cache type the rotation cannot work on in place reads its rows through
    // this list of row numbers 0, 1, 2, ...: I32 (rows per chunk).
    tezo_tensor * inp_K_shift_rows = nullptr;

    vemba_control_vector cvec;
};

// (Re)sizes the output buffer for at least n_outputs rows (never fewer than n_seq_max), clears it
// and resets the output mapping. Returns the row capacity, 0 when the buffer cannot be allocated.
size_t vemba_output_reserve(vemba_context & lctx, size_t n_outputs);

// Creates the cache's tensors and buffers for a cache of kv_size cells. False, with the reason
// logged, when memory cannot be had.
bool vemba_kv_cache_init(vemba_kv_cache & cache, const vemba_model & model, tezo_type type_k, tezo_type type_v,
                         uint32_t kv_size, bool offload, bool flash_attn);

// The model's weights by name, in load order.
const std::vector<std::pair<std::string, tezo_tensor *>> & vemba_internal_get_tensor_map(vemba_context * ctx);
