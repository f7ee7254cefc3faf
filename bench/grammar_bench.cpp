// The grammar step per token on an inference context over a 32,000-token byte-pair vocabulary of
// the tests' factory, with a JSON grammar: vemba_sample_grammar over the whole candidate list and
// vemba_grammar_accept_token with the best admitted token, as a sampler runs them.
// - BM_grammar_token: one step, against rendering and decoding every token's piece once
//   ("x_decode_all", what a step would cost at least if the texts were not kept decoded);
// - BM_grammar_new_document: a new grammar and its first filter (what every request pays),
//   against the steady step measured in the same run ("x_step").
#include "grammar/grammar.h"
#include "grammar_parser.h"
#include "model_like_logits.h"
#include "vemba_bench_models.h"

#include "support/temp_dir.h"
#include "support/tiny_model.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vk_bench::clock_type;
using vk_bench::model_like_logits;
using vk_bench::seconds;

const char * json_grammar =
    "root   ::= object\n"
    "value  ::= object | array | string | number | (\"true\" | \"false\" | \"null\") ws\n"
    "object ::= \"{\" ws ( string \":\" ws value ( \",\" ws string \":\" ws value )* )? \"}\" ws\n"
    "array  ::= \"[\" ws ( value ( \",\" ws value )* )? \"]\" ws\n"
    "string ::= \"\\\"\" ( [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ([\"\\\\/bfnrt] | \"u\" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]) )* \"\\\"\" ws\n"
    "number ::= (\"-\"? ([0-9] | [1-9] [0-9]*)) (\".\" [0-9]+)? ([eE] [-+]? [0-9]+)? ws\n"
    "ws     ::= ([ \\t\\n] ws)?\n";

// A vocabulary-only model of n tokens and a context over it.
std::unique_ptr<vk_bench::model_and_context> load_vocabulary(uint32_t n) {
    vk_test::temp_dir dir;
    const std::string path = vk_test::write_tiny_model(dir, vk_test::vocab_only_spec(vk_test::tiny_vocab::bpe, n));
    vemba_log_set(vk_bench::quiet, nullptr);
    auto vm = std::make_unique<vk_bench::model_and_context>();
    vemba_model_params mp = vemba_model_default_params();
    mp.progress_callback = vk_bench::quiet_progress;
    mp.vocab_only = true;
    vm->model = vemba_load_model_from_file(path.c_str(), mp);
    if (vm->model) {
        vm->ctx = vemba_new_context_with_model(vm->model, vemba_context_default_params());
    }
    vemba_log_set(nullptr, nullptr);
    return vm;
}

struct grammar_source {
    grammar_parser::parse_state              parsed = grammar_parser::parse(json_grammar);
    std::vector<const vemba_grammar_element *> rules  = parsed.c_rules();
    vemba_grammar * make() const { return vemba_grammar_init(rules.data(), rules.size(), parsed.symbols.at("root")); }
};

template <typename F> double seconds_of(F && f) {
    const auto t0 = clock_type::now();
    f();
    return seconds(t0, clock_type::now());
}

// Rendering every token's piece and decoding it: the work of keeping the texts decoded.
double decode_all_seconds(const vemba_model * model, size_t n) {
    std::vector<uint32_t> cpts;
    return seconds_of([&] {
        char buf[256];
        for (size_t i = 0; i < n; ++i) {
            const int32_t len = vemba_token_to_piece(model, (vemba_token) i, buf, sizeof(buf), false);
            decode_utf8_append(std::string_view(buf, len > 0 ? (size_t) len : 0), { 0, 0 }, cpts);
        }
        benchmark::DoNotOptimize(cpts.data());
    });
}

void fill(std::vector<vemba_token_data> & cur, const std::vector<float> & logits) {
    cur.clear();
    for (size_t i = 0; i < logits.size(); ++i) {
        cur.push_back({ (vemba_token) i, logits[i], 0.0f });
    }
}

// One step: filter, pick the best admitted token, accept it; a new document after an end.
struct stepper {
    vemba_context *               ctx;
    const grammar_source &        source;
    std::vector<float>            logits;
    std::vector<vemba_token_data> cur;
    std::mt19937                  rng{ 5 };
    vemba_grammar *               grammar;
    size_t                        documents = 0;

    stepper(vemba_context * c, const grammar_source & s, size_t n)
        : ctx(c), source(s), logits(model_like_logits(n, 4)), grammar(s.make()) {
        cur.reserve(n);
    }
    ~stepper() { vemba_grammar_free(grammar); }

    void step() {
        fill(cur, logits);
        for (int j = 0; j < 64; ++j) {  // vary the picks from token to token
            cur[rng() % cur.size()].logit += 30.0f;
        }
        vemba_token_data_array list = { cur.data(), cur.size(), false };
        const vemba_grammar_status status = vemba_sample_grammar(ctx, &list, grammar);
        const vemba_token best = vemba_sample_token_greedy(nullptr, &list);
        if (status != VEMBA_GRAMMAR_OK || vemba_token_is_eog(vemba_get_model(ctx), best) ||
            vemba_grammar_accept_token(ctx, grammar, best) != VEMBA_GRAMMAR_OK) {
            ++documents;
            vemba_grammar_free(grammar);
            grammar = source.make();
        }
    }
};

// The vocabulary of a run, the grammar and a stepper that has taken its first step (so the texts
// are decoded). The log is quiet while it lives: a greedy walk meets dead ends, which warn.
struct grammar_run {
    std::unique_ptr<vk_bench::model_and_context> vm;
    grammar_source                               source;
    std::unique_ptr<stepper>                     s;

    explicit grammar_run(benchmark::State & state) : vm(load_vocabulary((uint32_t) state.range(0))) {
        if (!vm->ctx) {
            state.SkipWithError("the vocabulary did not load");
            return;
        }
        vemba_log_set(vk_bench::quiet, nullptr);
        s = std::make_unique<stepper>(vm->ctx, source, (size_t) state.range(0));
        s->step();
    }
    ~grammar_run() { vemba_log_set(nullptr, nullptr); }
};

void BM_grammar_token(benchmark::State & state) {
    grammar_run run(state);
    if (!run.s) {
        return;
    }
    double t_step = 0;
    double t_decode = 0;
    for (auto _ : state) {
        t_decode += decode_all_seconds(run.vm->model, (size_t) state.range(0));
        const double t = seconds_of([&] { run.s->step(); });
        t_step += t;
        state.SetIterationTime(t);
    }
    const double iters = (double) state.iterations();
    state.counters["ms_per_token"] = t_step / iters * 1e3;
    state.counters["x_decode_all"] = t_step / t_decode;
    state.counters["tokens_per_document"] = iters / (double) (run.s->documents + 1);
}
BENCHMARK(BM_grammar_token)->Arg(32000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_grammar_new_document(benchmark::State & state) {
    grammar_run run(state);
    if (!run.s) {
        return;
    }
    const std::vector<float> logits = model_like_logits((size_t) state.range(0), 6);
    std::vector<vemba_token_data> cur;
    cur.reserve(logits.size());
    double t_new = 0;
    double t_step = 0;
    for (auto _ : state) {
        t_step += seconds_of([&] { run.s->step(); });
        const double t = seconds_of([&] {
            vemba_grammar * g = run.source.make();
            fill(cur, logits);
            vemba_token_data_array list = { cur.data(), cur.size(), false };
            benchmark::DoNotOptimize(vemba_sample_grammar(run.vm->ctx, &list, g));
            vemba_grammar_free(g);
        });
        t_new += t;
        state.SetIterationTime(t);
    }
    const double iters = (double) state.iterations();
    state.counters["ms_per_document"] = t_new / iters * 1e3;
    state.counters["x_step"] = t_new / t_step;
}
BENCHMARK(BM_grammar_new_document)->Arg(32000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
