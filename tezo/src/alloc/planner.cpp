// The offset planner of the graph allocator: best fit over a sorted free list, merging freed
// blocks with their neighbours so that memory freed by dead tensors is found again.
#include "alloc/gallocr_impl.h"

#include <cstdint>
#include <cstdio>

namespace {

size_t aligned(size_t size, size_t alignment) {
    return TEZO_PAD(size, alignment);
}

void remove_block(tezo_dyn_tallocr * alloc, int i) {
    for (int j = i; j < alloc->n_free_blocks - 1; ++j) {
        alloc->free_blocks[j] = alloc->free_blocks[j + 1];
    }
    alloc->n_free_blocks--;
}

} // namespace

void tezo_dyn_tallocr_init(tezo_dyn_tallocr * alloc, size_t alignment) {
    alloc->alignment = alignment;
    tezo_dyn_tallocr_reset(alloc);
}

void tezo_dyn_tallocr_reset(tezo_dyn_tallocr * alloc) {
    // Half the size range: large enough for any plan, small enough that offset + size never wraps.
    alloc->n_free_blocks = 1;
    alloc->free_blocks[0] = { 0, SIZE_MAX / 2 };
    alloc->max_size = 0;
}

size_t tezo_dyn_tallocr_alloc(tezo_dyn_tallocr * alloc, size_t size, const tezo_tensor * tensor) {
    (void) tensor;
    size = aligned(size, alloc->alignment);

    // The last block is the open end of the buffer; it is used only when no hole fits, so that
    // holes are filled before the buffer grows.
    size_t max_avail = 0;
    int best = -1;
    for (int i = 0; i < alloc->n_free_blocks - 1; ++i) {
        const tezo_free_block & block = alloc->free_blocks[i];
        if (block.size > max_avail) {
            max_avail = block.size;
        }
        if (block.size >= size && (best == -1 || block.size <= alloc->free_blocks[best].size)) {
            best = i;
        }
    }
    if (best == -1) {
        const tezo_free_block & last = alloc->free_blocks[alloc->n_free_blocks - 1];
        if (last.size > max_avail) {
            max_avail = last.size;
        }
        if (last.size < size) {
            fprintf(stderr, "%s: not enough space in the buffer to allocate %zu bytes, largest block available %zu bytes\n",
                    "tezo_dyn_tallocr_alloc", size, max_avail);
            TEZO_ASSERT(!"not enough space in the buffer");
        }
        best = alloc->n_free_blocks - 1;
    }

    tezo_free_block & block = alloc->free_blocks[best];
    const size_t offset = block.offset;
    block.offset += size;
    block.size -= size;
    if (block.size == 0) {
        remove_block(alloc, best);
    }
    if (offset + size > alloc->max_size) {
        alloc->max_size = offset + size;
    }
    return offset;
}

void tezo_dyn_tallocr_free(tezo_dyn_tallocr * alloc, size_t offset, size_t size) {
    size = aligned(size, alloc->alignment);

    for (int i = 0; i < alloc->n_free_blocks; ++i) {
        tezo_free_block & block = alloc->free_blocks[i];
        if (block.offset + block.size == offset) {
            block.size += size;
            if (i < alloc->n_free_blocks - 1 && block.offset + block.size == alloc->free_blocks[i + 1].offset) {
                block.size += alloc->free_blocks[i + 1].size;
                remove_block(alloc, i + 1);
            }
            return;
        }
        if (offset + size == block.offset) {
            block.offset = offset;
            block.size += size;
            if (i > 0 && alloc->free_blocks[i - 1].offset + alloc->free_blocks[i - 1].size == block.offset) {
                alloc->free_blocks[i - 1].size += block.size;
                remove_block(alloc, i);
            }
            return;
        }
    }

    TEZO_ASSERT(alloc->n_free_blocks < MAX_FREE_BLOCKS && "out of free blocks");
    int insert_pos = 0;
    while (insert_pos < alloc->n_free_blocks && alloc->free_blocks[insert_pos].offset < offset) {
        insert_pos++;
    }
    for (int i = alloc->n_free_blocks; i > insert_pos; --i) {
        alloc->free_blocks[i] = alloc->free_blocks[i - 1];
    }
    alloc->free_blocks[insert_pos] = { offset, size };
    alloc->n_free_blocks++;
}
