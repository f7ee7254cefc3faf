// Feeds arbitrary element arrays to the grammar engine: vemba_grammar_init must refuse what it
// cannot run, and a grammar it accepts must filter and accept token texts without a fault, a
// token the filter admits must be accepted, and a copy must follow the same path as its source.
#include "grammar/grammar.h"
#include "grammar_fuzz_util.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Code points for character elements: a small alphabet most of the time, so that texts match,
// and the edges of the code-point ranges otherwise.
uint32_t code_point(uint8_t b) {
    static const uint32_t edges[] = { 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0xFFFFFFFF };
    if (b < 0xC0) {
        return 'a' + b % 6;
    }
    if (b < 0xE0) {
        return 0xE0 + b % 32;
    }
    return edges[b % 8];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 2 || size > 2048) {
        return 0;
    }
    vemba_log_set(grammar_fuzz::note, nullptr);
    grammar_fuzz::ambiguous = false;
    const size_t n_rules = 1 + data[0] % 6;
    const size_t start = data[1] % n_rules;

    // Element pairs up to a 0xFF byte, then token texts separated by 0xFE bytes.
    std::vector<std::vector<vemba_grammar_element>> rules(1);
    size_t pos = 2;
    while (pos + 1 < size && data[pos] != 0xFF) {
        const uint32_t type = data[pos] % 8;
        const uint8_t v = data[pos + 1];
        uint32_t value = v;
        if (type == VEMBA_GRETYPE_RULE_REF) {
            value = v % (n_rules + 1);
        } else if (type >= VEMBA_GRETYPE_CHAR && type <= VEMBA_GRETYPE_CHAR_ALT) {
            value = code_point(v);
        }
        rules.back().push_back({ (vemba_gretype) type, value });
        if (type == VEMBA_GRETYPE_END) {
            rules.emplace_back();
        }
        pos += 2;
    }
    rules.resize(n_rules);
    for (auto & r : rules) {
        r.push_back({ VEMBA_GRETYPE_END, 0 });
    }
    std::vector<std::string> pieces = { "" };
    for (++pos; pos < size; ++pos) {
        if (data[pos] == 0xFE) {
            pieces.emplace_back();
        } else {
            pieces.back() += (char) data[pos];
        }
    }

    std::vector<const vemba_grammar_element *> pointers;
    for (const auto & r : rules) {
        pointers.push_back(r.data());
    }
    vemba_grammar * grammar = nullptr;
    try {
        grammar = vemba_grammar_init(pointers.data(), pointers.size(), start);
    } catch (const std::runtime_error &) {
        return 0;
    }
    vemba_grammar * copy = vemba_grammar_copy(grammar);

    // The last piece doubles as the end-of-generation token.
    const grammar_token_texts texts = grammar_token_texts_make(
        pieces.size(), [&](size_t i) { return pieces[i]; }, [&](size_t i) { return i + 1 == pieces.size(); });
    std::vector<vemba_token_data> cands(texts.size());
    for (size_t step = 0; step < pieces.size() && step < 16; ++step) {
        // Each step tries the pieces from a different one on, whatever the filter said.
        for (size_t i = 0; i < cands.size(); ++i) {
            cands[i] = { (vemba_token) i, 0.0f, 0.0f };
        }
        vemba_token_data_array array = { cands.data(), cands.size(), false };
        const vemba_grammar_status status = grammar_filter_candidates(*grammar, &array, texts, grammar_fuzz::budget);
        const size_t pick = step % pieces.size();
        const bool admitted = status == VEMBA_GRAMMAR_OK && cands[pick].logit == 0.0f;
        const bool eog = texts.kinds[pick] == grammar_token_texts::END_OF_GENERATION;
        const vemba_grammar_status a = grammar_accept_text(*grammar, texts.text(pick), eog);
        const vemba_grammar_status b = grammar_accept_text(*copy, texts.text(pick), eog);
        if (a != b || grammar->stacks.size() != copy->stacks.size()) {
            __builtin_trap();
        }
        if (admitted && a != VEMBA_GRAMMAR_OK && !grammar_fuzz::ambiguous) {
            __builtin_trap();
        }
        for (const auto & stack : grammar->stacks) {
            if (!stack.empty() && stack.back()->type != VEMBA_GRETYPE_CHAR &&
                stack.back()->type != VEMBA_GRETYPE_CHAR_NOT) {
                __builtin_trap();
            }
        }
    }
    vemba_grammar_free(grammar);
    vemba_grammar_free(copy);
    return 0;
}
