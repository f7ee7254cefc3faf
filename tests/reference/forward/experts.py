"""The mixture-of-experts feed-forward network: a router's soft-max over all experts picks each
token's best n_used, whose outputs are summed weighted by their probabilities (divided by the
chosen ones' sum when norm_w); optionally a shared expert gated by a sigmoid of the input."""

import numpy as np

from . import nn


def gated(x, up, gate, down, act):
    """down(act(gate x) * up x), weights stored as (out, in)."""
    return nn.linear(nn.activation(act, nn.linear(x, gate)) * nn.linear(x, up), down)


def moe(x, router, up_exps, gate_exps, down_exps, n_used, act, norm_w):
    """x: (n_tokens, n_embd); router: (n_expert, n_embd); *_exps: (n_expert, out, in)."""
    probs = nn.softmax(nn.linear(x, router))
    out = np.zeros_like(x)
    for t in range(x.shape[0]):
        chosen = np.argsort(-probs[t], kind="stable")[:n_used]
        w = probs[t, chosen]
        if norm_w:
            w = w / w.sum()
        for e, we in zip(chosen, w):
            out[t] += we * gated(x[t:t + 1], up_exps[e], gate_exps[e], down_exps[e], act)[0]
    return out


def shared_expert(x, gate_inp, up, gate, down):
    """sigmoid(gate_inp . x) * (down(silu(gate x) * up x)); gate_inp is one row of n_embd."""
    g = nn.sigmoid(x @ gate_inp)[:, None]
    return gated(x, up, gate, down, "silu") * g
