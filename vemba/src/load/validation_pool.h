// Checks weight data on a few background threads while the loader goes on loading. Checks run
// in any order but are reported in the order they were submitted. The threads start with the
// first submitted check, so a load without checking starts none.
#pragma once

#include "tezo.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

class vemba_validation_pool {
public:
    // At most n_threads checks run at once (at least one).
    explicit vemba_validation_pool(size_t n_threads);
    // Checks not yet begun are dropped; the destructor waits for those running, so no thread
    // reads the data after it returns.
    ~vemba_validation_pool();

    vemba_validation_pool(const vemba_validation_pool &) = delete;
    vemba_validation_pool & operator=(const vemba_validation_pool &) = delete;

    // Queues a check of n bytes of type at data; the bytes must stay as they are until the pool
    // has finished with them (wait_all or the destructor).
    void submit(tezo_tensor * tensor, tezo_type type, const void * data, size_t n);

    // Waits for every check submitted so far; returns the tensors whose data failed, in
    // submission order. Later submissions are allowed.
    std::vector<tezo_tensor *> wait_all();

private:
    struct check {
        tezo_tensor * tensor;
        tezo_type     type;
        const void *  data;
        size_t        n;
        bool          ok;
    };

    void work();

    const size_t max_threads_;
    std::vector<std::thread> threads_;  // touched only by the submitting thread

    // Guarded by mutex_.
    std::mutex              mutex_;
    std::condition_variable queued_;  // a check was queued, or the pool is closing
    std::condition_variable done_;    // a check finished
    std::vector<check>      checks_;
    size_t                  next_     = 0;  // first check no thread has taken
    size_t                  finished_ = 0;
    size_t                  reported_ = 0;  // checks already returned by wait_all
    bool                    closing_  = false;
};
