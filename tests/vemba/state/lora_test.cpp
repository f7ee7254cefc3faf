// Low-rank adapters: a merge equals W + s * A.B computed here with plain loops, over the model's
// own weights or an F16 base model's; a faulty or foreign adapter is refused whole, with every
// weight of the model as it was.
#include "state_fixture.h"

#include "support/lora_fixture.h"
#include "support/rng.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace vk_test {
namespace {

// Reads a tensor as floats whatever its storage type, so that stored F16 and Q8_0 weights can be
// compared with sums computed here. The bytes come through the back end's getter, not from the
// tensor's data pointer.
std::vector<float> values_of(const tezo_tensor * t) {
    std::vector<uint8_t> raw(tezo_nbytes(t));
    tezo_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> out((size_t) tezo_nelements(t));
    if (t->type == TEZO_TYPE_F32) {
        memcpy(out.data(), raw.data(), raw.size());
    } else {
        // Other types are decoded by their own converter, which takes the whole tensor as one run
        // of elements.
        tezo_internal_get_type_traits(t->type).to_float(raw.data(), out.data(), (int64_t) out.size());
    }
    return out;
}

// Keeps the raw bytes of each named tensor, not decoded values, so two snapshots are equal only if
// the weights match bit for bit.
std::map<std::string, std::vector<uint8_t>> snapshot(const vemba_model * model) {
    std::map<std::string, std::vector<uint8_t>> all;
    for (const auto & [name, t] : model->tensors_by_name) {
        std::vector<uint8_t> raw(tezo_nbytes(t));
        tezo_backend_tensor_get(t, raw.data(), 0, raw.size());
        all[name] = raw;
    }
    return all;
}

// A and B for a weight of extents (ne0, ne1) at rank k, with their stored values.
struct pair_values {
    std::vector<float> a, b;
    int32_t k, ne0, ne1;
};

// Both matrices have the rank as their first extent: A holds k values for each of the ne0
// positions, B holds k for each of the ne1 rows. One generator fills A and then B, so a seed fixes
// the pair. Type 0 stores F32 and type 1 F16.
pair_values add_pair(lora_fixture & f, const std::string & weight, int32_t k, int32_t ne0, int32_t ne1, uint64_t seed,
                     int32_t type_a = 0, int32_t type_b = 0) {
    rng r(seed);
    pair_values p;
    p.k = k;
    p.ne0 = ne0;
    p.ne1 = ne1;
    // The values kept are those add_matrix returns, not the ones drawn, since storing as F16
    // rounds them.
    p.a = f.add_matrix(weight + ".loraA", k, ne0, type_a, r.uniform_vector((size_t) k * ne0, -0.5f, 0.5f));
    p.b = f.add_matrix(weight + ".loraB", k, ne1, type_b, r.uniform_vector((size_t) k * ne1, -0.5f, 0.5f));
    return p;
}

// base + s * A.B with plain loops; element (i, j) at i + j * ne0 is row i of A dotted with row j
// of B. The bound of each element is what rounding in single precision can move it by.
void expect_merged(const std::vector<float> & got, const std::vector<float> & base, const pair_values & p, float s,
                   double rel, const char * what, double abs = 1e-7) {
    // The loops below index got by the pair's extents, so a wrong size must stop here.
    ASSERT_EQ(got.size(), (size_t) p.ne0 * p.ne1) << what;
    size_t bad = 0;
    for (int32_t j = 0; j < p.ne1; j++) {
        for (int32_t i = 0; i < p.ne0; i++) {
            // The reference sum is taken in double. mag adds up the absolute terms, because terms
            // that cancel leave a small dot but still carry the rounding error of their full size.
            double dot = 0.0, mag = 0.0;
            for (int32_t k = 0; k < p.k; k++) {
                // Row i of A starts at i * p.k: at rank 4, row 2 and term 1 give element 9.
                dot += (double) p.a[k + (size_t) i * p.k] * p.b[k + (size_t) j * p.k];
                mag += std::fabs((double) p.a[k + (size_t) i * p.k] * p.b[k + (size_t) j * p.k]);
            }
            const size_t e = i + (size_t) j * p.ne0;
            const double want = base[e] + s * dot;
            // With rel 1e-5, a base value of 0.5, s = 1.5 and mag = 0.2, the bound is 1e-5 * (0.5
            // + 0.3) + 1e-7 = 8.1e-6. The absolute part keeps the bound above zero where base and
            // product are both zero.
            const double tol = rel * (std::fabs(base[e]) + std::fabs(s) * mag) + abs;
            // The counter moves only for an element out of bounds. The first five are printed, and
            // the total is checked after the loops.
            if (std::fabs(got[e] - want) > tol && bad++ < 5) {
                ADD_FAILURE() << what << " (" << i << ", " << j << "): " << got[e] << " want " << want;
            }
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

// Each test gets its own directory and a freshly loaded model, so a merge in one test can't reach
// another.
class Lora : public ::testing::Test {
protected:
    void SetUp() override {
        spec.n_ctx_train = 128;
        model_path = write_tiny_model(dir, spec, "model.zekt");
        // The model is loaded without mapping because a merge writes into the weights, and those
        // of a mapped model are refused.
        model = load_model_file(model_path, false);
        ASSERT_NE(model, nullptr);
    }

    tezo_tensor * weight(const char * name) { return vemba_get_model_tensor(model.get(), name); }

    // Writes the adapter to the test's directory and applies it to the fixture's model, with base
    // naming an optional model to take the weights from. The tests expect 0 for success and 1 for
    // a refusal. log_text is overwritten, so a string used for several calls holds only the last
    // call's log.
    int32_t apply(const lora_fixture & f, float scale, const char * base = nullptr, std::string * log_text = nullptr) {
        const std::string path = f.write(dir);
        log_capture log;
        const int32_t ret = vemba_model_apply_lora_from_file(model.get(), path.c_str(), scale, base, 2);
        if (log_text != nullptr) {
            *log_text = log.text();
        }
        return ret;
    }

    // Members are destroyed in reverse order, so the model is released before the directory that
    // holds its file.
    tiny_model_spec spec;
    temp_dir        dir;
    std::string     model_path;
    model_handle    model;
};

TEST_F(Lora, MergeEqualsTheWeightPlusScaledProductOfTheMatrices) {
    // The merge changes the weights in place, so the values to compare with have to be read before
    // it.
    const std::vector<float> q0 = values_of(weight("blk.0.attn_q.weight"));
    const std::vector<float> up1 = values_of(weight("blk.1.ffn_up.weight"));
    const std::vector<float> down0 = values_of(weight("blk.0.ffn_down.weight"));
    const std::vector<float> k0 = values_of(weight("blk.0.attn_k.weight"));

    lora_fixture f;  // r 4, alpha 8: s = 8 * 0.75 / 4 = 1.5
    const pair_values pq = add_pair(f, "blk.0.attn_q.weight", 4, 64, 64, 1);
    const pair_values pu = add_pair(f, "blk.1.ffn_up.weight", 4, 64, 128, 2, 1, 0);   // F16 A, F32 B
    // This pair has rank 3 while the file's r is 4, and the check below still expects s = 1.5: the
    // scale comes from r in the file, not from the extents of the matrices.
    const pair_values pd = add_pair(f, "blk.0.ffn_down.weight", 3, 128, 64, 3, 0, 1); // F32 A, F16 B
    // Only A for this weight, and a pair for a weight the model lacks: both are passed over.
    f.add_matrix("blk.0.attn_k.weight.loraA", 4, 64, 0, std::vector<float>(256, 1.0f));
    // The model in use has no layer 7. The call must still return 0 and log no warning.
    add_pair(f, "blk.7.attn_q.weight", 4, 64, 64, 4);
    std::string log;
    ASSERT_EQ(apply(f, 0.75f, nullptr, &log), 0) << log;
    EXPECT_NE(log.find("r = 4, alpha = 8, scaling = 1.50"), std::string::npos) << log;
    EXPECT_NE(log.find(" done ("), std::string::npos);
    EXPECT_EQ(log.find("warning"), std::string::npos);

    expect_merged(values_of(weight("blk.0.attn_q.weight")), q0, pq, 1.5f, 1e-5, "attn_q");
    // An F16 A takes B into its own F16 dot product: B's values are rounded to 11 bits on the way.
    expect_merged(values_of(weight("blk.1.ffn_up.weight")), up1, pu, 1.5f, 1.0 / 1024, "ffn_up");
    expect_merged(values_of(weight("blk.0.ffn_down.weight")), down0, pd, 1.5f, 1e-5, "ffn_down");
    // Exact equality is right here: a weight with only half of its pair must not be written at
    // all.
    EXPECT_EQ(values_of(weight("blk.0.attn_k.weight")), k0);

    // s = alpha * scale / r = 1: the product is added unscaled, over the merged weight.
    const std::vector<float> q1 = values_of(weight("blk.0.attn_q.weight"));
    // The second adapter goes over the result of the first, so q1, read between the two, is the
    // base of this sum. With alpha 4, r 4 and scale 1, s = 4 * 1 / 4 = 1.
    lora_fixture g;
    g.alpha = 4;
    const pair_values pg = add_pair(g, "blk.0.attn_q.weight", 4, 64, 64, 5);
    ASSERT_EQ(apply(g, 1.0f), 0);
    expect_merged(values_of(weight("blk.0.attn_q.weight")), q1, pg, 1.0f, 1e-5, "again");

    // Every context made afterwards computes with the new weights.
    context_ptr ctx = new_quiet_context(model.get(), state_params());
    EXPECT_EQ(decode_run(ctx.get(), { 1, 2, 3 }, 0).size(), spec.n_vocab);
}

// Each row damages an adapter in one way, and the call must return 1, log the row's message and
// leave all named weights bit for bit the same.
TEST_F(Lora, FaultyAdaptersAreRefusedWithTheModelUntouched) {
    // Every adapter here begins with a valid pair for layer 0. If pairs were merged as they were
    // read, this one would already have changed its weight when the fault turned up, and the
    // snapshot would show it.
    const auto good_start = [](lora_fixture & f) { add_pair(f, "blk.0.attn_q.weight", 4, 64, 64, 1); };
    struct fault {
        const char * name;
        // A plain function pointer, so the lambdas in the table can't capture anything.
        void (*make)(lora_fixture &);
        const char * message;
    };
    const fault faults[] = {
        { "magic", [](lora_fixture & f) { f.magic = 0x776F736Cu; }, "bad file magic" },
        { "version", [](lora_fixture & f) { f.version = 2; }, "unsupported file version" },
        { "r = 0", [](lora_fixture & f) { f.r = 0; }, "invalid rank r = 0" },
        { "r negative", [](lora_fixture & f) { f.r = -4; }, "invalid rank r = -4" },
        { "3 dimensions",
          [](lora_fixture & f) {
              add_pair(f, "blk.1.attn_q.weight", 4, 64, 64, 2);
              // add_pair writes A and then B, so the last record is the B matrix of the second
              // pair.
              f.records.back().n_dims = 3;
          },
          "unsupported tensor dimension 3" },
        { "name length 64",
          [](lora_fixture & f) {
              add_pair(f, "blk.1.attn_q.weight", 4, 64, 64, 2);
              // The suffix takes 6 characters, so 58 of x give a name of exactly 64. It still ends
              // in .loraB, which leaves the length as the only fault.
              f.records.back().name = std::string(64 - 6, 'x') + ".loraB";
          },
          "invalid tensor name length 64" },
        { "name length negative",
          [](lora_fixture & f) {
              add_pair(f, "blk.1.attn_q.weight", 4, 64, 64, 2);
              // The length field is set apart from the name itself, so the file can state a length
              // that no string has.
              f.records.back().name_len = -1;
          },
          "invalid tensor name length -1" },
        { "bare suffix",
          [](lora_fixture & f) { f.add_matrix(".loraA", 4, 64, 0, std::vector<float>(256, 0.5f)); },
          "'.loraA' is not a lora tensor" },
        { "no suffix",
          [](lora_fixture & f) { f.add_matrix("blk.1.attn_q.weight", 4, 64, 0, std::vector<float>(256, 0.5f)); },
          "is not a lora tensor" },
        { "type 2",
          [](lora_fixture & f) {
              add_pair(f, "blk.1.attn_q.weight", 4, 64, 64, 2);
              f.records.back().type = 2;
          },
          "invalid tensor data type '2'" },
        { "type -1",
          [](lora_fixture & f) {
              add_pair(f, "blk.1.attn_q.weight", 4, 64, 64, 2);
              f.records.back().type = -1;
          },
          "invalid tensor data type '-1'" },
        { "zero extent",
          [](lora_fixture & f) {
              add_pair(f, "blk.1.attn_q.weight", 4, 64, 64, 2);
              f.records.back().ne[1] = 0;
          },
          "invalid tensor extent 0" },
        { "data past the end",
          [](lora_fixture & f) {
              add_pair(f, "blk.1.attn_q.weight", 4, 64, 64, 2);
              // bytes() gives the complete file, and the cut drops only its last byte. The
              // record's header stays whole, and its data ends one byte too late.
              f.cut = f.bytes().size() - 1;
          },
          "lies past the end of the file" },
        { "record cut in its header",
          [](lora_fixture & f) { f.cut = f.bytes().size() + 6; f.add_matrix("blk.1.attn_q.weight.loraA", 4, 64, 0, std::vector<float>(256, 0.5f)); },
          "unexpectedly reached end of file" },
        { "incompatible shape",
          [](lora_fixture & f) { add_pair(f, "blk.1.ffn_up.weight", 4, 32, 128, 2); },
          "incompatible tensor dimensions (64 and 32)" },
        { "rank mismatch",
          [](lora_fixture & f) {
              add_pair(f, "blk.1.attn_q.weight", 4, 64, 64, 2);
              // The B of rank 4 is replaced by one of rank 5, with 5 * 64 = 320 values. Both
              // matrices still fit the 64 by 64 weight, so only their ranks disagree.
              f.records.pop_back();
              f.add_matrix("blk.1.attn_q.weight.loraB", 5, 64, 0, std::vector<float>(320, 0.5f));
          },
          "have ranks 4 and 5" },
    };
    // One snapshot serves all rows, since no refused adapter may change the model. If one did, the
    // rows after it would fail as well.
    const auto before = snapshot(model.get());
    for (const fault & c : faults) {
        SCOPED_TRACE(c.name);
        lora_fixture f;
        good_start(f);
        // The fault is applied after the good pair, so rows that use records.back() or the file's
        // length find records to work on.
        c.make(f);
        std::string log;
        EXPECT_EQ(apply(f, 1.0f, nullptr, &log), 1);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find("vemba_model_apply_lora_from_file: failed to apply lora adapter"), std::string::npos) << log;
        // Comparing to a bool keeps a failure short, where EXPECT_EQ would try to print the
        // contents of both maps.
        EXPECT_TRUE(snapshot(model.get()) == before);
    }

    std::string log;
    {
        // This file doesn't exist, so the call can't go through apply(), which writes one first.
        // The scope ends this capture before apply() makes its own.
        log_capture capture;
        EXPECT_EQ(vemba_model_apply_lora_from_file(model.get(), (dir.path() + "/absent.bin").c_str(), 1.0f, nullptr, 1),
                  1);
        EXPECT_NE(capture.text().find("failed to open"), std::string::npos);
    }

    // A base model that lacks a weight the adapter names.
    tiny_model_spec one_layer = spec;
    // With one layer the base has blk.0 but not blk.1, so the first pair finds its weight and the
    // second doesn't. The whole adapter must still be refused.
    one_layer.n_layer = 1;
    const std::string base = write_tiny_model(dir, one_layer, "base.zekt");
    lora_fixture f;
    good_start(f);
    add_pair(f, "blk.1.attn_q.weight", 4, 64, 64, 2);
    EXPECT_EQ(apply(f, 1.0f, base.c_str(), &log), 1);
    EXPECT_NE(log.find("tensor 'blk.1.attn_q.weight' not found in base model"), std::string::npos) << log;
    EXPECT_TRUE(snapshot(model.get()) == before);

    // The weights of a mapped model are read-only memory.
    model_handle mapped = load_model_file(model_path, true);
    lora_fixture m;
    good_start(m);
    log_capture capture;
    EXPECT_EQ(vemba_model_apply_lora_from_file(mapped.get(), m.write(dir).c_str(), 1.0f, nullptr, 1), 1);
    EXPECT_NE(capture.text().find("mapped read-only"), std::string::npos) << capture.text();
}

TEST_F(Lora, F16BaseModelGivesTheSumOverItsWeights) {
    tiny_model_spec f16 = spec;
    f16.type = 1;
    // Another seed gives the base other weights than the model's, so the sum below matches only if
    // the base's weights were used.
    f16.seed = 99;
    const std::string base_path = write_tiny_model(dir, f16, "base.zekt");
    model_handle base = load_model_file(base_path, false);
    ASSERT_NE(base, nullptr);
    const std::vector<float> base_q = values_of(vemba_get_model_tensor(base.get(), "blk.1.attn_q.weight"));
    // Confirms that type 1 in the spec really stores this weight as F16; otherwise the test would
    // not cover the F16 sum.
    ASSERT_EQ(vemba_get_model_tensor(base.get(), "blk.1.attn_q.weight")->type, TEZO_TYPE_F16);

    lora_fixture f;
    const pair_values p = add_pair(f, "blk.1.attn_q.weight", 4, 64, 64, 7);
    std::string log;
    ASSERT_EQ(apply(f, 1.0f, base_path.c_str(), &log), 0) << log;
    EXPECT_NE(log.find("loading base model from"), std::string::npos);
    // The sum is taken in the base's F16, then widened into the model's F32 weight.
    expect_merged(values_of(weight("blk.1.attn_q.weight")), base_q, p, 2.0f, 1.0 / 1024, "f16 base");
}

TEST_F(Lora, QuantizedModelsWarnOnceAndTakeAnF16BaseWithoutWarning) {
    // attn_q of both layers stored as Q8_0.
    model_fixture fx = tiny_model(spec);
    fx.retype("blk.0.attn_q.weight", TEZO_TYPE_Q8_0).retype("blk.1.attn_q.weight", TEZO_TYPE_Q8_0);
    const std::string qpath = fx.write(dir, "q8.zekt");
    // The quantized model takes the place of the one SetUp loaded, so weight() and apply() work on
    // it from here on.
    model = load_model_file(qpath, false);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(weight("blk.0.attn_q.weight")->type, TEZO_TYPE_Q8_0);
    // Read back from Q8_0, so the rounding of the first quantization is already in the base values
    // and needs no allowance in the bound.
    const std::vector<float> q0 = values_of(weight("blk.0.attn_q.weight"));
    const std::vector<float> q1 = values_of(weight("blk.1.attn_q.weight"));

    lora_fixture f;
    const pair_values p0 = add_pair(f, "blk.0.attn_q.weight", 4, 64, 64, 1);
    const pair_values p1 = add_pair(f, "blk.1.attn_q.weight", 4, 64, 64, 2);
    std::string log;
    // Scale 0.5 gives s = 8 * 0.5 / 4 = 1.
    ASSERT_EQ(apply(f, 0.5f, nullptr, &log), 0) << log;
    size_t warnings = 0;
    // Each search starts one character after the last hit, so every occurrence is counted. Two
    // quantized weights are merged, yet the warning must appear once.
    for (size_t at = log.find("warning: using a lora adapter"); at != std::string::npos;
         at = log.find("warning: using a lora adapter", at + 1)) {
        warnings++;
    }
    EXPECT_EQ(warnings, 1u) << log;
    // Q8_0 rounds each value to 1/127 of its block's largest magnitude: half of that step, bounded
    // by the largest magnitude of the whole sum, plus the rounding of the product.
    const auto q8_step = [](const std::vector<float> & v) {
        // The largest magnitude of the whole tensor is at least that of any block, so one step
        // covers all blocks. A maximum of 0.635 gives 0.635 / 127 = 0.005.
        float m = 0.0f;
        for (float x : v) m = std::max(m, std::fabs(x));
        return (double) m / 127.0;
    };
    const std::vector<float> r0 = values_of(weight("blk.0.attn_q.weight"));
    const std::vector<float> r1 = values_of(weight("blk.1.attn_q.weight"));
    // The step replaces the small default for the absolute part of the bound, because the error of
    // Q8_0 depends on the block's largest value and not on the element's own.
    expect_merged(r0, q0, p0, 1.0f, 1e-5, "q8 layer 0", q8_step(r0));
    expect_merged(r1, q1, p1, 1.0f, 1e-5, "q8 layer 1", q8_step(r1));

    // From an F16 base the sum is cast to Q8_0, with no warning.
    tiny_model_spec f16 = spec;
    f16.type = 1;
    const std::string base_path = write_tiny_model(dir, f16, "base.zekt");
    model_handle base = load_model_file(base_path, false);
    const std::vector<float> base_q = values_of(vemba_get_model_tensor(base.get(), "blk.0.attn_q.weight"));
    lora_fixture g;
    const pair_values pg = add_pair(g, "blk.0.attn_q.weight", 4, 64, 64, 3);
    ASSERT_EQ(apply(g, 1.0f, base_path.c_str(), &log), 0) << log;
    // apply() has replaced the text of the earlier call, so the warning counted above is no longer
    // in it.
    EXPECT_EQ(log.find("warning"), std::string::npos) << log;
    EXPECT_EQ(weight("blk.0.attn_q.weight")->type, TEZO_TYPE_Q8_0);
    const std::vector<float> rg = values_of(weight("blk.0.attn_q.weight"));
    // Both roundings are allowed for: the relative part covers the F16 sum at s = 2, the absolute
    // part the cast to Q8_0.
    expect_merged(rg, base_q, pg, 2.0f, 1.0 / 1024, "q8 from f16 base", q8_step(rg));
}

} // namespace
} // namespace vk_test
