// Weight data: mapping the files, placing tensors in the mappings or reading them in, checking
// the data on background threads, and giving back the mapped ranges no tensor needs.
#include "load/model_loader.h"

#include "load/validation_pool.h"
#include "log.h"
#include "string_format.h"
#include "tezo-backend.h"
#include "tezo-quants.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace {

// What CPU kernels expect of tensor data placed in a mapping without a backend buffer: the
// alignment of the CPU buffer type, so both ways of using a mapping accept the same files.
constexpr size_t HOST_TENSOR_ALIGNMENT = 32;

// Checking is bound by memory bandwidth: a few threads keep up with any disk.
size_t validation_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp<size_t>(n, 1, 8);
}

bool is_host(const tezo_tensor * t) {
    // A tensor without a buffer lives in host memory its context (or its caller) provides.
    return t->buffer == nullptr || tezo_backend_buffer_is_host(t->buffer);
}

void tensor_set(tezo_tensor * t, const void * data, size_t n) {
    if (t->buffer == nullptr) {
        memcpy(t->data, data, n);
    } else {
        tezo_backend_tensor_set(t, data, 0, n);
    }
}

} // namespace

void vemba_model_loader::check_span(const vemba_tensor_weight & w, const tezo_tensor * cur, size_t n) const {
    if (!vemba_weight_within_file(w.offset, 0, n, files.at(w.idx)->size)) {
        throw std::runtime_error(format("tensor '%s' data is not within the file bounds, model is corrupted or incomplete",
                                        tezo_get_name(cur)));
    }
}

void vemba_model_loader::init_mappings(bool prefetch, mlock_list * mlock_mmaps) {
    if (mmap_enabled) {
        mappings.reserve(files.size());
        for (const auto & file : files) {
            auto mapping = std::make_unique<vemba_mmap>(file.get(), prefetch ? std::numeric_limits<size_t>::max() : 0,
                                                        tezo_is_numa());
            mapping_used_ranges.emplace_back(mapping->size, 0);
            if (mlock_mmaps != nullptr) {
                auto lock = std::make_unique<vemba_mlock>();
                lock->init(mapping->addr);
                mlock_mmaps->emplace_back(std::move(lock));
            }
            mappings.emplace_back(std::move(mapping));
        }
    }
    for (const vemba_tensor_weight & w : weight_index) {
        size_data += tezo_nbytes(w.tensor);
    }
}

void vemba_model_loader::get_mapping_range(size_t * first, size_t * last, void ** addr, int idx,
                                           tezo_context * ctx) const {
    TEZO_ASSERT(!mappings.empty());
    const auto & mapping = mappings.at(idx);
    *first = mapping->size;
    *last  = 0;
    *addr  = mapping->addr;
    for (tezo_tensor * t = tezo_get_first_tensor(ctx); t != nullptr; t = tezo_get_next_tensor(ctx, t)) {
        const vemba_tensor_weight * w = get_weight(tezo_get_name(t));
        if (w == nullptr || w->idx != idx) {
            continue;
        }
        *first = std::min(*first, (size_t) w->offset);
        *last  = std::max(*last, (size_t) (w->offset + tezo_nbytes(t)));
    }
}

bool vemba_model_loader::load_all_data(tezo_context * ctx, const buffer_map & bufs_mmap, mlock_list * lmlocks,
                                       vemba_progress_callback progress_callback, void * progress_callback_user_data) {
    TEZO_ASSERT(size_data != 0 && "call init_mappings() first");

    // Staged bytes are checked at once, before the buffer is reused; only data that stays put
    // (mapped bytes, host tensors) goes to the pool, whose destructor waits for running checks
    // on every way out.
    std::unique_ptr<uint8_t[]> staging;
    size_t staging_size = 0;
    vemba_validation_pool pool(validation_threads());

    for (tezo_tensor * cur = tezo_get_first_tensor(ctx); cur != nullptr; cur = tezo_get_next_tensor(ctx, cur)) {
        const vemba_tensor_weight * weight = get_weight(tezo_get_name(cur));
        if (weight == nullptr) {
            continue;  // made by the caller, not stored in the model
        }
        if (progress_callback != nullptr &&
            !progress_callback((float) bytes_loaded / (float) size_data, progress_callback_user_data)) {
            return false;
        }
        const size_t n = tezo_nbytes(cur);
        check_span(*weight, cur, n);

        if (mmap_enabled) {
            const auto & mapping = mappings.at(weight->idx);
            const auto it = bufs_mmap.find(weight->idx);
            const bool buf_mmap = it != bufs_mmap.end();
            uint8_t * data = (uint8_t *) mapping->addr + weight->offset;
            if (check_data) {
                pool.submit(cur, cur->type, data, n);
            }
            TEZO_ASSERT(buf_mmap || cur->data);
            if (buf_mmap && cur->data == nullptr) {
                tezo_backend_buffer * buffer = it->second;
                const size_t alignment = buffer == nullptr ? HOST_TENSOR_ALIGNMENT : tezo_backend_buffer_get_alignment(buffer);
                if (alignment != 0 && (uintptr_t) data % alignment != 0) {
                    throw std::runtime_error(format(
                        "tensor '%s' data at offset %" PRIu64 " of file %d is not aligned to %zu bytes, which a "
                        "mapped buffer needs; load the model without memory mapping",
                        tezo_get_name(cur), weight->offset, (int) weight->idx, alignment));
                }
                if (buffer == nullptr) {
                    cur->data = data;
                } else {
                    tezo_backend_tensor_alloc(buffer, cur, data);
                }
                if (lmlocks != nullptr) {
                    lmlocks->at(weight->idx)->grow_to(weight->offset + n);
                }
                auto & used = mapping_used_ranges.at(weight->idx);
                used.first  = std::min(used.first, weight->offset);
                used.second = std::max(used.second, weight->offset + n);
            } else {
                tensor_set(cur, data, n);
            }
        } else {
            TEZO_ASSERT(weight->idx < files.size());
            const auto & file = files[weight->idx];
            if (is_host(cur)) {
                TEZO_ASSERT(cur->data != nullptr);
                file->seek(weight->offset, SEEK_SET);
                file->read_raw(cur->data, n);
                if (check_data) {
                    pool.submit(cur, cur->type, cur->data, n);
                }
            } else {
                // One buffer for every tensor that has to be copied: grown, never shrunk.
                if (staging_size < n) {
                    staging.reset(new uint8_t[n]);
                    staging_size = n;
                }
                file->seek(weight->offset, SEEK_SET);
                file->read_raw(staging.get(), n);
                tezo_backend_tensor_set(cur, staging.get(), 0, n);
                // Checked before the next tensor reuses the buffer.
                if (check_data && !tezo_validate_row_data(cur->type, staging.get(), n)) {
                    throw std::runtime_error(format("tensor '%s' has invalid data", tezo_get_name(cur)));
                }
            }
        }
        bytes_loaded += n;
    }

    const std::vector<tezo_tensor *> failed = pool.wait_all();
    for (const tezo_tensor * t : failed) {
        VEMBA_LOG_ERROR("%s: tensor '%s' has invalid data\n", "load_all_data", tezo_get_name(t));
    }
    if (!failed.empty()) {
        throw std::runtime_error("found tensors with invalid data");
    }

    if (bytes_loaded >= size_data) {
        if (mmap_enabled) {
            // Everything below the first and above the last placed byte of each file (metadata,
            // weights that went to other buffers) goes back to the system.
            for (size_t i = 0; i < mappings.size(); i++) {
                if (mappings[i] == nullptr) {
                    continue;
                }
                const auto [first, last] = mapping_used_ranges[i];
                mappings[i]->unmap_fragment(0, first);
                if (last != 0) {
                    mappings[i]->unmap_fragment(last, mappings[i]->size);
                }
            }
        }
        if (progress_callback != nullptr) {
            return progress_callback(1.0f, progress_callback_user_data);
        }
    }
    return true;
}

void vemba_model_loader::load_data_for(tezo_tensor * cur) const {
    const vemba_tensor_weight & w = require_weight(tezo_get_name(cur));
    const size_t n = tezo_nbytes(cur);
    check_span(w, cur, n);
    if (mmap_enabled) {
        const auto & mapping = mappings.at(w.idx);
        uint8_t * data = (uint8_t *) mapping->addr + w.offset;
        if (cur->data == nullptr) {
            cur->data = data;
        } else {
            memcpy(cur->data, data, n);
        }
    } else {
        TEZO_ASSERT(cur->data != nullptr);
        TEZO_ASSERT(w.idx < files.size());
        files[w.idx]->seek(w.offset, SEEK_SET);
        files[w.idx]->read_raw(cur->data, n);
    }
    if (check_data && !tezo_validate_row_data(cur->type, cur->data, n)) {
        throw std::runtime_error(format("tensor '%s' has invalid data", tezo_get_name(cur)));
    }
}
