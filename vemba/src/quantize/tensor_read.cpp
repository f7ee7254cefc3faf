// Reading one source tensor. Large tensors are read and checked in pieces by several threads:
// copying a gigabyte out of the file cache on one thread would otherwise be the slowest part of
// a run on many cores.
#include "quantize/quantize.h"

#include "load/model_loader.h"
#include "string_format.h"
#include "tezo-quants.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace {

// Below this a tensor is read on the calling thread.
constexpr size_t MIN_PARALLEL_BYTES = 1u << 20;

// Reads exactly n bytes at offset; the error text, or empty on success.
std::string pread_all(int fd, uint8_t * dst, size_t n, uint64_t offset) {
    while (n > 0) {
        const ssize_t got = pread(fd, dst, n, (off_t) offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return format("read error: %s", strerror(errno));
        }
        if (got == 0) {
            return "unexpectedly reached end of file";
        }
        dst += got;
        n -= (size_t) got;
        offset += (uint64_t) got;
    }
    return "";
}

} // namespace

void vemba_quantize_read_tensor(const vemba_model_loader & ml, tezo_tensor * tensor, std::vector<std::thread> & workers,
                                int nthread) {
    const size_t nbytes = tezo_nbytes(tensor);
    if (nthread < 2 || nbytes < MIN_PARALLEL_BYTES) {
        ml.load_data_for(tensor);
        return;
    }
    const vemba_model_loader::vemba_tensor_weight & w = ml.require_weight(tezo_get_name(tensor));
    TEZO_ASSERT(w.idx < ml.files.size());
    const int fd = fileno(ml.files[w.idx]->stream);

    // Pieces end at block boundaries, so each checks as the whole would.
    const size_t unit = tezo_type_size(tensor->type);
    const size_t units = nbytes / unit;
    const size_t per_thread = (units + (size_t) nthread - 1) / (size_t) nthread;

    std::mutex  mutex;
    std::string error;          // guarded by mutex: the first failure to read
    bool        valid = true;   // guarded by mutex

    uint8_t * data = (uint8_t *) tensor->data;
    const auto read_piece = [&](size_t first, size_t count) {
        const size_t off = first * unit;
        const size_t len = count * unit;
        const std::string err = pread_all(fd, data + off, len, w.offset + off);
        const bool ok = err.empty() && (!ml.check_data || tezo_validate_row_data(tensor->type, data + off, len));
        if (!ok) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!err.empty() && error.empty()) {
                error = err;
            }
            valid = false;
        }
    };

    bool started = true;
    try {
        for (size_t first = per_thread; first < units; first += per_thread) {
            workers.emplace_back(read_piece, first, std::min(per_thread, units - first));
        }
    } catch (const std::system_error &) {
        started = false;
    }
    read_piece(0, std::min(per_thread, units));
    for (std::thread & t : workers) {
        t.join();
    }
    workers.clear();
    if (!started) {
        throw std::runtime_error("thread constructor failed");
    }
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    if (!valid) {
        throw std::runtime_error(format("tensor '%s' has invalid data", tezo_get_name(tensor)));
    }
}
