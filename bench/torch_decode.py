#!/usr/bin/env -S /usr/bin/python3
"""The decoding benchmark's comparison: the same f32 model file and tokens through a PyTorch
forward pass of the reference architecture with a key-value cache, on PyTorch's own threads.

Prints "threads N", "prompt_tok_s X" (the better of two causal passes over the prompt),
"decode_tok_s Y" (the median of the single-token steps after it) and writes the prompt's last
logits as little-endian float32.
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np
import torch

sys.dont_write_bytecode = True  # the reader stays in the source tree as it was
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "reference"))
from forward.zekt import ZektFile  # noqa: E402


class Model:
    def __init__(self, path):
        z = ZektFile(path)
        m = z.metadata
        self.n_embd = m["vemba.embedding_length"]
        self.n_head = m["vemba.attention.head_count"]
        self.n_head_kv = m["vemba.attention.head_count_kv"]
        self.n_layer = m["vemba.block_count"]
        self.head = self.n_embd // self.n_head
        self.eps = m["vemba.attention.layer_norm_rms_epsilon"]
        base = m.get("vemba.rope.freq_base", 10000.0)
        self.inv_freq = torch.tensor(base ** (-np.arange(0, self.head, 2) / self.head), dtype=torch.float32)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the weights are mapped read-only and never written
            t = lambda name: torch.from_numpy(z.get_f32(name))  # noqa: E731
            self.tok = t("token_embd.weight")
            self.out_norm = t("output_norm.weight")
            self.out = t("output.weight")
            self.layers = []
            for il in range(self.n_layer):
                p = "blk.%d." % il
                self.layers.append({k: t(p + k + ".weight") for k in (
                    "attn_norm", "attn_q", "attn_k", "attn_v", "attn_output", "ffn_norm", "ffn_gate", "ffn_up",
                    "ffn_down")})

    def rms(self, x, w):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * w

    def rope(self, x, pos):
        # x: (tokens, heads, head size); adjacent pairs rotated by pos * inv_freq.
        theta = pos[:, None].float() * self.inv_freq[None, :]
        c, s = torch.cos(theta)[:, None, :], torch.sin(theta)[:, None, :]
        x0, x1 = x[..., 0::2], x[..., 1::2]
        return torch.stack((x0 * c - x1 * s, x0 * s + x1 * c), dim=-1).flatten(-2)

    def forward(self, tokens, pos, cache):
        """tokens, pos: (T,); cache: per layer [k, v] of (heads_kv, cached, head) or None."""
        T, H, HKV, D = tokens.shape[0], self.n_head, self.n_head_kv, self.head
        x = self.tok[tokens]
        for il, L in enumerate(self.layers):
            h = self.rms(x, L["attn_norm"])
            q = self.rope(torch.nn.functional.linear(h, L["attn_q"]).view(T, H, D), pos)
            k = self.rope(torch.nn.functional.linear(h, L["attn_k"]).view(T, HKV, D), pos)
            v = torch.nn.functional.linear(h, L["attn_v"]).view(T, HKV, D)
            k, v = k.transpose(0, 1), v.transpose(0, 1)  # (HKV, T, D)
            if cache[il] is not None:
                k = torch.cat((cache[il][0], k), dim=1)
                v = torch.cat((cache[il][1], v), dim=1)
            cache[il] = [k, v]
            n_kv = k.shape[1]
            qg = q.transpose(0, 1).reshape(HKV, H // HKV * T, D)  # query heads grouped by their kv head
            s = torch.bmm(qg, k.transpose(1, 2)) / (D ** 0.5)  # (HKV, group * T, n_kv)
            if T > 1:
                mask = torch.full((T, n_kv), float("-inf")).triu(n_kv - T + 1)
                s = s.view(HKV, H // HKV, T, n_kv) + mask
                s = s.view(HKV, H // HKV * T, n_kv)
            a = torch.bmm(torch.softmax(s, dim=-1), v).view(H, T, D).transpose(0, 1).reshape(T, H * D)
            f = torch.nn.functional.linear(a, L["attn_output"]) + x
            g = self.rms(f, L["ffn_norm"])
            ffn = torch.nn.functional.silu(torch.nn.functional.linear(g, L["ffn_gate"])) * \
                torch.nn.functional.linear(g, L["ffn_up"])
            x = f + torch.nn.functional.linear(ffn, L["ffn_down"])
        return torch.nn.functional.linear(self.rms(x[-1:], self.out_norm), self.out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--prompt", required=True, help="comma-separated prompt token ids")
    ap.add_argument("--decode", type=int, default=16, help="single-token steps after the prompt")
    ap.add_argument("--logits", help="file for the prompt's last logits")
    args = ap.parse_args()

    m = Model(args.model)
    prompt = torch.tensor([int(t) for t in args.prompt.split(",")], dtype=torch.long)
    with torch.inference_mode():
        # A warm-up pass maps the weights in and settles the thread pool.
        m.forward(prompt[:8], torch.arange(8), [None] * m.n_layer)
        # The machine is shared: the better of two prompt passes, the median single step.
        prompt_s = []
        for _ in range(2):
            cache = [None] * m.n_layer
            t0 = time.perf_counter()
            logits = m.forward(prompt, torch.arange(len(prompt)), cache)
            prompt_s.append(time.perf_counter() - t0)
        if args.logits:
            logits[0].numpy().astype("<f4").tofile(args.logits)
        token = int(torch.argmax(logits[0]))
        steps = []
        for i in range(args.decode):
            t0 = time.perf_counter()
            logits = m.forward(torch.tensor([token]), torch.tensor([len(prompt) + i]), cache)
            token = int(torch.argmax(logits[0]))
            steps.append(time.perf_counter() - t0)
    print("threads %d" % torch.get_num_threads())
    print("prompt_tok_s %.3f" % (len(prompt) / min(prompt_s)))
    print("decode_tok_s %.3f" % (1.0 / sorted(steps)[len(steps) // 2]))


if __name__ == "__main__":
    main()
