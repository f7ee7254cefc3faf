#include "engine/throughput_window.h"

void throughput_window::add(int64_t t_us, uint64_t n, double t_ms) {
    updates_.push_back({ t_us, n, t_ms });
    drop_before(t_us);
}

void throughput_window::drop_before(int64_t now_us) {
    while (!updates_.empty() && updates_.front().t_us <= now_us - span_us_) {
        updates_.pop_front();
    }
}

// Summed afresh each time: a running sum would gather rounding as updates come and go.
template <typename T> T throughput_window::sum(int64_t now_us, T update::*field) {
    drop_before(now_us);
    T total = 0;
    for (const update & u : updates_) {
        total += u.*field;
    }
    return total;
}

uint64_t throughput_window::n_tokens(int64_t now_us) {
    return sum(now_us, &update::n_tokens);
}

double throughput_window::ms(int64_t now_us) {
    return sum(now_us, &update::ms);
}
