#!/usr/bin/env -S /usr/bin/python3
"""Writes tezo/src/quants/iquant/iq_codebooks.inc: the six code lists of the grid i-quant formats.

A code holds one level per weight of a group: 2 bits per weight for the 8-weight lists (levels
0..2), 3 bits per weight for the 4-weight lists (levels 0..7). Every list is built by one rule:

  1. Anchors. The first and last codes of a list are fixed (they are shared by every writer and
     reader of the formats); they stay the list's smallest and largest codes, so the other codes
     are drawn only from the candidates strictly between the largest first anchor and the
     smallest last anchor.
  2. Candidates. In the lists marked "even" below (the three 2-bit lists and kgrid_256) only
     codes whose levels have an even sum are candidates: that set is a checkerboard lattice
     coset, whose points lie at least two unit steps apart, so a list drawn from it covers more
     of the level space per entry. Measured on Gaussian rows this lowers the weighted error of
     those formats; for the 1-bit list it does not (and its neighbour lists grow fivefold), and
     kgrid_512 cannot have it (its fixed first codes have odd sums), so these two draw from all
     codes.
  3. Data. Level vectors are sampled the way the format's quantizer first rounds a sub-block:
     weights are near-Gaussian (each the sum of twelve uniform 16-bit integers from a
     counter-based splitmix64 generator written below), a sub-block's magnitudes are scaled by
     its largest magnitude as the format's start scale does, and rounded to levels; the 1-bit
     list rounds signed weights to -1, 0, +1 at a threshold of sqrt(3/8) of the sub-block's
     root mean square. The counts of the level vectors, plus one for every vector (so that none
     has zero weight), are the data.
  4. Selection. Starting from the anchors, a greedy cover adds, one at a time, the candidate
     that most lowers the data's total squared level distance to its nearest list entry (ties:
     the smaller code), until the list is full. The objective is a facility-location function,
     so the greedy pass is evaluated lazily with exactly the same result.

Everything is integer arithmetic, so the output does not depend on the machine or on library
versions. Usage:
  scripts/gen-iq-codebooks.py > tezo/src/quants/iquant/iq_codebooks.inc
  scripts/gen-iq-codebooks.py --check tezo/src/quants/iquant/iq_codebooks.inc   (exit 1 on a difference)
  scripts/gen-iq-codebooks.py --stats                                   (the objective per list)
"""
import sys

import numpy as np

MASK64 = (1 << 64) - 1


def splitmix64(counters, seed):
    """The splitmix64 output for each counter of a uint64 array (wrapping arithmetic)."""
    with np.errstate(over='ignore'):
        z = counters * np.uint64(0x9E3779B97F4A7C15) + np.uint64(seed & MASK64)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def gaussian_integers(n, seed):
    """n near-Gaussian integers: the sum of twelve uniform 16-bit integers, centred."""
    words = splitmix64(np.arange(3 * n, dtype=np.uint64), seed).reshape(n, 3)
    total = np.zeros(n, dtype=np.int64)
    for w in range(3):
        for part in range(4):
            total += ((words[:, w] >> np.uint64(16 * part)) & np.uint64(0xFFFF)).astype(np.int64)
    return total - 6 * 65536


# name, entries, bits per level, weights per group, sub-block size, level rule, top, even, anchors
#   level rule 'mag': level = min(nlev - 1, floor(top * |x| / (2 * max))), max over the sub-block
#   level rule 'sign3': -1 / 0 / +1 (levels 0 / 1 / 2) at |x|^2 vs (3/8) of the mean square
LISTS = [
    ('kgrid_2bit_256', 256, 2, 8, 32, 'mag', (20, 3), True,
     [0x0000, 0x0002, 0x0005, 0x0008, 0x000A, 0x0011], [0xA418, 0xA850, 0xA904]),
    ('kgrid_2bit_512', 512, 2, 8, 16, 'mag', (5, 1), True,
     [0x0000, 0x0002, 0x0005, 0x0008, 0x000A, 0x0011], [0xAA2A, 0xAA91, 0xAAAA]),
    ('kgrid_2bit_1024', 1024, 2, 8, 16, 'mag', (5, 1), True,
     [], [0xAA28, 0xAA88, 0xAAAA]),
    ('kgrid_1bit_2048', 2048, 2, 8, 32, 'sign3', None, False,
     [0x0000], [0xAAA2, 0xAAA8, 0xAAAA]),
    ('kgrid_256', 256, 3, 4, 32, 'mag', (15, 1), True,
     [0x000, 0x002, 0x004, 0x009, 0x00B, 0x00F], [0xF42, 0xF54, 0xF98]),
    ('kgrid_512', 512, 3, 4, 32, 'mag', (15, 1), False,
     [0x000, 0x001, 0x002, 0x005, 0x007, 0x008], [0xF82, 0xF99, 0xFC0]),
]

NLEVELS = {2: 3, 3: 8}
SAMPLE_WEIGHTS = 1 << 21


def levels_of_codes(codes, bits, per_group):
    mask = (1 << bits) - 1
    return np.stack([(codes >> (bits * j)) & mask for j in range(per_group)], axis=1).astype(np.int16)


def all_vectors(bits, per_group):
    """Every level vector (levels 0..nlev-1) as codes, ascending."""
    nlev = NLEVELS[bits]
    codes = np.zeros(1, dtype=np.int64)
    for j in range(per_group):
        codes = (codes[None, :] + (np.arange(nlev, dtype=np.int64)[:, None] << (bits * j))).reshape(-1)
    return np.sort(codes)


def sample_counts(index, spec):
    name, _, bits, per_group, sub, rule, top, _, _, _ = spec
    nlev = NLEVELS[bits]
    x = gaussian_integers(SAMPLE_WEIGHTS, seed=0x1DC0DE00 + index).reshape(-1, sub)
    if rule == 'mag':
        t = np.abs(x)
        mx = np.maximum(t.max(axis=1, keepdims=True), 1)
        num, den = top
        lev = np.minimum(nlev - 1, (num * t) // (2 * den * mx))
    else:
        sq = x * x
        small = 8 * sub * sq <= 3 * sq.sum(axis=1, keepdims=True)
        lev = np.where(small, 1, np.where(x < 0, 0, 2))
    lev = lev.reshape(-1, per_group).astype(np.int64)
    codes = np.zeros(lev.shape[0], dtype=np.int64)
    for j in range(per_group):
        codes |= lev[:, j] << (bits * j)
    vectors = all_vectors(bits, per_group)
    counts = np.bincount(np.searchsorted(vectors, codes), minlength=vectors.size).astype(np.int64)
    return vectors, counts + 1


def build(index, spec):
    name, size, bits, per_group, _, _, _, even, first, last = spec
    vectors, counts = sample_counts(index, spec)
    vlev = levels_of_codes(vectors, bits, per_group)
    lo = max(first) if first else -1
    hi = min(last)
    cand = vectors[(vectors > lo) & (vectors < hi)]
    if even:
        cand = cand[levels_of_codes(cand, bits, per_group).sum(axis=1) % 2 == 0]
    anchors = np.array(sorted(first + last), dtype=np.int64)
    need = size - anchors.size
    assert cand.size >= need, name

    def dist_to(code_levels):
        return ((vlev[None, :, :] - code_levels[:, None, :]) ** 2).sum(axis=2).astype(np.int32)

    cur = dist_to(levels_of_codes(anchors, bits, per_group)).min(axis=0)
    dist = np.concatenate([dist_to(levels_of_codes(cand[s:s + 256], bits, per_group))
                           for s in range(0, cand.size, 256)])

    # One key per candidate: its gain above, the smaller code winning ties below.
    def keys(idx):
        g = (counts[None, :] * np.maximum(cur[None, :] - dist[idx], 0)).sum(axis=1)
        return g * 65536 + (65535 - cand[idx])

    # Lazy greedy: gains only fall as the list grows, so a gain computed in an earlier round
    # bounds the current one from above; a candidate whose current key beats every bound is
    # the greedy choice.
    bound = keys(np.arange(cand.size))
    taken = np.zeros(cand.size, dtype=bool)
    chosen = []
    batch = 32
    while len(chosen) < need:
        fresh = np.zeros(cand.size, dtype=bool)
        while True:
            stale = np.flatnonzero(~fresh & ~taken)
            if stale.size > batch:
                stale = stale[np.argpartition(-bound[stale], batch)[:batch]]
            bound[stale] = keys(stale)
            fresh[stale] = True
            open_ = np.flatnonzero(~taken)
            best = open_[np.argmax(bound[open_])]
            if fresh[best]:
                break
        taken[best] = True
        chosen.append(int(cand[best]))
        cur = np.minimum(cur, dist[best])
    codes = sorted(chosen + anchors.tolist())
    objective = int((counts * cur).sum())
    return codes, objective


def render(lists):
    out = ['// Generated by scripts/gen-iq-codebooks.py; do not edit. The six code lists of the grid',
           '// i-quant formats, ascending: one level per weight of a group, 2 bits per weight in the',
           '// 8-weight lists, 3 bits in the 4-weight lists. The rule that chose them is described in',
           '// the script.', '']
    for (name, codes, bits) in lists:
        width = 4 if bits == 2 else 3
        out.append('inline constexpr uint16_t %s[%d] = {' % (name, len(codes)))
        per_line = 12
        for i in range(0, len(codes), per_line):
            out.append('    ' + ' '.join('0x%0*X,' % (width, c) for c in codes[i:i + per_line]))
        out.append('};')
        out.append('')
    return '\n'.join(out)


def main(argv):
    results = []
    stats = []
    for index, spec in enumerate(LISTS):
        codes, objective = build(index, spec)
        results.append((spec[0], codes, spec[2]))
        stats.append((spec[0], objective))
    text = render(results)
    if len(argv) > 1 and argv[1] == '--check':
        with open(argv[2], encoding='utf-8') as f:
            committed = f.read()
        if committed != text:
            sys.stderr.write('gen-iq-codebooks: %s differs from the generator output\n' % argv[2])
            return 1
        return 0
    if len(argv) > 1 and argv[1] == '--stats':
        for name, objective in stats:
            print('%-16s %d' % (name, objective))
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
