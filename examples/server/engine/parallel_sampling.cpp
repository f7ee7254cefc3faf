/*
 * Samples one token for each eligible slot of a decoded view across several threads, then hands
 * the tokens out one at a time. sample_view collects the jobs and their logits rows, run_jobs
 * shares them out through an atomic counter, and token_of returns a stored token or samples on the
 * spot. job_of_slot links the two steps by slot id, so ids must lie below slots.size().
 */
#include "engine/parallel_sampling.h"

#include "engine/server_slot.h"

#include <algorithm>

void parallel_sampling::sample_view(vemba_context * ctx_, std::vector<server_slot> & slots, int32_t i_view,
                                    int32_t n_tokens, int32_t n_threads) {
    ctx = ctx_;
    jobs.clear();
    job_of_slot.assign(slots.size(), -1);
    if (slots.size() < 2 || vemba_n_vocab(vemba_get_model(ctx)) < min_vocab) {
        return;
    }
    for (server_slot & slot : slots) {
        const bool flagged = slot.state == SLOT_PROCESSING && !slot.embedding && slot.ctx_sampling != nullptr &&
                             slot.i_batch >= i_view && slot.i_batch < i_view + n_tokens;
        const int32_t mirostat = slot.ctx_sampling != nullptr ? slot.ctx_sampling->params.mirostat : 0;
        if (flagged && mirostat != 1 && mirostat != 2) {
            job_of_slot[(size_t) slot.id] = (int32_t) jobs.size();
            jobs.push_back({ slot.ctx_sampling, nullptr, VEMBA_SAMPLING_NO_TOKEN, {} });
        }
    }
    // A single job gains nothing from helpers; clearing the map sends it to token_of's direct
    // path.
    if (jobs.size() < 2) {
        std::fill(job_of_slot.begin(), job_of_slot.end(), -1);
        jobs.clear();
        return;
    }
    // Reading a row waits for the computation and may log: both on this thread, beforehand.
    for (server_slot & slot : slots) {
        const int32_t k = job_of_slot[(size_t) slot.id];
        if (k >= 0) {
            // Rows are counted from the start of the view: i_batch 600 in a view starting at 512
            // is row 88.
            jobs[(size_t) k].logits = vemba_get_logits_ith(ctx, slot.i_batch - i_view);
        }
    }

    next_job.store(0, std::memory_order_relaxed);
    tezo_run_with_helpers(std::clamp(n_threads, 1, (int32_t) jobs.size()), run_jobs, this);

    // Each job's figures, as if its slot had been sampled here.
    for (const job & j : jobs) {
        vemba_sample_tally_add(ctx, j.tally);
    }
    n_sampled += (int64_t) jobs.size();
}

void parallel_sampling::run_jobs(void * arg, int) {
    parallel_sampling & self = *(parallel_sampling *) arg;
    vemba_sample_tally * const before = vemba_sample_tally_set(nullptr);
    // Each fetch_add yields a different index, so no job runs twice, and a thread stops at the
    // first index past the end.
    for (size_t k = self.next_job.fetch_add(1, std::memory_order_relaxed); k < self.jobs.size();
         k = self.next_job.fetch_add(1, std::memory_order_relaxed)) {
        job & j = self.jobs[k];
        vemba_sample_tally_set(&j.tally);
        j.token = vemba_sampling_sample_row(j.ctx_sampling, self.ctx, j.logits);
    }
    vemba_sample_tally_set(before);
}

vemba_token parallel_sampling::token_of(const server_slot & slot, vemba_context * ctx_, int32_t idx) {
    if ((size_t) slot.id >= job_of_slot.size() || job_of_slot[(size_t) slot.id] < 0) {
        return vemba_sampling_sample(slot.ctx_sampling, ctx_, nullptr, idx);
    }
    const vemba_token token = jobs[(size_t) job_of_slot[(size_t) slot.id]].token;
    // Clearing the entry makes a second call for this slot sample afresh instead of repeating the
    // token.
    job_of_slot[(size_t) slot.id] = -1;
    return token;
}
