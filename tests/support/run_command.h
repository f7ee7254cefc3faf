// Running a reference program from a test: a shell command whose standard output is wanted.
#pragma once

#include <string>

namespace vk_test {

// Runs command through the shell and stores its standard output in out. True when it could be
// started and exited with status 0.
bool run_command(const std::string & command, std::string & out);

} // namespace vk_test
