// Sampling the slots of one decoded view at once, on the worker threads of the computation that
// has just produced their logits. After a decode, every generating slot turns its own logits row
// into a token: with a large vocabulary that is the engine thread's main work per token (each
// slot's candidate list holds the whole vocabulary), and it is paid once per slot while the
// workers that computed the graph wait idle.
//
// What runs in parallel is only vemba_sampling_sample_row over each slot's own sampling context
// and row; the rows are read, and the sampling figures added to the context, on the engine thread.
// Everything else of a slot's token (accepting it, its probabilities, its text, its results)
// stays on the engine thread in slot order, so the results and their order are the same bytes
// as when each slot is sampled in its turn.
#pragma once

#include "sampling.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct server_slot;

class parallel_sampling {
public:
    // The vocabulary size from which slots are sampled in parallel: below it a slot's sampling is
    // too short to pay for handing it to another thread (at 4,096 entries, about 30 us a slot on
    // a busy machine, eight slots in parallel took the engine thread longer than one after
    // another; at 32,000, about 230 us a slot). Tests set 0 (always, from two slots on) or
    // INT32_MAX (never).
    int32_t min_vocab = 16384;

    // Slots sampled in parallel so far.
    int64_t n_sampled = 0;

    // Samples, on n_threads threads at most, every slot that is generating and whose flagged token
    // lies in the view [i_view, i_view + n_tokens) of the batch just decoded into ctx, when there
    // are two or more and the vocabulary is at least min_vocab. Slots under mirostat are left to
    // the caller: they draw from the context's own generator, in slot order.
    void sample_view(vemba_context * ctx, std::vector<server_slot> & slots, int32_t i_view, int32_t n_tokens,
                     int32_t n_threads);

    // The slot's token from output idx of ctx: the one sample_view sampled for it (taken once),
    // else sampled now.
    vemba_token token_of(const server_slot & slot, vemba_context * ctx, int32_t idx);

private:
    struct job {
        vemba_sampling_context * ctx_sampling = nullptr;
        float *                  logits       = nullptr;
        vemba_token              token        = VEMBA_SAMPLING_NO_TOKEN;
        vemba_sample_tally       tally        = {};
    };

    static void run_jobs(void * arg, int index);

    vemba_context *          ctx = nullptr;
    std::vector<job>         jobs;
    std::vector<int32_t>     job_of_slot;  // the slot's job in jobs, or -1
    std::atomic<size_t>      next_job{ 0 };
};
