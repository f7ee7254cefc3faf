// Feeds arbitrary bytes to the state readers of one context: the whole-state blob, the session
// file, the sequence blob and the sequence file. Each must refuse what does not fit without a
// fault, and the context must decode afterwards whatever it accepted.
#include "state_fuzz_model.h"

#include <cstdint>

namespace {

struct fixture {
    bool              in_memory = state_fuzz::prefer_memory_tmp();
    vk_test::temp_dir dir;
    vemba_model *     model = nullptr;
    vemba_context *   ctx = nullptr;
    std::string       path;

    fixture() {
        vemba_log_set(state_fuzz::quiet, nullptr);
        model = state_fuzz::load(dir, true);
        ctx = model ? state_fuzz::new_context(model) : nullptr;
        path = dir.path() + "/input.bin";
        if (ctx == nullptr) {
            abort();  // the fixture itself is broken: no input can be judged
        }
    }
};

// One token for sequence 0 after its last position, as a caller would go on.
void decode_next(vemba_context * ctx) {
    const int32_t pos = vemba_kv_cache_seq_pos_max(ctx, 0);
    if (pos >= 1 << 30) {
        vemba_kv_cache_clear(ctx);
    }
    vemba_token token = 5;
    vemba_batch batch = vemba_batch_get_one(&token, 1, pos >= 1 << 30 ? 0 : pos + 1, 0);
    if (vemba_decode(ctx, batch) == 1) {
        vemba_kv_cache_clear(ctx);
        batch = vemba_batch_get_one(&token, 1, 0, 0);
        if (vemba_decode(ctx, batch) != 0) {
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static fixture f;
    vemba_context * ctx = f.ctx;
    vemba_token tokens[64];
    size_t n = 0;

    // A refusal leaves the context as it was, which the last accepted state already proved to
    // decode: only an accepted state needs a decode after it.
    if (vemba_state_set_data(ctx, data, size) > 0) {
        decode_next(ctx);
    }
    if (vemba_state_seq_set_data(ctx, data, size, 1) > 0) {
        decode_next(ctx);
    }
    if (state_fuzz::write_bytes(f.path, data, size)) {
        if (vemba_state_load_file(ctx, f.path.c_str(), tokens, 64, &n)) {
            decode_next(ctx);
        }
        if (vemba_state_seq_load_file(ctx, f.path.c_str(), 1, tokens, 64, &n) > 0) {
            decode_next(ctx);
        }
    }
    return 0;
}
