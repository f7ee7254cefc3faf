"""Byte-level byte-pair vocabulary: learning it from a text and encoding text with it.

The encoder reproduces what vembakit's byte-pair tokenizer does for a vocabulary whose
"tokenizer.tezo.pre" is "gpt-2": the text is cut into words by the pre-tokenizer rules below,
every byte of a word is written as the character the byte map assigns to it, and each word is
merged pair by pair, lowest merge rank first (of equal ranks, the leftmost pair). A finished piece
that is a token gives its id; any other piece gives the ids of its single bytes.

The pre-tokenizer works on code points and their Unicode classes. It follows the runtime's
hand-written splitter rule for rule (not a regular-expression engine, whose reading of the
expression differs at the edges); the classes come from Python's unicodedata, whose Unicode
version may be older than the runtime's tables. The training text is plain ASCII, where the two
agree exactly.
"""

import heapq
import unicodedata
from collections import Counter, defaultdict

# The expression this pre-tokenizer stands for, as the runtime recognises it.
PRETOKENIZER_EXPRESSION = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)"

# The White_Space property.
_WHITESPACE = set(range(0x09, 0x0E)) | {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F,
                                        0x205F, 0x3000} | set(range(0x2000, 0x200B))

UNDEFINED, NUMBER, LETTER, WHITESPACE = 0x01, 0x02, 0x04, 0x100


def _flags(cp):
    if cp >= 0x110000:
        return UNDEFINED
    cat = unicodedata.category(chr(cp))
    f = 0
    if cat[0] == "L":
        f |= LETTER
    elif cat in ("Nd", "Nl", "No"):
        f |= NUMBER
    if cp in _WHITESPACE:
        f |= WHITESPACE
    return f


def byte_to_unicode():
    """The 256 bytes and their printable stand-ins: bytes that are printable characters of
    Latin-1 stand for themselves, the other 68 take code points 256, 257, ... in byte order."""
    kept = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table = {b: chr(b) for b in kept}
    n = 0
    for b in range(256):
        if b not in table:
            table[b] = chr(256 + n)
            n += 1
    return table


BYTE_TO_CHAR = byte_to_unicode()
CHAR_TO_BYTE = {c: b for b, c in BYTE_TO_CHAR.items()}


def split_words(text):
    """Cuts text into words (lists of whole code points, returned as strings)."""
    cps = [ord(c) for c in text]
    n = len(cps)

    def cp(i):
        return cps[i] if 0 <= i < n else 0

    def fl(i):
        return _flags(cps[i]) if 0 <= i < n else UNDEFINED

    words = []
    prev = 0
    pos = 0

    def emit(end):
        nonlocal prev, pos
        if end - prev:
            words.append(text[prev:end])
        prev = pos = end

    while pos < n:
        c = cps[pos]
        f = fl(pos)
        if c == 0x27 and pos + 1 < n:
            c1 = chr(cp(pos + 1))
            if c1 in "stmd":
                emit(pos + 2)
                continue
            if pos + 2 < n and c1 + chr(cp(pos + 2)) in ("re", "ve", "ll"):
                emit(pos + 3)
                continue
        space = 1 if c == 0x20 else 0
        f2 = fl(pos + 1) if space else f
        if f2 & (LETTER | NUMBER):
            # The optional space and the longest run of letters (or of numbers).
            kind = LETTER if f2 & LETTER else NUMBER
            pos += space
            while fl(pos) & kind:
                pos += 1
            emit(pos)
            continue
        if not (f2 & (UNDEFINED | WHITESPACE)):
            pos += space
            while not (fl(pos) & (UNDEFINED | NUMBER | LETTER | WHITESPACE)):
                pos += 1
            emit(pos)
            continue
        run = 0
        while fl(pos + run) & WHITESPACE:
            run += 1
        if run >= 2 and pos + run < n and cp(pos + run) != 0:
            emit(pos + run - 1)
        elif run >= 1:
            emit(pos + run)
        else:
            emit(pos + 1)
    return words


def to_byte_chars(word):
    return "".join(BYTE_TO_CHAR[b] for b in word.encode("utf-8"))


def from_byte_chars(text):
    return bytes(CHAR_TO_BYTE[c] for c in text)


def learn_merges(text, n_new_tokens, known=()):
    """Learns merges from text until they have made n_new_tokens texts that are neither in known
    nor made before: each step joins the most frequent neighbouring pair of symbols over all words
    (ties go to the pair whose joined text sorts first, so the result depends on the text alone).
    Returns the merges as (left, right) pairs, best first; two merges may join to one text."""
    counts = Counter(to_byte_chars(w) for w in split_words(text))
    words = [list(w) for w in counts]
    freq = [counts[w] for w in counts]

    pair_count = Counter()
    where = defaultdict(set)  # pair -> indices of words holding it
    for i, syms in enumerate(words):
        for a, b in zip(syms, syms[1:]):
            pair_count[(a, b)] += freq[i]
            where[(a, b)].add(i)

    # A heap of (-count, joined, left, right); entries whose count changed are dropped on pop.
    heap = [(-c, a + b, a, b) for (a, b), c in pair_count.items()]
    heapq.heapify(heap)
    merges = []
    made = set(known)
    n_made = 0
    while n_made < n_new_tokens and heap:
        negc, _, a, b = heapq.heappop(heap)
        if pair_count.get((a, b), 0) != -negc or negc == 0:
            continue
        merges.append((a, b))
        joined = a + b
        if joined not in made:
            made.add(joined)
            n_made += 1
        touched = set()
        for i in sorted(where.pop((a, b), ())):
            syms = words[i]
            for x, y in zip(syms, syms[1:]):
                pair_count[(x, y)] -= freq[i]
                touched.add((x, y))
            out = []
            k = 0
            while k < len(syms):
                if k + 1 < len(syms) and syms[k] == a and syms[k + 1] == b:
                    out.append(joined)
                    k += 2
                else:
                    out.append(syms[k])
                    k += 1
            words[i] = out
            for x, y in zip(out, out[1:]):
                pair_count[(x, y)] += freq[i]
                where[(x, y)].add(i)
                touched.add((x, y))
        pair_count.pop((a, b), None)
        for p in touched:
            c = pair_count.get(p, 0)
            if c > 0:
                heapq.heappush(heap, (-c, p[0] + p[1], p[0], p[1]))
            else:
                pair_count.pop(p, None)
    return merges


class Tokenizer:
    """Encoder and decoder over a token table and merge list (both in byte-character form)."""

    def __init__(self, tokens, merges):
        self.tokens = list(tokens)
        self.token_to_id = {}
        for i, t in enumerate(self.tokens):
            self.token_to_id[t] = i
        self.ranks = {}
        for r, (a, b) in enumerate(merges):
            self.ranks.setdefault((a, b), r)

    def _merge_word(self, word):
        # Symbols are linked by prev/next; the queue holds (rank, left, right, joined text).
        syms = list(word)
        prev = list(range(-1, len(syms) - 1))
        nxt = list(range(1, len(syms) + 1))
        nxt[-1] = -1
        queue = []

        def add(left, right):
            if left == -1 or right == -1:
                return
            rank = self.ranks.get((syms[left], syms[right]))
            if rank is not None:
                heapq.heappush(queue, (rank, left, right, syms[left] + syms[right]))

        for i in range(1, len(syms)):
            add(i - 1, i)
        while queue:
            _, left, right, text = heapq.heappop(queue)
            if not syms[left] or not syms[right] or syms[left] + syms[right] != text:
                continue
            syms[left] = text
            syms[right] = ""
            nxt[left] = nxt[right]
            if nxt[left] != -1:
                prev[nxt[left]] = left
            add(prev[left], left)
            add(left, nxt[left])
        return [s for s in syms if s]

    def encode(self, text):
        ids = []
        for word in split_words(text):
            for piece in self._merge_word(to_byte_chars(word)):
                tid = self.token_to_id.get(piece)
                if tid is not None:
                    ids.append(tid)
                    continue
                for byte in piece.encode("utf-8"):
                    one = chr(byte)  # the one-byte text made of this byte
                    if one not in self.token_to_id or len(one.encode("utf-8")) != 1:
                        raise ValueError("ERROR: byte not found in vocab")
                    ids.append(self.token_to_id[one])
        return ids

    def decode_bytes(self, ids, special_ids=()):
        out = bytearray()
        for i in ids:
            if i in special_ids:
                continue
            out += from_byte_chars(self.tokens[i])
        return bytes(out)

    def decode(self, ids, special_ids=()):
        return self.decode_bytes(ids, special_ids).decode("utf-8", errors="replace")


def self_test():
    """The splitter's behaviour on the cases that tell it apart from a plain regular expression."""
    cases = [
        ("Hello world's 12345 !!\n\n  x", ["Hello", " world", "'s", " 12345", " !!", "\n\n ", " x"]),
        ("'S", ["'", "S"]),
        ("'LL", ["'", "LL"]),
        ("'hello", ["'", "hello"]),
        ("it's 'Re", ["it", "'s", " '", "Re"]),
        ("a\r\nb", ["a", "\r", "\n", "b"]),
        ("x  \n  y", ["x", "  \n ", " y"]),
        ("...\n\nabc", ["...", "\n", "\n", "abc"]),
        ("\t\tfoo", ["\t", "\t", "foo"]),
        ("a\u00a0b", ["a", "\u00a0", "b"]),
        ("x\u3000\u3000y", ["x", "\u3000", "\u3000", "y"]),
        ("e\u0301t", ["e", "\u0301", "t"]),
        ("1234567", ["1234567"]),
        (" 12", [" 12"]),
        ("ab ", ["ab", " "]),
        ("a  \0", ["a", "  ", "\0"]),
        ("", []),
    ]
    for text, want in cases:
        got = split_words(text)
        assert got == want, (text, got, want)
    assert to_byte_chars(" world") == "\u0120world"
    assert to_byte_chars("\n") == "\u010a"
    assert to_byte_chars("\u00e9").encode("utf-8") == b"\xc3\x83\xc2\xa9"
    assert BYTE_TO_CHAR[127] == "\u0121" and BYTE_TO_CHAR[160] == "\u0142" and BYTE_TO_CHAR[173] == "\u0143"
    # Merging: lowest rank first, leftmost of equal ranks; a stale pair is skipped.
    tok = Tokenizer(["a", "b", "c", "aa", "ab", "aab", "bc"], [("a", "a"), ("a", "b"), ("aa", "b"), ("b", "c")])
    assert tok._merge_word("aaa") == ["aa", "a"]
    assert tok._merge_word("aab") == ["aab"]
    assert tok._merge_word("abc") == ["ab", "c"]
    assert tok._merge_word("bbc") == ["b", "bc"]


if __name__ == "__main__":
    self_test()
    print("bpe self-test passed")
