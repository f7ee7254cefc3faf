/*
 * Builds the table of small models that the graph tests run over, and opens an entry as a loaded
 * model with a context. make_cases starts from plain cases and derives variants from copies, each
 * changing the spec, the file, the context parameters or the expected node names; a last pass adds
 * the names common to decoders. open_case then works in a fixed order: factory file, the case's
 * file edits, loading, default parameters, the case's parameters, context. The node names to hold
 * against a case's lists come from names_of for a built graph, or from the evaluation callback,
 * which fills case_model::seen.
 */
#include "vemba/graph/arch_cases.h"

#include "support/rng.h"

#include "tezo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vk_test {
namespace {

// An F32 tensor of uniform values in [lo, hi), seeded by its name.
void add_values(model_fixture & f, const std::string & name, const std::vector<uint64_t> & ne, float lo, float hi) {
    // The product of the dimensions, so { 16, 4 } gives 64 values.
    uint64_t n = 1;
    for (uint64_t e : ne) n *= e;
    // Seeding by name gives a tensor the same values whatever else a case adds and in whatever
    // order. The | 1 keeps the seed odd and so never zero.
    rng r(std::hash<std::string>{}(name) | 1);
    const std::vector<float> v = r.uniform_vector(n, lo, hi);
    std::vector<uint8_t> bytes(v.size() * sizeof(float));
    memcpy(bytes.data(), v.data(), bytes.size());
    f.add_data(name, ne, TEZO_TYPE_F32, bytes);
}

// blk(1, "attn_q_norm") gives "blk.1.attn_q_norm". A name over 95 characters would be cut short
// without an error.
std::string blk(int il, const char * rest) {
    char buf[96];
    snprintf(buf, sizeof(buf), "blk.%d.%s", il, rest);
    return buf;
}

// Per layer: a norm weight near 1, a bias near 0, a matrix scaled by its fan-in.
void layer_norms(model_fixture & f, const tiny_model_spec & s, const char * name, const std::vector<uint64_t> & ne,
                 bool bias) {
    // The name comes without its suffix, as ".weight" and ".bias" are added here. The shape
    // decides the kind of norm: { n_embd } spans a whole row, { head, n_head } has weights for
    // each head.
    for (uint32_t il = 0; il < s.n_layer; il++) {
        add_values(f, blk(il, name) + ".weight", ne, 0.75f, 1.25f);
        if (bias) add_values(f, blk(il, name) + ".bias", ne, -0.1f, 0.1f);
    }
}

tiny_model_spec spec_of(const std::string & arch) {
    tiny_model_spec s;
    s.arch = arch;
    // These architectures get four experts with two in use; the others keep the spec's own
    // defaults.
    if (arch == "grok" || arch == "qwen2moe" || arch == "dbrx") {
        s.n_expert = 4;
        s.n_expert_used = 2;
    }
    // One fused projection of three equal parts.
    if (arch == "qwen") s.n_head_kv = s.n_head;
    return s;
}

// Leaves last at "result_output", which marks a decoder; encoder cases must set it afterwards.
arch_case plain(const std::string & arch, std::vector<std::string> present = {}, std::vector<std::string> absent = {}) {
    arch_case c;
    c.label = arch;
    c.spec = spec_of(arch);
    c.present = std::move(present);
    c.absent = std::move(absent);
    return c;
}

// Takes the case by value, so the base stays as it was. Fields that edit does not touch carry
// over, including present and absent, so an edit that changes the graph must also replace the
// lists that no longer hold.
template <typename F> arch_case variant(arch_case c, const std::string & label, F && edit) {
    c.label += " (" + label + ")";
    edit(c);
    return c;
}

// The names every causal graph of this system has.
const std::vector<std::string> DECODER_NAMES = { "inp_tokens", "inp_embd", "KQ_mask", "inp_out_ids", "attn_norm-0",
                                                 "Qcur-0", "Kcur-0", "Vcur-0", "k_cache_view-0", "kq-0",
                                                 "kq_soft_max_ext-0", "kqv_merged_cont-1", "kqv_out-1", "l_out-1",
                                                 "result_norm", "result_output" };

// The case's names with the common ones it does not exclude.
std::vector<std::string> with_decoder_names(const arch_case & c) {
    // A case opts out of a common name by listing it as absent. The flash attention case of bloom
    // excludes three of the sixteen, so its own "inp_norm" and the other thirteen make fourteen.
    std::vector<std::string> v = c.present;
    for (const std::string & n : DECODER_NAMES) {
        const bool excluded = std::find(c.absent.begin(), c.absent.end(), n) != c.absent.end();
        if (!excluded && std::find(v.begin(), v.end(), n) == v.end()) v.push_back(n);
    }
    return v;
}

// The order of the entries matters where v.back() is used, since it means the case pushed just
// before.
std::vector<arch_case> make_cases() {
    const std::vector<std::string> sequential = { "ffn_inp-0", "ffn_norm-0", "ffn_out-0" };
    const std::vector<std::string> gpt2_names = { "inp_pos", "pos_embd", "inpL", "wqkv-0", "bqkv-0", "kqv_wo-0",
                                                  "ffn_up_b-0", "ffn_gelu-0", "ffn_down-0", "ffn_inp-0" };
    std::vector<arch_case> v;

    v.push_back(plain("vemba", { "inp_pos", "ffn_inp-0", "ffn_gate_par-0", "ffn_out-1" }));

    const arch_case falcon = plain("falcon", { "inp_pos", "wqkv-0", "ffn_gelu-0", "ffn_out-1" },
                                   { "ffn_inp-0", "ffn_norm-0", "attn_norm_2-0", "bqkv-0" });
    v.push_back(falcon);
    v.push_back(variant(falcon, "second attention norm", [](arch_case & c) {
        c.file = [](model_fixture & f, const tiny_model_spec & s) { layer_norms(f, s, "attn_norm_2", { s.n_embd }, true); };
        c.present = { "attn_norm_2-0", "attn_norm_2-1" };
        // The base lists "attn_norm_2-0" as absent, which would contradict the names this variant
        // expects.
        c.absent = {};
    }));

    arch_case baichuan = plain("baichuan", { "inp_pos" });
    // The layer count alone tells the two shapes apart: 32 layers take rotations and need
    // "inp_pos", 40 take ALiBi and must not have it. push_back stores a copy, so changing the
    // local object afterwards leaves the first entry alone.
    baichuan.spec.n_layer = 32;
    baichuan.label = "baichuan (7B shape: rotations)";
    v.push_back(baichuan);
    baichuan.spec.n_layer = 40;
    baichuan.label = "baichuan (13B shape: ALiBi)";
    // Cleared because it still holds "inp_pos", which the next line expects to be missing.
    baichuan.present = {};
    baichuan.absent = { "inp_pos" };
    v.push_back(baichuan);

    v.push_back(plain("grok", { "attn_out_norm-0", "layer_out_norm-0", "ffn_moe_gelu-0", "ffn_moe_out-0" },
                      { "ffn_gate_par-0" }));
    v.push_back(plain("gpt2", gpt2_names, { "ffn_gate-0" }));
    v.push_back(plain("starcoder", gpt2_names, { "ffn_gate-0" }));

    const arch_case mpt = plain("mpt", { "inp_pos", "pos_embd", "wqkv-0", "bqkv-0", "ffn_gelu-0" }, { "wqkv_clamped-0" });
    v.push_back(mpt);
    v.push_back(variant(mpt, "no positions, clamp, whole-row norms, activation scales", [](arch_case & c) {
        c.spec.n_head_kv = c.spec.n_head;  // the key norm spans the whole key row
        c.file = [](model_fixture & f, const tiny_model_spec & s) {
            // Without the learned position table the graph should have neither "inp_pos" nor
            // "pos_embd", which the absent list below checks.
            f.drop("position_embd.weight");
            f.set_f32("mpt.attention.clamp_kqv", 0.4f);
            layer_norms(f, s, "attn_q_norm", { s.n_embd }, true);
            layer_norms(f, s, "attn_k_norm", { s.n_embd }, true);
            // The full tensor name is given here, as this one has no ".weight" suffix; it holds
            // one scale for each of the n_ff activations.
            for (uint32_t il = 0; il < s.n_layer; il++) add_values(f, blk(il, "ffn.act.scales"), { s.n_ff }, 0.8f, 1.2f);
        };
        c.present = { "wqkv_clamped-0", "norm_w-0", "ffn_act-0" };
        c.absent = { "inp_pos", "pos_embd" };
    }));

    v.push_back(plain("refact", sequential, { "inp_pos" }));
    arch_case bert = plain("bert", { "inp_pos", "inp_norm", "kq-0", "kqv_wo-0", "ffn_inp-0", "ffn_up_b-0", "ffn_gelu-0",
                                     "ffn_out-1", "result_embd", "result_embd_pooled" },
                           { "inp_out_ids", "k_cache_view-0" });
    // Any value but "result_output" makes is_encoder true, so open_case turns embeddings on and
    // the last pass adds no decoder names.
    bert.last = "result_embd_pooled";
    // The edit is empty: mean pooling is what the base case gives, and only the label changes.
    v.push_back(variant(bert, "mean pooling", [](arch_case &) {}));
    v.push_back(variant(bert, "CLS pooling", [](arch_case & c) {
        c.params = [](vemba_context_params & p) { p.pooling_type = VEMBA_POOLING_TYPE_CLS; };
    }));
    v.push_back(variant(bert, "no pooling", [](arch_case & c) {
        c.params = [](vemba_context_params & p) { p.pooling_type = VEMBA_POOLING_TYPE_NONE; };
        // Without pooling the graph selects output rows again, so "inp_out_ids" moves from the
        // absent names to the present ones.
        c.present = { "inp_out_ids", "result_embd" };
        c.absent = { "result_embd_pooled" };
        c.last = "result_embd";
    }));
    v.push_back(plain("nomic-bert", { "inp_pos", "wqkv-0", "ffn_silu-0", "result_embd_pooled" }, { "kqv_wo-0" }));
    v.back().last = "result_embd_pooled";
    v.push_back(plain("jina-bert-v2", { "ffn_gelu-0", "ffn_gate_par-0", "result_embd_pooled" }, { "inp_pos" }));
    v.back().last = "result_embd_pooled";
    // variant copies v.back() before push_back can move the vector's storage, so no reference into
    // v is left dangling.
    v.push_back(variant(v.back(), "query and key norms", [](arch_case & c) {
        c.spec.n_head_kv = c.spec.n_head;
        c.file = [](model_fixture & f, const tiny_model_spec & s) {
            layer_norms(f, s, "attn_q_norm", { s.n_embd }, true);
            layer_norms(f, s, "attn_k_norm", { s.n_embd }, true);
        };
        c.present = { "norm_w-0" };
        c.absent = {};
    }));

    const arch_case bloom = plain("bloom", { "inp_norm", "wqkv-0", "bqkv-0", "ffn_gelu-0" }, { "inp_pos" });
    v.push_back(bloom);
    v.push_back(variant(bloom, "flash attention, F16 caches", [](arch_case & c) {
        c.params = [](vemba_context_params & p) { p.flash_attn = true; };
        // Without this flag open_case would switch both caches to F32.
        c.f16_cache = true;
        // Flash attention does the scores, softmax and merge in one step, so these separate nodes
        // must be gone. Listing them here also keeps the last pass from adding them as common
        // names.
        c.absent = { "kq-0", "kq_soft_max_ext-0", "kqv_merged_cont-1" };
        c.present = { "inp_norm" };
    }));

    const arch_case stablelm = plain("stablelm", { "inp_pos", "ffn_norm-0" }, { "kqv_wo-0" });
    v.push_back(stablelm);
    v.push_back(variant(stablelm, "partial rotation, head norms, no feed-forward norm", [](arch_case & c) {
        c.file = [](model_fixture & f, const tiny_model_spec & s) {
            const uint64_t head = s.n_embd / s.n_head;
            // Only half of each head is rotated: a head of 16 values gets a dimension count of 8.
            f.set_u32("stablelm.rope.dimension_count", (uint32_t) head / 2);
            layer_norms(f, s, "attn_q_norm", { head, s.n_head }, false);
            // The key norm has n_head_kv rows, not n_head, because several query heads may share
            // one key head.
            layer_norms(f, s, "attn_k_norm", { head, s.n_head_kv }, false);
            // The norm is dropped from every layer, so absent names both layer 0 and layer 1.
            for (uint32_t il = 0; il < s.n_layer; il++) f.drop(blk((int) il, "ffn_norm.weight"));
        };
        c.present = { "inp_pos", "norm-0" };
        c.absent = { "ffn_norm-0", "ffn_norm-1" };
    }));

    v.push_back(plain("qwen", { "wqkv-0", "bqkv-0" }, { "kqv_wo-0" }));
    v.push_back(plain("qwen2", sequential));
    v.push_back(plain("qwen2moe", { "ffn_moe_out-0", "ffn_shexp_gate_inp-0", "ffn_shexp_gate-0", "ffn_shexp-0",
                                    "ffn_shexp_out-0", "ffn_out-0" },
                      { "ffn_moe_weights_sum-0" }));

    const arch_case phi2 = plain("phi2", { "wqkv-0", "bqkv-0", "kqv_wo-0", "ffn_gelu-0", "result_output_no_bias" },
                                 { "ffn_inp-0", "ffn_norm-0" });
    v.push_back(phi2);
    v.push_back(variant(phi2, "partial rotation, separate projections in layer 1", [](arch_case & c) {
        c.file = [](model_fixture & f, const tiny_model_spec & s) {
            // gqa is the width of a key or value row. With n_embd 64, 4 heads and 2 key heads,
            // head is 16 and gqa is 32, while the query stays 64 wide.
            const uint64_t head = s.n_embd / s.n_head, gqa = head * s.n_head_kv;
            f.set_u32("phi2.rope.dimension_count", (uint32_t) head / 2);
            // Layer 0 keeps its fused projection and layer 1 gets six separate tensors, so one
            // file takes both paths: "wqkv-0" must be there and "wqkv-1" must not.
            f.drop("blk.1.attn_qkv.weight").drop("blk.1.attn_qkv.bias");
            // Scaling by the fan-in keeps a sum over n_embd products from growing with the width;
            // n_embd 64 gives a bound of 0.125.
            const float a = 1.0f / std::sqrt((float) s.n_embd);
            add_values(f, "blk.1.attn_q.weight", { s.n_embd, s.n_embd }, -a, a);
            add_values(f, "blk.1.attn_k.weight", { s.n_embd, gqa }, -a, a);
            add_values(f, "blk.1.attn_v.weight", { s.n_embd, gqa }, -a, a);
            add_values(f, "blk.1.attn_q.bias", { s.n_embd }, -0.1f, 0.1f);
            add_values(f, "blk.1.attn_k.bias", { gqa }, -0.1f, 0.1f);
            add_values(f, "blk.1.attn_v.bias", { gqa }, -0.1f, 0.1f);
        };
        c.present = { "wqkv-0" };
        c.absent = { "wqkv-1" };
    }));

    v.push_back(plain("phi3", { "wqkv-0", "ffn_up-0", "ffn_gate-0", "ffn_norm-0" }, { "ffn_inp-0" }));
    v.push_back(plain("plamo", { "l_out-0" }, { "ffn_inp-0", "ffn_norm-0" }));
    v.push_back(plain("codeshell", { "tmpq-0", "tmpk-0", "bqkv-0", "kqv_wo-0", "ffn_gelu-0" }));
    v.push_back(plain("orion", sequential));
    v.push_back(plain("internlm2", sequential));
    v.push_back(plain("minicpm", { "inp_scaled", "hidden_scaled", "hidden_scaled_ffn", "lmhead_scaling" }));
    v.push_back(plain("gemma", { "inp_scaled", "Qcur_scaled-0", "sa_out-0", "ffn_gelu-0" }, { "ffn_inp-0" }));
    v.push_back(plain("starcoder2", { "ffn_gelu-0", "kqv_wo-0" }, { "ffn_gate-0" }));
    // Has no attention, so the mask and the scores are expected to be absent, and the last pass
    // skips it by name.
    v.push_back(plain("mamba", { "inp_s_mask", "inp_s_seq", "attn_norm-0", "l_out-1", "result_norm" },
                      { "KQ_mask", "inp_pos", "kq-0" }));
    v.push_back(plain("xverse", sequential));

    const arch_case command_r = plain("command-r", { "l_out-0" }, { "ffn_inp-0", "ffn_norm-0" });
    v.push_back(command_r);
    v.push_back(variant(command_r, "64 layers with head norms", [](arch_case & c) {
        c.spec.n_layer = 64;
        c.file = [](model_fixture & f, const tiny_model_spec & s) {
            const uint64_t head = s.n_embd / s.n_head;
            layer_norms(f, s, "attn_q_norm", { head, s.n_head }, false);
            layer_norms(f, s, "attn_k_norm", { head, s.n_head_kv }, false);
        };
        c.present = {};
    }));

    const arch_case dbrx = plain("dbrx", { "wqkv_clamped-0", "attn_out_norm-0", "ffn_moe_out-0", "ffn_moe_silu-0" },
                                 { "ffn_norm-0" });
    v.push_back(dbrx);
    v.push_back(variant(dbrx, "no clamp", [](arch_case & c) {
        // A clamp of 0 turns clamping off, so the plain "wqkv-0" is expected in place of the
        // clamped node.
        c.file = [](model_fixture & f, const tiny_model_spec &) { f.set_f32("dbrx.attention.clamp_kqv", 0.0f); };
        c.present = { "wqkv-0" };
        c.absent = { "wqkv_clamped-0" };
    }));

    const arch_case olmo = plain("olmo", { "attn_norm-0", "ffn_norm-0", "ffn_out-0" }, { "norm-0", "norm" });
    v.push_back(olmo);
    v.push_back(variant(olmo, "clamp", [](arch_case & c) {
        // Only the file changes; the name lists stay those of the base case.
        c.file = [](model_fixture & f, const tiny_model_spec &) { f.set_f32("olmo.attention.clamp_kqv", 0.3f); };
    }));

    // Runs once all variants exist. Had the bases been filled earlier, a variant would copy common
    // names such as "kq-0" into present even while listing them as absent.
    for (arch_case & c : v) {
        if (c.last == "result_output" && c.spec.arch != "mamba") {
            c.present = with_decoder_names(c);
        }
    }
    return v;
}

} // namespace

// The list is built on the first call and kept until the program ends, so references to its cases
// stay valid.
const std::vector<arch_case> & arch_cases() {
    static const std::vector<arch_case> cases = make_cases();
    return cases;
}

bool is_encoder(const arch_case & c) { return c.last != "result_output"; }

// Nodes come first and leaves after them, so a name is found whichever list holds it. Repeated
// names are kept.
std::vector<std::string> names_of(const tezo_cgraph * gf) {
    std::vector<std::string> names;
    for (int i = 0; i < gf->n_nodes; i++) names.push_back(gf->nodes[i]->name);
    for (int i = 0; i < gf->n_leafs; i++) names.push_back(gf->leafs[i]->name);
    return names;
}

namespace {

// Records each node offered and wants none: the graph then runs in one piece, as it would
// without a callback.
bool record_name(tezo_tensor * t, bool ask, void * user_data) {
    if (ask) {
        // user_data must be the vector that open_case passes in. The name is copied into a string,
        // so it outlives the graph.
        static_cast<std::vector<std::string> *>(user_data)->push_back(t->name);
    }
    return false;
}

} // namespace

// The result is never null itself; the caller has to check file->model and ctx inside it.
std::unique_ptr<case_model> open_case(const arch_case & c) {
    auto m = std::make_unique<case_model>();
    model_fixture f = tiny_model(c.spec);
    // The edits must come before model_on_disk writes the file, or the loaded model would not have
    // them.
    if (c.file) c.file(f, c.spec);
    m->file = std::make_unique<model_on_disk>(f);
    if (m->file->model == nullptr) {
        // The failure is recorded without ending the test, and the object goes back with a null
        // ctx.
        ADD_FAILURE() << c.label << ": the model does not load";
        return m;
    }
    vemba_context_params p = small_context_params();
    if (!c.f16_cache) p.type_k = p.type_v = TEZO_TYPE_F32;
    p.n_seq_max = 4;
    p.embeddings = is_encoder(c);
    p.cb_eval = record_name;
    // The address stays good after the return, because the object lives on the heap and only the
    // pointer to it moves.
    p.cb_eval_user_data = &m->seen;
    // Applied last, so a case can override anything set above, such as the pooling type or the
    // cache types.
    if (c.params) c.params(p);
    m->ctx = new_quiet_context(m->file->model.get(), p);
    return m;
}

} // namespace vk_test
