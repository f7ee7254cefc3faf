// Models whose hyper-parameters the graphs and kernels cannot compute with: the load refuses each
// with its message and returns null, before any weight is made; the same models undamaged load
// and decode.
#include "support/damaged_models.h"
#include "support/temp_dir.h"
#include "vemba/log_capture.h"

#include "vemba.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Returning true lets the load continue. Having a callback of its own also keeps the loader's
// default progress display out of the captured log.
bool quiet_progress(float, void *) {
    return true;
}

vemba_model * load(const std::string & path) {
    vemba_model_params p = vemba_model_default_params();
    p.progress_callback = quiet_progress;
    return vemba_load_model_from_file(path.c_str(), p);
}

// Each case has its own log capture, so a message left by an earlier model cannot satisfy the
// check. All cases write to the same file name in turn.
TEST(DamagedModel, EachIsRefusedAtLoadWithItsMessage) {
    vk_test::temp_dir dir;
    for (const vk_test::damaged_model & c : vk_test::damaged_models()) {
        SCOPED_TRACE(c.what);
        const std::string path = c.model.write(dir, "damaged.zekt");
        vk_test::log_capture log;
        vemba_model * model = load(path);
        EXPECT_EQ(model, nullptr);
        // The pointer is null when the model was refused as expected; if it loaded after all, this
        // frees it before the next case.
        vemba_free_model(model);
        EXPECT_THAT(log.text(), testing::HasSubstr("vemba_model_load: error loading model: "));
        // The added newline ties the message to the end of its log line, so a longer text that
        // merely begins the same way fails.
        EXPECT_THAT(log.text(), testing::HasSubstr(c.message + "\n"));
        // Refused before the weights: nothing about buffers or tensors was logged.
        EXPECT_THAT(log.text(), testing::Not(testing::HasSubstr("buffer size")));
    }
}

// Loads the specs that the damaged models start from, which shows that a refusal above comes from
// the damage and not from the base model.
TEST(DamagedModel, TheUndamagedModelsLoadAndDecode) {
    vk_test::temp_dir dir;
    for (const char * arch : { "vemba", "gpt2", "stablelm", "phi2", "bert" }) {
        SCOPED_TRACE(arch);
        const std::string path = vk_test::write_tiny_model(dir, vk_test::damaged_base_spec(arch), "base.zekt");
        vk_test::log_capture log;
        vemba_model * model = load(path);
        ASSERT_NE(model, nullptr) << log.text();
        // The encoder is asked for the pooled embedding of sequence 0, the sequence the batch is
        // given below; the others are asked for logits, with -1 meaning the last output.
        const bool encoder = std::string(arch) == "bert";
        vemba_context_params cp = vemba_context_default_params();
        cp.n_ctx = 64;
        cp.n_threads = cp.n_threads_batch = 2;
        cp.embeddings = encoder;
        vemba_context * ctx = vemba_new_context_with_model(model, cp);
        ASSERT_NE(ctx, nullptr) << log.text();
        std::vector<vemba_token> tokens = { 10, 11, 12 };
        EXPECT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens.data(), 3, 0, 0)), 0);
        EXPECT_NE(encoder ? vemba_get_embeddings_seq(ctx, 0) : vemba_get_logits_ith(ctx, -1), nullptr);
        // The context goes first because it refers to the model.
        vemba_free(ctx);
        vemba_free_model(model);
    }
}

} // namespace
