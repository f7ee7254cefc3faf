// The shipped weights through the tensor library's own kernels: the transformer the file
// describes, written out with tezo operations (whole-window causal attention, no cache), must
// score the held-out text as the training script did. This pins the layout the script assumed
// (matrix orientation, rotary pairing, head order) to the one the runtime computes.
#include "zekt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string kDir = VK_MODELS_DIR;

struct weights {
    zekt_context * meta = nullptr;
    tezo_context * data = nullptr;
    ~weights() {
        zekt_free(meta);
        tezo_free(data);
    }
    tezo_tensor * get(const std::string & name) const {
        tezo_tensor * t = tezo_get_tensor(data, name.c_str());
        EXPECT_NE(t, nullptr) << name;
        return t;
    }
};

// Logits (n_vocab x n_tok) of the token sequence, as the vemba graph computes them.
std::vector<float> forward(const weights & w, const json & hp, const std::vector<int32_t> & tokens) {
    const int64_t n_embd = hp.at("n_embd"), n_head = hp.at("n_head"), n_layer = hp.at("n_layer");
    const int64_t n_vocab = hp.at("n_vocab"), n_ctx = hp.at("n_ctx");
    const float eps = hp.at("rms_eps"), base = hp.at("freq_base");
    const int64_t hd = n_embd / n_head, n_tok = (int64_t) tokens.size();

    tezo_context * ctx = tezo_init({ (size_t) 512 << 20, nullptr, false });
    tezo_tensor * inp = tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, n_tok);
    std::memcpy(inp->data, tokens.data(), tokens.size() * sizeof(int32_t));
    tezo_tensor * pos = tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, n_tok);
    for (int64_t i = 0; i < n_tok; i++) {
        ((int32_t *) pos->data)[i] = (int32_t) i;
    }
    tezo_tensor * mask = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, n_tok, TEZO_PAD(n_tok, TEZO_KQ_MASK_PAD));
    for (int64_t j = 0; j < mask->ne[1]; j++) {
        for (int64_t i = 0; i < n_tok; i++) {
            ((float *) mask->data)[j * n_tok + i] = (j < n_tok && i <= j) ? 0.0f : -INFINITY;
        }
    }

    auto rms = [&](tezo_tensor * x, const std::string & weight) {
        return tezo_mul(ctx, tezo_rms_norm(ctx, x, eps), w.get(weight));
    };
    auto heads = [&](tezo_tensor * x) {
        tezo_tensor * h = tezo_reshape_3d(ctx, x, hd, n_head, n_tok);
        return tezo_rope_custom(ctx, h, pos, (int) hd, 0, 0, (int) n_ctx, base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };

    tezo_tensor * x = tezo_get_rows(ctx, w.get("token_embd.weight"), inp);
    for (int64_t il = 0; il < n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        tezo_tensor * h = rms(x, p + "attn_norm.weight");
        tezo_tensor * q = heads(tezo_mul_mat(ctx, w.get(p + "attn_q.weight"), h));
        tezo_tensor * k = heads(tezo_mul_mat(ctx, w.get(p + "attn_k.weight"), h));
        tezo_tensor * v = tezo_reshape_3d(ctx, tezo_mul_mat(ctx, w.get(p + "attn_v.weight"), h), hd, n_head, n_tok);
        q = tezo_cont(ctx, tezo_permute(ctx, q, 0, 2, 1, 3));                         // (hd, tok, head)
        k = tezo_cont(ctx, tezo_permute(ctx, k, 0, 2, 1, 3));                         // (hd, tok, head)
        tezo_tensor * vt = tezo_cont(ctx, tezo_permute(ctx, v, 1, 2, 0, 3));          // (tok, hd, head)
        tezo_tensor * kq = tezo_mul_mat(ctx, k, q);                                   // (tok_k, tok_q, head)
        kq = tezo_soft_max_ext(ctx, kq, mask, 1.0f / std::sqrt((float) hd), 0.0f);
        tezo_tensor * a = tezo_mul_mat(ctx, vt, kq);                                  // (hd, tok, head)
        a = tezo_cont(ctx, tezo_permute(ctx, a, 0, 2, 1, 3));                         // (hd, head, tok)
        a = tezo_mul_mat(ctx, w.get(p + "attn_output.weight"), tezo_reshape_2d(ctx, a, n_embd, n_tok));
        x = tezo_add(ctx, a, x);
        h = rms(x, p + "ffn_norm.weight");
        tezo_tensor * g = tezo_silu(ctx, tezo_mul_mat(ctx, w.get(p + "ffn_gate.weight"), h));
        tezo_tensor * u = tezo_mul_mat(ctx, w.get(p + "ffn_up.weight"), h);
        x = tezo_add(ctx, tezo_mul_mat(ctx, w.get(p + "ffn_down.weight"), tezo_mul(ctx, g, u)), x);
    }
    tezo_tensor * logits = tezo_mul_mat(ctx, w.get("output.weight"), rms(x, "output_norm.weight"));

    tezo_cgraph * gf = tezo_new_graph_custom(ctx, 8192, false);
    tezo_build_forward_expand(gf, logits);
    EXPECT_EQ(tezo_graph_compute_with_ctx(ctx, gf, 4), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(logits->ne[0], n_vocab);
    std::vector<float> out((const float *) logits->data, (const float *) logits->data + n_vocab * n_tok);
    tezo_free(ctx);
    return out;
}

class DefaultModelForward : public testing::Test {
protected:
    void SetUp() override {
        std::ifstream in(kDir + "/kjv-7m-q8_0.expected.json");
        expected = json::parse(in);
        const std::string path = kDir + "/" + expected.at("model").get<std::string>();
        w.meta = zekt_init_from_file(path.c_str(), {false, &w.data});
        ASSERT_NE(w.meta, nullptr) << path;
    }

    json    expected;
    weights w;
};

TEST_F(DefaultModelForward, ScoresTheHeldOutTextAsTheTrainingDid) {
    const json & hp = expected.at("hparams");
    const int32_t bos = expected.at("special").at("bos");

    // The first window: [bos] + t[0 .. n-2] is decoded and t[i] scored at position i.
    const json & win = expected.at("eval_windows").at(0);
    const std::vector<int32_t> target = win.at("ids");
    std::vector<int32_t> input = {bos};
    input.insert(input.end(), target.begin(), target.end() - 1);
    const std::vector<float> logits = forward(w, hp, input);

    const int64_t n_vocab = hp.at("n_vocab");
    double nll = 0.0;
    for (size_t i = 0; i < target.size(); i++) {
        const float * row = logits.data() + i * n_vocab;
        double mx = row[0];
        for (int64_t j = 1; j < n_vocab; j++) {
            mx = std::max(mx, (double) row[j]);
        }
        double sum = 0.0;
        for (int64_t j = 0; j < n_vocab; j++) {
            sum += std::exp((double) row[j] - mx);
        }
        nll += mx + std::log(sum) - row[target[i]];
    }
    const double ppl = std::exp(nll / (double) target.size());
    const double want = win.at("perplexity");
    // The script scores in f32 with the stored weights; the kernels add only the rounding of
    // 8-bit activations in the products, far below this bound.
    EXPECT_NEAR(ppl, want, 0.01 * want) << "nll sum " << nll << " vs " << win.at("nll_sum").get<double>();
}

// Greedy decoding replayed with the script's continuation as input: the runtime's kernels pick
// the same next token at (nearly) every step. Activation rounding may flip a near tie.
TEST_F(DefaultModelForward, PicksTheScriptsGreedyTokens) {
    const json & hp = expected.at("hparams");
    const std::vector<int32_t> ids = expected.at("greedy").at("ids");
    const size_t n_prompt = expected.at("greedy").at("prompt_ids").size();  // [bos] and the prompt
    ASSERT_GT(ids.size(), n_prompt);
    const std::vector<float> logits = forward(w, hp, std::vector<int32_t>(ids.begin(), ids.end() - 1));
    const int64_t n_vocab = hp.at("n_vocab");
    size_t same = 0;
    for (size_t i = n_prompt; i < ids.size(); i++) {
        const float * row = logits.data() + (i - 1) * n_vocab;
        same += std::max_element(row, row + n_vocab) - row == ids[i];
    }
    EXPECT_GE(same, (ids.size() - n_prompt) * 9 / 10) << same << " of " << ids.size() - n_prompt;
}

} // namespace
