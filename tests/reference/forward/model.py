"""A model file as the forward passes read it: its architecture, its hyper-parameters (from the
metadata keys, with each architecture's defaults and fixed values) and its weights by name."""

from .zekt import ZektFile

# Architectures whose attention always takes ALiBi slopes of this maximum bias.
_FIXED_ALIBI = {"refact": 8.0, "bloom": 8.0, "jina-bert-v2": 8.0}


class Hparams:
    def __init__(self, arch, meta):
        def key(name, default=None):
            value = meta.get(f"{arch}.{name}", default)
            if value is None:
                raise KeyError(f"{arch}.{name}")
            return value

        self.n_embd = key("embedding_length")
        self.n_layer = key("block_count")
        self.n_ff = key("feed_forward_length")
        self.n_head = key("attention.head_count")
        self.n_head_kv = key("attention.head_count_kv", self.n_head)
        per_head = self.n_embd // self.n_head if self.n_head else 0
        self.n_rot = key("rope.dimension_count", per_head)
        self.head_k = key("attention.key_length", per_head)
        self.head_v = key("attention.value_length", per_head)
        self.norm_eps = key("attention.layer_norm_epsilon", 0.0)
        self.rms_eps = key("attention.layer_norm_rms_epsilon", 0.0)
        self.freq_base = key("rope.freq_base", 10000.0)
        factor = meta.get(f"{arch}.rope.scaling.factor", meta.get(f"{arch}.rope.scale_linear", 0.0))
        self.freq_scale = 1.0 if factor == 0.0 else 1.0 / factor
        self.n_expert = key("expert_count", 0)
        self.n_expert_used = key("expert_used_count", 0)
        self.clamp_kqv = key("attention.clamp_kqv", 0.0)
        self.logit_scale = key("logit_scale", 0.0)
        self.max_alibi_bias = key("attention.max_alibi_bias", _FIXED_ALIBI.get(arch, 0.0))
        # baichuan's 40-layer shape uses ALiBi instead of rotations.
        if arch == "baichuan" and self.n_layer == 40:
            self.max_alibi_bias = 8.0
        self.ssm_d_conv = key("ssm.conv_kernel", 0)
        self.ssm_d_inner = key("ssm.inner_size", 0)
        self.ssm_d_state = key("ssm.state_size", 0)
        self.ssm_dt_rank = key("ssm.time_step_rank", 0)


class Model:
    def __init__(self, path):
        self._file = ZektFile(path)
        self.arch = self._file.metadata["general.architecture"]
        self.hp = Hparams(self.arch, self._file.metadata)
        self._weights = {}

    def get(self, name):
        """The weight of that name in float64 (numpy shape: outermost extent first), or None."""
        if name not in self._weights:
            self._weights[name] = self._file.get(name) if self._file.has(name) else None
        return self._weights[name]

    def layer(self, il, name):
        return self.get(f"blk.{il}.{name}")
