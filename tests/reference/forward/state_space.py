"""The state-space model (mamba), one token at a time: per layer a causal convolution over the
last d_conv inputs of each channel and a selective scan whose state decays by exp(delta A), fed
by delta B x and read by C; states start at zero, so one call over a whole sequence is the
reference for any split of it into steps."""

import numpy as np

from . import nn


def softplus(x):
    return np.where(x > 20.0, x, np.log1p(np.exp(np.minimum(x, 20.0))))


def forward(m, tokens):
    """Logits (n_tokens, n_vocab) of one sequence from zero states."""
    hp = m.hp
    d_inner, d_conv, d_state, dt_rank = hp.ssm_d_inner, hp.ssm_d_conv, hp.ssm_d_state, hp.ssm_dt_rank
    conv = [np.zeros((d_inner, d_conv - 1)) for _ in range(hp.n_layer)]
    scan = [np.zeros((d_inner, d_state)) for _ in range(hp.n_layer)]
    embd = m.get("token_embd.weight")
    out_w = m.get("output.weight")
    if out_w is None:
        out_w = embd

    logits = []
    for token in tokens:
        x = embd[token]
        for il in range(hp.n_layer):
            def L(name):
                return m.layer(il, name)

            h = nn.rms_norm(x, hp.rms_eps) * L("attn_norm.weight")
            xz = L("ssm_in.weight") @ h
            xi, z = xz[:d_inner], xz[d_inner:]

            window = np.concatenate([conv[il], xi[:, None]], axis=1)  # (d_inner, d_conv), newest last
            conv[il] = window[:, 1:]
            xc = nn.silu((window * L("ssm_conv1d.weight")).sum(axis=1) + L("ssm_conv1d.bias"))

            x_db = L("ssm_x.weight") @ xc
            dt, B, C = x_db[:dt_rank], x_db[dt_rank:dt_rank + d_state], x_db[dt_rank + d_state:]
            delta = softplus(L("ssm_dt.weight") @ dt + L("ssm_dt.bias"))  # (d_inner,)
            scan[il] = scan[il] * np.exp(delta[:, None] * L("ssm_a")) + B[None, :] * (xc * delta)[:, None]
            y = scan[il] @ C

            y = (y + xc * L("ssm_d")) * nn.silu(z)
            x = L("ssm_out.weight") @ y + x
        logits.append(out_w @ (nn.rms_norm(x, hp.rms_eps) * m.get("output_norm.weight")))
    return np.array(logits)
