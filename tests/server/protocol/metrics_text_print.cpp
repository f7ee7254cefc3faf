// Prints the "/metrics" body the server would write for a metrics result read from standard
// input, so that a metrics parser can read figures no short test run reaches (counters above a
// million, a throughput over no time). Usage: metrics_text_print N_CTX < result.json
#include "http/metrics_text.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s N_CTX < result.json\n", argv[0]);
        return 1;
    }
    try {
        const json data = json::parse(std::cin);
        fputs(format_metrics_text(data, std::atoi(argv[1])).c_str(), stdout);
    } catch (const std::exception & e) {
        fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
