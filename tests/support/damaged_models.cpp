#include "support/damaged_models.h"

#include <cmath>
#include <functional>
#include <limits>

namespace vk_test {

tiny_model_spec damaged_base_spec(const std::string & arch) {
    tiny_model_spec s;
    s.arch = arch;
    s.vocab = tiny_vocab::bpe;
    s.n_vocab = 260;
    return s;
}

namespace {

// Key and value projections of width w in every layer, so that the file agrees with a damaged
// head value and only the value itself is wrong.
void kv_width(model_fixture & f, uint32_t n_layer, uint64_t n_embd, uint64_t w) {
    for (uint32_t il = 0; il < n_layer; il++) {
        const std::string b = "blk." + std::to_string(il) + ".";
        f.reshape(b + "attn_k.weight", { n_embd, w }).reshape(b + "attn_v.weight", { n_embd, w });
    }
}

} // namespace

std::vector<damaged_model> damaged_models() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<damaged_model> cases;
    const auto add = [&](const std::string & what, const tiny_model_spec & spec,
                         const std::function<void(model_fixture &)> & damage, const std::string & message) {
        model_fixture f = tiny_model(spec);
        damage(f);
        cases.push_back({ what, std::move(f), message });
    };
    const tiny_model_spec base = damaged_base_spec();
    const auto key = [](const char * name) { return std::string("vemba.") + name; };
    const std::string tensors = std::to_string(tiny_model(base).tensors().size());

    // The norms divide by sqrt(variance + epsilon).
    for (const float eps : { 0.0f, -1e-5f, nan }) {
        char text[32];
        snprintf(text, sizeof(text), "%g", (double) eps);
        add(std::string("RMS norm epsilon ") + text, base,
            [&](model_fixture & f) { f.set_f32(key("attention.layer_norm_rms_epsilon"), eps); },
            std::string("invalid model: vemba.attention.layer_norm_rms_epsilon = ") + text +
                ": the norm's epsilon must be above 0");
    }
    add("layer norm epsilon 0", damaged_base_spec("gpt2"),
        [](model_fixture & f) { f.set_f32("gpt2.attention.layer_norm_epsilon", 0.0f); },
        "invalid model: gpt2.attention.layer_norm_epsilon = 0: the norm's epsilon must be above 0");

    // Heads: the query heads fill the embedding, the key-value heads group them evenly, and a
    // rotation turns pairs of values within a head.
    // Heads: the query heads fill the embedding, the key-value heads group them evenly, and a
    // rotation turns pairs of values within a head. The weights have the shapes the values
    // imply, so that nothing but the value is wrong.
    const uint32_t L = base.n_layer;
    add("a head count that does not divide the embedding", base,
        [&](model_fixture & f) {
            f.set_u32(key("attention.head_count"), 6);
            kv_width(f, L, 64, 2 * (64 / 6));
        },
        "invalid model: vemba.attention.head_count = 6: does not divide the embedding length 64");
    // (A file cannot hold weights of zero extent, so with no heads the weights mismatch too.)
    add("no attention heads", base, [&](model_fixture & f) { f.set_u32(key("attention.head_count"), 0); },
        "invalid model: vemba.attention.head_count = 0: a model needs at least one attention head");
    add("a key-value head count that does not divide the head count", base,
        [&](model_fixture & f) {
            f.set_u32(key("attention.head_count_kv"), 3);
            kv_width(f, L, 64, 3 * 16);
        },
        "invalid model: vemba.attention.head_count_kv = 3: does not divide the head count 4");
    add("no key-value heads", base, [&](model_fixture & f) { f.set_u32(key("attention.head_count_kv"), 0); },
        "invalid model: vemba.attention.head_count_kv = 0: a model needs at least one key-value head");
    add("heads that do not make the embedding", base,
        [&](model_fixture & f) {
            f.set_u32(key("attention.key_length"), 8).set_u32(key("attention.value_length"), 8);
            kv_width(f, L, 64, 2 * 8);
        },
        "invalid model: vemba.attention.value_length = 8: 4 heads of it do not make the embedding length 64");
    tiny_model_spec odd = base;
    odd.n_embd = 60;  // heads of 15
    add("rotated heads of an odd width", odd, [](model_fixture &) {},
        "invalid model: vemba.attention.head_count = 4: heads of 15 values cannot be rotated in pairs");
    add("a rotary dimension above the head size", damaged_base_spec("stablelm"),
        [](model_fixture & f) { f.set_u32("stablelm.rope.dimension_count", 32); },
        "invalid model: stablelm.rope.dimension_count = 32: rotates more than a head's 16 values");
    add("an odd rotary dimension", damaged_base_spec("phi2"),
        [](model_fixture & f) { f.set_u32("phi2.rope.dimension_count", 7); },
        "invalid model: phi2.rope.dimension_count = 7: values are rotated in pairs");

    // Encoders: their graph ends in embeddings, pooled in one of three ways.
    add("an encoder that attends causally", damaged_base_spec("bert"),
        [](model_fixture & f) { f.set_bool("bert.attention.causal", true); },
        "invalid model: bert.attention.causal = true: an encoder attends over the whole batch and gives no logits");
    add("a pooling type that does not exist", damaged_base_spec("bert"),
        [](model_fixture & f) { f.set_u32("bert.pooling_type", 7); },
        "invalid model: bert.pooling_type = 7: not a pooling type (0 none, 1 mean, 2 cls)");

    // Experts: the rules of the hyper-parameter step, in its own words.
    tiny_model_spec moe = base;
    moe.n_expert = 4;
    moe.n_expert_used = 2;
    add("fewer experts than are used", moe, [&](model_fixture & f) { f.set_u32(key("expert_count"), 1); },
        "hparams.n_expert_used <= hparams.n_expert");

    // Zero sizes, and more layers than the file has weights for.
    add("an empty embedding", base, [&](model_fixture & f) { f.set_u32(key("embedding_length"), 0); },
        "invalid model: vemba.embedding_length = 0: a model needs an embedding of at least one value");
    add("no layers", base,
        [&](model_fixture & f) {
            f.set_u32(key("block_count"), 0);
            std::vector<std::string> layer_weights;
            for (const auto & t : f.tensors()) {
                if (t.name.rfind("blk.", 0) == 0) {
                    layer_weights.push_back(t.name);
                }
            }
            for (const std::string & name : layer_weights) {
                f.drop(name);
            }
        },
        "invalid model: vemba.block_count = 0: a model needs at least one layer");
    add("no feed-forward width", base, [&](model_fixture & f) { f.set_u32(key("feed_forward_length"), 0); },
        "invalid model: vemba.feed_forward_length = 0: a model needs a feed-forward width of at least one value");
    add("an empty vocabulary", base, [&](model_fixture & f) { f.set_u32(key("vocab_size"), 0); },
        "invalid model: vemba.vocab_size = 0: a model needs at least one token");
    add("four billion layers", base, [&](model_fixture & f) { f.set_u32(key("block_count"), 4000000000u); },
        "invalid model: vemba.block_count = 4000000000: more layers than the file has tensors (" + tensors + ")");

    // Weights of types their kernels do not take, and rows that are not whole blocks.
    add("a matrix of a type no product takes", base,
        [](model_fixture & f) { f.retype("blk.1.attn_output.weight", 27); },
        "invalid model: tensor 'blk.1.attn_output.weight' has type i64: no matrix product takes it");
    add("a norm in half precision", base, [](model_fixture & f) { f.retype("blk.0.ffn_norm.weight", 1); },
        "invalid model: tensor 'blk.0.ffn_norm.weight' has type f16: it is used element by element, in f32 only");
    add("an embedding of integers", base, [](model_fixture & f) { f.retype("token_embd.weight", 26); },
        "invalid model: tensor 'token_embd.weight' has type i32: an embedding must take row lookups and products");
    add("positions of integers", damaged_base_spec("gpt2"),
        [](model_fixture & f) { f.retype("position_embd.weight", 26); },
        "invalid model: tensor 'position_embd.weight' has type i32: no row lookup gives its rows as f32");
    add("rows shorter than a block", base, [](model_fixture & f) { f.retype("blk.0.attn_k.weight", 12); },
        "invalid model: tensor 'blk.0.attn_k.weight' of type q4_K has rows of 64 values, not whole blocks of 256");

    // A vocabulary smaller than a special token id.
    add("a begin token beyond the vocabulary", base,
        [](model_fixture & f) { f.set_u32("tokenizer.tezo.bos_token_id", 5000); },
        "invalid model: tokenizer.tezo.bos_token_id = 5000: outside the token table (260 tokens)");
    return cases;
}

} // namespace vk_test
