// Parses its command line with the common parser, logs one line and prints what the tests look at.
// Run by the tests in a child process, in a temporary folder.
#include "common.h"
#include "log.h"

#include <cstdio>

int main(int argc, char ** argv) {
    gpt_params params;
    gpt_params_parse(argc, argv, params);
    LOG("parsed\n");
    printf("pid=%s\n", log_get_pid().c_str());
    printf("handler=%s\n", log_handler() != nullptr ? "open" : "null");
    printf("n_ctx=%d\n", params.n_ctx);
    printf("model=%s\n", params.model.c_str());
    return 0;
}
