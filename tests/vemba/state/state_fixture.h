// Helpers of the state, adapter and control-vector tests: contexts over factory models, decodes
// of token runs, the blobs a context writes, and a little-endian cursor over saved files.
#pragma once

#include "context/context.h"
#include "model/model.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "vemba.h"
#include "vemba/context_fixture.h"
#include "vemba/decode/decode_fixture.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vk_test {

// Loads the model at path; use_mmap off leaves the weights writable for adapters.
inline model_handle load_model_file(const std::string & path, bool use_mmap = true) {
    vemba_model_params params = vemba_model_default_params();
    params.progress_callback = quiet_progress;
    params.use_mmap = use_mmap;
    vemba_log_set(quiet_log, nullptr);
    model_handle model(vemba_load_model_from_file(path.c_str(), params));
    vemba_log_set(nullptr, nullptr);
    EXPECT_NE(model, nullptr) << path;
    return model;
}

inline vemba_context_params state_params(uint32_t n_ctx = 64, uint32_t n_seq_max = 1) {
    vemba_context_params p = small_context_params(n_ctx);
    p.n_seq_max = n_seq_max;
    return p;
}

// Decodes tokens at positions pos0, pos0 + 1, ... of seq with the last one producing logits;
// returns those logits (empty after a failed test).
inline std::vector<float> decode_run(vemba_context * ctx, const std::vector<vemba_token> & tokens, int32_t pos0,
                                     int32_t seq = 0) {
    owned_batch batch((int32_t) tokens.size());
    batch.add_run(tokens, 0, tokens.size(), pos0, seq, false);
    const int32_t ret = vemba_decode(ctx, batch.get());
    EXPECT_EQ(ret, 0);
    if (ret != 0) {
        return {};
    }
    const float * l = vemba_get_logits_ith(ctx, batch.get().n_tokens - 1);
    const int32_t n_vocab = vemba_n_vocab(vemba_get_model(ctx));
    return std::vector<float>(l, l + n_vocab);
}

inline std::vector<uint8_t> state_blob(vemba_context * ctx) {
    std::vector<uint8_t> blob(vemba_state_get_size(ctx));
    blob.resize(vemba_state_get_data(ctx, blob.data()));
    return blob;
}

inline std::vector<uint8_t> seq_blob(vemba_context * ctx, int32_t seq) {
    std::vector<uint8_t> blob(vemba_state_seq_get_size(ctx, seq));
    blob.resize(vemba_state_seq_get_data(ctx, blob.data(), seq));
    return blob;
}

inline std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize) bytes.size());
}

// Reads little-endian values from a byte list, remembering where each one lay.
struct byte_cursor {
    const std::vector<uint8_t> & bytes;
    size_t pos = 0;

    template <typename T> T get() {
        T v{};
        EXPECT_LE(pos + sizeof(T), bytes.size());
        if (pos + sizeof(T) <= bytes.size()) {
            memcpy(&v, bytes.data() + pos, sizeof(T));
        }
        pos += sizeof(T);
        return v;
    }
    void skip(size_t n) { pos += n; }
};

template <typename T> void poke(std::vector<uint8_t> & bytes, size_t at, T v) {
    ASSERT_LE(at + sizeof(T), bytes.size());
    memcpy(bytes.data() + at, &v, sizeof(T));
}

} // namespace vk_test
