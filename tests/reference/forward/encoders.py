"""The encoders (bert, nomic-bert, jina-bert-v2): token embeddings of a batch in which each token
attends every token of its own sequence, and their mean or first-token (CLS) pooling."""

import math

import numpy as np

from . import experts, nn


def forward(m, tokens, seq, pos):
    """Token embeddings (n_tokens, n_embd) of one batch; seq and pos per token."""
    hp = m.hp
    arch = m.arch
    seq = np.asarray(seq)
    pos = np.asarray(pos)
    head = hp.head_v

    def ln(x, w, b):
        return nn.affine(nn.layer_norm(x, hp.norm_eps), w, b)

    # Every token is of type 0.
    x = m.get("token_embd.weight")[np.asarray(tokens)] + m.get("token_types.weight")[0]
    if arch == "bert":
        x = x + m.get("position_embd.weight")[pos]
    x = ln(x, m.get("token_embd_norm.weight"), m.get("token_embd_norm.bias"))

    same_seq = seq[None, :] == seq[:, None]
    n = len(tokens)
    for il in range(hp.n_layer):
        def L(name):
            return m.layer(il, name)

        if arch == "nomic-bert":
            qkv = nn.linear(x, L("attn_qkv.weight"))
            n_gqa = hp.n_head_kv * head
            q, k, v = qkv[:, :hp.n_embd], qkv[:, hp.n_embd:hp.n_embd + n_gqa], qkv[:, hp.n_embd + n_gqa:]
            q = nn.rope(q.reshape(n, hp.n_head, head), pos, hp.n_rot, True, hp.freq_base, hp.freq_scale)
            k = nn.rope(k.reshape(n, hp.n_head_kv, head), pos, hp.n_rot, True, hp.freq_base, hp.freq_scale)
        else:
            q = nn.linear(x, L("attn_q.weight"), L("attn_q.bias"))
            k = nn.linear(x, L("attn_k.weight"), L("attn_k.bias"))
            v = nn.linear(x, L("attn_v.weight"), L("attn_v.bias"))
            if L("attn_q_norm.weight") is not None:
                q = ln(q, L("attn_q_norm.weight"), L("attn_q_norm.bias"))
            if L("attn_k_norm.weight") is not None:
                k = ln(k, L("attn_k_norm.weight"), L("attn_k_norm.bias"))
            q = q.reshape(n, hp.n_head, head)
            k = k.reshape(n, hp.n_head_kv, head)
        v = v.reshape(n, hp.n_head_kv, head)

        attn = nn.attention(q, k, v, same_seq, pos, pos, 1.0 / math.sqrt(head), hp.max_alibi_bias)
        attn = nn.linear(attn, L("attn_output.weight"), L("attn_output.bias"))
        x = ln(attn + x, L("attn_output_norm.weight"), L("attn_output_norm.bias"))

        if arch == "bert":
            f = nn.linear(nn.gelu(nn.linear(x, L("ffn_up.weight"), L("ffn_up.bias"))), L("ffn_down.weight"),
                          L("ffn_down.bias"))
        else:
            act = "gelu" if arch == "jina-bert-v2" else "silu"
            f = experts.gated(x, L("ffn_up.weight"), L("ffn_gate.weight"), L("ffn_down.weight"), act)
            if L("ffn_down.bias") is not None:
                f = f + L("ffn_down.bias")
        x = ln(f + x, L("layer_output_norm.weight"), L("layer_output_norm.bias"))
    return x


def pool(x, seq, pos, kind):
    """One row per sequence id present, in id order: the mean of its tokens, or its token at
    position 0."""
    seq = np.asarray(seq)
    pos = np.asarray(pos)
    rows = {}
    for s in sorted(set(seq.tolist())):
        if kind == "mean":
            rows[s] = x[seq == s].mean(axis=0)
        else:
            rows[s] = x[(seq == s) & (pos == 0)][0]
    return rows
