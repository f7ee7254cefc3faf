"""The "vemba" transformer in torch, computing what vembakit's graph for that architecture
computes, so that trained weights run there unchanged:

    x    = token_embd[tokens]
    per layer:
      h  = rms_norm(x) * attn_norm
      q, k, v = attn_q h, attn_k h, attn_v h          (heads of n_embd / n_head values)
      q, k = rope(q), rope(k)                          (adjacent pairs rotated, base freq_base)
      a  = attn_output (softmax(k.q / sqrt(head) + causal mask) v)
      x  = x + a
      h  = rms_norm(x) * ffn_norm
      x  = x + ffn_down (silu(ffn_gate h) * (ffn_up h))
    logits = output (rms_norm(x) * output_norm)

where rms_norm(x) = x / sqrt(mean(x^2) + eps) over each token's n_embd values. Weight matrices are
stored as torch keeps them, one row per output value, which is the row order the runtime's
matrix product reads.
"""

import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F


class Config:
    def __init__(self, n_vocab, n_ctx, n_embd, n_layer, n_head, n_ff, rms_eps=1e-5, freq_base=10000.0):
        self.n_vocab = n_vocab
        self.n_ctx = n_ctx
        self.n_embd = n_embd
        self.n_layer = n_layer
        self.n_head = n_head
        self.n_ff = n_ff
        self.rms_eps = rms_eps
        self.freq_base = freq_base

    @property
    def head_dim(self):
        return self.n_embd // self.n_head


def rms_norm(x, weight, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight


def rope_tables(cfg, n_pos):
    """cos and sin of the angle pos * base^(-2i / head_dim) for every position and pair i, in
    single precision the way the runtime forms it: the angle starts at pos and is multiplied by
    base^(-2 / head_dim) once per pair."""
    half = cfg.head_dim // 2
    scale = np.float32(cfg.freq_base) ** np.float32(-2.0 / cfg.head_dim)
    ang = np.empty((n_pos, half), dtype=np.float32)
    theta = np.arange(n_pos, dtype=np.float32)
    for i in range(half):
        ang[:, i] = theta
        theta = (theta * scale).astype(np.float32)
    return torch.from_numpy(np.cos(ang)), torch.from_numpy(np.sin(ang))


def rope(x, cos, sin):
    # x: (batch, heads, tokens, head_dim); values 2i and 2i + 1 of a head form pair i.
    x0 = x[..., 0::2]
    x1 = x[..., 1::2]
    y0 = x0 * cos - x1 * sin
    y1 = x0 * sin + x1 * cos
    return torch.stack((y0, y1), dim=-1).flatten(-2)


class Layer(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        d, f = cfg.n_embd, cfg.n_ff
        self.attn_norm = nn.Parameter(torch.ones(d))
        self.attn_q = nn.Linear(d, d, bias=False)
        self.attn_k = nn.Linear(d, d, bias=False)
        self.attn_v = nn.Linear(d, d, bias=False)
        self.attn_output = nn.Linear(d, d, bias=False)
        self.ffn_norm = nn.Parameter(torch.ones(d))
        self.ffn_gate = nn.Linear(d, f, bias=False)
        self.ffn_up = nn.Linear(d, f, bias=False)
        self.ffn_down = nn.Linear(f, d, bias=False)

    def forward(self, x, cfg, cos, sin, mask):
        b, t, d = x.shape
        hd = cfg.head_dim
        h = rms_norm(x, self.attn_norm, cfg.rms_eps)
        q = self.attn_q(h).view(b, t, cfg.n_head, hd).transpose(1, 2)
        k = self.attn_k(h).view(b, t, cfg.n_head, hd).transpose(1, 2)
        v = self.attn_v(h).view(b, t, cfg.n_head, hd).transpose(1, 2)
        q = rope(q, cos, sin)
        k = rope(k, cos, sin)
        kq = (q @ k.transpose(-1, -2)) * (1.0 / math.sqrt(hd)) + mask
        a = torch.softmax(kq, dim=-1) @ v
        a = a.transpose(1, 2).reshape(b, t, d)
        x = x + self.attn_output(a)
        h = rms_norm(x, self.ffn_norm, cfg.rms_eps)
        return x + self.ffn_down(F.silu(self.ffn_gate(h)) * self.ffn_up(h))


class Model(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        self.token_embd = nn.Embedding(cfg.n_vocab, cfg.n_embd)
        self.layers = nn.ModuleList(Layer(cfg) for _ in range(cfg.n_layer))
        self.output_norm = nn.Parameter(torch.ones(cfg.n_embd))
        self.output = nn.Linear(cfg.n_embd, cfg.n_vocab, bias=False)
        cos, sin = rope_tables(cfg, cfg.n_ctx)
        self.register_buffer("cos", cos, persistent=False)
        self.register_buffer("sin", sin, persistent=False)
        self.reset_parameters()

    def reset_parameters(self):
        std = 0.02
        # The projections that feed the residual stream start smaller, by the depth.
        out_std = std / math.sqrt(2 * self.cfg.n_layer)
        nn.init.normal_(self.token_embd.weight, std=std)
        nn.init.normal_(self.output.weight, std=std)
        for layer in self.layers:
            for m in (layer.attn_q, layer.attn_k, layer.attn_v, layer.ffn_gate, layer.ffn_up):
                nn.init.normal_(m.weight, std=std)
            for m in (layer.attn_output, layer.ffn_down):
                nn.init.normal_(m.weight, std=out_std)

    def forward(self, tokens):
        t = tokens.shape[1]
        mask = torch.full((t, t), float("-inf")).triu(1)
        cos, sin = self.cos[:t], self.sin[:t]
        x = self.token_embd(tokens)
        for layer in self.layers:
            x = layer(x, self.cfg, cos, sin, mask)
        return self.output(rms_norm(x, self.output_norm, self.cfg.rms_eps))

    def named_weights(self):
        """(file name, tensor) of every weight, in the order the file stores them."""
        out = [("token_embd.weight", self.token_embd.weight),
               ("output_norm.weight", self.output_norm),
               ("output.weight", self.output.weight)]
        for i, L in enumerate(self.layers):
            p = "blk.%d." % i
            out += [(p + "attn_norm.weight", L.attn_norm),
                    (p + "attn_q.weight", L.attn_q.weight),
                    (p + "attn_k.weight", L.attn_k.weight),
                    (p + "attn_v.weight", L.attn_v.weight),
                    (p + "attn_output.weight", L.attn_output.weight),
                    (p + "ffn_norm.weight", L.ffn_norm),
                    (p + "ffn_gate.weight", L.ffn_gate.weight),
                    (p + "ffn_down.weight", L.ffn_down.weight),
                    (p + "ffn_up.weight", L.ffn_up.weight)]
        return out
