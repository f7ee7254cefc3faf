// The graph allocator's offset planner, shared by its source and by white-box tests.
#pragma once

#include "tezo-alloc.h"

#include <cstddef>

#define MAX_FREE_BLOCKS 256

struct tezo_free_block {
    size_t offset;
    size_t size;
};

// Plans offsets inside one buffer without touching memory: a free list kept sorted by offset.
struct tezo_dyn_tallocr {
    size_t          alignment;
    int             n_free_blocks;
    tezo_free_block free_blocks[MAX_FREE_BLOCKS];
    size_t          max_size;  // highest end of any block handed out since the last reset
};

void   tezo_dyn_tallocr_init(tezo_dyn_tallocr * alloc, size_t alignment);  // also resets
void   tezo_dyn_tallocr_reset(tezo_dyn_tallocr * alloc);
// Best fit; the offset of a block of size bytes rounded up to the alignment. Fatal when no block
// is large enough.
size_t tezo_dyn_tallocr_alloc(tezo_dyn_tallocr * alloc, size_t size, const tezo_tensor * tensor);
// Returns the block at offset, merging it with the free neighbours it touches. Fatal when the
// free list is full.
void   tezo_dyn_tallocr_free(tezo_dyn_tallocr * alloc, size_t offset, size_t size);
