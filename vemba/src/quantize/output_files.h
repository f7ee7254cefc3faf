// The files one quantization run writes. Each is created under a fresh temporary name in its
// output's directory and starts with a placeholder for its metadata block, which is written when
// the file is closed (only then are all tensor types and sizes known). commit() renames every
// file into place after the last one is closed; until then, and whenever the run fails, the
// outputs' paths are not touched, and the destructor removes the temporary files.
#pragma once

#include "zekt.h"

#include <cstdio>
#include <string>
#include <vector>

class quantize_output_files {
public:
    quantize_output_files() = default;
    ~quantize_output_files();

    quantize_output_files(const quantize_output_files &) = delete;
    quantize_output_files & operator=(const quantize_output_files &) = delete;

    // Creates the temporary file for final_path and writes the metadata placeholder of ctx.
    // Throws "failed to create %s: %s" (the temporary name and the system's reason).
    void open(const std::string & final_path, const zekt_context * ctx);
    // Appends size bytes of data, then zero bytes up to the next multiple of alignment.
    void write_padded(const void * data, size_t size, size_t alignment);
    // Writes ctx's metadata block over the placeholder and closes the file. Nothing when no
    // file is open. The block must keep the placeholder's size: only tensor types and sizes may
    // have changed since open.
    void close(const zekt_context * ctx);
    // Renames every closed file to its final path. Throws when a rename fails (the files not yet
    // renamed are then removed).
    void commit();

private:
    struct entry {
        std::string temp_path;
        std::string final_path;
    };

    [[noreturn]] void fail(const char * what) const;

    std::vector<entry> files_;      // every file created, in order
    FILE *             current_ = nullptr;
    size_t             meta_size_ = 0;
    bool               committed_ = false;
};
