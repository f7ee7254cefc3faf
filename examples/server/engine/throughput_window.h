// The counter updates of a recent span of time (one minute by default), for throughput figures
// that every reader sees alike: reading changes nothing, old updates fall out as time goes on.
//
// Threading: the engine thread only.
#pragma once

#include <cstdint>
#include <deque>

class throughput_window {
public:
    explicit throughput_window(int64_t span_us = 60 * 1000 * 1000) : span_us_(span_us) {}

    // One counter update at t_us on the engine's microsecond clock: n tokens in ms milliseconds.
    void add(int64_t t_us, uint64_t n_tokens, double ms);

    // The sums of the updates made within the span before now_us.
    uint64_t n_tokens(int64_t now_us);
    double   ms(int64_t now_us);

private:
    struct update {
        int64_t  t_us;
        uint64_t n_tokens;
        double   ms;
    };

    void drop_before(int64_t now_us);
    template <typename T> T sum(int64_t now_us, T update::*field);

    int64_t            span_us_;
    std::deque<update> updates_;
};
