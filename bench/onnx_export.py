#!/usr/bin/env -S /usr/bin/python3
"""Exports an f32 zekt model of the reference decoder architecture to ONNX, for the comparison
benchmark with ONNX Runtime (bench/onnx_compare_bench.cpp).

The graph takes input_ids and positions (int64, [T]) and, per layer i, past_key.i and
past_value.i (float32, [n_head_kv, P, head size]; P may be 0), and gives logits (float32,
[1, n_vocab], of the last of the T tokens) and present_key.i and present_value.i ([n_head_kv,
P + T, head size]): decoding feeds each step's presents back as the next step's pasts, so that a
step computes one token against the cached keys and values. The matrices are stored as the
[in, out] operands of MatMul; a model over 2 GB keeps its weights in external data files
beside the ONNX file, as the exporter writes them.

  onnx_export.py MODEL.zekt OUT.onnx
"""

import argparse
import os
import sys
import warnings

import numpy as np
import torch

sys.dont_write_bytecode = True  # the readers stay in the source tree as they were
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_decode import Model  # noqa: E402


class Decoder(torch.nn.Module):
    """The forward pass of torch_decode.Model with the cache as explicit inputs and outputs."""

    def __init__(self, m):
        super().__init__()
        self.m = m
        t = lambda w: torch.nn.Parameter(torch.from_numpy(np.ascontiguousarray(w.numpy().T)), requires_grad=False)  # noqa: E731
        self.tok = torch.nn.Parameter(m.tok, requires_grad=False)
        self.out_norm = torch.nn.Parameter(m.out_norm, requires_grad=False)
        self.out = t(m.out)
        self.layers = torch.nn.ModuleList()
        for L in m.layers:
            p = torch.nn.Module()
            for k in ("attn_norm", "ffn_norm"):
                setattr(p, k, torch.nn.Parameter(L[k], requires_grad=False))
            for k in ("attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down"):
                setattr(p, k, t(L[k]))
            self.layers.append(p)
        m.layers = None  # the transposed copies are all the export needs

    def forward(self, input_ids, positions, *past):
        m = self.m
        H, HKV, D = m.n_head, m.n_head_kv, m.head
        G = H // HKV
        x = torch.nn.functional.embedding(input_ids, self.tok)
        T = input_ids.shape[0]
        P = past[0].shape[1]
        # causal mask over the cached positions and the new ones, repeated for each query head of
        # a key-value head (rows head-major, as the grouped queries below)
        i = torch.arange(T)[:, None] + P
        j = torch.arange(P + T)[None, :]
        mask = torch.where(j > i, torch.tensor(float("-inf")), torch.tensor(0.0)).repeat(G, 1)
        presents = []
        for il, L in enumerate(self.layers):
            h = m.rms(x, L.attn_norm)
            q = m.rope(torch.matmul(h, L.attn_q).view(-1, H, D), positions)
            k = m.rope(torch.matmul(h, L.attn_k).view(-1, HKV, D), positions).transpose(0, 1)
            v = torch.matmul(h, L.attn_v).view(-1, HKV, D).transpose(0, 1)
            k = torch.cat((past[2 * il], k), dim=1)
            v = torch.cat((past[2 * il + 1], v), dim=1)
            presents += [k, v]
            qg = q.transpose(0, 1).reshape(HKV, -1, D)
            s = torch.bmm(qg, k.transpose(1, 2)) * (1.0 / D ** 0.5) + mask
            a = torch.bmm(torch.softmax(s, dim=-1), v).view(H, -1, D).transpose(0, 1).reshape(-1, H * D)
            f = torch.matmul(a, L.attn_output) + x
            g = m.rms(f, L.ffn_norm)
            ffn = torch.nn.functional.silu(torch.matmul(g, L.ffn_gate)) * torch.matmul(g, L.ffn_up)
            x = f + torch.matmul(ffn, L.ffn_down)
        logits = torch.matmul(m.rms(x[-1:], self.out_norm), self.out)
        return (logits, *presents)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("out")
    args = ap.parse_args()

    m = Model(args.model)
    d = Decoder(m)
    n_layer = m.n_layer
    past = []
    for _ in range(n_layer):
        past += [torch.zeros(m.n_head_kv, 2, m.head), torch.zeros(m.n_head_kv, 2, m.head)]
    ids = torch.tensor([1, 2, 3], dtype=torch.long)
    pos = torch.tensor([2, 3, 4], dtype=torch.long)
    in_names = ["input_ids", "positions"]
    out_names = ["logits"]
    axes = {"input_ids": {0: "T"}, "positions": {0: "T"}}
    for il in range(n_layer):
        for kind in ("key", "value"):
            in_names.append("past_%s.%d" % (kind, il))
            out_names.append("present_%s.%d" % (kind, il))
            axes[in_names[-1]] = {1: "P"}
            axes[out_names[-1]] = {1: "PT"}
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # tracing notes on shape arithmetic, which is exported as such
        torch.onnx.export(d, (ids, pos, *past), args.out, input_names=in_names, output_names=out_names,
                          dynamic_axes=axes, opset_version=17, do_constant_folding=True)
    print("exported %s" % args.out)


if __name__ == "__main__":
    main()
