"""The operations every family shares, in float64: norms, rotary positions, attention with masks
and ALiBi slopes, activations. Rows are tokens: x has shape (n_tokens, width)."""

import math

import numpy as np


def linear(x, w, b=None):
    """x W^T (+ b) for a weight stored as (out, in)."""
    y = x @ w.T
    return y if b is None else y + b


def rms_norm(x, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)


def layer_norm(x, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps)


def affine(x, w=None, b=None):
    if w is not None:
        x = x * w
    if b is not None:
        x = x + b
    return x


def norm(kind, x, eps_ln, eps_rms, w=None, b=None):
    """kind "rms": x / rms(x) * w; kind "ln": (x - mean) / std * w + b (each where given)."""
    if kind == "rms":
        return affine(rms_norm(x, eps_rms), w)
    return affine(layer_norm(x, eps_ln), w, b)


def rope(x, pos, n_dims, neox, base, freq_scale=1.0):
    """Rotary positions over heads x of shape (n_tokens, n_heads, head).

    Normal mode rotates adjacent pairs (2i, 2i + 1) of the whole head, at angle
    pos * base^(-2i / n_dims); NEOX mode rotates the pairs (i, i + n_dims / 2) for i < n_dims / 2
    at the same angles and leaves the values past n_dims alone."""
    x = x.copy()
    head = x.shape[-1]
    pos = np.asarray(pos, dtype=np.float64)[:, None]
    if neox:
        half = n_dims // 2
        i = np.arange(half)
        theta = pos * freq_scale * base ** (-2.0 * i / n_dims)  # (n_tokens, half)
        c, s = np.cos(theta)[:, None, :], np.sin(theta)[:, None, :]
        x0, x1 = x[..., :half].copy(), x[..., half:n_dims].copy()
        x[..., :half] = x0 * c - x1 * s
        x[..., half:n_dims] = x0 * s + x1 * c
        return x
    i = np.arange(head // 2)
    theta = pos * freq_scale * base ** (-2.0 * i / n_dims)
    c, s = np.cos(theta)[:, None, :], np.sin(theta)[:, None, :]
    x0, x1 = x[..., 0::2].copy(), x[..., 1::2].copy()
    x[..., 0::2] = x0 * c - x1 * s
    x[..., 1::2] = x0 * s + x1 * c
    return x


def alibi_slopes(n_head, max_bias):
    """Per head, the factor of the (negative) distance added to its scores."""
    if max_bias <= 0:
        return np.ones(n_head)
    n_log2 = 2 ** int(math.floor(math.log2(n_head)))
    m0 = 2.0 ** (-max_bias / n_log2)
    m1 = 2.0 ** (-max_bias / 2.0 / n_log2)
    return np.array([m0 ** (h + 1) if h < n_log2 else m1 ** (2 * (h - n_log2) + 1) for h in range(n_head)])


def softmax(x, axis=-1):
    m = np.max(x, axis=axis, keepdims=True)
    e = np.exp(x - m)
    return e / e.sum(axis=axis, keepdims=True)


def attention(q, k, v, allowed, q_pos, k_pos, scale, max_bias=0.0, soft_cap=None):
    """Each query head h attends the keys its token may see, through key head h // (heads per
    key head): softmax(q.k * scale + slope_h * mask) v, where the mask is 0 (or, with ALiBi,
    -|key position - query position|) where allowed.

    q: (n_q, n_head, d); k: (n_k, n_head_kv, d); v: (n_k, n_head_kv, dv); allowed: (n_q, n_k)
    bools. soft_cap: the scores become 30 tanh(score * soft_cap) before the scaling.
    Returns (n_q, n_head * dv)."""
    n_q, n_head, _ = q.shape
    n_head_kv = k.shape[1]
    group = n_head // n_head_kv
    dist = -np.abs(np.asarray(k_pos, dtype=np.float64)[None, :] - np.asarray(q_pos, dtype=np.float64)[:, None])
    mask = np.where(allowed, dist if max_bias > 0 else 0.0, -np.inf)
    slopes = alibi_slopes(n_head, max_bias)
    out = np.zeros((n_q, n_head, v.shape[2]))
    for h in range(n_head):
        kh = h // group
        s = q[:, h, :] @ k[:, kh, :].T
        if soft_cap is not None:
            s = 30.0 * np.tanh(s * soft_cap)
        out[:, h, :] = softmax(s * scale + slopes[h] * mask) @ v[:, kh, :]
    return out.reshape(n_q, -1)


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def round_f16(x):
    return np.asarray(x, dtype=np.float64).astype(np.float16).astype(np.float64)


def gelu(x):
    """The tanh form of GELU as the CPU computes it: looked up for x rounded to half precision and
    rounded to half precision itself; 0 at and below -10, x at and above 10."""
    x = np.asarray(x, dtype=np.float64)
    h = round_f16(x)
    g = round_f16(0.5 * h * (1.0 + np.tanh(0.7978846 * h * (1.0 + 0.044715 * h * h))))
    return np.where(x <= -10.0, 0.0, np.where(x >= 10.0, x, g))


def activation(name, x):
    return silu(x) if name == "silu" else gelu(x)
