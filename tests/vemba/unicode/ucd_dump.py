# Prints what Python's own Unicode database says about every code point, for the cross-check in
# crosscheck_test.cpp: runs of general category ("C first last Xx"), and the code points whose
# canonical decomposition ("D"), full lower case ("L") or full upper case ("U") starts elsewhere.
import sys
import unicodedata

out = [f'V {unicodedata.unidata_version}']
start, previous = 0, None
for c in range(0x110000):
    cat = unicodedata.category(chr(c))
    if cat != previous:
        if previous is not None:
            out.append(f'C {start:X} {c - 1:X} {previous}')
        start, previous = c, cat
out.append(f'C {start:X} 10FFFF {previous}')
for c in range(0x110000):
    ch = chr(c)
    if unicodedata.category(ch) == 'Cn':
        continue
    d = unicodedata.normalize('NFD', ch)
    if ord(d[0]) != c:
        out.append(f'D {c:X} {ord(d[0]):X}')
    lo, up = ch.lower(), ch.upper()
    if ord(lo[0]) != c:
        out.append(f'L {c:X} {ord(lo[0]):X}')
    if ord(up[0]) != c:
        out.append(f'U {c:X} {ord(up[0]):X}')
sys.stdout.write('\n'.join(out) + '\n')
