// Feeds arbitrary text to the grammar parser: it must parse or refuse without a crash, and a
// grammar it accepts must be well formed, list without a fault, and run in the engine (or be
// refused there) over pieces of the same input.
#include "grammar/grammar.h"
#include "grammar_fuzz_util.h"
#include "grammar_parser.h"

#include <cstdio>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    vemba_log_set(grammar_fuzz::note, nullptr);
    grammar_fuzz::ambiguous = false;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const grammar_parser::parse_state state = grammar_parser::parse(text.c_str());
    if (state.rules.empty()) {
        if (!state.symbols.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    // Every name has a rule, every rule ends with END and refers only to rules that exist.
    if (state.rules.size() != state.symbols.size()) {
        __builtin_trap();
    }
    for (const auto & rule : state.rules) {
        if (rule.empty() || rule.back().type != VEMBA_GRETYPE_END) {
            __builtin_trap();
        }
        for (const auto & e : rule) {
            if (e.type == VEMBA_GRETYPE_RULE_REF && e.value >= state.rules.size()) {
                __builtin_trap();
            }
        }
    }

    static FILE * sink = fopen("/dev/null", "w");
    grammar_parser::print_grammar(sink, state);

    const auto root = state.symbols.find("root");
    if (root == state.symbols.end()) {
        return 0;
    }
    const auto rules = state.c_rules();
    vemba_grammar * grammar = nullptr;
    try {
        grammar = vemba_grammar_init(rules.data(), rules.size(), root->second);
    } catch (const std::runtime_error &) {
        return 0;
    }
    // The input's own bytes as token texts, four at a time, accepted while the grammar admits them.
    const grammar_token_texts texts = grammar_token_texts_make(
        (size + 3) / 4 + 1, [&](size_t i) { return i * 4 < size ? text.substr(i * 4, 4) : std::string(); },
        [&](size_t i) { return i * 4 >= size; });
    std::vector<vemba_token_data> cands(texts.size());
    for (int step = 0; step < 8; ++step) {
        for (size_t i = 0; i < cands.size(); ++i) {
            cands[i] = { (vemba_token) i, 0.0f, 0.0f };
        }
        vemba_token_data_array array = { cands.data(), cands.size(), false };
        if (grammar_filter_candidates(*grammar, &array, texts, grammar_fuzz::budget) != VEMBA_GRAMMAR_OK) {
            break;
        }
        size_t pick = 0;
        while (pick < cands.size() && cands[pick].logit != 0.0f) {
            ++pick;
        }
        const bool eog = texts.kinds[pick] == grammar_token_texts::END_OF_GENERATION;
        if (grammar_accept_text(*grammar, texts.text(pick), eog) != VEMBA_GRAMMAR_OK && !grammar_fuzz::ambiguous) {
            __builtin_trap();  // a token the filter admitted must be accepted
        }
        if (eog) {
            break;
        }
    }
    vemba_grammar_free(grammar);
    return 0;
}
