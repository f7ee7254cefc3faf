/*
 * Makes a uniquely named directory, writes files into it and removes the tree on destruction.
 */
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vk_test {

temp_dir::temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vk-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so tmpl holds the real path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    }
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::write_file(const std::string & name, const void * data, size_t size) const {
    const std::string full = path_ + "/" + name;
    FILE * f = fopen(full.c_str(), "wb");
    if (f == nullptr) {
        throw std::runtime_error("cannot open " + full);
    }
    const bool written = fwrite(data, 1, size, f) == size;
    // fclose is evaluated first, so the file is closed even after a short write.
    if (fclose(f) != 0 || !written) {
        throw std::runtime_error("cannot write " + full);
    }
    return full;
}

} // namespace vk_test
