// Grammar text into the rules the grammar engine runs.
//
// The notation: one rule per line, `name ::= alternatives`, alternatives separated by "|", each a
// sequence of double-quoted literals, bracketed character classes ("[a-z]", "[^0-9]"), rule
// names (ASCII letters, digits and "-") and parenthesised groups, with the postfix operators
// "*", "+" and "?". "#" starts a comment that runs to the line end. A definition goes on over a
// line break after "::=", after "|" and inside a group. Escapes: \x, \u and \U with 2, 4 and 8
// hex digits, \t, \r, \n, \\, \", \[ and \]. Groups and operators become generated rules named
// after the rule being defined, an underscore and their id ("root_1").
//
// Separate calls may run on separate threads.
#pragma once

#include "vemba.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace grammar_parser {

// Groups may nest this deep; deeper text is a syntax error rather than a deep recursion.
constexpr int max_nesting = 256;

struct parse_state {
    std::map<std::string, uint32_t> symbols;               // rule name -> id, ids dense from 0
    std::vector<std::vector<vemba_grammar_element>> rules;  // by id, each closed by END

    // The address of each rule's first element in id order, the form vemba_grammar_init takes.
    // Valid while the state lives unchanged.
    std::vector<const vemba_grammar_element *> c_rules() const;
};

// Parses 0-terminated grammar text. On a syntax error writes "parse: error parsing grammar: "
// and the message to standard error and returns the empty state, which also stands for a text
// of blanks and comments only. Never throws.
parse_state parse(const char * src);

// Writes one line per rule ("name ::= [a] other | [^x-z] "); characters outside 0x20 to 0x7F
// as "<U+XXXX>". A malformed state stops the listing with a message on standard error. Never
// throws.
void print_grammar(FILE * file, const parse_state & state);

} // namespace grammar_parser
