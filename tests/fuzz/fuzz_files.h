// What the fuzz targets over models share: a silent library log and load, and inputs that pass
// through files in a memory-backed folder where there is one.
#pragma once

#include "vemba.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace fuzz_files {

inline void quiet(tezo_log_level, const char *, void *) {}
inline bool no_progress(float, void *) { return true; }

// Every input passes through a file: a memory-backed folder keeps that cheap where there is one.
inline bool prefer_memory_tmp() {
    if (access("/dev/shm", W_OK) == 0) {
        setenv("TMPDIR", "/dev/shm", 1);
        return true;
    }
    return false;
}

inline bool write_bytes(const std::string & path, const void * data, size_t size) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = size == 0 || fwrite(data, size, 1, f) == 1;
    return fclose(f) == 0 && ok;
}

} // namespace fuzz_files
