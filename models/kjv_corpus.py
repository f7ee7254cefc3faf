"""The training text: the King James Bible as the Debian packages bible-kjv and bible-kjv-text
ship it, one verse per line without its reference, split by chapter into a training part and a
held-out part."""

import re
import subprocess

# Every verse from the first to the last, one per line, each preceded by its reference.
WHOLE_TEXT = "Gen1:1-Rev22:21"
_REFERENCE = re.compile(r"^(\S+?)(\d+):(\d+) (.*)$")

# One chapter in HELD_OUT_EVERY, counted through the whole book, is kept out of training.
HELD_OUT_EVERY = 20
HELD_OUT_PHASE = 10


def read_verses():
    """Returns the verses in order as (book, chapter, text)."""
    # -f turns the pretty-printer off: one verse per line, reference first.
    raw = subprocess.run(["bible", "-f", WHOLE_TEXT], check=True, capture_output=True,
                         stdin=subprocess.DEVNULL).stdout.decode("utf-8")
    verses = []
    for line in raw.splitlines():
        if not line.strip():
            continue
        m = _REFERENCE.match(line)
        if not m:
            raise RuntimeError("unexpected line in the bible output: %r" % line[:80])
        verses.append((m.group(1), int(m.group(2)), m.group(4).strip()))
    if len(verses) != 31102:
        raise RuntimeError("expected 31102 verses, got %d" % len(verses))
    return verses


def split_text(verses):
    """Returns (training text, held-out text): the chapters in order, each a run of verse lines
    ending in a line feed."""
    train, held = [], []
    chapter_index = -1
    last = None
    for book, chapter, text in verses:
        if (book, chapter) != last:
            chapter_index += 1
            last = (book, chapter)
        part = held if chapter_index % HELD_OUT_EVERY == HELD_OUT_PHASE else train
        part.append(text + "\n")
    return "".join(train), "".join(held)
