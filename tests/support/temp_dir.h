// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes away. Tests write the files they need into it.
#pragma once

#include <cstddef>
#include <string>

namespace vk_test {

class temp_dir {
public:
    temp_dir();
    ~temp_dir();

    temp_dir(const temp_dir &) = delete;
    temp_dir & operator=(const temp_dir &) = delete;

    const std::string & path() const { return path_; }

    // Writes bytes to a file of that name in the directory and returns its full path.
    std::string write_file(const std::string & name, const void * data, size_t size) const;
    std::string write_file(const std::string & name, const std::string & contents) const {
        return write_file(name, contents.data(), contents.size());
    }

private:
    std::string path_;
};

} // namespace vk_test
