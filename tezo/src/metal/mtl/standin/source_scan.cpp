// A small reader of kernel source text: tokens without comments and preprocessor lines, the
// top-level function bodies, and the kernel declarations.
#include "metal/mtl/standin/source_scan.h"

#include <cctype>
#include <cstring>
#include <map>
#include <set>

namespace tezo::mtl {

namespace {

// Turns kernel source text into a list of kernels with their parameter kinds and a flag for
// whether their threads need fibers. The text is first cut into tokens, and everything after that
// works on token indexes. One pass over the tokens collects kernel definitions and host names, a
// second collects the identifiers each top-level body mentions. A fixed-point loop then spreads
// the need to meet other threads from callees to callers. Host names are resolved last, so they
// depend on all three earlier results. Matching is by name only, with no types or overload
// resolution.
struct token {
    std::string text;
    bool ident;
};

// The cast matters: the ctype functions are undefined for negative values, which a plain char
// holding a non-ASCII byte can have.
bool ident_start(char c) { return std::isalpha((unsigned char) c) || c == '_'; }
bool ident_char(char c) { return std::isalnum((unsigned char) c) || c == '_'; }

// Punctuation comes out one character per token, so >> is two closing brackets, which lets nested
// template arguments balance. Literals keep their quotes, so a quoted brace or keyword never
// compares equal to the real one.
std::vector<token> tokenize(const char * s, size_t n) {
    std::vector<token> out;
    size_t i = 0;
    bool line_start = true;
    while (i < n) {
        const char c = s[i];
        if (c == '\n') {
            line_start = true;
            i++;
            continue;
        }
        if (std::isspace((unsigned char) c)) {
            i++;
            continue;
        }
        // Only a # that is first on its line, blanks aside, starts a directive. Dropping it whole
        // keeps a macro's definition, such as that of TEZO_HOST_NAME, from being read as a use of
        // it.
        if (c == '#' && line_start) {
            // A preprocessor line, continued by a trailing backslash.
            while (i < n && s[i] != '\n') {
                // Steps over the backslash here and the newline below, so the loop does not stop
                // at a continued line's end.
                if (s[i] == '\\' && i + 1 < n && s[i + 1] == '\n') {
                    i++;
                }
                i++;
            }
            continue;
        }
        line_start = false;
        if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            while (i < n && s[i] != '\n') {
                i++;
            }
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            i += 2;
            while (i + 1 < n && !(s[i] == '*' && s[i + 1] == '/')) {
                i++;
            }
            // An unclosed comment can leave i past n; the outer loop then simply ends.
            i += 2;
            continue;
        }
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < n && s[j] != c) {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the literal. This can carry j past n in an unclosed literal, hence the clamp on
                // the length below.
                j += s[j] == '\\' ? 2 : 1;
            }
            out.push_back({ std::string(s + i, std::min(j + 1, n) - i), false });
            i = j + 1;
            continue;
        }
        if (ident_start(c)) {
            size_t j = i;
            while (j < n && ident_char(s[j])) {
                j++;
            }
            out.push_back({ std::string(s + i, j - i), true });
            i = j;
            continue;
        }
        if (std::isdigit((unsigned char) c)) {
            size_t j = i;
            // A sign belongs to the number only right after an exponent letter: 1e-5f is one
            // token, while 1-5 is three. The first character is a digit, so s[j - 1] is never read
            // before the token's start.
            while (j < n && (ident_char(s[j]) || s[j] == '.' ||
                             ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E' || s[j - 1] == 'p')))) {
                j++;
            }
            out.push_back({ std::string(s + i, j - i), false });
            i = j;
            continue;
        }
        out.push_back({ std::string(1, c), false });
        i++;
    }
    return out;
}

// The index of the token that closes the bracket opened at open, or the token count.
size_t matching(const std::vector<token> & t, size_t open) {
    const char o = t[open].text[0];
    const char c = o == '(' ? ')' : o == '[' ? ']' : o == '{' ? '}' : '>';
    int depth = 0;
    for (size_t i = open; i < t.size(); i++) {
        if (t[i].text.size() == 1 && t[i].text[0] == o) {
            depth++;
        } else if (t[i].text.size() == 1 && t[i].text[0] == c) {
            if (--depth == 0) {
                return i;
            }
        }
    }
    return t.size();
}

// An index past the end gives false, so callers can look ahead without a bounds check of their
// own.
bool is(const std::vector<token> & t, size_t i, const char * s) { return i < t.size() && t[i].text == s; }

// A product of SIMD-group matrices may gather an operand from the other lanes.
bool meets_other_threads(const std::string & id) {
    return id == "threadgroup_barrier" || id == "simdgroup_barrier" || id.rfind("simd_", 0) == 0 ||
           id.rfind("simdgroup_multiply", 0) == 0;
}

struct index_name {
    const char * name;
    sim::index_attr attr;
};

// Two spellings, threads_per_simdgroup and thread_execution_width, lead to the same attribute.
const index_name index_names[] = {
    { "threadgroup_position_in_grid", sim::index_attr::threadgroup_position_in_grid },
    { "thread_position_in_threadgroup", sim::index_attr::thread_position_in_threadgroup },
    { "threads_per_threadgroup", sim::index_attr::threads_per_threadgroup },
    { "thread_position_in_grid", sim::index_attr::thread_position_in_grid },
    { "thread_index_in_threadgroup", sim::index_attr::thread_index_in_threadgroup },
    { "thread_index_in_simdgroup", sim::index_attr::thread_index_in_simdgroup },
    { "simdgroup_index_in_threadgroup", sim::index_attr::simdgroup_index_in_threadgroup },
    { "threads_per_simdgroup", sim::index_attr::threads_per_simdgroup },
    { "thread_execution_width", sim::index_attr::threads_per_simdgroup },
    { "simdgroups_per_threadgroup", sim::index_attr::simdgroups_per_threadgroup },
    { "threadgroups_per_grid", sim::index_attr::threadgroups_per_grid },
    { "threads_per_grid", sim::index_attr::threads_per_grid },
};

// One parameter's tokens [b, e). False with the reason in error.
bool read_param(const std::vector<token> & t, size_t b, size_t e, scanned_param & p, std::string & error) {
    // The attribute is looked for before the address space and decides alone when present. Any
    // [[...]] whose first word is not in the table is an error, not ignored.
    for (size_t i = b; i + 1 < e; i++) {
        if (is(t, i, "[") && is(t, i + 1, "[")) {
            const std::string & attr = i + 2 < e ? t[i + 2].text : std::string();
            for (const index_name & n : index_names) {
                if (attr == n.name) {
                    p.space = scanned_param::index;
                    p.attr = n.attr;
                    return true;
                }
            }
            error = "attribute '" + attr + "' is not one the stand-in knows (argument slots follow the declaration order)";
            return false;
        }
    }
    // count marks a parameter that carries no index attribute.
    p.attr = sim::index_attr::count;
    // The address space must be the parameter's very first token.
    if (is(t, b, "device")) {
        p.space = scanned_param::device;
    } else if (is(t, b, "constant")) {
        p.space = scanned_param::constant;
    } else if (is(t, b, "threadgroup")) {
        p.space = scanned_param::threadgroup;
    } else {
        error = "a parameter without address space or index attribute";
        return false;
    }
    return true;
}

// Splits the tokens between open and close at commas outside nested brackets, so the comma in T<a,
// b> does not end a parameter. The closing parenthesis ends the last one, which is why the depth
// changes are limited to i < close.
bool read_params(const std::vector<token> & t, size_t open, size_t close, std::vector<scanned_param> & out,
                 std::string & error) {
    size_t b = open + 1;
    int depth = 0;
    for (size_t i = open + 1; i <= close; i++) {
        const std::string & s = t[i].text;
        if (i < close && (s == "(" || s == "[" || s == "<" || s == "{")) {
            depth++;
        } else if (i < close && (s == ")" || s == "]" || s == ">" || s == "}")) {
            depth--;
        } else if ((depth == 0 && s == ",") || i == close) {
            // Only a wholly empty list passes here. After a trailing comma out is not empty, so
            // the empty range goes to read_param and is refused.
            if (i == b && i == close && out.empty()) {
                return true;  // no parameters
            }
            scanned_param p;
            if (!read_param(t, b, i, p, error)) {
                error = "parameter " + std::to_string(out.size()) + ": " + error;
                return false;
            }
            out.push_back(p);
            b = i + 1;
        }
    }
    return true;
}

struct kernel_decl {
    std::vector<scanned_param> params;
    std::set<std::string> uses;  // identifiers of the body (and of a host name's template arguments)
};

} // namespace

bool scan_kernel_source(const char * text, size_t len, std::vector<scanned_kernel> & kernels, std::string & error) {
    const std::vector<token> t = tokenize(text, len);

    std::map<std::string, std::set<std::string>> bodies;  // top-level function: identifiers it uses
    std::map<std::string, kernel_decl> defs;              // kernel functions by their own name
    std::vector<std::pair<std::string, std::string>> names;  // host name, kernel function
    std::map<std::string, std::set<std::string>> alias_uses;

    for (size_t i = 0; i < t.size(); i++) {
        // The explicit size test is needed because t[i + 2] is indexed directly, unlike the calls
        // to is.
        if (is(t, i, "kernel") && is(t, i + 1, "void") && i + 3 < t.size() && t[i + 2].ident && is(t, i + 3, "(")) {
            const std::string name = t[i + 2].text;
            const size_t close = matching(t, i + 3);
            kernel_decl d;
            if (!read_params(t, i + 3, close, d.params, error)) {
                error = name + ": " + error;
                return false;
            }
            if (defs.count(name) != 0) {
                error = name + ": defined twice";
                return false;
            }
            defs[name] = d;
            // A template kernel is an entry point only where a host name instantiates it.
            bool is_template = false;
            // Walks back from the > before kernel to its matching < and checks for template in
            // front, as in template <typename T> kernel void f(...).
            if (i > 0 && is(t, i - 1, ">")) {
                int depth = 0;
                for (size_t q = i - 1; q > 0; q--) {
                    if (t[q].text == ">") depth++;
                    if (t[q].text == "<" && --depth == 0) {
                        is_template = is(t, q - 1, "template");
                        break;
                    }
                }
            }
            // A plain kernel is its own host name.
            if (!is_template) {
                names.emplace_back(name, name);
            }
            i = close;
            continue;
        }
        if (is(t, i, "TEZO_HOST_NAME") && is(t, i + 1, "(")) {
            // TEZO_HOST_NAME(name, type, function<arguments>)
            const size_t close = matching(t, i + 1);
            if (i + 2 >= close || !t[i + 2].ident) {
                error = t[i].text + ": a kernel name must come first";
                return false;
            }
            const std::string name = t[i + 2].text;
            size_t commas = 0;
            size_t fn = close;
            int depth = 0;
            for (size_t j = i + 2; j < close; j++) {
                const std::string & s = t[j].text;
                if (s == "(" || s == "<") depth++;
                if (s == ")" || s == ">") depth--;
                // The function starts after the second comma at depth 0. In TEZO_HOST_NAME(f_a,
                // T<x, y>, f<g>) the comma between x and y is at depth 1, so fn lands on f.
                if (depth == 0 && s == "," && ++commas == 2) {
                    fn = j + 1;
                    break;
                }
            }
            if (fn >= close || !t[fn].ident) {
                error = name + ": TEZO_HOST_NAME needs a name, a type and a kernel function";
                return false;
            }
            names.emplace_back(name, t[fn].text);
            // Template arguments may name functions the kernel calls through a parameter: for
            // f<g>, g is recorded under this host name alone, so another instantiation of f is not
            // affected by it.
            for (size_t j = fn + 1; j < close; j++) {
                if (t[j].ident) {
                    alias_uses[name].insert(t[j].text);
                }
            }
            i = close;
            continue;
        }
    }

    // Top-level bodies: a brace at depth 0 that follows a parameter list.
    for (size_t i = 0; i < t.size(); i++) {
        if (!is(t, i, "{")) {
            continue;
        }
        const size_t close = matching(t, i);
        size_t p = i;
        // Steps back over const, which may stand between the parameter list and the brace.
        while (p > 0 && is(t, p - 1, "const")) {
            p--;
        }
        if (p > 0 && is(t, p - 1, ")")) {
            int depth = 0;
            size_t q = p - 1;
            // Finds the parenthesis that opens the parameter list; the token before it is the
            // function's name. If none is found, q ends at 0 and the check below skips the body.
            for (;; q--) {
                if (t[q].text == ")") depth++;
                if (t[q].text == "(" && --depth == 0) break;
                if (q == 0) break;
            }
            if (q > 0 && t[q - 1].ident) {
                // Overloads share one entry, so their identifiers are merged and one overload that
                // meets other threads marks the name for all.
                std::set<std::string> & uses = bodies[t[q - 1].text];
                for (size_t j = i + 1; j < close; j++) {
                    if (t[j].ident) {
                        uses.insert(t[j].text);
                    }
                }
            }
        }
        // A brace that follows no parameter list, such as a struct's, is skipped whole as well.
        i = close;  // nested braces belong to this body
    }

    // Functions that meet other threads, themselves or through what they call.
    std::set<std::string> meeting;
    // Repeats until a pass adds nothing, since a caller may be visited before its callee. If a
    // calls b and b calls simd_sum, the first pass marks b, the second a, and the third ends the
    // loop. The set only grows, so recursion cannot keep it running.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto & [fn, uses] : bodies) {
            if (meeting.count(fn) != 0) {
                continue;
            }
            for (const std::string & id : uses) {
                if (meets_other_threads(id) || (id != fn && meeting.count(id) != 0)) {
                    meeting.insert(fn);
                    grew = true;
                    break;
                }
            }
        }
    }

    // Done after the whole text is read, so a host name may precede its kernel's definition.
    // Output follows the order of names in the source, and several host names may share one
    // definition. On failure, kernels can already hold the entries before the bad one.
    for (const auto & [host, fn] : names) {
        auto d = defs.find(fn);
        if (d == defs.end()) {
            error = host + ": kernel function " + fn + " is not defined";
            return false;
        }
        bool fibers = meeting.count(fn) != 0;
        // A plain kernel has no entry here, so the lookup creates an empty set and the body alone
        // decides.
        for (const std::string & id : alias_uses[host]) {
            fibers |= meeting.count(id) != 0;
        }
        kernels.push_back({ host, d->second.params, fibers });
    }
    return true;
}

} // namespace tezo::mtl
