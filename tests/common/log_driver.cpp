// Runs one scenario of the log facility in a fresh process (its state is process-wide and cannot
// be reset). The tests run it in a temporary folder and look at the files and streams it leaves.
#include "log.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Picks one branch by the single argument, makes its log calls in a fixed order and exits, so the
// folder and the two streams hold the result. The handler= and pid= lines on standard output carry
// state that the log files alone can't show. Exit status 0 means the scenario ran to its end, 2
// that the argument count or the name was wrong.
void report_handler() {
    printf("handler=%s\n", log_handler() != nullptr ? "open" : "null");
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
        return 2;
    }
    const std::string scenario = argv[1];
    if (scenario == "first") {
        LOG("hello %d\n", 5);
    } else if (scenario == "disable-enable") {
        log_disable_impl();
        LOG("hidden\n");
        report_handler();
        log_enable_impl();
        LOG("shown\n");
        report_handler();
    } else if (scenario == "append") {
        // The append flag is set before the target is named, so that it is in force when run.log
        // is opened. The truncate scenario makes the same calls without it.
        log_append_impl(true);
        log_set_target_impl(std::string("run.log"));
        LOG("new\n");
    } else if (scenario == "truncate") {
        log_set_target_impl(std::string("run.log"));
        LOG("new\n");
    } else if (scenario == "a-b-b") {
        log_set_target_impl(std::string("A.log"));
        LOG("a1\n");
        log_set_target_impl(std::string("B.log"));
        LOG("b1\n");
        // B.log is already the target here, and b1 must survive being pointed at it again.
        log_set_target_impl(std::string("B.log"));
        LOG("b2\n");
    } else if (scenario == "away-and-back") {
        log_set_target_impl(std::string("A.log"));
        LOG("a1\n");
        log_set_target_impl(stdout);
        LOG("out\n");
        log_set_target_impl(std::string("A.log"));
        LOG("a2\n");
    } else if (scenario == "tee-stderr") {
        log_set_target_impl(stderr);
        LOG_TEE("once\n");
    } else if (scenario == "tee-file") {
        log_set_target_impl(std::string("tee.log"));
        LOG_TEE("twice %s\n", "here");
    } else if (scenario == "tee-disabled") {
        log_disable_impl();
        LOG_TEE("nothing\n");
    } else if (scenario == "unopenable") {
        // Nothing creates the folder named missing, so the open fails.
        log_set_target_impl(std::string("missing/x.log"));
        LOG("a\n");
        LOG_TEE("b\n");
    } else if (scenario == "multilog") {
        log_filename_generator_impl(LogTriStateTrue, "", "");
        LOG("tagged\n");
        printf("pid=%s\n", log_get_pid().c_str());
    } else if (scenario == "long-line") {
        LOG("%s\n", std::string(1000, 'x').c_str());
    } else if (scenario == "self-test") {
        log_test();
    } else {
        fprintf(stderr, "unknown scenario %s\n", argv[1]);
        return 2;
    }
    return 0;
}
