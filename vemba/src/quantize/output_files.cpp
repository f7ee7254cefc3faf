/*
 * Writes output files under temporary names and moves them to their final paths once they are
 * complete. A run handles one file at a time with open, write_padded for its data and close, then
 * calls commit once at the end. The open stream is shared through current_, and files_ keeps the
 * pairs of names that commit and the destructor work through.
 */
#include "quantize/output_files.h"

#include "string_format.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// Distinguishes the temporary files of runs in one process; the process id those of others.
std::atomic<uint64_t> g_temp_counter{ 0 };

// Writes are gathered into large blocks: tensors are written in pieces of any size.
constexpr size_t WRITE_BUFFER = 1 << 20;

} // namespace

quantize_output_files::~quantize_output_files() {
    if (current_ != nullptr) {
        fclose(current_);
    }
    if (!committed_) {
        for (const entry & e : files_) {
            unlink(e.temp_path.c_str());
        }
    }
}

// The newest entry of files_ names the file at fault, so open must have added one before this is
// called. errno is saved first because building the message could change it.
void quantize_output_files::fail(const char * what) const {
    const int err = errno;
    throw std::runtime_error(format("failed to %s %s: %s", what, files_.back().temp_path.c_str(), strerror(err)));
}

void quantize_output_files::open(const std::string & final_path, const zekt_context * ctx) {
    TEZO_ASSERT(current_ == nullptr);
    // Exclusive creation with the usual permissions: a name that exists is never reused, and
    // the finished file gets the mode a plain new file would have.
    int fd = -1;
    std::string temp_path;
    for (int attempt = 0; fd < 0; attempt++) {
        temp_path = format("%s.tmp-%ld-%llu", final_path.c_str(), (long) getpid(),
                           (unsigned long long) g_temp_counter.fetch_add(1));
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is tried again, with the next counter value, for at most 101
        // attempts.
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
            const int err = errno;
            throw std::runtime_error(format("failed to create %s: %s", temp_path.c_str(), strerror(err)));
        }
    }
    // Recorded before fdopen so that fail can name the file and the destructor removes it if a
    // later step throws.
    files_.push_back({ temp_path, final_path });
    current_ = fdopen(fd, "wb");
    if (current_ == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
        fail("open");
    }
    setvbuf(current_, nullptr, _IOFBF, WRITE_BUFFER);

    meta_size_ = zekt_get_meta_size(ctx);
    const std::vector<uint8_t> placeholder(meta_size_, 0);
    if (fwrite(placeholder.data(), 1, meta_size_, current_) != meta_size_) {
        fail("write");
    }
}

void quantize_output_files::write_padded(const void * data, size_t size, size_t alignment) {
    TEZO_ASSERT(current_ != nullptr);
    if (size > 0 && fwrite(data, 1, size, current_) != size) {
        fail("write");
    }
    // The outer remainder turns a full step into none: with alignment 32, size 100 gives 28 and
    // size 64 gives 0. Only size is counted, so the write itself must start at an aligned offset.
    const size_t pad = (alignment - size % alignment) % alignment;
    static const uint8_t zeros[256] = {};
    TEZO_ASSERT(pad <= sizeof(zeros));
    if (pad > 0 && fwrite(zeros, 1, pad, current_) != pad) {
        fail("write");
    }
}

void quantize_output_files::close(const zekt_context * ctx) {
    if (current_ == nullptr) {
        return;
    }
    std::vector<uint8_t> meta(zekt_get_meta_size(ctx));
    // A larger block would run over the tensor data behind the placeholder.
    TEZO_ASSERT(meta.size() == meta_size_);
    zekt_get_meta_data(ctx, meta.data());
    FILE * f = current_;
    // Cleared before any step can throw, so the destructor does not close f a second time.
    current_ = nullptr;
    const bool ok = fseek(f, 0, SEEK_SET) == 0 && fwrite(meta.data(), 1, meta.size(), f) == meta.size() &&
                    fflush(f) == 0;
    const int err = errno;
    // A full disk may show only when the last buffered bytes go out at close.
    const bool closed = fclose(f) == 0;
    if (!ok || !closed) {
        // errno is fclose's own only when the earlier steps succeeded; otherwise their saved value
        // is the real reason.
        errno = ok ? errno : err;
        fail("write");
    }
}

void quantize_output_files::commit() {
    TEZO_ASSERT(current_ == nullptr);
    for (size_t i = 0; i < files_.size(); i++) {
        if (rename(files_[i].temp_path.c_str(), files_[i].final_path.c_str()) != 0) {
            const int err = errno;
            for (size_t j = i; j < files_.size(); j++) {
                unlink(files_[j].temp_path.c_str());
            }
            // No temporary file is left at this point, so the destructor must not unlink anything.
            committed_ = true;
            throw std::runtime_error(format("failed to rename %s to %s: %s", files_[i].temp_path.c_str(),
                                            files_[i].final_path.c_str(), strerror(err)));
        }
    }
    committed_ = true;
}
