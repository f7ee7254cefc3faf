/*
 * Builds small models with random weights whose names and shapes follow the chosen architecture.
 * tiny_model checks the head counts, writes the metadata and the vocabulary, then gets a layout
 * from weights_of: a list of name templates and extents put together from a few base lists by
 * adding and removing entries. Templates without %d are added once and the others once per layer,
 * each filled by values_of and packed by encode. Metadata and layout come from the same spec, so a
 * size changed in one place must still agree with the other.
 */
#include "support/tiny_model.h"

#include "support/rng.h"

#include "tezo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace vk_test {
namespace {

// One entry of a layout. The extents start with ne[0], which values_of takes as the fan-in of a
// matrix; layer_name turns the template into a real name.
struct weight {
    std::string           name;  // "%d" stands for the layer in per-layer weights
    std::vector<uint64_t> ne;
};
using weights = std::vector<weight>;

// Appends without looking for duplicates. To replace an entry, take it out with without first, or
// its name appears twice in the layout.
weights operator+(weights a, const weights & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Matches whole templates, including the "%d", and keeps the order of what remains. A name that is
// not in the list is ignored silently, so a misspelt one removes nothing.
weights without(weights a, const std::vector<std::string> & names) {
    a.erase(std::remove_if(a.begin(), a.end(),
                           [&](const weight & w) { return std::find(names.begin(), names.end(), w.name) != names.end(); }),
            a.end());
    return a;
}

// The shape symbols of one spec.
struct dims {
    // Members are initialised in this order, and G needs DK just as QKV needs G, so the order must
    // hold. With n_embd 8, n_head 2 and n_head_kv 1, DK is 4, G is 1 * 4 = 4 and QKV is 8 + 2 * 4
    // = 16. n_head must not be 0 here; tiny_model checks that first.
    uint64_t E, V, F, H, HKV, DK, G, QKV, C, X, XU, DI, DC, DS, DR;
    explicit dims(const tiny_model_spec & s)
        : E(s.n_embd), V(s.n_vocab), F(s.n_ff), H(s.n_head), HKV(s.n_head_kv), DK(s.n_embd / s.n_head),
          G(DK * s.n_head_kv), QKV(E + 2 * G), C(s.n_ctx_train), X(s.n_expert), XU(s.n_expert_used),
          DI(s.ssm_d_inner), DC(s.ssm_d_conv), DS(s.ssm_d_state), DR(s.ssm_dt_rank) {}
};

// The part of standard to take out when experts or a feed-forward block without a gate takes its
// place.
const std::vector<std::string> DENSE_FFN = { "blk.%d.ffn_gate.weight", "blk.%d.ffn_down.weight",
                                             "blk.%d.ffn_up.weight" };

// The base with separate q, k and v matrices and a gated feed-forward block. The k and v outputs
// are G wide, which is less than E when several heads share one key and value head.
weights standard(const dims & d) {
    return {
        { "token_embd.weight", { d.E, d.V } },
        { "output_norm.weight", { d.E } },
        { "output.weight", { d.E, d.V } },
        { "blk.%d.attn_norm.weight", { d.E } },
        { "blk.%d.attn_q.weight", { d.E, d.E } },
        { "blk.%d.attn_k.weight", { d.E, d.G } },
        { "blk.%d.attn_v.weight", { d.E, d.G } },
        { "blk.%d.attn_output.weight", { d.E, d.E } },
        { "blk.%d.ffn_norm.weight", { d.E } },
        { "blk.%d.ffn_gate.weight", { d.E, d.F } },
        { "blk.%d.ffn_down.weight", { d.F, d.E } },
        { "blk.%d.ffn_up.weight", { d.E, d.F } },
    };
}

// The matrices of all experts are stacked along the third extent, so one tensor per kind serves a
// layer. The width is a parameter because qwen2moe gives its routed experts less than n_ff.
weights experts(const dims & d, uint64_t F) {
    return {
        { "blk.%d.ffn_gate_inp.weight", { d.E, d.X } },
        { "blk.%d.ffn_gate_exps.weight", { d.E, F, d.X } },
        { "blk.%d.ffn_down_exps.weight", { F, d.E, d.X } },
        { "blk.%d.ffn_up_exps.weight", { d.E, F, d.X } },
    };
}

// Leaves out the bias of attn_output, which a layout needing it adds itself, as vemba does.
weights attn_biases(const dims & d) {
    return {
        { "blk.%d.attn_q.bias", { d.E } },
        { "blk.%d.attn_k.bias", { d.G } },
        { "blk.%d.attn_v.bias", { d.G } },
    };
}

// The base with one fused q, k and v matrix, biases throughout, learned positions and no
// feed-forward gate. Layouts that lack one of these take it out by name.
weights gpt2(const dims & d) {
    return {
        { "token_embd.weight", { d.E, d.V } },
        { "position_embd.weight", { d.E, d.C } },
        { "output_norm.weight", { d.E } },
        { "output_norm.bias", { d.E } },
        { "output.weight", { d.E, d.V } },
        { "blk.%d.attn_norm.weight", { d.E } },
        { "blk.%d.attn_norm.bias", { d.E } },
        { "blk.%d.attn_qkv.weight", { d.E, d.QKV } },
        { "blk.%d.attn_qkv.bias", { d.QKV } },
        { "blk.%d.attn_output.weight", { d.E, d.E } },
        { "blk.%d.attn_output.bias", { d.E } },
        { "blk.%d.ffn_norm.weight", { d.E } },
        { "blk.%d.ffn_norm.bias", { d.E } },
        { "blk.%d.ffn_down.weight", { d.F, d.E } },
        { "blk.%d.ffn_down.bias", { d.E } },
        { "blk.%d.ffn_up.weight", { d.E, d.F } },
        { "blk.%d.ffn_up.bias", { d.F } },
    };
}

// Sets both the extent of the token_types table and the count written to the metadata, so the two
// cannot drift apart.
constexpr uint64_t TOKEN_TYPES = 2;

// The base without output.weight or output_norm. Its layers carry attn_output_norm and
// layer_output_norm in place of attn_norm and ffn_norm.
weights bert(const dims & d) {
    return {
        { "token_embd.weight", { d.E, d.V } },
        { "token_types.weight", { d.E, TOKEN_TYPES } },
        { "position_embd.weight", { d.E, d.C } },
        { "token_embd_norm.weight", { d.E } },
        { "token_embd_norm.bias", { d.E } },
        { "blk.%d.attn_q.weight", { d.E, d.E } },
        { "blk.%d.attn_q.bias", { d.E } },
        { "blk.%d.attn_k.weight", { d.E, d.G } },
        { "blk.%d.attn_k.bias", { d.G } },
        { "blk.%d.attn_v.weight", { d.E, d.G } },
        { "blk.%d.attn_v.bias", { d.G } },
        { "blk.%d.attn_output.weight", { d.E, d.E } },
        { "blk.%d.attn_output.bias", { d.E } },
        { "blk.%d.attn_output_norm.weight", { d.E } },
        { "blk.%d.attn_output_norm.bias", { d.E } },
        { "blk.%d.ffn_up.weight", { d.E, d.F } },
        { "blk.%d.ffn_up.bias", { d.F } },
        { "blk.%d.ffn_down.weight", { d.F, d.E } },
        { "blk.%d.ffn_down.bias", { d.E } },
        { "blk.%d.layer_output_norm.weight", { d.E } },
        { "blk.%d.layer_output_norm.bias", { d.E } },
    };
}

// Incomplete by itself: it has no q, k and v weights and no feed-forward weights, so each layout
// built on it must add both.
weights fused_head(const dims & d) {
    return {
        { "token_embd.weight", { d.E, d.V } },
        { "output_norm.weight", { d.E } },
        { "output.weight", { d.E, d.V } },
        { "blk.%d.attn_norm.weight", { d.E } },
        { "blk.%d.attn_output.weight", { d.E, d.E } },
    };
}

// Stops a spec without experts before it yields zero extents, or a division by zero in the expert
// width of qwen2moe.
void require_experts(const tiny_model_spec & s) {
    if (s.n_expert == 0 || s.n_expert_used == 0) {
        throw std::invalid_argument("tiny_model: " + s.arch + " needs n_expert and n_expert_used");
    }
}

// The weights the loader requires of each architecture, as functions of the model's sizes.
weights weights_of(const tiny_model_spec & s) {
    const dims d(s);
    const std::string & a = s.arch;
    if (a == "vemba") {
        // The same test on n_expert decides in add_hparams whether the expert counts are written,
        // so weights and metadata agree.
        weights w = s.n_expert > 0 ? without(standard(d), DENSE_FFN) + experts(d, d.F) : standard(d);
        // Only this architecture looks at attn_biases and tied_output; for the others these two
        // settings change nothing.
        if (s.attn_biases) {
            w = w + attn_biases(d) + weights{ { "blk.%d.attn_output.bias", { d.E } } };
        }
        return s.tied_output ? without(w, { "output.weight" }) : w;
    }
    if (a == "falcon") {
        return fused_head(d) + weights{ { "output_norm.bias", { d.E } },
                                        { "blk.%d.attn_norm.bias", { d.E } },
                                        { "blk.%d.attn_qkv.weight", { d.E, d.QKV } },
                                        { "blk.%d.ffn_down.weight", { d.F, d.E } },
                                        { "blk.%d.ffn_up.weight", { d.E, d.F } } };
    }
    if (a == "baichuan" || a == "refact" || a == "internlm2" || a == "xverse") {
        return standard(d);
    }
    if (a == "grok") {
        require_experts(s);
        return without(standard(d), DENSE_FFN) + experts(d, d.F) +
               weights{ { "blk.%d.attn_output_norm.weight", { d.E } }, { "blk.%d.layer_output_norm.weight", { d.E } } };
    }
    if (a == "gpt2" || a == "mpt" || a == "starcoder") {
        return gpt2(d);
    }
    if (a == "bert") {
        return bert(d);
    }
    if (a == "nomic-bert") {
        // The separate q, k and v entries give way to one fused matrix without bias, and a gate
        // joins the feed-forward block, whose biases go as well.
        return without(bert(d), { "position_embd.weight", "blk.%d.attn_q.weight", "blk.%d.attn_q.bias",
                                  "blk.%d.attn_k.weight", "blk.%d.attn_k.bias", "blk.%d.attn_v.weight",
                                  "blk.%d.attn_v.bias", "blk.%d.attn_output.bias", "blk.%d.ffn_up.bias",
                                  "blk.%d.ffn_down.bias" }) +
               weights{ { "blk.%d.attn_qkv.weight", { d.E, d.QKV } }, { "blk.%d.ffn_gate.weight", { d.E, d.F } } };
    }
    if (a == "jina-bert-v2") {
        return without(bert(d), { "position_embd.weight", "blk.%d.ffn_up.bias" }) +
               weights{ { "blk.%d.ffn_gate.weight", { d.E, d.F } } };
    }
    if (a == "bloom") {
        return without(gpt2(d), { "position_embd.weight" }) +
               weights{ { "token_embd_norm.weight", { d.E } }, { "token_embd_norm.bias", { d.E } } };
    }
    if (a == "stablelm") {
        return standard(d) + weights{ { "output_norm.bias", { d.E } }, { "blk.%d.attn_norm.bias", { d.E } } };
    }
    if (a == "qwen") {
        // The fused width is 3 * E whatever n_head_kv says, and the feed-forward width is half of
        // n_ff. With n_embd 8 and n_ff 8, attn_qkv is 8 by 24 and ffn_up is 8 by 4.
        return fused_head(d) + weights{ { "blk.%d.attn_qkv.weight", { d.E, 3 * d.E } },
                                        { "blk.%d.attn_qkv.bias", { 3 * d.E } },
                                        { "blk.%d.ffn_norm.weight", { d.E } },
                                        { "blk.%d.ffn_gate.weight", { d.E, d.F / 2 } },
                                        { "blk.%d.ffn_down.weight", { d.F / 2, d.E } },
                                        { "blk.%d.ffn_up.weight", { d.E, d.F / 2 } } };
    }
    if (a == "qwen2") {
        return standard(d) + attn_biases(d);
    }
    if (a == "qwen2moe") {
        require_experts(s);
        // Each routed expert is n_ff / n_expert_used wide; the shared one the full n_ff.
        return without(standard(d) + attn_biases(d), DENSE_FFN) + experts(d, d.F / d.XU) +
               weights{ { "blk.%d.ffn_gate_inp_shexp.weight", { d.E } },
                        { "blk.%d.ffn_gate_shexp.weight", { d.E, d.F } },
                        { "blk.%d.ffn_down_shexp.weight", { d.F, d.E } },
                        { "blk.%d.ffn_up_shexp.weight", { d.E, d.F } } };
    }
    if (a == "phi2") {
        return without(gpt2(d), { "position_embd.weight", "blk.%d.ffn_norm.weight", "blk.%d.ffn_norm.bias" }) +
               weights{ { "output.bias", { d.V } } };
    }
    if (a == "phi3") {
        // ffn_up gives 2 * F values while ffn_down takes F, since the gate has no matrix of its
        // own in this layout.
        return fused_head(d) + weights{ { "blk.%d.attn_qkv.weight", { d.E, d.QKV } },
                                        { "blk.%d.ffn_norm.weight", { d.E } },
                                        { "blk.%d.ffn_down.weight", { d.F, d.E } },
                                        { "blk.%d.ffn_up.weight", { d.E, 2 * d.F } } };
    }
    if (a == "plamo") {
        return without(standard(d), { "blk.%d.ffn_norm.weight" });
    }
    if (a == "codeshell") {
        return without(gpt2(d), { "position_embd.weight" });
    }
    if (a == "orion") {
        return standard(d) + weights{ { "output_norm.bias", { d.E } },
                                      { "blk.%d.attn_norm.bias", { d.E } },
                                      { "blk.%d.ffn_norm.bias", { d.E } } };
    }
    if (a == "minicpm" || a == "gemma") {
        return without(standard(d), { "output.weight" });
    }
    if (a == "starcoder2") {
        // All three feed-forward matrices go out and only down and up come back, which leaves the
        // layout without a gate.
        return without(standard(d), DENSE_FFN) + weights{ { "output_norm.bias", { d.E } },
                                                          { "blk.%d.attn_norm.bias", { d.E } },
                                                          { "blk.%d.attn_q.bias", { d.E } },
                                                          { "blk.%d.attn_k.bias", { d.G } },
                                                          { "blk.%d.attn_v.bias", { d.G } },
                                                          { "blk.%d.attn_output.bias", { d.E } },
                                                          { "blk.%d.ffn_norm.bias", { d.E } },
                                                          { "blk.%d.ffn_down.weight", { d.F, d.E } },
                                                          { "blk.%d.ffn_up.weight", { d.E, d.F } },
                                                          { "blk.%d.ffn_down.bias", { d.E } },
                                                          { "blk.%d.ffn_up.bias", { d.F } } };
    }
    if (a == "mamba") {
        // Written out in full because no base list fits. ssm_in yields two parts of DI each, and
        // ssm_x yields the time step part and two state-sized parts: a rank of 2 and a state of 4
        // make 2 + 2 * 4 = 10 outputs. ssm_a and ssm_d have no ".weight" ending.
        return {
            { "token_embd.weight", { d.E, d.V } },
            { "output_norm.weight", { d.E } },
            { "output.weight", { d.E, d.V } },
            { "blk.%d.attn_norm.weight", { d.E } },
            { "blk.%d.ssm_in.weight", { d.E, 2 * d.DI } },
            { "blk.%d.ssm_conv1d.weight", { d.DC, d.DI } },
            { "blk.%d.ssm_conv1d.bias", { d.DI } },
            { "blk.%d.ssm_x.weight", { d.DI, d.DR + 2 * d.DS } },
            { "blk.%d.ssm_dt.weight", { d.DR, d.DI } },
            { "blk.%d.ssm_dt.bias", { d.DI } },
            { "blk.%d.ssm_a", { d.DS, d.DI } },
            { "blk.%d.ssm_d", { d.DI } },
            { "blk.%d.ssm_out.weight", { d.DI, d.E } },
        };
    }
    if (a == "command-r") {
        return without(standard(d), { "output.weight", "blk.%d.ffn_norm.weight" });
    }
    if (a == "dbrx") {
        require_experts(s);
        return fused_head(d) + weights{ { "blk.%d.attn_qkv.weight", { d.E, d.QKV } },
                                        { "blk.%d.attn_output_norm.weight", { d.E } } } +
               experts(d, d.F);
    }
    if (a == "olmo") {
        // Takes out every norm that standard lists, so this layout has none.
        return without(standard(d), { "output_norm.weight", "blk.%d.attn_norm.weight", "blk.%d.ffn_norm.weight" });
    }
    // An unlisted architecture fails here, before any weight is added.
    throw std::invalid_argument("tiny_model: no layout for architecture " + a);
}

std::string layer_name(const std::string & tmpl, uint32_t il) {
    // The template serves as the format string, so it may hold one %d and no other conversion.
    // Layer 1 turns "blk.%d.attn_q.weight" into "blk.1.attn_q.weight"; a result over 127
    // characters would be cut off.
    char buf[128];
    snprintf(buf, sizeof(buf), tmpl.c_str(), (int) il);
    return buf;
}

bool is_matrix(const std::vector<uint64_t> & ne) {
    // Both leading extents must exceed 1, so a table of 1 by 16 counts as a vector and stays f32.
    return ne.size() >= 2 && ne[0] > 1 && ne[1] > 1;
}

// Tables the graphs add or multiply element by element (or the state-space kernels read), which
// the kernels take in f32 only, whatever the type of the matrices.
bool is_elementwise(const std::string & name) {
    // Found anywhere in the name, since layer weights begin with "blk.". "ssm_a" has no dot
    // because that name ends there.
    for (const char * kind : { "token_types.", "ssm_conv1d.", "ssm_a" }) {
        if (name.find(kind) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Values that keep activations near unit size through any depth: matrices uniform in
// +-1/sqrt(fan-in), norm weights near 1, biases and other vectors small.
std::vector<float> values_of(const std::string & name, const std::vector<uint64_t> & ne, uint64_t seed) {
    uint64_t n = 1;
    for (uint64_t e : ne) {
        n *= e;
    }
    // Each weight has a generator of its own, seeded from its full name, so layers differ from
    // each other and adding or reordering weights leaves the other values as they were.
    rng r(seed ^ (std::hash<std::string>{}(name) * 0x9e3779b97f4a7c15ull));
    std::vector<float> v(n);
    // Tested before is_matrix because this table usually has two extents as well and would
    // otherwise get values of both signs. The results lie between -5 and -1.
    if (name.find("ssm_a") != std::string::npos) {
        // The state decay rates: negative, so that states fade.
        for (float & x : v) {
            x = -(1.0f + r.uniform(0.0f, 4.0f));
        }
    } else if (is_matrix(ne)) {
        // The bound shrinks as more inputs are summed: ne[0] = 16 gives 0.25 and ne[0] = 64 gives
        // 0.125. is_matrix has already ruled out an extent of 0.
        const float a = 1.0f / std::sqrt((float) ne[0]);
        for (float & x : v) {
            x = r.uniform(-a, a);
        }
    } else if (name.find("norm") != std::string::npos) {
        for (float & x : v) {
            x = 1.0f + r.uniform(-0.25f, 0.25f);
        }
    } else {
        for (float & x : v) {
            x = r.uniform(-0.1f, 0.1f);
        }
    }
    return v;
}

// Packs the values as raw bytes in the machine's own layout, so the result holds the value count
// times the element size. Types other than f32 and f16 are refused, because quantized types would
// need block encoding.
std::vector<uint8_t> encode(const std::vector<float> & v, uint32_t type) {
    if (v.empty()) {
        return {};  // a weight with a zero extent (which a loader must refuse) has no bytes
    }
    if (type == TEZO_TYPE_F32) {
        std::vector<uint8_t> b(v.size() * sizeof(float));
        memcpy(b.data(), v.data(), b.size());
        return b;
    }
    if (type == TEZO_TYPE_F16) {
        std::vector<tezo_fp16_t> h(v.size());
        tezo_fp32_to_fp16_row(v.data(), h.data(), (int64_t) v.size());
        std::vector<uint8_t> b(h.size() * sizeof(tezo_fp16_t));
        memcpy(b.data(), h.data(), b.size());
        return b;
    }
    throw std::invalid_argument("tiny_model: weights are f32 or f16");
}

void add_hparams(model_fixture & f, const tiny_model_spec & s) {
    const std::string & a = s.arch;
    // Most keys carry the architecture's name as a prefix, so the same spec field lands under
    // "gpt2.block_count" or "bloom.block_count". Both epsilon keys are written for every
    // architecture, whichever kind of norm it uses.
    f.set_str("general.architecture", a)
        .set_str("general.name", "tiny " + a)
        .set_u32(a + ".vocab_size", s.n_vocab)
        .set_u32(a + ".context_length", s.n_ctx_train)
        .set_u32(a + ".embedding_length", s.n_embd)
        .set_u32(a + ".feed_forward_length", s.n_ff)
        .set_u32(a + ".attention.head_count", s.n_head)
        .set_u32(a + ".attention.head_count_kv", s.n_head_kv)
        .set_u32(a + ".block_count", s.n_layer)
        .set_f32(a + ".rope.freq_base", s.rope_freq_base)
        .set_f32(a + ".attention.layer_norm_epsilon", 1e-5f)
        .set_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    if (s.n_expert > 0) {
        f.set_u32(a + ".expert_count", s.n_expert).set_u32(a + ".expert_used_count", s.n_expert_used);
    }
    if (a == "bert" || a == "nomic-bert" || a == "jina-bert-v2") {
        f.set_bool(a + ".attention.causal", false)
            .set_u32("tokenizer.tezo.token_type_count", (uint32_t) TOKEN_TYPES)
            .set_u32(a + ".pooling_type", 1);
    }
    if (a == "mpt") {
        f.set_f32(a + ".attention.max_alibi_bias", 8.0f);
    }
    if (a == "command-r") {
        f.set_f32(a + ".logit_scale", 0.0625f);
    }
    if (a == "dbrx") {
        f.set_f32(a + ".attention.clamp_kqv", 8.0f);
    }
    if (a == "mamba") {
        // No attention: no heads, and no attention rows in the recurrent cache.
        f.set_u32(a + ".attention.head_count", 0)
            .set_u32(a + ".attention.head_count_kv", 0)
            .set_u32(a + ".ssm.conv_kernel", s.ssm_d_conv)
            .set_u32(a + ".ssm.inner_size", s.ssm_d_inner)
            .set_u32(a + ".ssm.state_size", s.ssm_d_state)
            .set_u32(a + ".ssm.time_step_rank", s.ssm_dt_rank);
    }
}

} // namespace

model_fixture tiny_model(const tiny_model_spec & spec) {
    // The zero tests come before the remainders they protect, and the whole check comes before
    // weights_of, which divides by n_head. With n_embd 8, 4 heads and 2 key and value heads pass,
    // while 3 heads fail.
    if (spec.n_head == 0 || spec.n_embd % spec.n_head != 0 || spec.n_head_kv == 0 || spec.n_head % spec.n_head_kv != 0) {
        throw std::invalid_argument("tiny_model: n_embd must split into n_head heads, grouped by n_head_kv");
    }
    model_fixture f;
    add_hparams(f, spec);
    if (spec.vocab == tiny_vocab::none) {
        f.set_str("tokenizer.tezo.model", "no_vocab");
    } else {
        add_tiny_vocab(f, spec.vocab, spec.n_vocab);
    }

    const weights ws = weights_of(spec);
    const auto add = [&](const std::string & name, const std::vector<uint64_t> & ne) {
        // Only true matrices follow spec.type. In an f16 model attn_q.weight is f16, while
        // output_norm.weight and the token_types table stay f32. The same type goes to add_data
        // and encode, so the declared type matches the bytes.
        const uint32_t type = is_matrix(ne) && !is_elementwise(name) ? spec.type : (uint32_t) TEZO_TYPE_F32;
        f.add_data(name, ne, type, encode(values_of(name, ne, spec.seed), type));
    };
    for (const weight & w : ws) {
        if (w.name.find("%d") == std::string::npos) {
            add(w.name, w.ne);
        }
    }
    // A second pass over the same list for each layer keeps the weights of a layer together. The
    // standard layout has 3 weights for the whole model and 9 per layer, so two layers make 3 + 2
    // * 9 = 21.
    for (uint32_t il = 0; il < spec.n_layer; il++) {
        for (const weight & w : ws) {
            if (w.name.find("%d") != std::string::npos) {
                add(layer_name(w.name, il), w.ne);
            }
        }
    }
    return f;
}

std::string write_tiny_model(const temp_dir & dir, const tiny_model_spec & spec, const std::string & name) {
    return tiny_model(spec).write(dir, name);
}

// For tests that need only the tokenizer: the weights exist but are tiny. The sizes still pass
// tiny_model's check, as 8 splits into 2 heads and 2 into groups of 1. An embedding of 8 keeps the
// token table small even for a big vocabulary, with 8000 values for 1000 tokens.
tiny_model_spec vocab_only_spec(tiny_vocab kind, uint32_t n_vocab) {
    tiny_model_spec spec;
    spec.vocab = kind;
    spec.n_vocab = n_vocab;
    spec.n_embd = 8;
    spec.n_head = 2;
    spec.n_head_kv = 1;
    spec.n_ff = 8;
    spec.n_layer = 1;
    return spec;
}

} // namespace vk_test
