// Feeds arbitrary bytes as an adapter file to the merge: a file it refuses must leave every
// weight as it was, and one it accepts must merge without a fault.
#include "state_fuzz_model.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct fixture {
    bool              in_memory = state_fuzz::prefer_memory_tmp();
    vk_test::temp_dir dir;
    vemba_model *     model = nullptr;
    std::string       path;

    fixture() {
        vemba_log_set(state_fuzz::quiet, nullptr);
        model = state_fuzz::load(dir, false);
        path = dir.path() + "/adapter.bin";
        if (model == nullptr) {
            abort();
        }
    }
};

// A cheap fingerprint of a few weights' bytes.
uint64_t fingerprint(vemba_model * model) {
    uint64_t h = 1469598103934665603ull;
    for (const char * name : { "blk.0.attn_q.weight", "blk.1.ffn_up.weight", "output.weight" }) {
        const tezo_tensor * t = vemba_get_model_tensor(model, name);
        const uint8_t * p = (const uint8_t *) t->data;
        for (size_t i = 0; i < tezo_nbytes(t); i += 61) {
            h = (h ^ p[i]) * 1099511628211ull;
        }
    }
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static fixture f;
    if (!state_fuzz::write_bytes(f.path, data, size)) {
        return 0;
    }
    const uint64_t before = fingerprint(f.model);
    if (vemba_model_apply_lora_from_file(f.model, f.path.c_str(), 0.25f, nullptr, 1) != 0 &&
        fingerprint(f.model) != before) {
        abort();  // a refused adapter changed the model
    }
    return 0;
}
