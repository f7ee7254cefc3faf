/*
 * Gives tests the path of a converted vocabulary and runs the node converter only when the file is
 * missing or older than the script. The freshness check comes after the lock is taken, so a
 * process that had to wait finds the finished file and skips the conversion.
 */
#include "support/reference_vocab.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vk_test {

namespace {

// Holds an exclusive lock on a file for its lifetime.
class file_lock {
public:
    explicit file_lock(const std::string & path) : fd_(open(path.c_str(), O_CREAT | O_RDWR, 0644)) {
        if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) {
            throw std::runtime_error("cannot lock " + path);
        }
    }
    ~file_lock() {
        flock(fd_, LOCK_UN);
        close(fd_);
    }
    file_lock(const file_lock &) = delete;
    file_lock & operator=(const file_lock &) = delete;

private:
    int fd_;
};

bool fresh(const fs::path & file, const fs::path & source) {
    std::error_code ec;
    // A missing file stops at exists, so times are compared only for a file that is there; equal
    // times count as fresh.
    return fs::exists(file, ec) && fs::last_write_time(file, ec) >= fs::last_write_time(source, ec);
}

} // namespace

std::string reference_scripts_dir() {
    return VK_REFERENCE_SCRIPTS_DIR;
}

bool reference_tools_available() {
    std::error_code ec;
    return std::system("command -v node >/dev/null 2>&1") == 0 &&
           fs::exists(fs::path(VK_REFERENCE_SCRIPTS_DIR) / "node_modules" / "gpt-tokenizer", ec);
}

std::string reference_vocab(const std::string & encoding) {
    const fs::path out_dir = VK_REFERENCE_OUTPUT_DIR;
    const fs::path converter = fs::path(VK_REFERENCE_SCRIPTS_DIR) / "bpe_reference_vocab.js";
    const fs::path file = out_dir / (encoding + ".zekt");
    fs::create_directories(out_dir);
    file_lock lock((out_dir / ".lock").string());
    if (!fresh(file, converter)) {
        const std::string command = "node '" + converter.string() + "' '" + out_dir.string() + "' >/dev/null";
        // The command names the folder but not the encoding, so exit status 0 alone does not prove
        // that this file was written; the exists check does.
        if (std::system(command.c_str()) != 0 || !fs::exists(file)) {
            throw std::runtime_error("converting the reference vocabularies failed: " + command);
        }
    }
    return file.string();
}

} // namespace vk_test
