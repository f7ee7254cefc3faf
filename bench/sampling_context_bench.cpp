// The sampling context per token: vemba_sampling_sample with the default settings and the
// repetition penalty on (1.1 over the default 64-token window, which the defaults leave off), on
// the logits row of a factory model with 32k and 128k tokens, shaped like a language model's.
// Measured in the same iterations against two baselines: a full sort of the candidate list
// ("x_full_sort"), and the default chain of primitives alone over a list filled outside the
// timing ("x_chain_only", what the context adds: the refill, the penalties, the window).
#include "common.h"
#include "model_like_logits.h"
#include "sampling.h"
#include "vemba_bench_models.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using vk_bench::clock_type;
using vk_bench::model_like_logits;
using vk_bench::seconds;

void BM_sampling_sample(benchmark::State & state) {
    const uint32_t n_vocab = (uint32_t) state.range(0);
    vk_test::tiny_model_spec spec;
    spec.n_vocab = n_vocab;
    spec.n_embd = 16;
    spec.n_head = 2;
    spec.n_head_kv = 2;
    spec.n_layer = 1;
    spec.n_ff = 32;
    spec.n_ctx_train = 64;
    auto mc = vk_bench::load_with_context(spec, 64, 64);
    if (mc->ctx == nullptr) {
        state.SkipWithError("the model did not load");
        return;
    }
    vemba_token first = 1;
    if (vemba_decode(mc->ctx, vemba_batch_get_one(&first, 1, 0, 0)) != 0) {
        state.SkipWithError("decoding failed");
        return;
    }
    const std::vector<float> logits = model_like_logits(n_vocab, 1);
    memcpy(vemba_get_logits_ith(mc->ctx, -1), logits.data(), logits.size() * sizeof(float));

    vemba_sampling_params params;
    params.seed = 7;
    params.repeat_penalty = 1.1f;
    vemba_sampling_context * s = vemba_sampling_init(params, mc->model);
    std::mt19937 rng(3);
    for (int i = 0; i < params.n_prev; i++) {
        vemba_sampling_accept(s, mc->ctx, (vemba_token) (rng() % n_vocab), false);
    }

    std::vector<vemba_token_data> cur;
    cur.reserve(n_vocab);
    const auto fill = [&] {
        cur.clear();
        for (uint32_t i = 0; i < n_vocab; ++i) {
            cur.push_back({ (vemba_token) i, logits[i], 0.0f });
        }
    };
    std::mt19937 chain_rng(7);
    double t_sample = 0, t_sort = 0, t_chain = 0;
    for (auto _ : state) {
        fill();
        auto t0 = clock_type::now();
        std::sort(cur.begin(), cur.end(), [](const auto & a, const auto & b) { return a.logit > b.logit; });
        benchmark::DoNotOptimize(cur.data());
        t_sort += seconds(t0, clock_type::now());

        fill();
        t0 = clock_type::now();
        vemba_token_data_array list = { cur.data(), cur.size(), false };
        vemba_sample_top_k(nullptr, &list, 40, 1);
        vemba_sample_tail_free(nullptr, &list, 1.0f, 1);
        vemba_sample_typical(nullptr, &list, 1.0f, 1);
        vemba_sample_top_p(nullptr, &list, 0.95f, 1);
        vemba_sample_min_p(nullptr, &list, 0.05f, 1);
        vemba_sample_temp(nullptr, &list, 0.8f);
        benchmark::DoNotOptimize(vemba_sample_token_with_rng(mc->ctx, &list, chain_rng));
        t_chain += seconds(t0, clock_type::now());

        t0 = clock_type::now();
        const vemba_token id = vemba_sampling_sample(s, mc->ctx, nullptr, -1);
        vemba_sampling_accept(s, mc->ctx, id, true);
        const double t = seconds(t0, clock_type::now());
        t_sample += t;
        state.SetIterationTime(t);
    }
    vemba_sampling_free(s);
    const double iters = (double) state.iterations();
    state.counters["ms_per_token"] = t_sample / iters * 1e3;
    state.counters["x_full_sort"] = t_sample / t_sort;
    state.counters["x_chain_only"] = t_sample / t_chain;
}
BENCHMARK(BM_sampling_sample)->Arg(32000)->Arg(128000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
