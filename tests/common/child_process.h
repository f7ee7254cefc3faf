// Runs a program in a child process and collects what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

namespace vk_test {

struct child_result {
    int         status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;          // everything written to standard output
    std::string err;          // everything written to standard error
};

// Runs program with args (argv[0] is program) in the folder cwd (the caller's when empty), with
// standard input empty, and waits for it. Throws std::runtime_error when it cannot be started.
child_result run_child(const std::string & program, const std::vector<std::string> & args,
                       const std::string & cwd = std::string());

} // namespace vk_test
