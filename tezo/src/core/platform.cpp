#include "tezo.h"

#include <ctime>

void tezo_time_init(void) {}

int64_t tezo_time_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + (int64_t) ts.tv_nsec / 1000000;
}

int64_t tezo_time_us(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000 + (int64_t) ts.tv_nsec / 1000;
}

// The processor-time clock in milliseconds' worth of ticks: clock() counts CLOCKS_PER_SEC per
// second; scale it so that tezo_cycles_per_ms() stays 1000 on every platform.
int64_t tezo_cycles(void) {
    return (int64_t) ((double) clock() * 1000000.0 / CLOCKS_PER_SEC);
}

int64_t tezo_cycles_per_ms(void) { return 1000; }

bool tezo_guid_matches(tezo_guid a, tezo_guid b) {
    return a.w[0] == b.w[0] && a.w[1] == b.w[1];
}

FILE * tezo_fopen(const char * path, const char * mode) { return fopen(path, mode); }

void tezo_print_backtrace(void) {}
