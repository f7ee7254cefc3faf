// Runs the option loop in this process on a command line written as a list of words.
#pragma once

#include "common.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace vk_test {

// Parses {"prog", args...} into a fresh record; parse errors leave as std::invalid_argument.
inline gpt_params parse_args(const std::vector<std::string> & args) {
    std::vector<std::string> words = { "prog" };
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string & w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    gpt_params params;
    gpt_params_parse_ex((int) words.size(), argv.data(), params);
    return params;
}

// The message of the parse error, or "no error".
inline std::string parse_error(const std::vector<std::string> & args) {
    try {
        parse_args(args);
    } catch (const std::invalid_argument & e) {
        return e.what();
    }
    return "no error";
}

} // namespace vk_test
