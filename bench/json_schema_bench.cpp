// Converting a function-call schema of 50 properties, a third of them nested objects, into a
// grammar. The baseline measured in the same run is parsing the schema's JSON text ("x_parse" is
// how many parses one conversion costs); the figure to reach is a conversion under 10 ms.
#include "json_schema_to_grammar.h"

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using json = nlohmann::ordered_json;

// Properties of every kind the converter handles: strings with bounds, patterns and formats,
// numbers, enums, arrays, nested objects and references.
json fifty_property_schema() {
    json props = json::object();
    json required = json::array();
    for (int i = 0; i < 50; ++i) {
        const std::string key = "field_" + std::to_string(i);
        json p;
        switch (i % 6) {
            case 0: p = {{"type", "string"}, {"maxLength", 40}, {"description", "free text"}}; break;
            case 1: p = {{"type", "integer"}}; break;
            case 2: p = {{"enum", {"low", "medium", "high", nullptr}}}; break;
            case 3:
                p = {{"type", "object"},
                     {"properties",
                      {{"code", {{"type", "string"}, {"pattern", "^[A-Z]{2}[0-9]{4}$"}}},
                       {"when", {{"type", "string"}, {"format", "date-time"}}},
                       {"amount", {{"type", "number"}}},
                       {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 5}}}}},
                     {"required", {"code"}}};
                break;
            case 4: p = {{"$ref", "#/definitions/address"}}; break;
            default:
                p = {{"type", "array"},
                     {"items", {{"type", "object"}, {"properties", {{"x", {{"type", "number"}}}, {"y", {{"type", "number"}}}}}}},
                     {"minItems", 1}};
        }
        props[key] = p;
        if (i % 3 == 0) {
            required.push_back(key);
        }
    }
    json schema = {{"type", "object"}, {"properties", props}, {"required", required}};
    schema["definitions"] = {
        {"address",
         {{"type", "object"},
          {"properties",
           {{"street", {{"type", "string"}}}, {"city", {{"type", "string"}}}, {"zip", {{"type", "string"}, {"pattern", "^[0-9]{5}$"}}}}},
          {"required", {"city"}}}}};
    return schema;
}

double seconds_of(auto && f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_convert_50_properties(benchmark::State & state) {
    const json schema = fifty_property_schema();
    const std::string text = schema.dump();
    double parse = 0;
    const int parse_reps = 20;
    for (int i = 0; i < parse_reps; ++i) {
        parse += seconds_of([&] { benchmark::DoNotOptimize(json::parse(text)); });
    }
    parse /= parse_reps;
    double convert = 0;
    size_t grammar_bytes = 0;
    for (auto _ : state) {
        convert += seconds_of([&] {
            const std::string grammar = json_schema_to_grammar(schema);
            grammar_bytes = grammar.size();
            benchmark::DoNotOptimize(grammar.data());
        });
    }
    const double per_conversion = convert / static_cast<double>(state.iterations());
    state.counters["ms"] = per_conversion * 1e3;
    state.counters["x_parse"] = per_conversion / parse;
    state.counters["grammar_kB"] = static_cast<double>(grammar_bytes) / 1024.0;
}

}  // namespace

BENCHMARK(BM_convert_50_properties)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
