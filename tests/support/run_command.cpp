/*
 * Reads the command's output to its end before pclose waits for the exit status, so a full pipe
 * cannot stall the child.
 */
#include "support/run_command.h"

#include <cstdio>

namespace vk_test {

bool run_command(const std::string & command, std::string & out) {
    out.clear();
    FILE * p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    return pclose(p) == 0;
}

} // namespace vk_test
