// Sampling per token, each against a baseline measured in the same iterations:
// - the default chain (top-k 40, tail-free and typical off, top-p 0.95, min-p 0.05, temperature
//   0.8, the draw) from a logits row over 32k and 128k vocabularies, against a full sort of the
//   same candidate list ("x_full_sort" is the chain's time as a share of that sort);
// - top-k 0 at 128k, which orders the whole list through the bucket path, against the same full
//   sort;
// - the grammar step (filter the whole list, accept the best admitted token) with a JSON grammar
//   over a made-up 32k vocabulary whose texts are decoded once, against decoding every text
//   again ("x_decode").
#include "grammar/grammar.h"
#include "grammar_parser.h"
#include "model_like_logits.h"
#include "sample/sample.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using vk_bench::model_like_logits;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fill(std::vector<vemba_token_data> & cur, const std::vector<float> & logits) {
    cur.clear();
    for (size_t i = 0; i < logits.size(); ++i) {
        cur.push_back({ (vemba_token) i, logits[i], 0.0f });
    }
}

double full_sort_seconds(std::vector<vemba_token_data> & cur, const std::vector<float> & logits) {
    fill(cur, logits);
    const auto t0 = std::chrono::steady_clock::now();
    std::sort(cur.begin(), cur.end(), [](const auto & a, const auto & b) { return a.logit > b.logit; });
    benchmark::DoNotOptimize(cur.data());
    return seconds_since(t0);
}

void BM_default_chain(benchmark::State & state) {
    const size_t n = (size_t) state.range(0);
    const std::vector<float> logits = model_like_logits(n, 1);
    std::vector<vemba_token_data> cur;
    cur.reserve(n);
    std::mt19937 rng(7);
    double t_chain = 0;
    double t_sort = 0;
    for (auto _ : state) {
        t_sort += full_sort_seconds(cur, logits);

        const auto t0 = std::chrono::steady_clock::now();
        fill(cur, logits);
        vemba_token_data_array list = { cur.data(), cur.size(), false };
        vemba_sample_top_k(nullptr, &list, 40, 1);
        vemba_sample_tail_free(nullptr, &list, 1.0f, 1);
        vemba_sample_typical(nullptr, &list, 1.0f, 1);
        vemba_sample_top_p(nullptr, &list, 0.95f, 1);
        vemba_sample_min_p(nullptr, &list, 0.05f, 1);
        vemba_sample_temp(nullptr, &list, 0.8f);
        benchmark::DoNotOptimize(sample_token_draw(nullptr, &list, rng));
        const double t = seconds_since(t0);
        t_chain += t;
        state.SetIterationTime(t);
    }
    const double iters = (double) state.iterations();
    state.counters["ms_per_token"] = t_chain / iters * 1e3;
    state.counters["x_full_sort"] = t_chain / t_sort;
}
BENCHMARK(BM_default_chain)->Arg(32000)->Arg(128000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_top_k_all(benchmark::State & state) {
    const size_t n = (size_t) state.range(0);
    const std::vector<float> logits = model_like_logits(n, 2);
    std::vector<vemba_token_data> cur;
    cur.reserve(n);
    double t_top_k = 0;
    double t_sort = 0;
    for (auto _ : state) {
        t_sort += full_sort_seconds(cur, logits);

        fill(cur, logits);
        const auto t0 = std::chrono::steady_clock::now();
        vemba_token_data_array list = { cur.data(), cur.size(), false };
        vemba_sample_top_k(nullptr, &list, 0, 1);
        benchmark::DoNotOptimize(cur.data());
        const double t = seconds_since(t0);
        t_top_k += t;
        state.SetIterationTime(t);
    }
    const double iters = (double) state.iterations();
    state.counters["ms_per_token"] = t_top_k / iters * 1e3;
    state.counters["x_full_sort"] = t_top_k / t_sort;
}
BENCHMARK(BM_top_k_all)->Arg(128000)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------

const char * json_grammar =
    "root   ::= object\n"
    "value  ::= object | array | string | number | (\"true\" | \"false\" | \"null\") ws\n"
    "object ::= \"{\" ws ( string \":\" ws value ( \",\" ws string \":\" ws value )* )? \"}\" ws\n"
    "array  ::= \"[\" ws ( value ( \",\" ws value )* )? \"]\" ws\n"
    "string ::= \"\\\"\" ( [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ([\"\\\\/bfnrt] | \"u\" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]) )* \"\\\"\" ws\n"
    "number ::= (\"-\"? ([0-9] | [1-9] [0-9]*)) (\".\" [0-9]+)? ([eE] [-+]? [0-9]+)? ws\n"
    "ws     ::= ([ \\t\\n] ws)?\n";

// A vocabulary of 32k texts cut from JSON-like text, as a byte-pair vocabulary would hold: most
// begin inside words, some with punctuation, a few multi-byte characters.
std::vector<std::string> made_up_vocabulary(size_t n) {
    const std::string source =
        "{\"name\": \"Ada Lovelace\", \"born\": 1815, \"notes\": [\"analytical engine\", \"Bernoulli numbers\"], "
        "\"active\": true, \"ratio\": -0.25e3, \"tags\": {\"a\": null, \"caf\xC3\xA9\": \"na\xC3\xAFve\"}, "
        "\"text\": \"the quick brown fox jumps over the lazy dog\\n\", \"id\": \"0x1F600\"} ";
    std::mt19937 rng(3);
    std::vector<std::string> vocab;
    for (int c = 0; c < 256; ++c) {
        vocab.emplace_back(1, (char) c);
    }
    while (vocab.size() < n) {
        const size_t len = 1 + rng() % 7;
        const size_t at = rng() % (source.size() - len);
        vocab.push_back(source.substr(at, len));
    }
    return vocab;
}

void BM_grammar_step(benchmark::State & state) {
    const size_t n = (size_t) state.range(0);
    const std::vector<std::string> vocab = made_up_vocabulary(n);
    const grammar_token_texts texts = grammar_token_texts_make(
        n, [&](size_t i) { return vocab[i]; }, [&](size_t i) { return i == 0; }, nullptr);
    const grammar_parser::parse_state parsed = grammar_parser::parse(json_grammar);
    const auto rules = parsed.c_rules();
    vemba_grammar * grammar = vemba_grammar_init(rules.data(), rules.size(), parsed.symbols.at("root"));

    const std::vector<float> logits = model_like_logits(n, 4);
    std::vector<vemba_token_data> cur;
    cur.reserve(n);
    std::mt19937 rng(5);
    double t_step = 0;
    double t_decode = 0;
    size_t tokens = 0;
    size_t documents = 0;
    for (auto _ : state) {
        // Baseline: decoding every text once, what a filter without the cache would add.
        auto t0 = std::chrono::steady_clock::now();
        std::vector<uint32_t> scratch;
        scratch.reserve(texts.bytes.size() + n);
        for (size_t i = 0; i < n; ++i) {
            decode_utf8_append(vocab[i], { 0, 0 }, scratch);
        }
        benchmark::DoNotOptimize(scratch.data());
        t_decode += seconds_since(t0);

        t0 = std::chrono::steady_clock::now();
        fill(cur, logits);
        // Vary the picks from token to token.
        for (int j = 0; j < 64; ++j) {
            cur[rng() % n].logit += 30.0f;
        }
        vemba_token_data_array list = { cur.data(), cur.size(), false };
        const vemba_grammar_status status = grammar_filter_candidates(*grammar, &list, texts);
        const vemba_token best = vemba_sample_token_greedy(nullptr, &list);
        const bool eog = best == 0;
        if (status != VEMBA_GRAMMAR_OK || eog ||
            grammar_accept_text(*grammar, texts.text(best), false) != VEMBA_GRAMMAR_OK) {
            ++documents;
            vemba_grammar_free(grammar);  // start a new document
            grammar = vemba_grammar_init(rules.data(), rules.size(), parsed.symbols.at("root"));
        }
        const double t = seconds_since(t0);
        t_step += t;
        ++tokens;
        state.SetIterationTime(t);
    }
    vemba_grammar_free(grammar);
    state.counters["ms_per_token"] = t_step / (double) tokens * 1e3;
    state.counters["x_decode"] = t_step / t_decode;
    state.counters["tokens_per_document"] = (double) tokens / (double) (documents + 1);
}
BENCHMARK(BM_grammar_step)->Arg(32000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
