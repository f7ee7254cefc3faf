#!/usr/bin/env python3
"""Checks that every #include of the sources goes down the layer order.

The order is read from the fenced block marked `layers` in docs/architecture.md, so that it is
written down once: one line per layer, lowest first; a line may name several folders, which are
then of one rank. A folder stands for itself and every folder below it that is not named itself
(cpu/ops/x86 belongs to cpu/ops when cpu/ops is named, else to cpu).

An include fails when it goes from a folder to one of a higher rank, when it reaches a folder
the order does not name, or when folders of one rank include each other in a circle. An include
is looked up the way the build finds it: beside the including file, then in the include folders
of the library the file belongs to; one found nowhere in the tree (a system or generated
header) is not checked.

    check-layers.py [--root DIR]     check the tree (default: the repository)
    check-layers.py --doc FILE       read the order from FILE instead of DIR/docs/architecture.md
    check-layers.py --self-test      also check planted faults in a small tree of its own
"""
import argparse
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp", ".inc", ".metal")

# Where the build looks for a quoted include, for each library: its private sources, then the
# public headers of itself and of everything it links.
SEARCH = [
    ("tezo", ["tezo/src", "tezo/include"]),
    ("vemba", ["vemba/src", "vemba/include", "tezo/include"]),
    ("common", ["common", "vemba/include", "tezo/include"]),
    ("examples/server", ["examples/server", "common", "vemba/include", "tezo/include"]),
    ("examples/main", ["examples/main", "common", "vemba/include", "tezo/include"]),
]
CHECKED = ["tezo/src", "tezo/include", "vemba/src", "vemba/include", "common", "examples"]


def read_layers(doc):
    """The layers of the doc's `layers` block: a list of lists of folders, lowest first."""
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^```layers\n(.*?)^```", text, re.S | re.M)
    if not m:
        raise SystemExit(f"check-layers: {doc} has no ```layers block")
    layers = []
    for line in m.group(1).splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            layers.append(line.split())
    return layers


def search_path(rel):
    for prefix, dirs in SEARCH:
        if rel == prefix or rel.startswith(prefix + "/"):
            return dirs
    return []


def sources(root):
    for top in CHECKED:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d != "node_modules" and not d.startswith("."))
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def check(root, doc):
    layers = read_layers(doc)
    rank = {folder: i for i, line in enumerate(layers) for folder in line}

    def unit(folder):
        """The named folder that folder belongs to, or None."""
        f = folder
        while f:
            if f in rank:
                return f
            f = os.path.dirname(f)
        return None

    faults = []
    edges = {}
    for src in sources(root):
        here = os.path.dirname(src)
        src_unit = unit(here)
        if src_unit is None:
            faults.append(f"{src}: its folder is in no layer of {os.path.relpath(doc, root)}")
            continue
        with open(os.path.join(root, src), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for n, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(1)
            target = None
            for d in [here] + search_path(src):
                cand = os.path.normpath(os.path.join(d, name))
                if os.path.isfile(os.path.join(root, cand)):
                    target = cand
                    break
            if target is None:
                continue
            dst_unit = unit(os.path.dirname(target))
            if dst_unit is None:
                faults.append(f"{src}:{n}: includes {target}, whose folder is in no layer")
            elif rank[dst_unit] > rank[src_unit]:
                faults.append(f"{src}:{n}: includes {target}: {src_unit} may not reach up to {dst_unit}")
            elif dst_unit != src_unit and rank[dst_unit] == rank[src_unit]:
                edges.setdefault(src_unit, {}).setdefault(dst_unit, f"{src}:{n}")

    # Circles among the folders of one rank: a depth-first search over the include edges.
    state = {}
    def visit(u, path):
        state[u] = 1
        for v, where in sorted(edges.get(u, {}).items()):
            if state.get(v) == 1:
                circle = path[path.index(v):] + [v]
                faults.append("folders include each other in a circle: " + " -> ".join(circle) +
                              f" (the last step at {where})")
            elif v not in state:
                visit(v, path + [v])
        state[u] = 2
    for u in sorted(edges):
        if u not in state:
            visit(u, [u])
    return faults


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def self_test():
    """A small tree that passes, then each planted fault on its own must be caught."""
    doc = "```layers\ntezo/include\ntezo/src/kernels\ntezo/src/core\ntezo/src/ops tezo/src/io\n" \
          "vemba/include\nvemba/src\ncommon\nexamples/server/base\nexamples/server/engine\n" \
          "examples/server/http\n```\n"
    clean = {
        "docs/architecture.md": doc,
        "tezo/include/tezo.h": "#pragma once\n",
        "tezo/src/kernels/kernels.h": "#include \"tezo.h\"\n",
        "tezo/src/kernels/x86/dot_avx2.cpp": "#include \"kernels/kernels.h\"\n#include <vector>\n",
        "tezo/src/core/tensor.cpp": "#include \"kernels/kernels.h\"\n#include \"generated.h\"\n",
        "tezo/src/ops/add.cpp": "#include \"core/tensor.h\"\n#include \"io/print.h\"\n",
        "tezo/src/core/tensor.h": "#include \"tezo.h\"\n",
        "tezo/src/io/print.h": "#include \"core/tensor.h\"\n",
        "vemba/include/vemba.h": "#include \"tezo.h\"\n",
        "vemba/src/model.cpp": "#include \"vemba.h\"\n",
        "common/common.h": "#include \"vemba.h\"\n",
        "examples/server/base/log.h": "#include \"common.h\"\n",
        "examples/server/engine/slot.h": "#include \"base/log.h\"\n",
        "examples/server/http/routes.cpp": "#include \"engine/slot.h\"\n",
    }
    planted = [
        ("an include up the order", "tezo/src/kernels/x86/dot_avx2.cpp", "#include \"core/tensor.h\"\n"),
        ("a library reaching into a higher one", "tezo/src/core/tensor.h",
         "#include \"../../../vemba/include/vemba.h\"\n"),
        ("the engine reaching up to the HTTP layer", "examples/server/engine/slot.h", "#include \"http/routes.h\"\n"),
        ("a circle within one rank", "tezo/src/ops/add.h", "#include \"io/print.h\"\n"),
        ("a folder in no layer", "tezo/src/stray/x.cpp", "#include \"tezo.h\"\n"),
    ]
    # The circle needs its other half: io includes ops.
    circle_half = ("tezo/src/io/print.cpp", "#include \"ops/add.h\"\n")
    ok = True
    with tempfile.TemporaryDirectory() as root:
        for rel, text in clean.items():
            write(root, rel, text)
        faults = check(root, os.path.join(root, "docs/architecture.md"))
        if faults:
            print("check-layers: self-test: the clean tree fails:\n  " + "\n  ".join(faults))
            ok = False
    for what, rel, text in planted:
        with tempfile.TemporaryDirectory() as root:
            for r, t in clean.items():
                write(root, r, t)
            write(root, rel, text)
            write(root, "examples/server/http/routes.h", "#pragma once\n")
            if "circle" in what:
                write(root, *circle_half)
            faults = check(root, os.path.join(root, "docs/architecture.md"))
            if not faults:
                print(f"check-layers: self-test: {what} ({rel}) was not caught")
                ok = False
    return ok


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=here)
    ap.add_argument("--doc", help="the doc with the layers block (default: ROOT/docs/architecture.md)")
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    ok = True
    if args.self_test and not self_test():
        ok = False
    faults = check(args.root, args.doc or os.path.join(args.root, "docs", "architecture.md"))
    for f in faults:
        print("check-layers: " + f)
    return 0 if ok and not faults else 1


if __name__ == "__main__":
    sys.exit(main())
