// Collects what the model library logs while it is alive, then restores the default callback.
#pragma once

#include "vemba.h"

#include <string>
#include <utility>
#include <vector>

namespace vk_test {

class log_capture {
public:
    log_capture() { vemba_log_set(&log_capture::collect, this); }
    ~log_capture() { vemba_log_set(nullptr, nullptr); }

    log_capture(const log_capture &) = delete;
    log_capture & operator=(const log_capture &) = delete;

    std::vector<std::pair<tezo_log_level, std::string>> messages;

    // Every message joined, for substring checks.
    std::string text() const {
        std::string all;
        for (const auto & m : messages) {
            all += m.second;
        }
        return all;
    }

private:
    static void collect(tezo_log_level level, const char * text, void * user_data) {
        static_cast<log_capture *>(user_data)->messages.emplace_back(level, text);
    }
};

} // namespace vk_test
