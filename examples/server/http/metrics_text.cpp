/*
 * Turns the engine's metrics result into the text that a scraper reads. format_metrics_text pulls
 * the raw numbers out of the JSON, derives seconds, rates and a ratio from them, and writes every
 * metric through metric_value_text, so that all samples share one number format.
 */
#include "http/metrics_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

std::string metric_value_text(double value) {
    // NaN and the infinities are dealt with first because the number formatting below would spell
    // them "nan" and "inf" instead of the words returned here.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // Up to 2^53 a double holds every integer exactly and the cast to long long is in range: 3.0
    // is written "3". Larger whole numbers and fractions such as 0.25 go to to_chars.
    if (value == std::floor(value) && std::fabs(value) <= 9007199254740992.0) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%lld", (long long) value);
        return buf;
    }
    char buf[64];
    // The shortest form of a double fits well within 64 characters, so the error code is not
    // looked at. to_chars writes no terminating zero, hence the length taken from r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof(buf), value);
    return std::string(buf, r.ptr);
}

namespace {

// Tokens per second over a time in milliseconds: 0 without tokens, infinite for no time.
double throughput(uint64_t n_tokens, double t_ms) {
    // 50 tokens in 2000 ms give 1000 / 2000 * 50 = 25. The test for no tokens also covers an idle
    // period with no time, where infinity times 0 would be NaN.
    return n_tokens == 0 ? 0.0 : 1000.0 / t_ms * (double) n_tokens;
}

} // namespace

std::string format_metrics_text(const json & data, int32_t n_ctx) {
    // at() throws on a missing key, and all fields are read before any text is built, so a partial
    // body is never returned.
    const uint64_t n_prompt_tokens_processed_total = data.at("n_prompt_tokens_processed_total").get<uint64_t>();
    const uint64_t t_prompt_processing_total       = data.at("t_prompt_processing_total").get<uint64_t>();
    const uint64_t n_tokens_predicted_total        = data.at("n_tokens_predicted_total").get<uint64_t>();
    const uint64_t t_tokens_generation_total       = data.at("t_tokens_generation_total").get<uint64_t>();
    const uint64_t n_prompt_tokens_processed       = data.at("n_prompt_tokens_processed").get<uint64_t>();
    const double   t_prompt_processing             = data.at("t_prompt_processing").get<double>();
    const uint64_t n_tokens_predicted              = data.at("n_tokens_predicted").get<uint64_t>();
    const double   t_tokens_generation             = data.at("t_tokens_generation").get<double>();
    const int32_t  kv_cache_used_cells             = data.at("kv_cache_used_cells").get<int32_t>();

    struct metric {
        const char * name;
        const char * type;
        const char * help;
        double       value;
    };
    // The total times arrive in milliseconds and are published in seconds: 1500 becomes 1.5. The
    // cache ratio is divided as doubles, so 512 used cells of 2048 give 0.25. Every value is held
    // as a double, so a counter beyond 2^53 is rounded.
    const metric metrics[] = {
        { "prompt_tokens_total", "counter", "Number of prompt tokens processed.", (double) n_prompt_tokens_processed_total },
        { "prompt_seconds_total", "counter", "Prompt process time", (double) t_prompt_processing_total / 1.e3 },
        { "tokens_predicted_total", "counter", "Number of generation tokens processed.", (double) n_tokens_predicted_total },
        { "tokens_predicted_seconds_total", "counter", "Predict process time", (double) t_tokens_generation_total / 1.e3 },
        { "prompt_tokens_seconds", "gauge", "Average prompt throughput in tokens/s.",
          throughput(n_prompt_tokens_processed, t_prompt_processing) },
        { "predicted_tokens_seconds", "gauge", "Average generation throughput in tokens/s.",
          throughput(n_tokens_predicted, t_tokens_generation) },
        { "kv_cache_usage_ratio", "gauge", "KV-cache usage. 1 means 100 percent usage.",
          (double) kv_cache_used_cells / (double) n_ctx },
        { "kv_cache_tokens", "gauge", "KV-cache tokens.", (double) data.at("kv_cache_tokens_count").get<uint64_t>() },
        { "requests_processing", "gauge", "Number of request processing.", (double) data.at("processing").get<uint64_t>() },
        { "requests_deferred", "gauge", "Number of request deferred.", (double) data.at("deferred").get<uint64_t>() },
    };

    std::string text;
    // Each metric's HELP and TYPE lines come directly before its sample, whose line ends, for
    // instance, in "requests_deferred 0".
    for (const metric & m : metrics) {
        text += std::string("# HELP vembakit:") + m.name + " " + m.help + "\n";
        text += std::string("# TYPE vembakit:") + m.name + " " + m.type + "\n";
        text += std::string("vembakit:") + m.name + " " + metric_value_text(m.value) + "\n";
    }
    return text;
}
