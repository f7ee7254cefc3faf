// Pre-tokenizer splitting of English text: the hand-written splitters and the general matcher,
// each against plain UTF-8 decoding of the same text measured in the same run ("x_decode" is how
// many decodes one split costs).
#include "unicode/unicode.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// The vemba3 expression with unlimited numbers: not recognised, so it runs on the general matcher.
std::string vemba3_unlimited() {
    std::string expr(UNICODE_EXPR_VEMBA3);
    return expr.replace(expr.find("\\p{N}{1,3}"), 10, "\\p{N}");
}

std::string english(size_t bytes) {
    const std::string paragraph =
        "It was the best of times, it was the worst of times; it was the age of wisdom, it was the age "
        "of foolishness. We'd had everything before us, we'd had nothing before us - in 1775 they'll say "
        "so. \"Don't you think,\" she asked, \"that it's 12:30 already?\"\n\n  He didn't answer.\n";
    std::string text;
    while (text.size() < bytes) {
        text += paragraph;
    }
    return text;
}

double seconds_of(auto && f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void split_bench(benchmark::State & state, const std::string & expr, size_t bytes) {
    const std::string text = english(bytes);
    double decode = 0;
    const int decode_reps = 5;
    for (int i = 0; i < decode_reps; ++i) {
        decode += seconds_of([&] { benchmark::DoNotOptimize(unicode_cpts_from_utf8(text)); });
    }
    decode /= decode_reps;
    double split = 0;
    for (auto _ : state) {
        split += seconds_of([&] { benchmark::DoNotOptimize(unicode_regex_split(text, {expr})); });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["x_decode"] = split / static_cast<double>(state.iterations()) / decode;
}

void BM_split_gpt2(benchmark::State & state) { split_bench(state, std::string(UNICODE_EXPR_GPT2), 1 << 20); }
void BM_split_vemba3(benchmark::State & state) { split_bench(state, std::string(UNICODE_EXPR_VEMBA3), 1 << 20); }
void BM_split_general_matcher(benchmark::State & state) { split_bench(state, vemba3_unlimited(), 1 << 16); }

}  // namespace

BENCHMARK(BM_split_gpt2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_split_vemba3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_split_general_matcher)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
