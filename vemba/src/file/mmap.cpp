#include "file/mmap.h"

#include "log.h"
#include "string_format.h"
#include "tezo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t page_size() {
    return (size_t) sysconf(_SC_PAGESIZE);
}

void unmap_or_warn(void * addr, size_t len) {
    if (munmap(addr, len) != 0) {
        VEMBA_LOG_WARN("warning: munmap failed: %s\n", strerror(errno));
    }
}

} // namespace

vemba_mmap::vemba_mmap(const vemba_file * file, size_t prefetch, bool numa) : size(file->size) {
    addr = mmap(nullptr, size, PROT_READ, MAP_SHARED, fileno(file->stream), 0);
    if (addr == MAP_FAILED) {
        throw std::runtime_error(format("mmap failed: %s", strerror(errno)));
    }
    if (numa) {
        // Pages read ahead land on the node of the loading thread; leave placement to first use.
        prefetch = 0;
    }
    if (prefetch > 0) {
        const int ret = posix_madvise(addr, std::min(size, prefetch), POSIX_MADV_WILLNEED);
        if (ret != 0) {
            VEMBA_LOG_WARN("warning: posix_madvise(.., POSIX_MADV_WILLNEED) failed: %s\n", strerror(ret));
        }
    }
    if (numa) {
        const int ret = posix_madvise(addr, size, POSIX_MADV_RANDOM);
        if (ret != 0) {
            VEMBA_LOG_WARN("warning: posix_madvise(.., POSIX_MADV_RANDOM) failed: %s\n", strerror(ret));
        }
    }
    mapped_ranges.emplace_back(0, size);
}

vemba_mmap::~vemba_mmap() {
    for (const auto & [first, last] : mapped_ranges) {
        unmap_or_warn((char *) addr + first, last - first);
    }
}

void vemba_mmap::unmap_fragment(size_t first, size_t last) {
    if (first >= size) {
        return;  // nothing of ours there, and rounding up could wrap around
    }
    const size_t page = page_size();
    first = (first + page - 1) / page * page;
    last  = last / page * page;
    if (last <= first) {
        return;
    }
    TEZO_ASSERT(first % page == 0);
    TEZO_ASSERT(last % page == 0);

    // Only what is still ours is unmapped: pages released before may have been handed to another
    // mapping since, and unmapping them again would tear that one down.
    std::vector<std::pair<size_t, size_t>> kept;
    for (const auto & [f0, f1] : mapped_ranges) {
        const size_t lo = std::max(f0, first);
        const size_t hi = std::min(f1, last);
        if (lo < hi) {
            unmap_or_warn((char *) addr + lo, hi - lo);
        }
        if (f0 < first) {
            kept.emplace_back(f0, std::min(f1, first));
        }
        if (f1 > last) {
            kept.emplace_back(std::max(f0, last), f1);
        }
    }
    mapped_ranges = std::move(kept);
}
