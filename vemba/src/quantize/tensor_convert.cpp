// Expanding a source tensor to floats before it is quantized into another type.
#include "quantize/quantize.h"

#include "string_format.h"

#include <stdexcept>
#include <system_error>

namespace {

// Converts nels values of type from in to out.
void convert(tezo_type type, const tezo_type_traits & traits, const uint8_t * in, float * out, int64_t nels) {
    if (type == TEZO_TYPE_F16) {
        tezo_fp16_to_fp32_row((const tezo_fp16_t *) in, out, nels);
    } else if (type == TEZO_TYPE_BF16) {
        tezo_bf16_to_fp32_row((const tezo_bf16_t *) in, out, nels);
    } else {
        // Only quantized types get here, and the caller has already rejected those whose to_float
        // is null.
        traits.to_float(in, out, nels);
    }
}

// Clearing after the joins leaves the vector empty, so the caller can reuse it for the next
// tensor.
void join_all(std::vector<std::thread> & workers) {
    for (std::thread & w : workers) {
        w.join();
    }
    workers.clear();
}

} // namespace

void vemba_tensor_dequantize_internal(const tezo_tensor * tensor, quantize_buffer<float> & out,
                                      std::vector<std::thread> & workers, int64_t nelements, int nthread) {
    const tezo_type type = tensor->type;
    const tezo_type_traits traits = tezo_internal_get_type_traits(type);
    // Both checks run before the buffer grows or a thread starts, so a rejected type leaves out
    // and workers untouched.
    if (tezo_is_quantized(type)) {
        if (traits.to_float == nullptr) {
            throw std::runtime_error(format("type %s unsupported for integer quantization: no dequantization available",
                                            tezo_type_name(type)));
        }
    } else if (type != TEZO_TYPE_F16 && type != TEZO_TYPE_BF16) {
        throw std::runtime_error(format("cannot dequantize/convert tensor type %s", tezo_type_name(type)));
    }

    float * f32_output = out.grow((size_t) nelements);
    const uint8_t * in = (const uint8_t *) tensor->data;
    if (nthread < 2) {
        convert(type, traits, in, f32_output, nelements);
        return;
    }

    // A quantized block can only be decoded whole, so work is split by blocks; F16 and BF16 count
    // each value as its own block.
    const int64_t block_size = (type == TEZO_TYPE_F16 || type == TEZO_TYPE_BF16) ? 1 : traits.blck_size;
    const size_t  block_bytes = (type == TEZO_TYPE_F16 || type == TEZO_TYPE_BF16) ? tezo_type_size(type) : traits.type_size;
    TEZO_ASSERT(nelements % block_size == 0);
    const int64_t nblocks = nelements / block_size;
    // With 2560 elements in blocks of 256 and 4 threads there are 10 blocks: 2 per thread and 2
    // spare, so the last thread converts 4. With fewer blocks than threads this is 0 and the last
    // thread converts everything.
    const int64_t blocks_per_thread = nblocks / nthread;
    const int64_t spare_blocks = nblocks - blocks_per_thread * nthread;

    int64_t in_off = 0;
    int64_t out_off = 0;
    try {
        for (int tnum = 0; tnum < nthread; tnum++) {
            // The last thread also takes what does not divide evenly.
            const int64_t thr_blocks = blocks_per_thread + (tnum == nthread - 1 ? spare_blocks : 0);
            const int64_t thr_elems = thr_blocks * block_size;
            const uint8_t * thr_in = in + in_off;
            float * thr_out = f32_output + out_off;
            // Captured by value, because the thr_ variables end with each iteration while the
            // thread may still be running.
            workers.emplace_back([type, traits, thr_in, thr_out, thr_elems] {
                convert(type, traits, thr_in, thr_out, thr_elems);
            });
            // The input advances in bytes and the output in floats, so the two offsets differ for
            // the same blocks.
            in_off += thr_blocks * (int64_t) block_bytes;
            out_off += thr_elems;
        }
    } catch (const std::system_error &) {
        // Threads already started still write to the output, and destroying a joinable std::thread
        // terminates the process, so they are joined before the throw.
        join_all(workers);
        throw std::runtime_error("thread constructor failed");
    }
    join_all(workers);
}
