#!/usr/bin/env -S /usr/bin/python3
"""The forward pass of the reference architecture ("vemba") in float64, for the decoding tests.

One sequence of tokens at the given positions; every token attends the tokens at positions not
after its own (all of them with --non-causal). Per layer, with RMS(x) = x / sqrt(mean(x^2) + eps):

    h    = RMS(x) * attn_norm
    q, k, v = Wq h + bq, Wk h + bk, Wv h + bv;  q and k rotated by position (adjacent pairs,
           angle pos * freq_scale * base^(-2i/n_rot) for pair i)
    a    = softmax(q . k / sqrt(head size) over the attended tokens) v, query head h reading
           key-value head h / (n_head / n_head_kv)
    f    = Wo a + bo + x
    x    = f + FFN(RMS(f) * ffn_norm)
    FFN(y) = Wdown(silu(Wgate y) * Wup y), or with experts the sum over the n_expert_used most
           probable experts (softmax of Wrouter y) of FFN_e(y) weighted by their probabilities
           renormalised to sum 1.

Output: hidden = RMS(x) * output_norm and logits = Wout hidden (the token embedding when the file
has no output matrix). --kv-f16 rounds keys and values to half precision as an f16 cache stores
them. Results are written as little-endian float64, one row per token.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zekt_reader import ZektFile  # noqa: E402


def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def silu(x):
    return x / (1.0 + np.exp(-x))


def rope(x, pos, n_rot, base, freq_scale):
    """x: (tokens, heads, head size); rotates the adjacent pairs of the first n_rot values."""
    out = x.copy()
    i = np.arange(0, n_rot, 2, dtype=np.float64)
    theta = freq_scale * pos[:, None] * base ** (-i / n_rot)[None, :]  # (tokens, pairs)
    c, s = np.cos(theta)[:, None, :], np.sin(theta)[:, None, :]
    x0, x1 = x[:, :, 0:n_rot:2], x[:, :, 1:n_rot:2]
    out[:, :, 0:n_rot:2] = x0 * c - x1 * s
    out[:, :, 1:n_rot:2] = x0 * s + x1 * c
    return out


def softmax(x, axis=-1):
    m = np.max(x, axis=axis, keepdims=True)
    e = np.exp(x - m)
    return e / np.sum(e, axis=axis, keepdims=True)


class Model:
    def __init__(self, path):
        z = ZektFile(path)
        arch = z.metadata["general.architecture"]
        if arch != "vemba":
            raise SystemExit("vemba_forward: architecture %s is not the reference one" % arch)
        m = z.metadata
        self.z = z
        self.n_embd = m["vemba.embedding_length"]
        self.n_head = m["vemba.attention.head_count"]
        self.n_head_kv = m.get("vemba.attention.head_count_kv", self.n_head)
        self.n_layer = m["vemba.block_count"]
        self.head = self.n_embd // self.n_head
        self.n_rot = m.get("vemba.rope.dimension_count", self.head)
        self.eps = m["vemba.attention.layer_norm_rms_epsilon"]
        self.base = m.get("vemba.rope.freq_base", 10000.0)
        self.n_expert = m.get("vemba.expert_count", 0)
        self.n_expert_used = m.get("vemba.expert_used_count", 0)

    def w(self, name):
        return self.z.get(name)

    def opt(self, name):
        return self.z.get(name) if self.z.has(name) else None

    def ffn(self, il, y):
        p = "blk.%d." % il
        if self.n_expert == 0:
            return (silu(y @ self.w(p + "ffn_gate.weight").T) * (y @ self.w(p + "ffn_up.weight").T)) @ \
                self.w(p + "ffn_down.weight").T
        probs = softmax(y @ self.w(p + "ffn_gate_inp.weight").T)  # (tokens, experts)
        gate, up, down = self.w(p + "ffn_gate_exps.weight"), self.w(p + "ffn_up_exps.weight"), \
            self.w(p + "ffn_down_exps.weight")
        out = np.zeros_like(y)
        for t in range(y.shape[0]):
            chosen = np.argsort(-probs[t], kind="stable")[:self.n_expert_used]
            weights = probs[t, chosen] / np.sum(probs[t, chosen])
            for e, wgt in zip(chosen, weights):
                out[t] += wgt * ((silu(gate[e] @ y[t]) * (up[e] @ y[t])) @ down[e].T)
        return out

    def forward(self, tokens, pos, causal=True, kv_f16=False, freq_scale=1.0):
        T, H, HKV, D = len(tokens), self.n_head, self.n_head_kv, self.head
        x = self.w("token_embd.weight")[tokens]
        allowed = pos[None, :] <= pos[:, None] if causal else np.ones((T, T), dtype=bool)
        for il in range(self.n_layer):
            p = "blk.%d." % il
            h = rms_norm(x, self.w(p + "attn_norm.weight"), self.eps)
            q, k, v = (h @ self.w(p + n + ".weight").T for n in ("attn_q", "attn_k", "attn_v"))
            for n, t in (("attn_q", q), ("attn_k", k), ("attn_v", v)):
                b = self.opt(p + n + ".bias")
                if b is not None:
                    t += b
            q = rope(q.reshape(T, H, D), pos, self.n_rot, self.base, freq_scale)
            k = rope(k.reshape(T, HKV, D), pos, self.n_rot, self.base, freq_scale)
            v = v.reshape(T, HKV, D)
            if kv_f16:
                k = k.astype(np.float16).astype(np.float64)
                v = v.astype(np.float16).astype(np.float64)
            group = H // HKV
            a = np.zeros((T, H, D))
            for hh in range(H):
                g = hh // group
                s = q[:, hh, :] @ k[:, g, :].T / np.sqrt(D)
                s = np.where(allowed, s, -np.inf)
                a[:, hh, :] = softmax(s) @ v[:, g, :]
            o = a.reshape(T, H * D) @ self.w(p + "attn_output.weight").T
            bo = self.opt(p + "attn_output.bias")
            if bo is not None:
                o += bo
            f = o + x
            x = f + self.ffn(il, rms_norm(f, self.w(p + "ffn_norm.weight"), self.eps))
        hidden = rms_norm(x, self.w("output_norm.weight"), self.eps)
        out = self.opt("output.weight")
        if out is None:
            out = self.w("token_embd.weight")
        return hidden @ out.T, hidden


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model")
    ap.add_argument("--tokens", required=True, help="comma-separated token ids")
    ap.add_argument("--positions", help="comma-separated positions (default 0, 1, ...)")
    ap.add_argument("--non-causal", action="store_true")
    ap.add_argument("--kv-f16", action="store_true")
    ap.add_argument("--logits", help="file for the logits")
    ap.add_argument("--hidden", help="file for the normalised last hidden states")
    args = ap.parse_args()

    tokens = np.array([int(t) for t in args.tokens.split(",")], dtype=np.int64)
    pos = np.arange(len(tokens), dtype=np.float64) if args.positions is None else \
        np.array([float(p) for p in args.positions.split(",")])
    logits, hidden = Model(args.model).forward(tokens, pos, causal=not args.non_causal, kv_f16=args.kv_f16)
    if args.logits:
        logits.astype("<f8").tofile(args.logits)
    if args.hidden:
        hidden.astype("<f8").tofile(args.hidden)


if __name__ == "__main__":
    main()
