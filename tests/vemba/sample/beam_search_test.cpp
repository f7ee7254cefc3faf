// Beam search: the k best tokens of a row, greedy decoding as the one-beam case on a factory
// model, and a bigram model whose next-token probabilities are set by hand, so that the best
// sequences, the tie rules and the cache contents are known.
#include "context/context.h"
#include "sample/beam_search.h"
#include "vemba/context_fixture.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

TEST(LogitInfo, TopKKeepsTheLargestAndAmongTiesTheLowestIds) {
    const std::vector<float> row = { 1.0f, 3.0f, 2.0f, 3.0f, 0.5f, 3.0f, 2.0f };
    const vemba_logit_info info(row.data(), (int32_t) row.size());

    std::vector<vemba_token_data> top = info.top_k(2);
    ASSERT_EQ(top.size(), 2u);
    // A min-heap: the smaller of the kept ones at the front.
    EXPECT_LE(top[0].logit, top[1].logit);
    std::vector<vemba_token> ids = { top[0].id, top[1].id };
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<vemba_token>{ 1, 3 }));  // 5 ties with them and comes later
    EXPECT_TRUE(std::isnan(top[0].p));

    top = info.top_k(4);
    ids.clear();
    for (const auto & t : top) ids.push_back(t.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<vemba_token>{ 1, 2, 3, 5 }));

    EXPECT_EQ(info.top_k(100).size(), row.size());

    float sum = 0.0f;
    for (float l : row) sum += info.probability_from_logit(l);
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(info.probability_from_logit(3.0f) / info.probability_from_logit(2.0f), std::exp(1.0f));
}

// Everything the callback was shown, call by call.
struct seen_call {
    std::vector<std::vector<vemba_token>> beams;
    std::vector<float>                    p;
    size_t                                common_prefix_length;
    bool                                  last_call;
};

struct recorder {
    std::vector<seen_call>   calls;
    std::vector<vemba_token> output;  // committed prefixes, then the final beam
    // Called on each step's views before they are recorded as final; may end or reweigh beams.
    void (*edit)(vemba_beams_state &) = nullptr;

    static void callback(void * data, vemba_beams_state state) {
        recorder & r = *static_cast<recorder *>(data);
        if (r.edit != nullptr && !state.last_call) {
            r.edit(state);
        }
        seen_call call{ {}, {}, state.common_prefix_length, state.last_call };
        for (size_t i = 0; i < state.n_beams; i++) {
            const vemba_beam_view & v = state.beam_views[i];
            call.beams.emplace_back(v.tokens, v.tokens + v.n_tokens);
            call.p.push_back(v.p);
        }
        const vemba_beam_view & first = state.beam_views[0];
        r.output.insert(r.output.end(), first.tokens, first.tokens + state.common_prefix_length);
        r.calls.push_back(std::move(call));
    }
};

int32_t decode_prompt(vemba_context * ctx, std::vector<vemba_token> prompt) {
    return vemba_decode(ctx, vemba_batch_get_one(prompt.data(), (int32_t) prompt.size(), 0, 0));
}

vemba_token argmax(const float * row, int32_t n) {
    return (vemba_token) (std::max_element(row, row + n) - row);
}

TEST(BeamSearch, OneBeamIsGreedyDecoding) {
    vk_test::tiny_model_spec spec;
    vk_test::model_handle model = vk_test::load_tiny_model(spec);
    ASSERT_NE(model, nullptr);
    vk_test::context_ptr greedy_ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
    vk_test::context_ptr beam_ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
    ASSERT_NE(greedy_ctx, nullptr);
    ASSERT_NE(beam_ctx, nullptr);
    const std::vector<vemba_token> prompt = { 1, 17, 42, 99 };
    const int32_t n_predict = 8;
    const int32_t n_vocab = vemba_n_vocab(model.get());

    std::vector<vemba_token> greedy;
    ASSERT_EQ(decode_prompt(greedy_ctx.get(), prompt), 0);
    for (int32_t i = 0; i < n_predict; i++) {
        vemba_token t = argmax(vemba_get_logits_ith(greedy_ctx.get(), -1), n_vocab);
        greedy.push_back(t);
        ASSERT_EQ(vemba_decode(greedy_ctx.get(), vemba_batch_get_one(&t, 1, (int32_t) prompt.size() + i, 0)), 0);
    }

    ASSERT_EQ(decode_prompt(beam_ctx.get(), prompt), 0);
    const int32_t n_sample = beam_ctx->n_sample;
    recorder r;
    ASSERT_EQ(vemba_beam_search(beam_ctx.get(), recorder::callback, &r, 1, (int32_t) prompt.size(), n_predict), 0);
    EXPECT_EQ(r.output, greedy);

    // One callback per step and the last one; after the first, the whole beam is the prefix.
    ASSERT_EQ(r.calls.size(), (size_t) n_predict + 1);
    for (size_t i = 0; i < r.calls.size(); i++) {
        ASSERT_EQ(r.calls[i].beams.size(), 1u);
        EXPECT_EQ(r.calls[i].common_prefix_length, r.calls[i].beams[0].size());
        EXPECT_EQ(r.calls[i].beams[0].size(), i == 0 ? 0u : 1u);
        EXPECT_EQ(r.calls[i].last_call, i + 1 == r.calls.size());
    }
    // Every step but the last was committed; the final beam's token was not decoded.
    const int32_t committed = (int32_t) prompt.size() + n_predict - 1;
    EXPECT_EQ(vemba_get_kv_cache_used_cells(beam_ctx.get()), committed);
    EXPECT_EQ(vemba_kv_cache_seq_pos_max(beam_ctx.get(), 0), committed - 1);
    // The whole search is one sample.
    EXPECT_EQ(beam_ctx->n_sample, n_sample + 1);
}

// A one-layer model whose layer adds nothing (zero attention output and zero feed-forward down
// projection) and whose embeddings are one-hot, so the logits after a token are row `token` of
// a table of our choosing: a bigram model.
constexpr uint32_t V = 8;

std::vector<uint8_t> f32_bytes(const std::vector<float> & v) {
    std::vector<uint8_t> bytes(v.size() * sizeof(float));
    memcpy(bytes.data(), v.data(), bytes.size());
    return bytes;
}

void set_tensor(vk_test::model_fixture & f, const std::string & name, const std::vector<uint64_t> & ne,
                const std::vector<float> & values) {
    f.drop(name).add_data(name, ne, 0, f32_bytes(values));
}

// Next-token probabilities after each token; the rest of each row shares what is left.
std::vector<std::vector<float>> bigram_table() {
    std::vector<std::vector<float>> logits(V, std::vector<float>(V));
    const auto row = [&](uint32_t from, std::vector<std::pair<uint32_t, float>> picks) {
        float rest = 1.0f;
        for (const auto & [to, p] : picks) rest -= p;
        const float each = rest / (float) (V - picks.size());
        for (uint32_t to = 0; to < V; to++) logits[from][to] = std::log(each);
        for (const auto & [to, p] : picks) logits[from][to] = std::log(p);
    };
    row(0, { { 1, 0.40f }, { 2, 0.30f }, { 3, 0.25f } });  // the best first token leads nowhere
    row(1, {});                                             // flat
    row(2, { { 0, 0.20f } });
    row(3, { { 4, 0.95f } });
    row(4, { { 5, 0.90f } });
    row(5, { { 6, 0.50f }, { 7, 0.40f } });
    // Certain continuations: p is exactly 1.
    for (uint32_t to = 0; to < V; to++) logits[6][to] = to == 7 ? 120.0f : 0.0f;
    for (uint32_t to = 0; to < V; to++) logits[7][to] = to == 6 ? 120.0f : 0.0f;
    return logits;
}

vk_test::model_handle bigram_model() {
    vk_test::tiny_model_spec spec;
    spec.n_embd = V;
    spec.n_head = 2;
    spec.n_head_kv = 2;
    spec.n_layer = 1;
    spec.n_vocab = V;
    spec.n_ff = 8;
    spec.n_ctx_train = 64;
    vk_test::model_fixture f = vk_test::tiny_model(spec);

    const std::vector<std::vector<float>> table = bigram_table();
    std::vector<float> embd(V * V, 0.0f), output(V * V), norm(V, 1.0f / std::sqrt((float) V));
    for (uint32_t t = 0; t < V; t++) {
        embd[t * V + t] = 1.0f;
        for (uint32_t e = 0; e < V; e++) {
            output[t * V + e] = table[e][t];  // output row t, read against the one-hot of e
        }
    }
    set_tensor(f, "token_embd.weight", { V, V }, embd);
    set_tensor(f, "output.weight", { V, V }, output);
    set_tensor(f, "output_norm.weight", { V }, norm);
    set_tensor(f, "blk.0.attn_output.weight", { V, V }, std::vector<float>(V * V, 0.0f));
    set_tensor(f, "blk.0.ffn_down.weight", { 8, V }, std::vector<float>(8 * V, 0.0f));

    return vk_test::load_model_fixture(f, false, -1, "the bigram model");
}

struct bigram : testing::Test {
    vk_test::model_handle model = bigram_model();
    vk_test::context_ptr  ctx;

    void SetUp() override {
        ASSERT_NE(model, nullptr);
        ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
        ASSERT_NE(ctx, nullptr);
    }

    // Searches from the one-token prompt {start}; returns the tokens the callback took.
    std::vector<vemba_token> search(vemba_token start, size_t n_beams, int32_t n_predict, recorder & r) {
        vemba_kv_cache_clear(ctx.get());
        EXPECT_EQ(decode_prompt(ctx.get(), { start }), 0);
        EXPECT_EQ(vemba_beam_search(ctx.get(), recorder::callback, &r, n_beams, 1, n_predict), 0);
        return r.output;
    }
};

TEST_F(bigram, TheModelIsTheTable) {
    const std::vector<std::vector<float>> table = bigram_table();
    for (vemba_token t : { 0, 3, 6 }) {
        vemba_kv_cache_clear(ctx.get());
        ASSERT_EQ(decode_prompt(ctx.get(), { 5, t }), 0);
        const float * row = vemba_get_logits_ith(ctx.get(), -1);
        for (uint32_t v = 0; v < V; v++) {
            EXPECT_NEAR(row[v], table[t][v], 1e-3f * std::fabs(table[t][v]) + 1e-4f) << t << " -> " << v;
        }
    }
}

TEST_F(bigram, ThreeBeamsFindTheMostProbableSequence) {
    // The most probable continuations of 0: 3 4 (0.2375) and 3 4 5 (0.21375), both through the
    // third most probable first token; greedy takes 1 (0.40) and then at best 0.05.
    recorder two, three, one;
    EXPECT_EQ(search(0, 3, 2, three), (std::vector<vemba_token>{ 3, 4 }));
    EXPECT_EQ(search(0, 2, 2, two), (std::vector<vemba_token>{ 2, 0 }));  // 3 is cut after the first step
    EXPECT_EQ(search(0, 1, 2, one), (std::vector<vemba_token>{ 1, 0 }));

    recorder longer;
    EXPECT_EQ(search(0, 3, 3, longer), (std::vector<vemba_token>{ 3, 4, 5 }));
    // Three beams after the first step, with their probabilities renormalised over the beams.
    ASSERT_GE(longer.calls.size(), 2u);
    ASSERT_EQ(longer.calls[1].beams.size(), 3u);
    float sum = 0.0f;
    for (float p : longer.calls[1].p) sum += p;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // No prefix was ever shared, so only the prompt is in the cache: each beam's own tokens were
    // removed again.
    EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx.get()), 1);
    EXPECT_EQ(vemba_kv_cache_seq_pos_max(ctx.get(), 0), 0);
    EXPECT_EQ(longer.calls.back().common_prefix_length, 3u);
    EXPECT_TRUE(longer.calls.back().last_call);
}

TEST_F(bigram, MoreBeamsThanTokensSearchEverySequence) {
    // Eight beams over eight tokens keep every two-token sequence: the global best.
    recorder all;
    EXPECT_EQ(search(0, 100, 2, all), (std::vector<vemba_token>{ 3, 4 }));
    ASSERT_GE(all.calls.size(), 2u);
    EXPECT_EQ(all.calls[1].beams.size(), (size_t) V);
}

TEST_F(bigram, NoStepsCallOnceWithAnEmptyBeam) {
    recorder r;
    EXPECT_TRUE(search(0, 3, 0, r).empty());
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_TRUE(r.calls[0].last_call);
    ASSERT_EQ(r.calls[0].beams.size(), 1u);
    EXPECT_TRUE(r.calls[0].beams[0].empty());
    EXPECT_EQ(r.calls[0].p[0], 1.0f);
}

TEST_F(bigram, AnEndedBeamEndsTheSearch) {
    // One beam, ended by the callback as soon as it holds a token: its token is committed as that
    // step's prefix, and the final call sees it empty.
    recorder r;
    r.edit = [](vemba_beams_state & s) {
        if (s.beam_views[0].n_tokens > 0) s.beam_views[0].eob = true;
    };
    EXPECT_EQ(search(0, 1, 10, r), (std::vector<vemba_token>{ 1 }));
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_TRUE(r.calls[2].last_call);
    EXPECT_TRUE(r.calls[2].beams[0].empty());
}

TEST_F(bigram, AnEndedBeamWinsATieOfProbabilities) {
    // From 5 the beams are {6} and {7}. The callback gives both p 0.5 and ends {6}; {7} goes on
    // to 7 6 with certainty, so its p stays 0.5 and it comes first among the next beams: the tie
    // still goes to the ended beam, which stops the search.
    recorder r;
    r.edit = [](vemba_beams_state & s) {
        if (s.n_beams != 2) return;
        for (size_t i = 0; i < 2; i++) {
            s.beam_views[i].p = 0.5f;
            s.beam_views[i].eob = s.beam_views[i].tokens[0] == 6;
        }
    };
    EXPECT_EQ(search(5, 2, 10, r), (std::vector<vemba_token>{ 6 }));
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_TRUE(r.calls[2].last_call);
}

TEST_F(bigram, AFailedDecodeStopsTheSearchAndCleansTheCache) {
    // Fill the cache to two cells below its size; the beams soon have no room.
    const int32_t n_cells = (int32_t) vemba_n_ctx(ctx.get());
    std::vector<vemba_token> prompt((size_t) n_cells - 2, 0);
    vemba_kv_cache_clear(ctx.get());
    ASSERT_EQ(decode_prompt(ctx.get(), prompt), 0);

    recorder r;
    vk_test::log_capture logs;
    const int32_t status = vemba_beam_search(ctx.get(), recorder::callback, &r, 1, (int32_t) prompt.size(), 10);
    EXPECT_EQ(status, 1);
    EXPECT_NE(logs.text().find("vemba_beam_search: decoding the common prefix failed (1)"), std::string::npos)
        << logs.text();
    ASSERT_FALSE(r.calls.empty());
    EXPECT_FALSE(r.calls.back().last_call);
    // Only what was committed is left.
    const int32_t used = vemba_get_kv_cache_used_cells(ctx.get());
    EXPECT_LE(used, n_cells);
    EXPECT_EQ(vemba_kv_cache_seq_pos_max(ctx.get(), 0), used - 1);
}

TEST_F(bigram, BadArgumentsAreRefused) {
    recorder r;
    vk_test::log_capture logs;
    EXPECT_EQ(vemba_beam_search(ctx.get(), nullptr, &r, 2, 1, 4), -1);
    EXPECT_EQ(vemba_beam_search(ctx.get(), recorder::callback, &r, 0, 1, 4), -1);
    EXPECT_EQ(vemba_beam_search(ctx.get(), recorder::callback, &r, 2, -1, 4), -1);
    EXPECT_TRUE(r.calls.empty());
}

} // namespace
