// Shared pieces of the GPU-backend tests: the stand-in device switched on for a scope, the
// backend's log recorded, and a GPU backend over the stand-in.
#pragma once

#include "metal/metal_impl.h"
#include "metal/mtl/standin/standin.h"
#include "tezo-backend.h"
#include "tezo-metal.h"

#include <mutex>
#include <string>
#include <vector>

namespace metal_test {

// The stand-in device with config for the life of the object, the environment's afterwards.
struct scoped_standin {
    explicit scoped_standin(const tezo::mtl::standin_config & config = {}) { tezo::mtl::standin_set_config(&config); }
    ~scoped_standin() { tezo::mtl::standin_set_config(nullptr); }
    scoped_standin(const scoped_standin &) = delete;
    scoped_standin & operator=(const scoped_standin &) = delete;
};

inline tezo::mtl::standin_config family(const char * name) {
    tezo::mtl::standin_config c;
    tezo::mtl::standin_parse_family(name, &c);
    return c;
}

struct log_line {
    tezo_log_level level;
    std::string text;
};

// Records the backend's messages for its life (nothing reaches standard error meanwhile). The
// encoding threads may log at the same time.
struct log_recorder {
    std::mutex mutex;
    std::vector<log_line> lines;  // guarded by mutex while a computation runs

    log_recorder() { tezo_backend_metal_log_set_callback(&record, this); }
    ~log_recorder() { tezo_backend_metal_log_set_callback(tezo_metal_default_log_callback, nullptr); }
    log_recorder(const log_recorder &) = delete;
    log_recorder & operator=(const log_recorder &) = delete;

    static void record(tezo_log_level level, const char * text, void * user_data) {
        auto * self = static_cast<log_recorder *>(user_data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back({ level, text });
    }

    // Messages that contain part.
    int count(const std::string & part) const {
        int n = 0;
        for (const log_line & l : lines) {
            n += l.text.find(part) != std::string::npos;
        }
        return n;
    }
    std::string all() const {
        std::string s;
        for (const log_line & l : lines) {
            s += l.text;
        }
        return s;
    }
};

// Records the stand-in's dispatches for its life.
struct dispatch_log {
    std::mutex mutex;
    std::vector<tezo::mtl::dispatch_record> records;  // guarded by mutex

    dispatch_log() {
        tezo::mtl::standin_set_dispatch_observer([this](const tezo::mtl::dispatch_record & r) {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(r);
        });
    }
    ~dispatch_log() { tezo::mtl::standin_set_dispatch_observer({}); }
    dispatch_log(const dispatch_log &) = delete;
    dispatch_log & operator=(const dispatch_log &) = delete;
};

// A GPU backend over the stand-in; null when it could not be made.
struct metal_backend {
    tezo_backend * backend;
    explicit metal_backend() : backend(tezo_backend_metal_init()) {}
    ~metal_backend() { tezo_backend_free(backend); }
    metal_backend(const metal_backend &) = delete;
    metal_backend & operator=(const metal_backend &) = delete;
    tezo_metal_context * ctx() const { return static_cast<tezo_metal_context *>(backend->context); }
};

} // namespace metal_test
