"""The causal decoders: the logits and last hidden states of every token of one sequence.

Each architecture is a row of choices over one pattern (input, attention norm, projections,
positions, score scale, residual layout, feed-forward network, output head); the rows follow the
builders' table, and the few steps no column covers are written out under the architecture."""

import math

import numpy as np

from . import experts, nn

_BASE = dict(
    embd_scale=None,      # number, or "sqrt" for sqrt(n_embd)
    input_norm=False,     # layer norm of the embeddings (token_embd_norm)
    pos="rope",           # rope | none | learned | learned_if_present | by_size
    neox=False,           # the rope type: pairs of the two halves, else adjacent pairs
    norm="rms",           # rms | ln: every norm of the model
    qkv_bias=True,        # add the projection biases the file has
    wo_bias=True,
    clamp=False,          # clamp projections to +-clamp_kqv when set
    head_norm=None,       # per_head | whole_row
    head_from_k=False,    # head size is the key width and is rotated whole
    q_prescale=False,     # q / sqrt(head) after its rotation, scores unscaled
    soft_cap=False,       # scores 30 tanh(s * 0.0883883 / 30), unscaled
    layout="sequential",  # sequential | sequential_or_attn | parallel | parallel_input_first
    ffn="swiglu",         # swiglu | geglu | mlp | halves
    moe=None,             # (activation, norm_w) for layers with a router
    shared_expert=False,
    post_norms=False,     # RMS norms after attention and feed-forward (attn_output_norm, layer_output_norm)
    ffn_norm="ffn_norm",  # the weight of the norm before the feed-forward network
    branch_scale=False,   # both branches times 1.4 / sqrt(n_layer)
    lmhead_scale=False,   # the output norm times 256 / n_embd
    output="output",      # output | token_embd
    output_bias=False,
    logit_scale=None,     # number, or "hparam" for f_logit_scale when not 0
)

ARCHS = {
    "vemba": dict(moe=("silu", True)),
    "falcon": dict(neox=True, norm="ln", qkv_bias=False, wo_bias=False, layout="parallel", ffn="mlp"),
    "baichuan": dict(pos="by_size", qkv_bias=False, wo_bias=False),
    "grok": dict(embd_scale=78.383675, neox=True, soft_cap=True, moe=("gelu", True), post_norms=True,
                 logit_scale=0.57735026),
    "gpt2": dict(pos="learned", norm="ln", ffn="mlp"),
    "starcoder": dict(pos="learned", norm="ln", ffn="mlp"),
    "refact": dict(pos="none", qkv_bias=False, wo_bias=False),
    "bloom": dict(input_norm=True, pos="none", norm="ln", ffn="mlp"),
    "mpt": dict(pos="learned_if_present", norm="ln", clamp=True, head_norm="whole_row", ffn="mlp"),
    "stablelm": dict(neox=True, norm="ln", wo_bias=False, head_norm="per_head", layout="sequential_or_attn"),
    "qwen": dict(neox=True, wo_bias=False),
    "qwen2": dict(neox=True),
    "qwen2moe": dict(neox=True, moe=("silu", False), shared_expert=True),
    "phi2": dict(neox=True, norm="ln", q_prescale=True, layout="parallel", ffn="mlp", output_bias=True),
    "phi3": dict(neox=True, q_prescale=True, ffn="halves"),
    "plamo": dict(qkv_bias=False, wo_bias=False, layout="parallel"),
    "codeshell": dict(norm="ln", ffn="mlp"),
    "orion": dict(norm="ln", qkv_bias=False, wo_bias=False),
    "internlm2": dict(),
    "minicpm": dict(embd_scale=12.0, branch_scale=True, lmhead_scale=True, output="token_embd"),
    "gemma": dict(embd_scale="sqrt", neox=True, qkv_bias=False, wo_bias=False, head_from_k=True, q_prescale=True,
                  ffn="geglu"),
    "starcoder2": dict(neox=True, norm="ln", ffn="mlp"),
    "xverse": dict(qkv_bias=False, wo_bias=False),
    "command-r": dict(norm="ln", head_norm="per_head", layout="parallel_input_first", logit_scale="hparam"),
    "dbrx": dict(neox=True, norm="ln", qkv_bias=False, wo_bias=False, clamp=True, moe=("silu", True),
                 ffn_norm="attn_output_norm"),
    "olmo": dict(norm="ln", qkv_bias=False, wo_bias=False, clamp=True),
}


def spec(arch):
    return {**_BASE, **ARCHS[arch]}


class _Layer:
    """One layer's weights by short name (None where the file has none)."""

    def __init__(self, m, il):
        self._m, self._il = m, il

    def __call__(self, name):
        return self._m.layer(self._il, name)


def _ffn(a, L, x):
    if L("ffn_gate_inp.weight") is not None:
        act, norm_w = a["moe"]
        y = experts.moe(x, L("ffn_gate_inp.weight"), L("ffn_up_exps.weight"), L("ffn_gate_exps.weight"),
                        L("ffn_down_exps.weight"), a["n_used"], act, norm_w)
        if a["shared_expert"]:
            y = y + experts.shared_expert(x, L("ffn_gate_inp_shexp.weight"), L("ffn_up_shexp.weight"),
                                          L("ffn_gate_shexp.weight"), L("ffn_down_shexp.weight"))
        return y
    kind = a["ffn"]
    if kind in ("swiglu", "geglu"):
        return experts.gated(x, L("ffn_up.weight"), L("ffn_gate.weight"), L("ffn_down.weight"),
                             "silu" if kind == "swiglu" else "gelu")
    if kind == "mlp":
        h = nn.gelu(nn.linear(x, L("ffn_up.weight"), L("ffn_up.bias")))
        if L("ffn.act.scales") is not None:
            h = h / L("ffn.act.scales")
        return nn.linear(h, L("ffn_down.weight"), L("ffn_down.bias"))
    # One up projection holds the gate half, then the up half.
    up = nn.linear(x, L("ffn_up.weight"))
    n_ff = up.shape[1] // 2
    return nn.linear(up[:, n_ff:] * nn.silu(up[:, :n_ff]), L("ffn_down.weight"))


def forward(m, tokens, causal=True, kv_f16=False):
    """Logits (n_tokens, n_vocab) and the normalised last hidden states (n_tokens, n_embd) of one
    sequence at positions 0, 1, ... A token attends the tokens at positions not after its own, or
    every token when not causal. kv_f16: keys and values pass through a half precision cache."""
    a = spec(m.arch)
    hp = m.hp
    a["n_used"] = hp.n_expert_used
    n = len(tokens)
    pos = np.arange(n)
    head = hp.head_k if a["head_from_k"] else hp.head_v

    def norm(x, w, b=None):
        return nn.norm(a["norm"], x, hp.norm_eps, hp.rms_eps, w, b if a["norm"] == "ln" else None)

    positions = a["pos"]
    if positions == "learned_if_present":
        positions = "learned" if m.get("position_embd.weight") is not None else "none"
    elif positions == "by_size":
        positions = {32: "rope", 40: "none"}[hp.n_layer]

    x = m.get("token_embd.weight")[np.asarray(tokens)]
    if a["embd_scale"] is not None:
        x = x * (math.sqrt(hp.n_embd) if a["embd_scale"] == "sqrt" else a["embd_scale"])
    if positions == "learned":
        x = x + m.get("position_embd.weight")[pos]
    if a["input_norm"]:
        x = nn.norm("ln", x, hp.norm_eps, hp.rms_eps, m.get("token_embd_norm.weight"), m.get("token_embd_norm.bias"))

    allowed = pos[None, :] <= pos[:, None] if causal else np.ones((n, n), dtype=bool)
    clamp = hp.clamp_kqv if a["clamp"] else 0.0
    branch = 1.4 / math.sqrt(hp.n_layer)

    for il in range(hp.n_layer):
        L = _Layer(m, il)
        h = norm(x, L("attn_norm.weight"), L("attn_norm.bias"))
        proj_in = h
        if L("attn_norm_2.weight") is not None:
            proj_in = norm(x, L("attn_norm_2.weight"), L("attn_norm_2.bias"))

        def bias(name):
            return L(name) if a["qkv_bias"] else None

        def clamped(t):
            return np.clip(t, -clamp, clamp) if clamp > 0 else t

        n_q, n_k = hp.n_head * head, hp.n_head_kv * hp.head_k
        if L("attn_qkv.weight") is not None:
            qkv = clamped(nn.linear(proj_in, L("attn_qkv.weight"), bias("attn_qkv.bias")))
            q, k, v = qkv[:, :n_q], qkv[:, n_q:n_q + n_k], qkv[:, n_q + n_k:]
        else:
            q = clamped(nn.linear(proj_in, L("attn_q.weight"), bias("attn_q.bias")))
            k = clamped(nn.linear(proj_in, L("attn_k.weight"), bias("attn_k.bias")))
            v = clamped(nn.linear(proj_in, L("attn_v.weight"), bias("attn_v.bias")))

        if a["head_norm"] == "whole_row" and L("attn_q_norm.weight") is not None:
            q = nn.norm("ln", q, hp.norm_eps, 0, L("attn_q_norm.weight"), L("attn_q_norm.bias"))
            k = nn.norm("ln", k, hp.norm_eps, 0, L("attn_k_norm.weight"), L("attn_k_norm.bias"))
        q = q.reshape(n, hp.n_head, head)
        k = k.reshape(n, hp.n_head_kv, hp.head_k)
        v = v.reshape(n, hp.n_head_kv, hp.head_v)
        if a["head_norm"] == "per_head":
            if L("attn_q_norm.weight") is not None:
                q = nn.layer_norm(q, hp.norm_eps) * L("attn_q_norm.weight")
            if L("attn_k_norm.weight") is not None:
                k = nn.layer_norm(k, hp.norm_eps) * L("attn_k_norm.weight")

        if positions == "rope":
            n_dims = head if a["head_from_k"] else hp.n_rot
            q = nn.rope(q, pos, n_dims, a["neox"], hp.freq_base, hp.freq_scale)
            k = nn.rope(k, pos, n_dims, a["neox"], hp.freq_base, hp.freq_scale)
        if a["q_prescale"]:
            q = q / math.sqrt(head)
        if kv_f16:
            k, v = nn.round_f16(k), nn.round_f16(v)

        scale = 1.0 if a["q_prescale"] or a["soft_cap"] else 1.0 / math.sqrt(head)
        soft_cap = 0.08838834764831845 / 30.0 if a["soft_cap"] else None
        attn = nn.attention(q, k, v, allowed, pos, pos, scale, hp.max_alibi_bias, soft_cap)
        attn = nn.linear(attn, L("attn_output.weight"), L("attn_output.bias") if a["wo_bias"] else None)

        layout = a["layout"]
        if layout in ("sequential", "sequential_or_attn"):
            if a["branch_scale"]:
                attn = attn * branch
            if a["post_norms"] and L("attn_output_norm.weight") is not None:
                attn = nn.rms_norm(attn, hp.rms_eps) * L("attn_output_norm.weight")
            ffn_inp = attn + x
            if layout == "sequential_or_attn" and L("ffn_norm.weight") is None:
                f_in = h
            else:
                f_in = norm(ffn_inp, L(a["ffn_norm"] + ".weight"), L(a["ffn_norm"] + ".bias"))
            f = _ffn(a, L, f_in)
            if a["post_norms"] and L("layer_output_norm.weight") is not None:
                f = nn.rms_norm(f, hp.rms_eps) * L("layer_output_norm.weight")
            if a["branch_scale"]:
                f = f * branch
            x = f + ffn_inp
        elif layout == "parallel":
            x = (_ffn(a, L, h) + attn) + x
        else:
            x = (_ffn(a, L, h) + x) + attn

    hidden = norm(x, m.get("output_norm.weight"), m.get("output_norm.bias"))
    out = hidden * (256.0 / hp.n_embd) if a["lmhead_scale"] else hidden
    # Without its own output matrix a model projects with its token embeddings.
    w_out = m.get(a["output"] + ".weight")
    if w_out is None:
        w_out = m.get("token_embd.weight")
    logits = nn.linear(out, w_out, m.get("output.bias") if a["output_bias"] else None)
    scale = hp.logit_scale if a["logit_scale"] == "hparam" else a["logit_scale"]
    if scale:
        logits = logits * scale
    return logits, hidden
