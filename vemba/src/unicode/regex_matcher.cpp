// Parser, compiler and backtracking loop of the heap-stack regular-expression matcher.
#include "regex_matcher.h"

#include <limits>
#include <type_traits>

namespace vemba_unicode {

namespace {

// Also the initial value of the registers, since no position in a text reaches it.
constexpr size_t NO_MATCH = std::numeric_limits<size_t>::max();
// Stands in a frame's pc to say that the frame undoes a register and is not a choice point.
// Programs are limited to MAX_PROGRAM instructions, so no real pc equals it.
constexpr uint32_t RESTORE = std::numeric_limits<uint32_t>::max();
// Marks a repetition without upper limit. number() rejects anything above MAX_PROGRAM, so no
// written count can be mistaken for it.
constexpr uint32_t UNBOUNDED = std::numeric_limits<uint32_t>::max();
// Counted repetitions are unrolled; past this size the standard library handles the expression.
constexpr size_t MAX_PROGRAM = 1 << 16;

// Thrown anywhere in the parser or in emit and caught in compile, which turns it into a false
// result.
struct unsupported {};

}  // namespace

template <typename CharT>
struct regex_matcher<CharT>::node {
    // A node owns its children by value. SEQ may have none, which matches the empty string;
    // LOOKAHEAD and REPEAT have exactly one.
    enum kind_t { EMPTY, CHAR, ANY, CLASS, BOL, EOL, WORD_BOUNDARY, NOT_WORD_BOUNDARY, LOOKAHEAD, SEQ, ALT, REPEAT };
    kind_t            kind = EMPTY;
    CharT             ch = 0;
    // Index into the matcher's classes_, used when kind is CLASS.
    uint32_t          cls = 0;
    bool              negative = false;  // LOOKAHEAD
    bool              greedy = true;     // REPEAT
    uint32_t          min = 0, max = 0;  // REPEAT
    std::vector<node> kids;
};

// Recursive descent over the expression; recursion follows the nesting of the expression, never
// the text. Throws `unsupported` for what is left to the standard library.
template <typename CharT>
class regex_matcher<CharT>::parser {
public:
    // Keeps references only, so matcher and expression must outlive the parser. Parsing also adds
    // classes to the matcher, which is why compile empties classes_ beforehand.
    parser(regex_matcher & m, const std::basic_string<CharT> & s) : m_(m), s_(s) {}

    node parse() {
        node n = disjunction();
        // disjunction stops at a closing parenthesis that it did not open. In "a)b" it returns at
        // index 1, and the rest is refused here.
        if (i_ != s_.size()) {
            throw unsupported{};
        }
        return n;
    }

private:
    using uchar = std::make_unsigned_t<CharT>;

    bool at_end() const { return i_ >= s_.size(); }
    bool peek(char c) const { return !at_end() && s_[i_] == static_cast<CharT>(c); }
    bool peek_at(size_t k, char c) const { return i_ + k < s_.size() && s_[i_ + k] == static_cast<CharT>(c); }
    // Throwing at the end lets the callers read on without testing: an unclosed "[a" or a lone
    // trailing backslash ends here.
    CharT next() {
        if (at_end()) {
            throw unsupported{};
        }
        return s_[i_++];
    }
    static bool is_digit(CharT c) { return c >= CharT('0') && c <= CharT('9'); }

    node disjunction() {
        node alt;
        alt.kind = node::ALT;
        alt.kids.push_back(alternative());
        while (peek('|')) {
            ++i_;
            alt.kids.push_back(alternative());
        }
        // A single alternative is passed up without its ALT wrapper.
        return alt.kids.size() == 1 ? std::move(alt.kids[0]) : alt;
    }

    // Stops before '|' and ')' and leaves them to the caller. An empty side, as in "a|", becomes a
    // SEQ without children.
    node alternative() {
        node seq;
        seq.kind = node::SEQ;
        while (!at_end() && !peek('|') && !peek(')')) {
            node atom_node = atom();
            seq.kids.push_back(quantified(std::move(atom_node)));
        }
        return seq;
    }

    // Wraps the atom in a REPEAT if a quantifier follows. "{3}" gives 3 and 3, "{2,}" gives 2 and
    // UNBOUNDED, and "{2,5}?" gives 2 and 5, not greedy. One quantifier is taken per atom: the
    // second star of "a**" reaches atom(), which refuses it.
    node quantified(node atom_node) {
        uint32_t min = 0, max = 0;
        if (peek('*')) {
            ++i_, min = 0, max = UNBOUNDED;
        } else if (peek('+')) {
            ++i_, min = 1, max = UNBOUNDED;
        } else if (peek('?')) {
            ++i_, min = 0, max = 1;
        } else if (peek('{')) {
            ++i_;
            min = number();
            max = min;
            if (peek(',')) {
                ++i_;
                max = peek('}') ? UNBOUNDED : number();
            }
            if (!peek('}')) {
                throw unsupported{};
            }
            ++i_;
        } else {
            return atom_node;
        }
        node rep;
        rep.kind = node::REPEAT;
        rep.min = min;
        rep.max = max;
        if (peek('?')) {
            ++i_;
            rep.greedy = false;
        }
        rep.kids.push_back(std::move(atom_node));
        return rep;
    }

    uint32_t number() {
        if (at_end() || !is_digit(s_[i_])) {
            throw unsupported{};
        }
        uint64_t v = 0;
        while (!at_end() && is_digit(s_[i_])) {
            v = v * 10 + static_cast<uint64_t>(s_[i_++] - CharT('0'));
            // Checked after every digit, so a long row of digits cannot overflow v.
            if (v > MAX_PROGRAM) {
                throw unsupported{};
            }
        }
        return static_cast<uint32_t>(v);
    }

    // Reads one unit without its quantifier. A lone ']' or '}' falls through to the last branch
    // and is an ordinary character.
    node atom() {
        node n;
        const CharT c = next();
        if (c == CharT('.')) {
            n.kind = node::ANY;
        } else if (c == CharT('^')) {
            n.kind = node::BOL;
        } else if (c == CharT('$')) {
            n.kind = node::EOL;
        } else if (c == CharT('(')) {
            if (peek('?')) {
                ++i_;
                const CharT k = next();
                if (k == CharT('=') || k == CharT('!')) {
                    n.kind = node::LOOKAHEAD;
                    n.negative = k == CharT('!');
                    n.kids.push_back(disjunction());
                } else if (k == CharT(':')) {
                    // A non-capturing group simply becomes the node of its contents, without a
                    // wrapper.
                    n = disjunction();
                } else {
                    throw unsupported{};
                }
            } else {
                n = disjunction();  // captures are not reported, so a group is only grouping
            }
            // disjunction returns at ')' or at the end of the expression. In the second case
            // next() throws, so a missing parenthesis is refused as well.
            if (next() != CharT(')')) {
                throw unsupported{};
            }
        } else if (c == CharT('[')) {
            n.kind = node::CLASS;
            n.cls = bracket();
        } else if (c == CharT('\\')) {
            n = escape_outside();
        } else if (c == CharT('*') || c == CharT('+') || c == CharT('?') || c == CharT('{')) {
            throw unsupported{};
        } else {
            n.kind = node::CHAR;
            n.ch = c;
        }
        return n;
    }

    // The escapes the standard library reads as one character (table, \cX, \xHH, \uHHHH, identity);
    // returns false for a class escape, which the caller handles.
    bool escape_char(CharT c, bool in_bracket, CharT & out) {
        switch (static_cast<uchar>(c)) {
        case '0': out = CharT(0); return true;
        case 'f': out = CharT('\f'); return true;
        case 'n': out = CharT('\n'); return true;
        case 'r': out = CharT('\r'); return true;
        case 't': out = CharT('\t'); return true;
        case 'v': out = CharT('\v'); return true;
        case 'b':
            if (!in_bracket) {
                throw unsupported{};  // word boundary: handled by the caller before this point
            }
            out = CharT('\b');
            return true;
        case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
            return false;
        case 'c':
            out = next();  // the library takes the letter after \c as itself
            return true;
        case 'x': case 'u': {
            const int digits = c == CharT('x') ? 2 : 4;
            uint32_t v = 0;
            // Exactly the stated number of digits must follow. "\x41" gives 4 * 16 + 1 = 65, the
            // letter A.
            for (int k = 0; k < digits; ++k) {
                const CharT h = next();
                const int d = m_.traits_.value(h, 16);
                if (d < 0) {
                    throw unsupported{};
                }
                v = v * 16 + static_cast<uint32_t>(d);
            }
            out = static_cast<CharT>(v);
            return true;
        }
        default:
            if (is_digit(c) || c == CharT('B')) {
                throw unsupported{};  // back-reference, or \B inside a class
            }
            out = c;
            return true;
        }
    }

    // The class of \d, \s or \w, also for the negated spellings \D, \S, \W.
    class_mask class_of(CharT c) const {
        // Setting bit 0x20 makes an ASCII letter lower case: 'D' is 0x44 and becomes 0x64, 'd'.
        // The negation is recorded by the callers.
        const CharT name[1] = {static_cast<CharT>(c | 0x20)};
        return m_.traits_.lookup_classname(name, name + 1);
    }

    static bool is_upper_class_escape(CharT c) { return c == CharT('D') || c == CharT('S') || c == CharT('W'); }

    node escape_outside() {
        node n;
        const CharT c = next();
        // Both boundary escapes must be taken before escape_char, which throws for them outside a
        // bracket.
        if (c == CharT('b')) {
            n.kind = node::WORD_BOUNDARY;
            return n;
        }
        if (c == CharT('B')) {
            n.kind = node::NOT_WORD_BOUNDARY;
            return n;
        }
        CharT ch = 0;
        if (escape_char(c, false, ch)) {
            n.kind = node::CHAR;
            n.ch = ch;
            return n;
        }
        char_class cls;
        // With only one class in the set, \D can be stored as \d with the whole set negated.
        // Inside a bracket this would also flip the other items, so bracket_item keeps a separate
        // list.
        cls.negated = is_upper_class_escape(c);
        cls.classes = class_of(c);
        cls.has_classes = true;
        n.kind = node::CLASS;
        n.cls = m_.add_class(std::move(cls));
        return n;
    }

    // One bracket item: a character (returns true) or a class that was added to `cls`.
    bool bracket_item(char_class & cls, CharT & out) {
        const CharT c = next();
        // Only '[' followed by ':', '.' or '=' opens a named item; any other '[' inside a bracket
        // is a plain character.
        if (c == CharT('[') && (peek(':') || peek('.') || peek('='))) {
            if (!peek(':')) {
                throw unsupported{};  // collating elements and equivalence classes
            }
            ++i_;
            const size_t start = i_;
            // A name without its closing ":]" runs into the end of the expression, where next()
            // throws.
            while (!(peek(':') && peek_at(1, ']'))) {
                next();
            }
            const class_mask mask = m_.traits_.lookup_classname(s_.data() + start, s_.data() + i_);
            i_ += 2;
            cls.classes |= mask;
            cls.has_classes = true;
            return false;
        }
        if (c != CharT('\\')) {
            out = c;
            return true;
        }
        const CharT e = next();
        if (escape_char(e, true, out)) {
            return true;
        }
        if (is_upper_class_escape(e)) {
            // These masks cannot be merged into one: [\D\S] accepts what is not a digit or not a
            // space, whereas negating the combined mask would demand both.
            cls.negated_classes.push_back(class_of(e));
        } else {
            cls.classes |= class_of(e);
            cls.has_classes = true;
        }
        return false;
    }

    // Entered after the opening '['. A ']' straight after '[' or '[^' closes the set at once,
    // leaving it empty or, when negated, matching every character.
    uint32_t bracket() {
        char_class cls;
        if (peek('^')) {
            ++i_;
            cls.negated = true;
        }
        while (!peek(']')) {
            CharT lo = 0;
            if (!bracket_item(cls, lo)) {
                continue;
            }
            // A '-' forms a range only between two characters. In "[a-]" it stands before the
            // closing bracket and is read as a plain character in the next round, and a class as
            // upper end, as in "[a-\d]", is refused.
            if (peek('-') && !peek_at(1, ']')) {
                ++i_;
                CharT hi = 0;
                if (!bracket_item(cls, hi)) {
                    throw unsupported{};
                }
                cls.ranges.emplace_back(lo, hi);
            } else {
                cls.singles.push_back(lo);
            }
        }
        ++i_;
        return m_.add_class(std::move(cls));
    }

    regex_matcher &                  m_;
    const std::basic_string<CharT> & s_;
    size_t                           i_ = 0;
};

// Answers for the first 128 characters are computed once and stored with the class, so the set
// must be complete when it is passed in. The returned index stays valid until the next compile, as
// classes are only appended.
template <typename CharT>
uint32_t regex_matcher<CharT>::add_class(char_class cls) {
    for (unsigned c = 0; c < 128; ++c) {
        cls.ascii[c] = class_matches_slow(cls, static_cast<CharT>(c));
    }
    classes_.push_back(std::move(cls));
    return static_cast<uint32_t>(classes_.size() - 1);
}

template <typename CharT>
bool regex_matcher<CharT>::class_matches_slow(const char_class & cls, CharT c) const {
    bool m = false;
    for (CharT s : cls.singles) {
        m |= s == c;
    }
    for (const auto & [lo, hi] : cls.ranges) {
        m |= lo <= c && c <= hi;
    }
    if (!m && cls.has_classes) {
        m = traits_.isctype(c, cls.classes);
    }
    // Each mask is tested alone: failing to belong to one of them is enough for a match.
    for (const class_mask & mask : cls.negated_classes) {
        m |= !traits_.isctype(c, mask);
    }
    // Flips the result for a negated set: for [^a] and 'a', m is true, equals negated, and the
    // answer is false.
    return m != cls.negated;
}

template <typename CharT>
bool regex_matcher<CharT>::class_matches(const char_class & cls, CharT c) const {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test and index
    // before the table. As unsigned, -23 becomes 233 and takes the slow path.
    const auto u = static_cast<std::make_unsigned_t<CharT>>(c);
    return u < 128 ? cls.ascii[u] : class_matches_slow(cls, c);
}

template <typename CharT>
bool regex_matcher<CharT>::is_word(CharT c) const {
    return traits_.isctype(c, word_mask_);
}

template <typename CharT>
void regex_matcher<CharT>::emit(const node & nd) {
    // Checked on entry to each node, which stops nested counts such as (a{1000}){1000} long before
    // they are fully unrolled. What the last node adds is covered by the final test in compile.
    if (prog_.size() > MAX_PROGRAM) {
        throw unsupported{};
    }
    // Returns an index, not a reference, because emitting children can reallocate prog_. Targets
    // not yet known are filled in later through that index.
    auto add = [&](op code) {
        prog_.push_back(inst{code});
        return static_cast<uint32_t>(prog_.size() - 1);
    };
    auto here = [&] { return static_cast<uint32_t>(prog_.size()); };
    switch (nd.kind) {
    case node::EMPTY: break;
    case node::CHAR: prog_[add(op::CHAR)].ch = nd.ch; break;
    case node::ANY: add(op::ANY); break;
    case node::CLASS: prog_[add(op::CLASS)].a = nd.cls; break;
    case node::BOL: add(op::BOL); break;
    case node::EOL: add(op::EOL); break;
    case node::WORD_BOUNDARY: add(op::WORD_BOUNDARY); break;
    case node::NOT_WORD_BOUNDARY: add(op::NOT_WORD_BOUNDARY); break;
    case node::SEQ:
        for (const node & k : nd.kids) {
            emit(k);
        }
        break;
    // Each alternative but the last gets a SPLIT before it and a JUMP after it. "a|b" becomes 0:
    // SPLIT to 1 or 3, 1: a, 2: JUMP to 4, 3: b. The left side is tried first, as SPLIT prefers a.
    case node::ALT: {
        std::vector<uint32_t> jumps;
        for (size_t k = 0; k < nd.kids.size(); ++k) {
            if (k + 1 < nd.kids.size()) {
                const uint32_t split = add(op::SPLIT);
                prog_[split].a = here();
                emit(nd.kids[k]);
                jumps.push_back(add(op::JUMP));
                prog_[split].b = here();
            } else {
                emit(nd.kids[k]);
            }
        }
        for (uint32_t j : jumps) {
            prog_[j].a = here();
        }
        break;
    }
    // The body is a small program of its own, ending in a flagged MATCH. a points at the body and
    // b behind it, where matching goes on if the assertion holds.
    case node::LOOKAHEAD: {
        const uint32_t look = add(op::LOOKAHEAD);
        prog_[look].flag = nd.negative;
        prog_[look].a = here();
        emit(nd.kids[0]);
        prog_[add(op::MATCH)].flag = true;
        prog_[look].b = here();
        break;
    }
    case node::REPEAT: {
        const node & body = nd.kids[0];
        // The required iterations are plain copies of the body. "a{2,4}" becomes two copies
        // followed by two optional blocks of SPLIT, MARK, a, CHECK, ten instructions in all.
        for (uint32_t k = 0; k < nd.min; ++k) {
            emit(body);
        }
        // Each further iteration records where it began and fails when it consumed nothing,
        // so a body that can match empty cannot loop forever.
        auto optional_iteration = [&](uint32_t split) {
            // Each optional block has its own register, so nested repetitions do not overwrite
            // each other's starting points.
            const uint32_t reg = n_regs_++;
            const uint32_t body_start = here();
            prog_[add(op::MARK)].a = reg;
            emit(body);
            prog_[add(op::CHECK)].a = reg;
            // SPLIT tries a first and keeps b for backtracking, so greediness is just the choice
            // of which of the two holds the body; the exit takes the other.
            if (nd.greedy) {
                prog_[split].a = body_start;
            } else {
                prog_[split].b = body_start;
            }
        };
        auto set_exit = [&](uint32_t split, uint32_t target) {
            if (nd.greedy) {
                prog_[split].b = target;
            } else {
                prog_[split].a = target;
            }
        };
        // "a*" becomes 0: SPLIT to 1 or 5, 1: MARK, 2: a, 3: CHECK, 4: JUMP to 0. The exit is set
        // after the JUMP has been emitted, so it points behind the loop.
        if (nd.max == UNBOUNDED) {
            const uint32_t split = add(op::SPLIT);
            optional_iteration(split);
            prog_[add(op::JUMP)].a = split;
            set_exit(split, here());
        } else {
            std::vector<uint32_t> splits;
            for (uint32_t k = nd.min; k < nd.max; ++k) {
                const uint32_t split = add(op::SPLIT);
                optional_iteration(split);
                splits.push_back(split);
            }
            // All blocks leave to the same place behind the last one: giving up one optional
            // iteration gives up those after it.
            for (uint32_t split : splits) {
                set_exit(split, here());
            }
        }
        break;
    }
    }
}

// False means that the expression is not handled here. matches may run only after a true result,
// since run starts by reading prog_[0], and a refused expression leaves the program empty.
// Everything from an earlier compile is dropped first.
template <typename CharT>
bool regex_matcher<CharT>::compile(const std::basic_string<CharT> & expr) {
    prog_.clear();
    classes_.clear();
    n_regs_ = 0;
    const CharT w[1] = {CharT('w')};
    word_mask_ = traits_.lookup_classname(w, w + 1);
    try {
        parser p(*this, expr);
        const node root = p.parse();
        emit(root);
        prog_.push_back(inst{op::MATCH});
    } catch (const unsupported &) {
        prog_.clear();
        return false;
    }
    return prog_.size() <= MAX_PROGRAM;
}

// Runs the program from `pc` at `start`; returns the end of the first match in priority order,
// or NO_MATCH. Choice points live in `stack` above its size at entry; a lookahead runs on the
// same stack and drops its own choice points when it returns, which makes it atomic.
template <typename CharT>
size_t regex_matcher<CharT>::run(uint32_t pc, const CharT * text, size_t n, size_t start, bool not_null,
                                 std::vector<size_t> & regs, std::vector<frame> & stack) const {
    // Frames below this level belong to the run that called this one and must not be popped here.
    const size_t base = stack.size();
    size_t pos = start;
    for (;;) {
        const inst & in = prog_[pc];
        bool ok = true;
        switch (in.code) {
        case op::CHAR:
            ok = pos < n && text[pos] == in.ch;
            // pos advances only on success. pc advances either way, which does not matter on
            // failure because backtracking sets it anew.
            pos += ok, ++pc;
            break;
        case op::ANY: {
            ok = pos < n;
            if (ok) {
                const CharT c = text[pos];
                ok = c != CharT('\n') && c != CharT('\r');
                // The line and paragraph separators do not fit in a one-byte character, so they
                // are tested for wider types only.
                if constexpr (sizeof(CharT) > 1) {
                    ok = ok && c != CharT(0x2028) && c != CharT(0x2029);
                }
            }
            pos += ok, ++pc;
            break;
        }
        case op::CLASS:
            ok = pos < n && class_matches(classes_[in.a], text[pos]);
            pos += ok, ++pc;
            break;
        case op::SPLIT:
            // Saves the second branch with the current position and goes on with the first.
            stack.push_back(frame{in.b, 0, pos});
            pc = in.a;
            break;
        case op::JUMP:
            pc = in.a;
            break;
        case op::BOL:
            // Positions count from the start of the text, not of the search, so '^' fails at every
            // later start; line breaks do not count as a beginning.
            ok = pos == 0, ++pc;
            break;
        case op::EOL:
            ok = pos == n, ++pc;
            break;
        case op::WORD_BOUNDARY:
        case op::NOT_WORD_BOUNDARY: {
            // Beyond either end of the text counts as a non-word character. In "ab cd", position 2
            // has 'b' on its left and a space on its right, so it is a boundary.
            const bool left = pos > 0 && is_word(text[pos - 1]);
            const bool right = pos < n && is_word(text[pos]);
            ok = (left != right) == (in.code == op::WORD_BOUNDARY), ++pc;
            break;
        }
        case op::LOOKAHEAD: {
            // The only recursion in the matcher, as deep as lookaheads are nested in the
            // expression. The end position it finds is dropped, so pos stays where it was.
            // Register values changed by a successful body also stay, but a CHECK is only reached
            // through its own MARK, which sets the register again.
            const bool found = run(in.a, text, n, pos, false, regs, stack) != NO_MATCH;
            ok = found != in.flag;
            pc = in.b;
            break;
        }
        case op::MARK:
            // The old value goes on the stack before it is overwritten, so backtracking past this
            // point brings back the start of the earlier iteration.
            stack.push_back(frame{RESTORE, in.a, regs[in.a]});
            regs[in.a] = pos, ++pc;
            break;
        case op::CHECK:
            // Fails when the iteration ended where it began, which sends the match back to another
            // choice.
            ok = regs[in.a] != pos, ++pc;
            break;
        case op::MATCH:
            // An empty match that is not wanted counts as a failure, so other choices from the
            // same start are still tried. The flagged MATCH of a lookahead is exempt.
            if (in.flag || !not_null || pos != start) {
                stack.resize(base);
                return pos;
            }
            ok = false;
            break;
        }
        // Pops frames until a choice point is found, undoing register changes on the way, so
        // registers, pc and pos agree again when matching resumes. Reaching base means that all
        // choices of this run are used up.
        while (!ok) {
            if (stack.size() == base) {
                return NO_MATCH;
            }
            const frame f = stack.back();
            stack.pop_back();
            if (f.pc == RESTORE) {
                regs[f.reg] = f.pos;
            } else {
                pc = f.pc;
                pos = f.pos;
                ok = true;
            }
        }
    }
}

// The first match at or after `start` (only at `start` when `anchored`; a match of length 0 is
// refused when `not_null`), as [begin, end).
template <typename CharT>
bool regex_matcher<CharT>::search(const CharT * text, size_t n, size_t start, bool anchored, bool not_null,
                                       size_t & begin, size_t & end, std::vector<size_t> & regs,
                                       std::vector<frame> & stack) const {
    // The end of the text is itself a starting point, so that "$" or an empty match can be found
    // at n. begin and end are written only on success, which matches relies on.
    for (size_t s = start; s <= n; ++s) {
        const size_t e = run(0, text, n, s, not_null, regs, stack);
        if (e != NO_MATCH) {
            begin = s;
            end = e;
            return true;
        }
        if (anchored) {
            break;
        }
    }
    return false;
}

// Collects successive matches as pairs of offset and length. Empty matches are included, with
// steps that keep the search from finding the same one again.
template <typename CharT>
std::vector<std::pair<size_t, size_t>> regex_matcher<CharT>::matches(const CharT * text, size_t n) const {
    // Registers and stack are created once and reused for every attempt.
    std::vector<size_t> regs(n_regs_, NO_MATCH);
    std::vector<frame> stack;
    auto find = [&](size_t start, bool anchored, bool not_null, size_t & b, size_t & e) {
        return search(text, n, start, anchored, not_null, b, e, regs, stack);
    };
    std::vector<std::pair<size_t, size_t>> result;
    size_t b = 0, e = 0;
    bool found = find(0, false, false, b, e);
    while (found) {
        result.emplace_back(b, e - b);
        if (e != b) {
            found = find(e, false, false, b, e);
        } else if (e == n) {
            found = false;
        } else {
            // After an empty match, a non-empty one is first sought at the same place, and only
            // then does the search move on by one character. For "a*" on "baa" this gives (0, 0),
            // (1, 2) and (3, 0). The second call can still use e, because a failed search leaves
            // it unchanged.
            found = find(e, true, true, b, e) || find(e + 1, false, false, b, e);
        }
    }
    return result;
}

// The member templates are defined in this source file, so these instantiations are what other
// sources can link against; another character type needs its own line here.
template class regex_matcher<char>;
template class regex_matcher<wchar_t>;

}  // namespace vemba_unicode
