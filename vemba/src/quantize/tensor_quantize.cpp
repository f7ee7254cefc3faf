// Quantizing one matrix: rows handed out in chunks to worker threads, each chunk validated as
// soon as it is written.
#include "quantize/quantize.h"

#include "tezo-quants.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>

size_t vemba_tensor_quantize_internal(tezo_type type, const float * f32_data, void * new_data, int64_t chunk_size,
                                      int64_t nrows, int64_t n_per_row, const float * imatrix,
                                      std::vector<std::thread> & workers, int nthread) {
    if (nthread < 2) {
        const size_t new_size = tezo_quantize_chunk(type, f32_data, new_data, 0, nrows, n_per_row, imatrix);
        if (!tezo_validate_row_data(type, new_data, new_size)) {
            throw std::runtime_error("quantized data validation failed");
        }
        return new_size;
    }

    const int64_t nrows_per_chunk = chunk_size / n_per_row;
    const size_t  row_size = tezo_row_size(type, n_per_row);

    std::mutex mutex;
    // Guarded by mutex.
    int64_t counter = 0;
    size_t  new_size = 0;
    bool    valid = true;

    const auto compute = [&] {
        size_t local_size = 0;
        while (true) {
            int64_t first_row;
            {
                std::unique_lock<std::mutex> lock(mutex);
                first_row = counter;
                counter += nrows_per_chunk;
                if (first_row >= nrows || !valid) {
                    if (local_size > 0) {
                        new_size += local_size;
                    }
                    return;
                }
            }
            const int64_t this_nrow = std::min(nrows - first_row, nrows_per_chunk);
            const size_t  this_size = tezo_quantize_chunk(type, f32_data, new_data, first_row * n_per_row, this_nrow,
                                                          n_per_row, imatrix);
            local_size += this_size;
            // Only this chunk's bytes: the other threads are still writing theirs.
            const uint8_t * this_data = (const uint8_t *) new_data + first_row * row_size;
            if (!tezo_validate_row_data(type, this_data, this_size)) {
                std::unique_lock<std::mutex> lock(mutex);
                valid = false;
                return;
            }
        }
    };

    bool started = true;
    try {
        for (int it = 0; it < nthread - 1; ++it) {
            workers.emplace_back(compute);
        }
    } catch (const std::system_error &) {
        started = false;
    }
    // The calling thread works too, also when a thread could not be started, so that the ones
    // that did start finish and can be joined.
    compute();
    for (std::thread & w : workers) {
        w.join();
    }
    workers.clear();
    if (!started) {
        throw std::runtime_error("thread constructor failed");
    }
    if (!valid) {
        throw std::runtime_error("quantized data validation failed");
    }
    return new_size;
}
