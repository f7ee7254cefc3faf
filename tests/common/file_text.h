// Reading back what a child process left: whole files, and log lines without their time stamps.
#pragma once

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace vk_test {

// The file's bytes, or "<missing>" when it cannot be opened.
inline std::string file_text(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "<missing>";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text with the "[<seconds>] " stamp taken off the start of every line.
inline std::string strip_stamps(const std::string & text) {
    return std::regex_replace(text, std::regex("^\\[[0-9]+\\] ", std::regex::multiline), "");
}

} // namespace vk_test
