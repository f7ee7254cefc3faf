#include "load/validation_pool.h"

#include "tezo-quants.h"

#include <algorithm>

vemba_validation_pool::vemba_validation_pool(size_t n_threads) : max_threads_(std::max<size_t>(n_threads, 1)) {}

vemba_validation_pool::~vemba_validation_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    queued_.notify_all();
    for (std::thread & t : threads_) {
        t.join();
    }
}

void vemba_validation_pool::submit(tezo_tensor * tensor, tezo_type type, const void * data, size_t n) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        checks_.push_back({ tensor, type, data, n, false });
    }
    // One more thread while there are fewer than allowed: a check of a large tensor takes long
    // enough that the next one should not wait behind it.
    if (threads_.size() < max_threads_) {
        threads_.emplace_back(&vemba_validation_pool::work, this);
    }
    queued_.notify_one();
}

std::vector<tezo_tensor *> vemba_validation_pool::wait_all() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return finished_ == checks_.size(); });
    std::vector<tezo_tensor *> failed;
    for (; reported_ < checks_.size(); reported_++) {
        if (!checks_[reported_].ok) {
            failed.push_back(checks_[reported_].tensor);
        }
    }
    return failed;
}

void vemba_validation_pool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return closing_ || next_ < checks_.size(); });
        if (closing_) {
            return;
        }
        // Copied out: checks_ may grow (and move) while the check runs unlocked.
        const check c = checks_[next_];
        const size_t i = next_++;
        lock.unlock();
        const bool ok = tezo_validate_row_data(c.type, c.data, c.n);
        lock.lock();
        checks_[i].ok = ok;
        finished_++;
        done_.notify_all();
    }
}
