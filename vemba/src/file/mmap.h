// A read-only shared mapping of a whole model file, so weights are used in place and share pages
// with the system's file cache. Ranges no weight uses can be given back early; what is still
// mapped is unmapped exactly once when the mapping is destroyed.
#pragma once

#include "file/file.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

struct vemba_mmap {
    // Maps all of file's size bytes. prefetch asks the system to read that many bytes ahead
    // (the largest value: the whole file, 0: none); numa (several NUMA nodes) turns prefetching
    // off and advises random access instead. Throws std::runtime_error "mmap failed: %s" when the
    // file cannot be mapped (an empty file cannot); failed advice is only a warning.
    vemba_mmap(const vemba_file * file, size_t prefetch = std::numeric_limits<size_t>::max(),
               bool numa = false);
    ~vemba_mmap();

    vemba_mmap(const vemba_mmap &) = delete;
    vemba_mmap & operator=(const vemba_mmap &) = delete;

    void * addr;
    size_t size;

    // Gives back the whole pages inside [first, last) (offsets from addr) that are still mapped.
    // A range holding no whole page releases nothing. A failed unmap is a warning and the pages
    // count as released.
    void unmap_fragment(size_t first, size_t last);

    // Half-open byte ranges still mapped, ascending and disjoint.
    std::vector<std::pair<size_t, size_t>> mapped_ranges;
};
