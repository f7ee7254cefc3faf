// Grammar text as the grammar engine runs it: parsed, compiled from its rule "root", and used as
// a recognizer of whole texts.
#pragma once

#include "grammar/grammar.h"
#include "grammar_parser.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace grammar_test {

struct grammar_deleter {
    void operator()(vemba_grammar * g) const { vemba_grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<vemba_grammar, grammar_deleter>;

inline void quiet_log(tezo_log_level, const char *, void *) {}

class recognizer {
public:
    // Throws std::runtime_error when the text does not parse or has no rule "root".
    explicit recognizer(const std::string & grammar_text) : parsed_(grammar_parser::parse(grammar_text.c_str())) {
        const auto root = parsed_.symbols.find("root");
        if (parsed_.rules.empty() || root == parsed_.symbols.end()) {
            throw std::runtime_error("the grammar does not parse or has no root rule");
        }
        const auto rules = parsed_.c_rules();
        grammar_.reset(vemba_grammar_init(rules.data(), rules.size(), root->second));
    }

    const vemba_grammar & grammar() const { return *grammar_; }

    // Whether the grammar admits text as a whole: every character continues it and it may end
    // after the last.
    bool accepts(const std::string & text) const {
        grammar_ptr g(vemba_grammar_copy(grammar_.get()));
        vemba_log_set(quiet_log, nullptr);  // a refused text is an error in the log
        const vemba_grammar_status status = grammar_accept_text(*g, text, false);
        const bool complete = status == VEMBA_GRAMMAR_OK && grammar_accept_text(*g, "", true) == VEMBA_GRAMMAR_OK;
        vemba_log_set(nullptr, nullptr);
        return complete;
    }

private:
    grammar_parser::parse_state parsed_;
    grammar_ptr                 grammar_;
};

}  // namespace grammar_test
