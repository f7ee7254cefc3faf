#!/usr/bin/env -S /usr/bin/python3
"""Keeps a GPU kernel source inside the part of the Metal Shading Language that is also C++.

The GPU backend's kernel source (one file per kernel family, joined by the build) is compiled
twice: by the Metal compiler as it stands, and as C++ through
tezo/src/metal/kernels/kernel_compat.h for the stand-in device. A construct only C++ accepts
would build and pass every test here and fail on a real GPU; a construct only the shading
language accepts would not build here. This script rejects both kinds, line by line:

    scripts/check-kernel-subset.py [FILE ...]      check the files (default: the backend's sources)
    scripts/check-kernel-subset.py --self-test FILE [FILE ...]
        check the files, then plant each rejected construct into a copy of their text joined and
        make sure it is caught

Exit status 0 when every file keeps to the subset, 1 otherwise (each finding on standard error
as FILE:LINE: message).
"""

import glob
import os
import re
import sys

DEFAULT = sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tezo", "src", "metal",
                                        "kernels", "*.metal")))

INDEX_ATTRIBUTES = {
    "threadgroup_position_in_grid", "thread_position_in_threadgroup", "threads_per_threadgroup",
    "thread_position_in_grid", "thread_index_in_threadgroup", "thread_index_in_simdgroup",
    "simdgroup_index_in_threadgroup", "threads_per_simdgroup", "thread_execution_width",
    "simdgroups_per_threadgroup", "threadgroups_per_grid", "threads_per_grid",
}

# kernel_tables.inc: the lookup tables the build writes and splices into the embedded source.
ALLOWED_INCLUDES = {"<metal_stdlib>", '"kernel_compat.h"', '"metal/kernels/kernel_compat.h"', '"kernel_tables.inc"'}

# (pattern, message): each pattern is searched in the code with comments, strings and
# preprocessor lines blanked out.
RULES = [
    (r"\bstd\s*::", "the C++ standard library"),
    (r"\b(new|delete)\b", "dynamic memory"),
    (r"\b(throw|try|catch)\b", "exceptions"),
    (r"\b(virtual|typeid|dynamic_cast|const_cast|reinterpret_cast)\b", "virtual functions, run-time types or C++ casts"),
    (r"\b(thread_local|mutable|volatile|goto|asm|__asm__)\b", "a C++-only storage class or statement"),
    (r"\b(double|wchar_t|char8_t|char16_t|char32_t)\b", "a type the GPU lacks"),
    (r"\blong\s+long\b", "long long (long is the 64-bit integer)"),
    (r"\b(co_await|co_yield|co_return|concept|requires|consteval|constinit)\b", "C++20"),
    (r"\bif\s+constexpr\b", "if constexpr (C++17)"),
    (r"\btemplate\s*<\s*auto\b", "auto template parameters (C++17)"),
    (r"\bauto\s*&?\s*\[", "structured bindings (C++17)"),
    (r"[(,]\s*auto\s+\w+\s*[,)=]", "auto parameters (C++20)"),
    (r"<=>", "three-way comparison (C++20)"),
    (r"\binline\s+(constexpr\s+|const\s+|constant\s+)?[\w:<>]+\s+\w+\s*=", "inline variables (C++17)"),
    (r"\bstatic_assert\s*\(\s*[^,()]*(\([^()]*\)[^,()]*)*\)", "static_assert without a message (C++17)"),
    (r"(^|[=(,{;]\s*)\[[^\[\]]*\]\s*(\(|\{|mutable\b)", "a lambda"),
    (r"[{,]\s*\.\w+\s*=", "designated initializers (C++20)"),
    (r"\b(printf|malloc|calloc|realloc|free|memcpy|memmove|memset|assert|exit|abort)\s*\(", "a C library function"),
    (r"\b__builtin_\w+|\b__attribute__\b", "a compiler extension"),
    (r"\bnamespace\s+\w+\s*\{", "namespaces (the kernels live at the top level)"),
    (r"\busing\s+namespace\s+(?!metal\s*;)", "a using-directive of another namespace than metal"),
    (r"\bstatic\s+(const\s+|constexpr\s+|constant\s+)?[\w:<>]+\s+\w+\s*(=|;|\[)", "static variables"),
    (r"\bthreadgroup\s+[\w:<>]+\s+\w+\s*\[", "a threadgroup array in a function (use a kernel parameter)"),
    (r"\.(?:[xyzw]{2,4})\b", "a multi-letter swizzle (use .x .y .z .w or [i])"),
    (r"(?<![\w.])(?:\d+\.\d*|\.\d+|\d+[eE])[0-9eE+\-]*[hH]\b", "a half literal (write (half) 1.0f)"),
    (r"\btemplate\s*\[\[|\btemplate\s+(kernel\s+)?\w+\s+\w+\s*<[^;]*>\s*;", "an explicit instantiation (use TEZO_HOST_NAME)"),
]

FLOAT_LITERAL = re.compile(r"(?<![\w.])(\d+\.\d*|\.\d+|\d+(?=[eE]))([eE][+\-]?\d+)?([fFhH]?)(?![\w.])")
ATTRIBUTE = re.compile(r"\[\[\s*(\w+)")


HIDDEN = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*",
                    re.S | re.M)


def blank(text):
    """Comments and string contents become spaces (line ends kept); preprocessor lines are
    returned apart, as (line number, text)."""
    directives = []

    def hide(m):
        t = m.group(0)
        if t.lstrip().startswith("#"):
            directives.append((text.count("\n", 0, m.start()) + 1, t.strip()))
            return re.sub(r"[^\n]", " ", t)
        if t[0] in "\"'":
            return t[0] + " " * (len(t) - 2) + t[-1]
        return re.sub(r"[^\n]", " ", t)

    return HIDDEN.sub(hide, text), directives


def program_scope_variables(code):
    """Statements at brace depth 0 that declare a variable outside constant memory. A function
    body ends its statement; the braces of a struct, an enumeration or an initializer belong to
    theirs."""
    findings = []
    depth = 0
    stmt_start = 0
    body = False  # the brace block at depth 0 is a function body
    for i, c in enumerate(code):
        if c == "{":
            if depth == 0:
                body = re.search(r"\)\s*(const\s*)?$", code[stmt_start:i]) is not None
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0 and body:
                stmt_start = i + 1
        elif c == ";" and depth == 0:
            findings.extend(check_variable(code, stmt_start, code[stmt_start:i]))
            stmt_start = i + 1
    return findings


MACRO_CALL = re.compile(r"^\s*TEZO_\w+\s*\((?:[^()]|\([^()]*\))*\)")


def check_variable(code, start, head):
    # Macro invocations without a semicolon (host names, tables) come first.
    while True:
        m = MACRO_CALL.match(head)
        if not m:
            break
        start += m.end()
        head = head[m.end():]
    h = head.strip()
    if not h or re.match(r"(constant|typedef|using|template|static_assert|enum|struct|union|TEZO_\w+)\b", h):
        return []
    if "(" in h.split("=")[0].split("{")[0]:
        return []  # a function declaration or a macro call
    line = code.count("\n", 0, start + len(head) - len(head.lstrip())) + 1
    return [(line, "a program-scope variable outside constant memory")]


COMPILED_RULES = [(re.compile(pattern, re.M), message) for pattern, message in RULES]


def check_text(text):
    code, directives = blank(text)
    findings = []
    for line_no, d in directives:
        m = re.match(r"#\s*include\s*(\S+)", d)
        if m and m.group(1) not in ALLOWED_INCLUDES:
            findings.append((line_no, "an include of " + m.group(1)))

    def line_of(pos):
        return code.count("\n", 0, pos) + 1

    for pattern, message in COMPILED_RULES:
        for m in pattern.finditer(code):
            findings.append((line_of(m.start()), message))
    for m in FLOAT_LITERAL.finditer(code):
        if m.group(3) == "":
            findings.append((line_of(m.start()), "a floating-point literal without f (it would be a double in C++)"))
    for m in ATTRIBUTE.finditer(code):
        if m.group(1) not in INDEX_ATTRIBUTES:
            findings.append((line_of(m.start()),
                             "the attribute [[" + m.group(1) + "]] (argument slots follow the declaration order)"))
    findings.extend(program_scope_variables(code))
    return sorted(set(findings))


def check_file(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    findings = check_text(text)
    for line, message in findings:
        print("%s:%d: %s" % (path, line, message), file=sys.stderr)
    return not findings


# Constructs the rules must catch, each with (part of) the message it must get, planted at the
# end of the source.
PLANTS = [
    ("inline void f(device float * y) { std::vector<float> v; }", "standard library"),
    ("inline void f(device float * y) { float * p = new float[4]; }", "dynamic memory"),
    ("inline void f(device float * y) { try { y[0] = 1.0f; } catch (...) {} }", "exceptions"),
    ("struct s { virtual void f(); };", "virtual functions"),
    ("inline void f(device float * y) { thread_local int n; }", "storage class"),
    ("inline void f(device float * y) { double d = 1.0f; }", "a type the GPU lacks"),
    ("inline void f(device float * y) { long long n = 0; }", "long long"),
    ("template <typename T> inline void f(T x) { if constexpr (sizeof(T) == 4) {} }", "if constexpr"),
    ("template <auto N> inline void f() {}", "auto template parameters"),
    ("inline void f(device float2 * y) { auto [a, b] = y[0]; }", "structured bindings"),
    ("inline void f(auto x) {}", "auto parameters"),
    ("inline void f(device float * y) { auto g = [](float x) { return x; }; }", "a lambda"),
    ("inline void f(device float * y) { y[0] = 0.5; }", "without f"),
    ("inline void f(device half * y) { y[0] = 0.5h; }", "a half literal"),
    ("inline void f(device float4 * y) { y[0].xy = 0.0f; }", "swizzle"),
    ("inline void f(device float * y) { memcpy(y, y, 4); }", "C library"),
    ("inline void f(device float * y) { threadgroup float tmp[32]; }", "threadgroup array"),
    ("inline void f(device float * y) { static int calls = 0; }", "static variables"),
    ("kernel void f(device float * y [[buffer(0)]]) {}", "[[buffer]]"),
    ("kernel void f(device float * y, uint i [[thread_position_in_grid]]) { [[likely]] y[i] = 0.0f; }", "[[likely]]"),
    ("float table[4] = { 1.0f, 2.0f, 3.0f, 4.0f };", "program-scope variable"),
    ("int counter;", "program-scope variable"),
    ("static_assert(sizeof(float) == 4);", "without a message"),
    ("#include <vector>", "include of <vector>"),
    ("namespace n { }", "namespaces"),
    ("using namespace std;", "using-directive"),
    ("template [[host_name(\"k\")]] kernel k_t k<float>;", "explicit instantiation"),
    ("inline void f(device float * y) { __builtin_expect(y[0], 0); }", "compiler extension"),
    ("inline constexpr float pi = 3.0f;", "inline variables"),
    ("inline void f(device float * y) { y[0] = (x <=> y) ? 1.0f : 0.0f; }", "three-way"),
    ("struct p { float a; float b; }; constant p q = { .a = 1.0f, .b = 2.0f };", "designated"),
]


def self_test(paths):
    texts = []
    ok = True
    for path in paths:
        with open(path, encoding="utf-8") as f:
            texts.append(f.read())
        if not check_file(path):
            print("self-test: %s does not pass by itself" % path, file=sys.stderr)
            ok = False
    text = "\n".join(texts)
    for plant, expected in PLANTS:
        messages = [m for _, m in check_text(text + "\n" + plant + "\n")]
        if not any(expected in m for m in messages):
            print("self-test: not caught as %r: %s (found: %s)" % (expected, plant, messages), file=sys.stderr)
            ok = False
    print("self-test: %d files pass; %d planted constructs caught" % (len(paths), len(PLANTS)) if ok
          else "self-test: FAILED")
    return ok


def main(argv):
    if len(argv) >= 2 and argv[1] == "--self-test":
        if len(argv) < 3:
            print(__doc__, file=sys.stderr)
            return 2
        return 0 if self_test(argv[2:]) else 1
    paths = argv[1:] or DEFAULT
    results = [check_file(p) for p in paths]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
