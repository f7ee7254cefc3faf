/*
 * Builds the weight tables and metadata from which small model files are made, one case per
 * architecture. A few base tables at namespace scope are combined by operator+ and without() into
 * the rows of each case, with names still holding "%d" for the layer. arch_case_of picks one case
 * from that list, and arch_fixture turns it into a writable model by adding keys and then expanded
 * rows. arch_weight_names expands the same rows in the same order, so both must keep the same
 * loops and the same test for "%d".
 */
#include "vemba/arch_fixtures.h"

#include "tezo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace vk_test {
namespace {

using D = arch_dims;
using rows = std::vector<weight_row>;

// With the sizes in arch_dims, one key-value head of width 8 / 2 = 4 gives G = 4, and QKV = 8 + 2
// * 4 = 16. E, V, F and G all differ, so a row that swaps two of them has a different shape.
constexpr uint64_t E = D::E, V = D::V, F = D::F, G = D::G, QKV = D::QKV;

// Takes a by value, so the shared base tables stay unchanged. It appends without looking for
// duplicates: a row that replaces another needs the old one removed by without() first, or the
// name is listed twice.
rows operator+(rows a, const rows & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Compares whole names in their template form, "%d" included, and keeps the order of the remaining
// rows. A name that matches no row is passed over silently, so a misspelt one leaves its row in
// the table.
rows without(rows a, const std::vector<std::string> & names) {
    // remove_if only moves the kept rows to the front and returns their new end; the erase cuts
    // off the leftover tail.
    a.erase(std::remove_if(a.begin(), a.end(),
                           [&](const weight_row & r) {
                               return std::find(names.begin(), names.end(), r.name) != names.end();
                           }),
            a.end());
    return a;
}

// The standard block: embedding, output norm and projection, attention with separate
// projections, a gated feed-forward network.
const rows standard = {
    {"token_embd.weight", {E, V}},
    {"output_norm.weight", {E}},
    {"output.weight", {E, V}},
    {"blk.%d.attn_norm.weight", {E}},
    {"blk.%d.attn_q.weight", {E, E}},
    {"blk.%d.attn_k.weight", {E, G}},
    {"blk.%d.attn_v.weight", {E, G}},
    {"blk.%d.attn_output.weight", {E, E}},
    {"blk.%d.ffn_norm.weight", {E}},
    {"blk.%d.ffn_gate.weight", {E, F}},
    {"blk.%d.ffn_down.weight", {F, E}},
    {"blk.%d.ffn_up.weight", {E, F}},
};
// Taken out of a table before a different feed-forward layout goes in, be it experts or a pair
// without a gate.
const std::vector<std::string> dense_ffn = {"blk.%d.ffn_gate.weight", "blk.%d.ffn_down.weight",
                                            "blk.%d.ffn_up.weight"};
// The last extent is the expert index, so one tensor holds that matrix for all 4 experts: the gate
// is 8 x 12 x 4. Each expert here has the full width F; qwen2moe has narrower ones and spells out
// its own rows.
const rows merged_experts = {
    {"blk.%d.ffn_gate_inp.weight", {E, D::X}},
    {"blk.%d.ffn_gate_exps.weight", {E, F, D::X}},
    {"blk.%d.ffn_down_exps.weight", {F, E, D::X}},
    {"blk.%d.ffn_up_exps.weight", {E, F, D::X}},
};
// A bias is as long as the output of its projection: 8 for the query, but 4 for key and value,
// which have a single head between them.
const rows attn_biases = {
    {"blk.%d.attn_q.bias", {E}},
    {"blk.%d.attn_k.bias", {G}},
    {"blk.%d.attn_v.bias", {G}},
};

// The gpt2 block: position embedding, biases on every norm and projection, fused attention.
const rows gpt2 = {
    {"token_embd.weight", {E, V}},
    {"position_embd.weight", {E, D::C}},
    {"output_norm.weight", {E}},
    {"output_norm.bias", {E}},
    {"output.weight", {E, V}},
    {"blk.%d.attn_norm.weight", {E}},
    {"blk.%d.attn_norm.bias", {E}},
    {"blk.%d.attn_qkv.weight", {E, QKV}},
    {"blk.%d.attn_qkv.bias", {QKV}},
    {"blk.%d.attn_output.weight", {E, E}},
    {"blk.%d.attn_output.bias", {E}},
    {"blk.%d.ffn_norm.weight", {E}},
    {"blk.%d.ffn_norm.bias", {E}},
    {"blk.%d.ffn_down.weight", {F, E}},
    {"blk.%d.ffn_down.bias", {E}},
    {"blk.%d.ffn_up.weight", {E, F}},
    {"blk.%d.ffn_up.bias", {F}},
};

// The BERT block: token types, embedding norm, no output head.
const rows bert = {
    {"token_embd.weight", {E, V}},
    {"token_types.weight", {E, D::T}},
    {"position_embd.weight", {E, D::C}},
    {"token_embd_norm.weight", {E}},
    {"token_embd_norm.bias", {E}},
    {"blk.%d.attn_q.weight", {E, E}},
    {"blk.%d.attn_q.bias", {E}},
    {"blk.%d.attn_k.weight", {E, G}},
    {"blk.%d.attn_k.bias", {G}},
    {"blk.%d.attn_v.weight", {E, G}},
    {"blk.%d.attn_v.bias", {G}},
    {"blk.%d.attn_output.weight", {E, E}},
    {"blk.%d.attn_output.bias", {E}},
    {"blk.%d.attn_output_norm.weight", {E}},
    {"blk.%d.attn_output_norm.bias", {E}},
    {"blk.%d.ffn_up.weight", {E, F}},
    {"blk.%d.ffn_up.bias", {F}},
    {"blk.%d.ffn_down.weight", {F, E}},
    {"blk.%d.ffn_down.bias", {E}},
    {"blk.%d.layer_output_norm.weight", {E}},
    {"blk.%d.layer_output_norm.bias", {E}},
};

// ssm_in yields 2 * 16 = 32 values, twice the inner size, and ssm_x yields 2 + 2 * 3 = 8, the step
// rank plus two state-sized parts. ssm_a and ssm_d carry no ".weight" suffix, so code that matches
// on suffixes must not expect one here.
const rows mamba = {
    {"token_embd.weight", {E, V}},
    {"output_norm.weight", {E}},
    {"output.weight", {E, V}},
    {"blk.%d.attn_norm.weight", {E}},
    {"blk.%d.ssm_in.weight", {E, 2 * D::DI}},
    {"blk.%d.ssm_conv1d.weight", {D::DC, D::DI}},
    {"blk.%d.ssm_conv1d.bias", {D::DI}},
    {"blk.%d.ssm_x.weight", {D::DI, D::DR + 2 * D::DS}},
    {"blk.%d.ssm_dt.weight", {D::DR, D::DI}},
    {"blk.%d.ssm_dt.bias", {D::DI}},
    {"blk.%d.ssm_a", {D::DS, D::DI}},
    {"blk.%d.ssm_d", {D::DI}},
    {"blk.%d.ssm_out.weight", {D::DI, E}},
};

// Uses the row name itself as the printf format, so it must hold exactly one "%d" and no other
// conversion. "blk.%d.ssm_a" with layer 1 becomes "blk.1.ssm_a".
std::string layer_name(const std::string & tmpl, uint32_t i) {
    // snprintf cuts a longer result to 127 characters without a word, so template names have to
    // stay well below that.
    char buf[128];
    snprintf(buf, sizeof(buf), tmpl.c_str(), (int) i);
    return buf;
}

} // namespace

// Builds the whole list anew on each call. It reads namespace-scope tables that are constructed at
// run time, so a static initialiser in another source file may run before they are filled. A probe
// is written in its expanded form and must come from a per-layer row of the same case; since it
// names layer 1, the fixture needs at least two layers.
std::vector<arch_case> all_arch_cases() {
    const rows qwen2 = standard + attn_biases;
    // Removes all three feed-forward matrices and puts back down and up with their old shapes, so
    // the net loss is the gate alone.
    const rows no_gate_biased = without(standard, dense_ffn) + rows{
        {"output_norm.bias", {E}},
        {"blk.%d.attn_norm.bias", {E}},
        {"blk.%d.attn_q.bias", {E}},
        {"blk.%d.attn_k.bias", {G}},
        {"blk.%d.attn_v.bias", {G}},
        {"blk.%d.attn_output.bias", {E}},
        {"blk.%d.ffn_norm.bias", {E}},
        {"blk.%d.ffn_down.weight", {F, E}},
        {"blk.%d.ffn_up.weight", {E, F}},
        {"blk.%d.ffn_down.bias", {E}},
        {"blk.%d.ffn_up.bias", {F}},
    };
    // The common part of the layouts with one fused projection. The attn_qkv row is left to each
    // user because its width varies: 3 * 8 = 24 for qwen, 16 for falcon, phi3 and dbrx.
    const rows fused_head = {
        {"token_embd.weight", {E, V}},
        {"output_norm.weight", {E}},
        {"output.weight", {E, V}},
        {"blk.%d.attn_norm.weight", {E}},
        {"blk.%d.attn_output.weight", {E, E}},
    };
    // The fields are name, rows, experts flag, probe and output_fallback. Some widths depart from
    // F = 12 although feed_forward_length is written as 12 for every case: qwen uses 12 / 2 = 6, a
    // qwen2moe routed expert 12 / 2 = 6, and phi3 has an ffn_up of 2 * 12 = 24 feeding an ffn_down
    // of 12.
    return {
        {"vemba", standard, false, "blk.1.ffn_up.weight", true},
        {"falcon", fused_head + rows{
             {"output_norm.bias", {E}},
             {"blk.%d.attn_norm.bias", {E}},
             {"blk.%d.attn_qkv.weight", {E, QKV}},
             {"blk.%d.ffn_down.weight", {F, E}},
             {"blk.%d.ffn_up.weight", {E, F}},
         }, false, "blk.1.ffn_up.weight", true},
        {"baichuan", standard, false, "blk.1.attn_k.weight", false},
        {"grok", without(standard, dense_ffn) + merged_experts + rows{
             {"blk.%d.attn_output_norm.weight", {E}},
             {"blk.%d.layer_output_norm.weight", {E}},
         }, true, "blk.1.layer_output_norm.weight", true},
        {"gpt2", gpt2, false, "blk.1.ffn_up.bias", false},
        {"mpt", gpt2, false, "blk.1.ffn_up.weight", true},
        {"starcoder", gpt2, false, "blk.1.attn_qkv.bias", true},
        {"refact", standard, false, "blk.1.ffn_gate.weight", true},
        {"bert", bert, false, "blk.1.layer_output_norm.bias", false},
        {"nomic-bert",
         without(bert, {"position_embd.weight", "blk.%d.attn_q.weight", "blk.%d.attn_q.bias", "blk.%d.attn_k.weight",
                        "blk.%d.attn_k.bias", "blk.%d.attn_v.weight", "blk.%d.attn_v.bias",
                        "blk.%d.attn_output.bias", "blk.%d.ffn_up.bias", "blk.%d.ffn_down.bias"}) +
             rows{{"blk.%d.attn_qkv.weight", {E, QKV}}, {"blk.%d.ffn_gate.weight", {E, F}}},
         false, "blk.1.ffn_gate.weight", false},
        {"jina-bert-v2", without(bert, {"position_embd.weight", "blk.%d.ffn_up.bias"}) +
                             rows{{"blk.%d.ffn_gate.weight", {E, F}}},
         false, "blk.1.attn_output.bias", false},
        {"bloom", without(gpt2, {"position_embd.weight"}) +
                      rows{{"token_embd_norm.weight", {E}}, {"token_embd_norm.bias", {E}}},
         false, "blk.1.attn_norm.bias", false},
        {"stablelm", standard + rows{{"output_norm.bias", {E}}, {"blk.%d.attn_norm.bias", {E}}}, false,
         "blk.1.attn_norm.bias", false},
        {"qwen", fused_head + rows{
             {"blk.%d.attn_qkv.weight", {E, 3 * E}},
             {"blk.%d.attn_qkv.bias", {3 * E}},
             {"blk.%d.ffn_norm.weight", {E}},
             {"blk.%d.ffn_gate.weight", {E, F / 2}},
             {"blk.%d.ffn_down.weight", {F / 2, E}},
             {"blk.%d.ffn_up.weight", {E, F / 2}},
         }, false, "blk.1.ffn_down.weight", false},
        {"qwen2", qwen2, false, "blk.1.attn_v.bias", true},
        // Each routed expert is n_ff / n_expert_used wide; the shared one the full n_ff.
        {"qwen2moe", without(qwen2, dense_ffn) + rows{
             {"blk.%d.ffn_gate_inp.weight", {E, D::X}},
             {"blk.%d.ffn_gate_exps.weight", {E, F / D::XU, D::X}},
             {"blk.%d.ffn_down_exps.weight", {F / D::XU, E, D::X}},
             {"blk.%d.ffn_up_exps.weight", {E, F / D::XU, D::X}},
             {"blk.%d.ffn_gate_inp_shexp.weight", {E}},
             {"blk.%d.ffn_gate_shexp.weight", {E, F}},
             {"blk.%d.ffn_down_shexp.weight", {F, E}},
             {"blk.%d.ffn_up_shexp.weight", {E, F}},
         }, true, "blk.1.ffn_gate_inp_shexp.weight", false},
        {"phi2", without(gpt2, {"position_embd.weight", "blk.%d.ffn_norm.weight", "blk.%d.ffn_norm.bias"}) +
                     rows{{"output.bias", {V}}},
         false, "blk.1.attn_output.bias", false},
        {"phi3", fused_head + rows{
             {"blk.%d.attn_qkv.weight", {E, QKV}},
             {"blk.%d.ffn_norm.weight", {E}},
             {"blk.%d.ffn_down.weight", {F, E}},
             {"blk.%d.ffn_up.weight", {E, 2 * F}},
         }, false, "blk.1.attn_qkv.weight", false},
        {"plamo", without(standard, {"blk.%d.ffn_norm.weight"}), false, "blk.1.attn_norm.weight", false},
        {"codeshell", without(gpt2, {"position_embd.weight"}), false, "blk.1.ffn_norm.bias", false},
        {"orion", standard + rows{{"output_norm.bias", {E}}, {"blk.%d.attn_norm.bias", {E}},
                                  {"blk.%d.ffn_norm.bias", {E}}},
         false, "blk.1.ffn_norm.bias", false},
        {"internlm2", standard, false, "blk.1.ffn_down.weight", false},
        {"minicpm", without(standard, {"output.weight"}), false, "blk.1.attn_q.weight", false},
        {"gemma", without(standard, {"output.weight"}), false, "blk.1.attn_output.weight", false},
        {"starcoder2", no_gate_biased, false, "blk.1.ffn_up.bias", true},
        {"mamba", mamba, false, "blk.1.ssm_a", true},
        {"xverse", standard, false, "blk.1.ffn_norm.weight", false},
        {"command-r", without(standard, {"output.weight", "blk.%d.ffn_norm.weight"}), false,
         "blk.1.ffn_gate.weight", false},
        {"dbrx", fused_head + rows{{"blk.%d.attn_qkv.weight", {E, QKV}}, {"blk.%d.attn_output_norm.weight", {E}}} +
                     merged_experts,
         true, "blk.1.ffn_up_exps.weight", false},
        {"olmo", without(standard, {"output_norm.weight", "blk.%d.attn_norm.weight", "blk.%d.ffn_norm.weight"}),
         false, "blk.1.attn_v.weight", true},
    };
}

// Needs an exact name, so "qwen" does not find "qwen2". The list is a temporary that lives only as
// long as the loop, which is why the case is returned as a copy.
arch_case arch_case_of(const std::string & arch) {
    for (const arch_case & c : all_arch_cases()) {
        if (c.arch == arch) {
            return c;
        }
    }
    // ADD_FAILURE marks the test as failed but lets it run on; the fatal gtest macros return void
    // and cannot be used in a function with a result.
    ADD_FAILURE() << "no fixture for " << arch;
    // The caller then holds a case with an empty name and no weights.
    return {};
}

// Model-wide names come first, then those of layer 0, layer 1 and so on. The standard table has 3
// model-wide and 9 per-layer rows, so two layers give 3 + 2 * 9 = 21 names, and zero layers give
// just the 3.
std::vector<std::string> arch_weight_names(const arch_case & c, uint32_t n_layer) {
    std::vector<std::string> names;
    for (const weight_row & r : c.weights) {
        if (r.name.find("%d") == std::string::npos) {
            names.push_back(r.name);
        }
    }
    // The layer is the outer loop, which keeps the weights of one block together.
    for (uint32_t i = 0; i < n_layer; i++) {
        for (const weight_row & r : c.weights) {
            if (r.name.find("%d") != std::string::npos) {
                names.push_back(layer_name(r.name, i));
            }
        }
    }
    return names;
}

// The architecture name prefixes its hyper-parameter keys, so the same constants serve each case.
// block_count and the loop over per-layer rows both take n_layer, which keeps the declared depth
// and the weights present in step.
model_fixture arch_fixture(const arch_case & c, uint32_t n_layer) {
    const std::string a = c.arch;
    model_fixture f;
    f.set_str("general.architecture", a)
        .set_str("general.name", "tiny " + a)
        .set_str("tokenizer.tezo.model", "no_vocab")
        .set_u32(a + ".vocab_size", D::V)
        .set_u32(a + ".context_length", D::C)
        .set_u32(a + ".embedding_length", D::E)
        .set_u32(a + ".feed_forward_length", D::F)
        .set_u32(a + ".attention.head_count", D::H)
        .set_u32(a + ".attention.head_count_kv", D::HKV)
        .set_u32(a + ".block_count", n_layer)
        .set_f32(a + ".attention.layer_norm_epsilon", 1e-5f)
        .set_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    // qwen2moe's expert width is F / XU, so its rows fit only while the count written here is the
    // same XU.
    if (c.experts) {
        f.set_u32(a + ".expert_count", D::X).set_u32(a + ".expert_used_count", D::XU);
    }
    // These three tables keep token_types.weight, whose second extent is T; the count written here
    // has to agree with it.
    if (a == "bert" || a == "nomic-bert" || a == "jina-bert-v2") {
        f.set_bool(a + ".attention.causal", false)
            .set_u32("tokenizer.tezo.token_type_count", D::T)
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
    // The same constants shape the rows of the mamba table, so a new value in arch_dims changes
    // keys and extents together.
    if (a == "mamba") {
        f.set_u32(a + ".ssm.conv_kernel", D::DC)
            .set_u32(a + ".ssm.inner_size", D::DI)
            .set_u32(a + ".ssm.state_size", D::DS)
            .set_u32(a + ".ssm.time_step_rank", D::DR);
    }
    // Every weight is written as F32, whatever its role or shape.
    for (const weight_row & r : c.weights) {
        if (r.name.find("%d") == std::string::npos) {
            f.add(r.name, r.ne, TEZO_TYPE_F32);
        }
    }
    for (uint32_t i = 0; i < n_layer; i++) {
        for (const weight_row & r : c.weights) {
            if (r.name.find("%d") != std::string::npos) {
                f.add(layer_name(r.name, i), r.ne, TEZO_TYPE_F32);
            }
        }
    }
    return f;
}

} // namespace vk_test
