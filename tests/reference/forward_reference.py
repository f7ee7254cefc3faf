#!/usr/bin/env -S /usr/bin/python3
"""Runs the float64 forward reference over a list of jobs and prints the results.

Each line of the jobs file is one job of space-separated key=value fields:

  id=3 model=/path/m.zekt mode=logits tokens=5,1,9 [causal=0] [kv=f16]
      the logits of one sequence at positions 0, 1, ... (decoders and the state-space model);
      causal=0 lets every token attend the whole sequence; kv=f16 passes keys and values through
      a half-precision cache
  id=4 model=/path/m.zekt mode=hidden tokens=5,1,9 [causal=0] [kv=f16]
      the same decoder's normalised last hidden states, one row per token
  id=5 model=/path/m.zekt mode=embd tokens=5,1,9 seq=0,0,1 pos=0,1,0 pooling=none|mean|cls
      an encoder batch: the token embeddings, or one pooled row per sequence id present

For each job the output holds a line "result <id> <rows> <cols>" and then one line per row: its
label (the token index, or the sequence id of a pooled row) and the values. All jobs run in one
process, and a model file read by several jobs is read once.
"""

import os
import sys

# The tests run this from the source tree, which they leave as they found it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

from forward import decoders, encoders, state_space  # noqa: E402
from forward.model import Model  # noqa: E402


def ints(text):
    return [int(v) for v in text.split(",")] if text else []


def run(job, models):
    path = job["model"]
    if path not in models:
        models[path] = Model(path)
    m = models[path]
    tokens = ints(job["tokens"])
    mode = job["mode"]
    labels = list(range(len(tokens)))
    if mode in ("logits", "hidden"):
        if m.arch == "mamba":
            if mode != "logits" or job.get("causal", "1") != "1":
                raise SystemExit("forward_reference: the state-space model gives the logits of one sequence")
            return labels, state_space.forward(m, tokens)
        logits, hidden = decoders.forward(m, tokens, causal=job.get("causal", "1") == "1",
                                          kv_f16=job.get("kv") == "f16")
        return labels, logits if mode == "logits" else hidden
    if mode != "embd":
        raise SystemExit(f"forward_reference: unknown mode {mode}")
    seq, pos = ints(job["seq"]), ints(job["pos"])
    x = encoders.forward(m, tokens, seq, pos)
    if job.get("pooling", "none") == "none":
        return labels, x
    rows = encoders.pool(x, seq, pos, job["pooling"])
    return list(rows.keys()), np.array(list(rows.values()))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: forward_reference.py JOBS")
    models = {}
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            if not line.strip():
                continue
            job = dict(field.split("=", 1) for field in line.split())
            labels, values = run(job, models)
            out.append(f"result {job['id']} {values.shape[0]} {values.shape[1]}")
            for label, row in zip(labels, values):
                out.append(str(label) + " " + " ".join(repr(float(v)) for v in row))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
