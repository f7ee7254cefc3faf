// An engine over a factory model, for the tests that drive the server's engine through its
// functions and its queue without HTTP: a SentencePiece-style vocabulary of 400 tokens with
// every byte token and a few extra pieces ("Hi", "\nUs", "er:", ...) in place of the last
// synthetic words, so that scripts of tokens can give the pieces a test needs.
#pragma once

#include "engine/server_context.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace server_test {

inline constexpr uint32_t N_VOCAB = 400;

// The pieces written over the last synthetic words, in this order.
inline const std::vector<std::string> & extra_pieces() {
    static const std::vector<std::string> pieces = {
        "Hi", "\nUs", "er:", "ed", "User:", "###", "\xE2\x82\xAC", "\n", "Us",
    };
    return pieces;
}

// The id of an extra piece.
inline vemba_token piece_id(const std::string & piece) {
    const auto & pieces = extra_pieces();
    for (size_t i = 0; i < pieces.size(); i++) {
        if (pieces[i] == piece) return (vemba_token) (N_VOCAB - pieces.size() + i);
    }
    ADD_FAILURE() << "no extra piece " << piece;
    return 0;
}

// The byte token of b (the vocabulary holds every byte after its three control tokens).
inline vemba_token byte_id(unsigned char b) { return 3 + (vemba_token) b; }

inline constexpr vemba_token EOS_ID = 2;

// Writes the model file once per process.
inline const std::string & model_path() {
    static vk_test::temp_dir dir;
    static const std::string path = [] {
        vk_test::tiny_model_spec spec;
        spec.vocab = vk_test::tiny_vocab::spm;
        spec.n_vocab = N_VOCAB;
        vk_test::model_fixture f = vk_test::tiny_model(spec);
        std::vector<std::string> tokens = vk_test::tiny_vocab_tokens(vk_test::tiny_vocab::spm, N_VOCAB);
        const auto & pieces = extra_pieces();
        for (size_t i = 0; i < pieces.size(); i++) {
            tokens[N_VOCAB - pieces.size() + i] = pieces[i];
        }
        f.set_arr_str("tokenizer.tezo.tokens", tokens);
        return f.write(dir, "engine.zekt");
    }();
    return path;
}

inline gpt_params engine_params(int32_t n_parallel = 2, int32_t n_ctx = 256) {
    gpt_params p;
    p.model      = model_path();
    p.n_ctx      = n_ctx;
    p.n_batch    = 64;
    p.n_ubatch   = 64;
    p.n_threads  = 2;
    p.n_parallel = n_parallel;
    p.seed       = 1234;
    return p;
}

// A loaded, initialised engine (not running its loop).
inline std::unique_ptr<server_context> make_engine(const gpt_params & params = engine_params()) {
    auto engine = std::make_unique<server_context>();
    EXPECT_TRUE(engine->load_model(params));
    EXPECT_TRUE(engine->init());
    server_context * e = engine.get();
    e->result_channel.callback_update_multitask = [e](int32_t id_multi, int32_t id_task, server_task_result & r) {
        e->task_queue.update_multitask(id_multi, id_task, r);
    };
    return engine;
}

// Every result delivered for id so far, in order, taken out of the channel without waiting.
inline std::vector<server_task_result> drain(server_context & engine, int32_t id) {
    std::vector<server_task_result> out;
    std::unique_lock<std::mutex> lock(engine.result_channel.mutex_results);
    auto & q = engine.result_channel.queue_results;
    for (auto it = q.begin(); it != q.end();) {
        if (it->id == id) {
            out.push_back(std::move(*it));
            it = q.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// The keys of an object in order.
inline std::vector<std::string> keys_of(const json & obj) {
    std::vector<std::string> keys;
    for (const auto & el : obj.items()) keys.push_back(el.key());
    return keys;
}

} // namespace server_test
