#!/usr/bin/env python3
"""Writes vemba/src/unicode/unicode_data.cpp from the Unicode Character Database.

Reads the data files of Debian's unicode-data package (/usr/share/unicode, Unicode 15.0.0) and
produces the five tables the tokenizers use:
  - categories and canonical decompositions of Unicode 15.1.0: the 15.0 data plus the
    characters 15.1 added (none of which has a decomposition);
  - the White_Space property;
  - lower- and upper-case maps of Unicode 13.0.0: full mappings (SpecialCasing.txt overriding
    UnicodeData.txt, conditional entries left out), restricted to characters that DerivedAge.txt
    dates 13.0 or earlier, so mappings of later characters never appear.

Usage: scripts/gen-unicode-tables.py [UCD_DIR] > vemba/src/unicode/unicode_data.cpp
Standard library only.
"""
import os
import sys

UCD = sys.argv[1] if len(sys.argv) > 1 else '/usr/share/unicode'
MAX_CPT = 0x110000
CASE_VERSION = (13, 0)

# Characters Unicode 15.1.0 added to 15.0.0, by general category (from the 15.1 version history:
# CJK Unified Ideographs Extension I, four ideographic description characters, one CJK stroke).
ADDED_15_1 = [
    (0x2EBF0, 0x2EE5D, 'Lo'),
    (0x2FFC, 0x2FFF, 'So'),
    (0x31EF, 0x31EF, 'So'),
]

CATEGORY_FLAGS = {'N': 0x02, 'L': 0x04, 'Z': 0x08, 'M': 0x10, 'P': 0x20, 'S': 0x40, 'C': 0x80}

HANGUL_S_BASE, HANGUL_L_BASE, HANGUL_N_COUNT, HANGUL_S_COUNT = 0xAC00, 0x1100, 588, 11172


def data_lines(name):
    with open(os.path.join(UCD, name), encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(';')]


def code_points(text):
    return [int(x, 16) for x in text.split()]


def code_range(text):
    first, _, last = text.partition('..')
    return int(first, 16), int(last or first, 16)


def read_unicode_data():
    category, decomposition, lower, upper = {}, {}, {}, {}
    range_start = None
    for f in data_lines('UnicodeData.txt'):
        cpt = int(f[0], 16)
        if f[1].endswith(', First>'):
            range_start = cpt
            continue
        if f[1].endswith(', Last>'):
            for c in range(range_start, cpt + 1):
                category[c] = f[2]
            continue
        category[cpt] = f[2]
        if f[5] and not f[5].startswith('<'):
            decomposition[cpt] = code_points(f[5])
        if f[12]:
            upper[cpt] = [int(f[12], 16)]
        if f[13]:
            lower[cpt] = [int(f[13], 16)]
    return category, decomposition, lower, upper


def read_ages():
    age = {}
    for f in data_lines('DerivedAge.txt'):
        first, last = code_range(f[0])
        version = tuple(int(x) for x in f[1].split('.'))
        for c in range(first, last + 1):
            age[c] = version
    return age


def apply_special_casing(lower, upper):
    for f in data_lines('SpecialCasing.txt'):
        if len(f) > 4 and f[4]:
            continue  # conditional (language or context): not part of the plain mapping
        cpt = int(f[0], 16)
        lower[cpt] = code_points(f[1])
        upper[cpt] = code_points(f[3])


def case_map(mapping, age):
    return {c: m[0] for c, m in sorted(mapping.items())
            if age.get(c, (99, 0)) <= CASE_VERSION and m != [c]}


def nfd_start(cpt, decomposition):
    if HANGUL_S_BASE <= cpt < HANGUL_S_BASE + HANGUL_S_COUNT:
        return HANGUL_L_BASE + (cpt - HANGUL_S_BASE) // HANGUL_N_COUNT
    while cpt in decomposition:
        cpt = decomposition[cpt][0]
    return cpt


def flag_ranges(category):
    ranges, previous = [], None
    for c in range(MAX_CPT):
        flags = CATEGORY_FLAGS[category.get(c, 'Cn')[0]]
        if flags != previous:
            ranges.append((c, flags))
            previous = flags
    ranges.append((MAX_CPT, 0))
    return ranges


def nfd_ranges(decomposition):
    ranges = [(0, 0, 0)]
    for c in range(1, MAX_CPT):
        start = nfd_start(c, decomposition)
        if start == c:
            continue
        first, last, target = ranges[-1]
        if len(ranges) > 1 and last == c - 1 and target == start:
            ranges[-1] = (first, c, start)
        else:
            ranges.append((c, c, start))
    return ranges


def whitespace():
    result = []
    for f in data_lines('PropList.txt'):
        if f[1] == 'White_Space':
            first, last = code_range(f[0])
            result.extend(range(first, last + 1))
    return sorted(result)


def rows(items, per_line):
    lines = []
    for i in range(0, len(items), per_line):
        lines.append('    ' + ' '.join(items[i:i + per_line]))
    return '\n'.join(lines)


def data_version():
    with open(os.path.join(UCD, 'DerivedAge.txt'), encoding='utf-8') as f:
        first = f.readline()  # "# DerivedAge-15.0.0.txt"
    return first.strip().lstrip('#').strip().removeprefix('DerivedAge-').removesuffix('.txt')


def main():
    version = data_version()
    if version not in ('15.0.0', '15.1.0'):
        # Later data may also change categories of older characters, which no list here undoes.
        sys.exit(f'gen-unicode-tables: Unicode data {version} found; 15.0.0 or 15.1.0 needed')
    category, decomposition, lower, upper = read_unicode_data()
    if version == '15.0.0':
        for first, last, cat in ADDED_15_1:
            for c in range(first, last + 1):
                assert c not in category, hex(c)
                category[c] = cat
    apply_special_casing(lower, upper)
    age = read_ages()

    flags = flag_ranges(category)
    space = whitespace()
    lower_map = case_map(lower, age)
    upper_map = case_map(upper, age)
    nfd = nfd_ranges(decomposition)

    out = sys.stdout
    out.write('// Generated by scripts/gen-unicode-tables.py from the Unicode Character Database; do not edit.\n')
    out.write('// Categories and decompositions: Unicode 15.1.0. Case maps: Unicode 13.0.0.\n\n')
    out.write('#include "unicode_data.h"\n\n')
    out.write(f'// {len(flags)} runs of equal category flags; the last entry only ends the list.\n')
    out.write('const std::vector<std::pair<uint32_t, uint16_t>> unicode_ranges_flags = {\n')
    out.write(rows([f'{{0x{c:06X}, 0x{f:04X}}},' for c, f in flags], 5) + '\n};\n\n')
    out.write(f'// {len(space)} code points with the White_Space property.\n')
    out.write('const std::unordered_set<uint32_t> unicode_set_whitespace = {\n')
    out.write(rows([f'0x{c:06X},' for c in space], 8) + '\n};\n\n')
    for name, mapping in (('lowercase', lower_map), ('uppercase', upper_map)):
        out.write(f'// {len(mapping)} code points whose {name} mapping differs from themselves,'
                  ' mapped to the first code point of the full mapping.\n')
        out.write(f'const std::unordered_map<uint32_t, uint32_t> unicode_map_{name} = {{\n')
        out.write(rows([f'{{0x{c:06X}, 0x{m:06X}}},' for c, m in mapping.items()], 4) + '\n};\n\n')
    out.write(f'// {len(nfd)} runs of code points sharing the first code point of their decomposition.\n')
    out.write('const std::vector<range_nfd> unicode_ranges_nfd = {\n')
    out.write(rows([f'{{0x{a:06X}, 0x{b:06X}, 0x{t:06X}}},' for a, b, t in nfd], 3) + '\n};\n')


if __name__ == '__main__':
    main()
