// The small factory model the state and adapter fuzz targets run on, shared with their seed
// writer so that the seeds are states of this very model.
#pragma once

#include "fuzz_files.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "vemba.h"

#include <string>
#include <vector>

namespace state_fuzz {

using fuzz_files::no_progress;
using fuzz_files::prefer_memory_tmp;
using fuzz_files::quiet;
using fuzz_files::write_bytes;

inline vk_test::tiny_model_spec spec() {
    vk_test::tiny_model_spec s;
    s.n_embd = 32;
    s.n_head = 2;
    s.n_head_kv = 1;
    s.n_layer = 2;
    s.n_vocab = 32;
    s.n_ff = 64;
    s.n_ctx_train = 64;
    return s;
}

// The model written into dir and loaded; use_mmap off leaves its weights writable.
inline vemba_model * load(const vk_test::temp_dir & dir, bool use_mmap) {
    const std::string path = vk_test::write_tiny_model(dir, spec(), "fuzz.zekt");
    vemba_model_params params = vemba_model_default_params();
    params.progress_callback = no_progress;
    params.use_mmap = use_mmap;
    return vemba_load_model_from_file(path.c_str(), params);
}

inline vemba_context * new_context(vemba_model * model) {
    vemba_context_params p = vemba_context_default_params();
    p.seed = 7;
    p.n_ctx = 32;
    p.n_batch = 32;
    p.n_ubatch = 32;
    p.n_seq_max = 2;
    p.n_threads = 1;
    p.n_threads_batch = 1;
    return vemba_new_context_with_model(model, p);
}

} // namespace state_fuzz
