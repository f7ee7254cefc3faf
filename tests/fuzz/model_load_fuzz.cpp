// Loads a small factory model whose hyper-parameters, tensor shapes and tensor types the input
// has edited (tests/fuzz/model_fuzz_input.h), and when it loads, makes a context and decodes a
// few tokens and then one more. Every step may refuse the model with a message; none may stop
// the process, read or write out of bounds, or leak.
#include "fuzz_files.h"
#include "model/model.h"
#include "model_fuzz_input.h"
#include "support/temp_dir.h"
#include "vemba.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct session {
    bool              in_memory = fuzz_files::prefer_memory_tmp();
    vk_test::temp_dir dir;
    session() {
        vemba_backend_init();
        vemba_log_set(fuzz_files::quiet, nullptr);
    }
};

// The tokens to decode: the model's own tokenization of a short text when it has a vocabulary,
// else the first ids.
std::vector<vemba_token> tokens_for(const vemba_model * model) {
    std::vector<vemba_token> tokens(16);
    const char text[] = "Hello world 12";
    const int32_t n = vemba_tokenize(model, text, (int32_t) sizeof(text) - 1, tokens.data(), (int32_t) tokens.size(),
                                     true, true);
    if (n > 0) {
        tokens.resize((size_t) std::min(n, 4));
        return tokens;
    }
    const int32_t n_vocab = vemba_n_vocab(model);
    tokens.clear();
    for (int32_t i = 0; i < 3; i++) {
        tokens.push_back(n_vocab > 0 ? i % n_vocab : 0);
    }
    return tokens;
}

void decode_a_few(vemba_model * model) {
    vemba_context_params cp = vemba_context_default_params();
    cp.seed = 1;
    cp.n_ctx = 16;
    cp.n_batch = 8;
    cp.n_ubatch = 8;
    cp.n_seq_max = 1;
    cp.n_threads = 1;
    cp.n_threads_batch = 1;
    cp.embeddings = !model->hparams.causal_attn;  // encoders give embeddings only
    vemba_context * ctx = vemba_new_context_with_model(model, cp);
    if (ctx == nullptr) {
        return;
    }
    std::vector<vemba_token> tokens = tokens_for(model);
    if (vemba_decode(ctx, vemba_batch_get_one(tokens.data(), (int32_t) tokens.size(), 0, 0)) == 0) {
        (void) vemba_get_logits_ith(ctx, -1);
        (void) vemba_get_embeddings_ith(ctx, -1);
        if (model->hparams.causal_attn) {
            vemba_token next = tokens.back();
            if (vemba_decode(ctx, vemba_batch_get_one(&next, 1, (int32_t) tokens.size(), 0)) == 0) {
                (void) vemba_get_logits_ith(ctx, -1);
            }
        }
    }
    vemba_free(ctx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static session s;
    vk_test::model_fixture f;
    if (!model_fuzz::model_of(data, size, f)) {
        return 0;
    }
    const std::string path = f.write(s.dir, "model.zekt");
    vemba_model_params mp = vemba_model_default_params();
    mp.progress_callback = fuzz_files::no_progress;
    mp.use_mmap = (data[1] & 4) == 0;
    vemba_model * model = vemba_load_model_from_file(path.c_str(), mp);
    if (model != nullptr) {
        decode_a_few(model);
        vemba_free_model(model);
    }
    return 0;
}
