// The scheduler: assignment, splitting and copies, allocation, computation with the evaluation
// callback and pipeline copies, over the CPU backend and the test backend.
#include "backend/sched_impl.h"
#include "support/device_buffer.h"
#include "tezo/backend/sched_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

using namespace sched_test;

namespace {

// The CPU backend, freed with the object.
struct cpu_backend {
    tezo_backend * backend = tezo_backend_cpu_init();
    cpu_backend() { tezo_backend_cpu_set_n_threads(backend, 2); }
    ~cpu_backend() { tezo_backend_free(backend); }
};

// Owns the scheduler but not the backends, so these must be declared earlier in a test to outlive
// it. Their order is their priority and gives the backend ids: in { alt, cpu } alt is 0 and the
// CPU is 1. The CPU has to come last, or creation aborts.
struct sched_holder {
    tezo_backend_sched_t sched;
    sched_holder(std::vector<tezo_backend *> backends, bool parallel = false, size_t graph_size = 1024)
        : sched(tezo_backend_sched_new(backends.data(), nullptr, (int) backends.size(), graph_size, parallel)) {}
    ~sched_holder() { tezo_backend_sched_free(sched); }
};

// Lists the tensors a split takes from elsewhere by the names of the originals, such as res-0, not
// of the copies that the nodes read, such as ALT#res-0#0.
std::vector<std::string> input_names(const tezo_backend_sched_split & split) {
    std::vector<std::string> names;
    for (int i = 0; i < split.n_inputs; ++i) {
        names.emplace_back(split.inputs[i]->name);
    }
    return names;
}

// One weight of n floats on alt and one on the CPU.
struct weight_pair {
    // The sets are declared before the tensor pointers because members are initialised in this
    // order and walt and wcpu are made from them.
    weights wa;
    weights wc;
    tezo_tensor * walt;
    tezo_tensor * wcpu;
    weight_pair(vk_test::test_backend & alt, int64_t n, uint64_t seed)
        : walt(wa.add("walt", n)), wcpu(wc.add("wcpu", n)) {
        wa.place(alt.buft(), seed);
        wc.place(tezo_backend_cpu_buffer_type(), seed + 1);
    }
};

// A transformer-shaped model whose weights can lie on either backend.
struct model {
    weights w_cpu;
    weights w_alt;
    std::vector<layer_weights> layers;
    tensor_ctx g{ 1024 };
    // Belongs to the graph of the latest build() and is null before the first; fetch it anew after
    // each build, since the old tensor is freed.
    tezo_tensor * x = nullptr;

    // Layers below n_alt_from run with CPU weights, the rest with weights of alt.
    model(vk_test::test_backend * alt, int n_layers, int n_alt_from) {
        // For model(&alt, 4, 2) layers 0 and 1 take CPU weights and 2 and 3 take alt weights;
        // without alt every layer falls to the CPU whatever n_alt_from says.
        for (int il = 0; il < n_layers; ++il) {
            layers.push_back(make_layer(il < n_alt_from || alt == nullptr ? w_cpu : w_alt, il));
        }
        w_cpu.place(tezo_backend_cpu_buffer_type(), 3);
        if (alt != nullptr && n_alt_from < n_layers) {
            w_alt.place(alt->buft(), 4);
        }
    }
    // A fresh graph in a fresh context: splitting rewrites the nodes' sources.
    tezo_cgraph * build() {
        // Frees the tensors of the previous graph, so pointers taken from it die here, and a
        // scheduler still allocated for that graph has to be reset before. The weights live in
        // their own contexts and stay.
        tezo_free(g.ctx);
        g.ctx = tezo_init({ 1024 * tezo_tensor_overhead() + tezo_graph_overhead_custom(1024, false), nullptr, true });
        x = tezo_set_name(tezo_new_tensor_2d(g.ctx, TEZO_TYPE_F32, N_EMBD, N_TOKENS), "x");
        tezo_set_input(x);
        tezo_tensor * h = x;
        for (size_t il = 0; il < layers.size(); ++il) {
            h = build_layer(g.ctx, h, layers[il], (int) il);
        }
        tezo_set_output(h);
        tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 1024, false);
        // The nodes are added in order of dependency and end with h, so the tests read the result
        // from nodes[n_nodes - 1].
        tezo_build_forward_expand(graph, h);
        return graph;
    }
    // The same graph computed directly by the CPU engine in a context of its own.
    std::vector<float> direct(const std::vector<float> & input) {
        // This context holds tensor data itself, so no scheduler is involved. The layers read the
        // same weight tensors as the scheduled run, those on alt included, which works because the
        // CPU can read the memory of alt.
        tensor_ctx c{ 1024, false, 4 << 20 };
        tezo_tensor * xi = tezo_new_tensor_2d(c.ctx, TEZO_TYPE_F32, N_EMBD, N_TOKENS);
        memcpy(xi->data, input.data(), input.size() * sizeof(float));
        tezo_tensor * h = xi;
        for (size_t il = 0; il < layers.size(); ++il) {
            h = build_layer(c.ctx, h, layers[il], (int) il);
        }
        tezo_cgraph * graph = tezo_new_graph_custom(c.ctx, 1024, false);
        tezo_build_forward_expand(graph, h);
        // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not
        // compile in a function returning a vector.
        EXPECT_EQ(tezo_graph_compute_with_ctx(c.ctx, graph, 2), TEZO_STATUS_SUCCESS);
        const float * out = (const float *) h->data;
        return std::vector<float>(out, out + tezo_nelements(h));
    }
};

std::vector<float> input_values(uint64_t seed) {
    vk_test::rng rng(seed);
    return rng.uniform_vector((size_t) (N_EMBD * N_TOKENS), -1.0f, 1.0f);
}

// Reserves for one graph, then runs three fresh graphs of the same shape through the same
// scheduler. Each must match the direct result exactly, and the buffer must still have its
// reserved size at the end.
TEST(Sched, ATransformerThroughTheCpuOnlySchedulerEqualsDirectComputation) {
    cpu_backend cpu;
    model m(nullptr, 4, 4);
    sched_holder s({ cpu.backend });
    ASSERT_TRUE(tezo_backend_sched_reserve(s.sched, m.build()));
    const size_t reserved = tezo_backend_sched_get_buffer_size(s.sched, cpu.backend);

    for (uint64_t seed : { 11, 12, 13 }) {
        tezo_backend_sched_reset(s.sched);
        tezo_cgraph * graph = m.build();
        ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));
        const std::vector<float> input = input_values(seed);
        write(m.x, input);
        ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, graph), TEZO_STATUS_SUCCESS);
        EXPECT_EQ(tezo_backend_sched_get_n_splits(s.sched), 1);
        EXPECT_EQ(s.sched->splits[0].n_inputs, 0);
        EXPECT_EQ(read(graph->nodes[graph->n_nodes - 1]), m.direct(input));
    }
    // Steady decoding of one shape plans nothing more.
    EXPECT_EQ(tezo_backend_sched_get_buffer_size(s.sched, cpu.backend), reserved);
}

// Assignment starts from nodes that something pins down, such as a weight's buffer or an input,
// and spreads from there. Here x has neither buffer nor flag and the two operations read just x
// and its square, so there is no starting point and the assertion fires.
TEST(SchedDeathTest, AGraphWhereNoNodeIsDecidedIsFatal) {
    cpu_backend cpu;
    sched_holder s({ cpu.backend });
    tensor_ctx g{ 16 };
    tezo_tensor * x = tezo_new_tensor_1d(g.ctx, TEZO_TYPE_F32, 8);  // no buffer, no INPUT flag
    tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 16, false);
    tezo_build_forward_expand(graph, tezo_silu(g.ctx, tezo_sqr(g.ctx, x)));
    EXPECT_DEATH(tezo_backend_sched_alloc_graph(s.sched, graph), assert_regex("node_backend_id != -1"));
}

TEST(SchedDeathTest, CreationChecksItsBackends) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    tezo_backend * none[1] = { nullptr };
    EXPECT_DEATH(tezo_backend_sched_new(none, nullptr, 0, 64, false), assert_regex("n_backends > 0"));
    std::vector<tezo_backend *> many(17, cpu.backend);
    EXPECT_DEATH(tezo_backend_sched_new(many.data(), nullptr, 17, 64, false),
                 assert_regex("n_backends <= TEZO_SCHED_MAX_BACKENDS"));
    tezo_backend * alt_last[2] = { cpu.backend, alt.get() };
    EXPECT_DEATH(tezo_backend_sched_new(alt_last, nullptr, 2, 64, false),
                 assert_regex("tezo_backend_is_cpu(backends[n_backends - 1])"));
    tezo_backend * both[2] = { alt.get(), cpu.backend };
    // Slot 0 pairs alt with CPU memory, which alt does not support; slot 1 is a valid pair, so the
    // failure comes from b = 0.
    tezo_backend_buffer_type * wrong[2] = { tezo_backend_cpu_buffer_type(), tezo_backend_cpu_buffer_type() };
    EXPECT_DEATH(tezo_backend_sched_new(both, wrong, 2, 64, false),
                 assert_regex("tezo_backend_buft_supports_backend(sched->bufts[b], backends[b])"));
}

// Ids follow the order handed to the scheduler, so split 0 with id 1 is the CPU part and split 1
// with id 0 is alt. The cut falls before res-1: nodes up to down-1 run on the CPU, res-1 and
// layers 2 and 3 on alt.
TEST(Sched, WeightsDecideTheBackendAndForeignResultsBecomeNamedCopies) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    model m(&alt, 4, 2);  // layers 0 and 1 on the CPU, 2 and 3 on alt
    sched_holder s({ alt.get(), cpu.backend });
    tezo_cgraph * graph = m.build();
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));

    ASSERT_EQ(tezo_backend_sched_get_n_splits(s.sched), 2);
    const tezo_backend_sched_split & first = s.sched->splits[0];
    const tezo_backend_sched_split & second = s.sched->splits[1];
    EXPECT_EQ(first.backend_id, 1);
    EXPECT_EQ(second.backend_id, 0);
    EXPECT_EQ(input_names(first), std::vector<std::string>{});
    // The residual add between the layers reads no weight: it joins the faster backend after it
    // and so receives both CPU results it adds.
    EXPECT_EQ(input_names(second), (std::vector<std::string>{ "res-0", "down-1" }));

    tezo_tensor * res1 = tezo_graph_get_tensor(graph, "res-1");
    ASSERT_NE(res1, nullptr);
    EXPECT_EQ(tezo_backend_sched_get_tensor_backend(s.sched, res1), alt.get());
    // The sources were rewritten to point at copies, named by backend, original tensor and copy
    // number; number 0 is the sole one without pipeline copies.
    EXPECT_STREQ(res1->src[0]->name, "ALT#res-0#0");
    EXPECT_STREQ(res1->src[1]->name, "ALT#down-1#0");
    EXPECT_EQ(res1->src[0]->buffer->buft, alt.buft());
    EXPECT_EQ(tezo_backend_sched_get_tensor_backend(s.sched, tezo_graph_get_tensor(graph, "gate-0")), cpu.backend);
    EXPECT_EQ(tezo_backend_sched_get_tensor_backend(s.sched, tezo_graph_get_tensor(graph, "down-3")), alt.get());

    const std::vector<float> input = input_values(21);
    write(m.x, input);
    ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, graph), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(read(graph->nodes[graph->n_nodes - 1]), m.direct(input));
    EXPECT_EQ(alt.calls.compute_nodes.size(), 1u);
    EXPECT_GT(tezo_backend_sched_get_buffer_size(s.sched, alt.get()), 0u);
}

// A node over a CPU weight: which backend runs it.
struct offload_case {
    bool has_offload;
    bool accepts;
    int expected_backend;
};

// The weight lies in CPU memory, which by itself ties the product to the CPU. That holds when alt
// has no callback and when its callback declines; the product moves to alt in the third case,
// where the callback accepts.
TEST(Sched, AHostWeightKeepsItsOperationOnTheCpuUnlessAFasterBackendTakesIt) {
    for (const offload_case & c : { offload_case{ false, false, 1 }, offload_case{ true, false, 1 },
                                    offload_case{ true, true, 0 } }) {
        cpu_backend cpu;
        vk_test::test_backend_options opt;
        if (c.has_offload) {
            opt.offload_op = [&c](const tezo_tensor * t) { return c.accepts && t->op == TEZO_OP_MUL; };
        }
        vk_test::test_backend alt(opt);
        weights w;
        tezo_tensor * wt = w.add("w", 16);
        w.place(tezo_backend_cpu_buffer_type(), 5);
        tensor_ctx g{ 16 };
        tezo_tensor * x = tezo_set_name(tezo_new_tensor_1d(g.ctx, TEZO_TYPE_F32, 16), "x");
        tezo_set_input(x);
        tezo_tensor * y = tezo_mul(g.ctx, x, wt);
        tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 16, false);
        tezo_build_forward_expand(graph, y);
        sched_holder s({ alt.get(), cpu.backend });
        ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));
        EXPECT_EQ(s.sched->splits[0].backend_id, c.expected_backend) << c.has_offload << c.accepts;
    }
}

// Three nodes read a pinned weight and three do not. u1 lies between c1 and c2, both on the CPU,
// so it stays there; u2 and u3 follow a1 and take alt. The nodes then form two runs, c1 u1 c2 and
// a1 u2 u3, hence two splits.
TEST(Sched, UndecidedRunsJoinTheFasterNeighbourFirstAndTheCpuOnlyBetweenCpuNodes) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    weights wa;
    tezo_tensor * walt = wa.add("walt", 16);
    wa.place(alt.buft(), 6);
    weights wc;
    tezo_tensor * wcpu1 = wc.add("wcpu1", 16);
    tezo_tensor * wcpu2 = wc.add("wcpu2", 16);
    wc.place(tezo_backend_cpu_buffer_type(), 7);

    tensor_ctx g{ 64 };
    tezo_tensor * x = tezo_set_name(tezo_new_tensor_1d(g.ctx, TEZO_TYPE_F32, 16), "x");
    tezo_set_input(x);
    tezo_tensor * c1 = tezo_set_name(tezo_mul(g.ctx, x, wcpu1), "c1");   // CPU weight
    tezo_tensor * u1 = tezo_set_name(tezo_silu(g.ctx, c1), "u1");        // undecided
    tezo_tensor * c2 = tezo_set_name(tezo_mul(g.ctx, u1, wcpu2), "c2");  // CPU weight
    tezo_tensor * a1 = tezo_set_name(tezo_mul(g.ctx, c2, walt), "a1");   // alt weight
    tezo_tensor * u2 = tezo_set_name(tezo_sqr(g.ctx, a1), "u2");         // undecided
    tezo_tensor * u3 = tezo_set_name(tezo_silu(g.ctx, u2), "u3");        // undecided
    tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 64, false);
    tezo_build_forward_expand(graph, u3);

    sched_holder s({ alt.get(), cpu.backend });
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));
    for (auto [t, b] : { std::pair{ c1, cpu.backend }, { u1, cpu.backend }, { c2, cpu.backend }, { a1, alt.get() },
                         { u2, alt.get() }, { u3, alt.get() } }) {
        EXPECT_EQ(tezo_backend_sched_get_tensor_backend(s.sched, t), b) << t->name;
    }
    EXPECT_EQ(tezo_backend_sched_get_n_splits(s.sched), 2);
}

// Every weight lies on alt, so alt would take the whole graph, and just the nodes it refuses move
// to the CPU. The operation type decides for gate-0 and gate-1, which are SiLU, and the name
// decides for up-0.
TEST(Sched, NodesABackendRefusesRunOnTheNextBackendThatTakesThem) {
    cpu_backend cpu;
    vk_test::test_backend_options opt;
    // alt refuses SiLU, undecided nodes between its own, and the product that reads the weight
    // blk.0.up, a node its weight would place there.
    opt.supports_op = [](const tezo_tensor * t) { return t->op != TEZO_OP_UNARY && strcmp(t->name, "up-0") != 0; };
    vk_test::test_backend alt(opt);
    model m(&alt, 2, 0);  // every weight on alt
    sched_holder s({ alt.get(), cpu.backend });
    tezo_cgraph * graph = m.build();
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));
    const std::set<std::string> refused = { "gate-0", "gate-1", "up-0" };
    for (const char * name : { "gate-0", "gate-1", "up-0", "norm-0", "ffn-0", "down-0", "res-0", "up-1", "res-1" }) {
        EXPECT_EQ(tezo_backend_sched_get_tensor_backend(s.sched, tezo_graph_get_tensor(graph, name)),
                  refused.count(name) != 0 ? cpu.backend : alt.get())
            << name;
    }
    // The CPU product reads a copy of alt's weight.
    EXPECT_STREQ(tezo_graph_get_tensor(graph, "up-0")->src[1]->name, "CPU#blk.0.up#0");

    const std::vector<float> input = input_values(41);
    write(m.x, input);
    ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, graph), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(read(graph->nodes[graph->n_nodes - 1]), m.direct(input));
    for (const std::string & name : alt.calls.computed) {
        EXPECT_EQ(refused.count(name), 0u) << name;
    }
}

// gate-1 follows a product over an alt weight, so without the assignment it would land on alt.
// Pinning it cuts the alt run in two, which gives the three splits alt, CPU, alt.
TEST(Sched, AUserAssignmentIsNeverOverwritten) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    model m(&alt, 2, 0);  // every weight on alt
    sched_holder s({ alt.get(), cpu.backend });
    tezo_cgraph * graph = m.build();
    tezo_tensor * gate = tezo_graph_get_tensor(graph, "gate-1");
    tezo_backend_sched_set_tensor_backend(s.sched, gate, cpu.backend);
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));
    EXPECT_EQ(tezo_backend_sched_get_tensor_backend(s.sched, gate), cpu.backend);
    EXPECT_EQ(tezo_backend_sched_get_n_splits(s.sched), 3);

    const std::vector<float> input = input_values(31);
    write(m.x, input);
    ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, graph), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(read(graph->nodes[graph->n_nodes - 1]), m.direct(input));
}

// other is a CPU backend like the registered one but a different object, so a match in kind is not
// enough. The lookup finds no index for it, and both calls below abort.
TEST(SchedDeathTest, AssigningAForeignBackendIsFatal) {
    cpu_backend cpu;
    cpu_backend other;
    sched_holder s({ cpu.backend });
    tensor_ctx g{ 4 };
    tezo_tensor * t = tezo_new_tensor_1d(g.ctx, TEZO_TYPE_F32, 4);
    EXPECT_DEATH(tezo_backend_sched_set_tensor_backend(s.sched, t, other.backend),
                 assert_regex("backend_index >= 0 && backend_index < sched->n_backends"));
    EXPECT_DEATH(tezo_backend_sched_get_buffer_size(s.sched, other.backend),
                 assert_regex("backend_index >= 0 && backend_index < sched->n_backends"));
}

// Twelve CPU results feed one run of alt nodes. Split 0 holds the twelve CPU products; split 1
// takes c0 to c9, ten inputs; the node that reads c10 needs an eleventh, so split 2 begins there
// although the backend stays alt.
TEST(Sched, TheEleventhForeignInputStartsANewSplitOnTheSameBackend) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    weight_pair w(alt, 8, 8);
    tezo_tensor * walt = w.walt;
    tezo_tensor * wcpu = w.wcpu;

    tensor_ctx g{ 128 };
    std::vector<tezo_tensor *> c;
    for (int i = 0; i < 12; ++i) {
        tezo_tensor * x = tezo_format_name(tezo_new_tensor_1d(g.ctx, TEZO_TYPE_F32, 8), "x%d", i);
        tezo_set_input(x);
        c.push_back(tezo_format_name(tezo_mul(g.ctx, x, wcpu), "c%d", i));
    }
    // Alt nodes reading every CPU result once and the first one again each time.
    tezo_tensor * acc = tezo_set_name(tezo_mul(g.ctx, c[0], walt), "a0");
    // For i = 1 the node a1 is (a0 + c1) + c0; the repeated c0 counts as one input however often
    // it is read.
    for (int i = 1; i < 12; ++i) {
        acc = tezo_format_name(tezo_add(g.ctx, tezo_add(g.ctx, acc, c[i]), c[0]), "a%d", i);
    }
    tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 128, false);
    // The CPU products go in first, so they form one run. Expanding acc alone would pull each
    // later product in just before its use and alternate the backends.
    for (tezo_tensor * t : c) {
        tezo_build_forward_expand(graph, t);
    }
    tezo_build_forward_expand(graph, acc);

    sched_holder s({ alt.get(), cpu.backend });
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));
    ASSERT_EQ(tezo_backend_sched_get_n_splits(s.sched), 3);
    EXPECT_EQ(s.sched->splits[1].backend_id, 0);
    EXPECT_EQ(s.sched->splits[2].backend_id, 0);
    EXPECT_EQ(input_names(s.sched->splits[1]),
              (std::vector<std::string>{ "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9" }));
    // c0 is read in this split as well but is not listed, since split 1 already brought a copy of
    // it to alt.
    EXPECT_EQ(input_names(s.sched->splits[2]), (std::vector<std::string>{ "c10", "c11" }));

    std::vector<float> expect(8, 0.0f);
    for (int i = 0; i < 12; ++i) {
        std::vector<float> v(8, (float) (i + 1));
        tezo_tensor * x = tezo_graph_get_tensor(graph, ("x" + std::to_string(i)).c_str());
        write(x, v);
    }
    ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, graph), TEZO_STATUS_SUCCESS);
    const std::vector<float> wc_v = read(wcpu);
    const std::vector<float> wa_v = read(walt);
    for (int k = 0; k < 8; ++k) {
        const float c0 = 1.0f * wc_v[k];
        float a = c0 * wa_v[k];
        for (int i = 1; i < 12; ++i) {
            // The grouping repeats the graph, the new product first and c0 second, because float
            // addition is not associative and the results are compared exactly.
            a = (a + (float) (i + 1) * wc_v[k]) + c0;
        }
        expect[k] = a;
    }
    EXPECT_EQ(read(acc), expect);
}

// n_inputs user inputs, each scaled by a CPU weight, all summed on alt.
struct fan_in {
    weight_pair w;
    tensor_ctx g{ 128 };
    std::vector<tezo_tensor *> x;
    tezo_tensor * out = nullptr;
    tezo_cgraph * graph = nullptr;

    fan_in(vk_test::test_backend & alt, int n_inputs) : w(alt, 8, 12) {
        tezo_tensor * walt = w.walt;
        tezo_tensor * wcpu = w.wcpu;
        std::vector<tezo_tensor *> c;
        for (int i = 0; i < n_inputs; ++i) {
            x.push_back(tezo_format_name(tezo_new_tensor_1d(g.ctx, TEZO_TYPE_F32, 8), "x%d", i));
            tezo_set_input(x.back());
            c.push_back(tezo_format_name(tezo_mul(g.ctx, x.back(), wcpu), "c%d", i));
        }
        out = tezo_mul(g.ctx, c[0], walt);
        for (int i = 1; i < n_inputs; ++i) {
            out = tezo_add(g.ctx, out, c[i]);
        }
        graph = tezo_new_graph_custom(g.ctx, 128, false);
        // CPU products first, so the graph falls into just two runs, one on the CPU and one on
        // alt.
        for (tezo_tensor * t : c) {
            tezo_build_forward_expand(graph, t);
        }
        tezo_build_forward_expand(graph, out);
    }
};

// Ten user inputs is the largest count pipeline copies accept. The four copies of each add leafs
// quickly, so the split graph needs room for those as well as for nodes and splits.
TEST(SchedPipeline, ManyInputsGrowTheSplitGraphInsteadOfOverrunningIt) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    fan_in m(alt, 10);
    sched_holder s({ alt.get(), cpu.backend }, true);
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, m.graph));
    ASSERT_EQ(tezo_backend_sched_get_n_splits(s.sched), 2);
    // The graph's own leafs, four copies of each user input and of each alt input: more than the
    // nodes plus 20 per split.
    const int leafs = 12 + 4 * 10 + 4 * 10;
    // Ten inputs and two weights make 12 leafs; with 40 copies of the inputs and 40 of c0 to c9
    // that is 92. The next check compares this with 20 nodes + 20 * 2 = 60.
    EXPECT_EQ(s.sched->graph->n_leafs, leafs);
    EXPECT_GT(leafs, m.graph->n_nodes + 20 * 2);
    EXPECT_GE(s.sched->graph->size, leafs);

    for (int i = 0; i < 10; ++i) {
        write(m.x[i], std::vector<float>(8, (float) (i + 1)));
    }
    ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, m.graph), TEZO_STATUS_SUCCESS);
    const std::vector<float> wc = read(m.w.wcpu);
    const std::vector<float> wa = read(m.w.walt);
    std::vector<float> expect(8);
    for (int k = 0; k < 8; ++k) {
        float a = 1.0f * wc[k] * wa[k];
        for (int i = 1; i < 10; ++i) {
            a += (float) (i + 1) * wc[k];
        }
        expect[k] = a;
    }
    EXPECT_EQ(read(m.out), expect);
}

// The limit belongs to the pipeline copies: twelve user inputs pass without them in
// TheEleventhForeignInputStartsANewSplitOnTheSameBackend. The eleventh input arrives when ten are
// already counted, so the check 10 < 10 fails.
TEST(SchedDeathTest, MoreThanTenUserInputsWithPipelineCopiesIsFatal) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    fan_in m(alt, 11);
    sched_holder s({ alt.get(), cpu.backend }, true);
    EXPECT_DEATH(tezo_backend_sched_alloc_graph(s.sched, m.graph),
                 assert_regex("n_graph_inputs < TEZO_SCHED_MAX_SPLIT_INPUTS"));
}

// w lies in memory that the CPU, the one backend registered here, cannot use. The scheduler looks
// for a backend that fits the tensor's buffer, finds none and aborts, naming the buffer type and
// the tensor.
TEST(SchedDeathTest, ATensorInABufferNoBackendSupportsIsFatal) {
    cpu_backend cpu;
    vk_test::device_buffer_type device({ .name = "NOWHERE" });
    weights w;
    tezo_tensor * wt = w.add("w", 8);
    w.place(device.get(), 14);
    tensor_ctx g{ 16 };
    tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 16, false);
    tezo_build_forward_expand(graph, tezo_sqr(g.ctx, wt));
    sched_holder s({ cpu.backend });
    EXPECT_DEATH(tezo_backend_sched_alloc_graph(s.sched, graph),
                 "tezo_backend_sched_backend_from_buffer: error: no backend supports buffer type NOWHERE used in "
                 "tensor w\n" + assert_regex("false"));
}

TEST(SchedDeathTest, MoreThan2048SplitsIsFatal) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    weight_pair w(alt, 4, 15);
    tezo_tensor * walt = w.walt;
    tezo_tensor * wcpu = w.wcpu;
    // Every node alternates the backend, so every node starts a split.
    tensor_ctx g{ TEZO_SCHED_MAX_SPLITS + 8 };
    tezo_tensor * t = tezo_new_tensor_1d(g.ctx, TEZO_TYPE_F32, 4);
    tezo_set_input(t);
    // The loop includes its upper bound, so it makes 2048 + 1 = 2049 nodes, starting on alt. The
    // last one needs split index 2048, which the check refuses.
    for (int i = 0; i <= TEZO_SCHED_MAX_SPLITS; ++i) {
        t = tezo_mul(g.ctx, t, i % 2 == 0 ? walt : wcpu);
    }
    tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 2 * TEZO_SCHED_MAX_SPLITS + 8, false);
    tezo_build_forward_expand(graph, t);
    // The default graph size of 1024 is too small for 2049 nodes, so a larger one is passed.
    sched_holder s({ alt.get(), cpu.backend }, false, 4 * TEZO_SCHED_MAX_SPLITS);
    EXPECT_DEATH(tezo_backend_sched_alloc_graph(s.sched, graph), assert_regex("i_split < TEZO_SCHED_MAX_SPLITS"));
}

// A graph of three splits (CPU, alt, CPU) that the callback tests observe.
struct three_splits {
    weight_pair w;
    tensor_ctx g{ 64 };
    tezo_tensor * x;
    tezo_cgraph * graph;
    std::vector<tezo_tensor *> nodes;

    // A single chain of six products, each reading the one before. The weights put c0 and c1 on
    // the CPU, a0 to a2 on alt and c2 on the CPU; the results of c1 and a2 cross between backends.
    explicit three_splits(vk_test::test_backend & alt) : w(alt, 16, 10) {
        tezo_tensor * wcpu = w.wcpu;
        tezo_tensor * walt = w.walt;
        x = tezo_set_name(tezo_new_tensor_1d(g.ctx, TEZO_TYPE_F32, 16), "x");
        tezo_set_input(x);
        tezo_tensor * t = x;
        const char * names[] = { "c0", "c1", "a0", "a1", "a2", "c2" };
        tezo_tensor * wts[] = { wcpu, wcpu, walt, walt, walt, wcpu };
        for (int i = 0; i < 6; ++i) {
            t = tezo_set_name(tezo_mul(g.ctx, t, wts[i]), names[i]);
            nodes.push_back(t);
        }
        graph = tezo_new_graph_custom(g.ctx, 64, false);
        tezo_build_forward_expand(graph, t);
    }
};

struct eval_log {
    std::set<std::string> wanted;  // empty with all = true: every node
    bool all = false;
    std::string stop_at;
    std::vector<std::string> asked;
    std::vector<std::string> seen;
    std::vector<float> first_values;
};

// The scheduler calls this in two roles. With ask set, before computing, the return value says
// whether the node is wanted; otherwise the node has been computed and the return value says
// whether to go on with the split.
bool eval_cb(tezo_tensor * t, bool ask, void * data) {
    auto * log = static_cast<eval_log *>(data);
    if (ask) {
        log->asked.emplace_back(t->name);
        return log->all || log->wanted.count(t->name) > 0;
    }
    log->seen.emplace_back(t->name);
    log->first_values.push_back(read(t)[0]);
    // stop_at is a std::string, so this compares the text and not the addresses.
    return t->name != log->stop_at;
}

// Every question is answered with no, so nothing has to be shown between nodes and each split
// stays in one piece: alt gets one call with its three nodes. All six nodes are still asked about,
// in graph order.
TEST(SchedEval, ACallbackThatAsksForNothingComputesEachSplitInOneCall) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    three_splits m(alt);
    sched_holder s({ alt.get(), cpu.backend });
    eval_log log;
    tezo_backend_sched_set_eval_callback(s.sched, eval_cb, &log);
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, m.graph));
    write(m.x, std::vector<float>(16, 1.0f));
    ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, m.graph), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(tezo_backend_sched_get_n_splits(s.sched), 3);
    EXPECT_EQ(alt.calls.compute_nodes, std::vector<int>{ 3 });
    EXPECT_EQ(log.asked, (std::vector<std::string>{ "c0", "c1", "a0", "a1", "a2", "c2" }));
    EXPECT_TRUE(log.seen.empty());
}

// Wanting every node cuts a split into runs of one node, since each result must be ready before
// the next node starts: alt gets three calls of one node instead of one call of three.
TEST(SchedEval, ACallbackThatAsksForEveryNodeSeesEachOneAfterASynchronize) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    three_splits m(alt);
    sched_holder s({ alt.get(), cpu.backend });
    eval_log log;
    log.all = true;
    tezo_backend_sched_set_eval_callback(s.sched, eval_cb, &log);
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, m.graph));
    write(m.x, std::vector<float>(16, 1.0f));
    ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, m.graph), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(alt.calls.compute_nodes, (std::vector<int>{ 1, 1, 1 }));
    EXPECT_EQ(log.seen, (std::vector<std::string>{ "c0", "c1", "a0", "a1", "a2", "c2" }));
    EXPECT_GE(alt.calls.synchronizes, 3);
    // Each value was readable when seen: the running product of the weights.
    std::vector<float> wc = read(m.nodes[0]->src[1]);
    EXPECT_FLOAT_EQ(log.first_values[0], wc[0]);
}

// c0 and c1 are not wanted and run unseen. a0 is wanted, so it is computed alone and shown; the
// callback then returns false and alt's split ends there. Compute still reports success. c2 reads
// the result of a2, which never ran, so the test checks that c2 was seen and not its value.
TEST(SchedEval, AnsweringFalseSkipsTheRestOfThatSplitOnly) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    three_splits m(alt);
    sched_holder s({ alt.get(), cpu.backend });
    eval_log log;
    log.wanted = { "a0", "c2" };
    log.stop_at = "a0";
    tezo_backend_sched_set_eval_callback(s.sched, eval_cb, &log);
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, m.graph));
    write(m.x, std::vector<float>(16, 1.0f));
    ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, m.graph), TEZO_STATUS_SUCCESS);
    // a1 and a2 never ran; the CPU split after them still did.
    EXPECT_EQ(alt.calls.computed, (std::vector<std::string>{ "a0" }));
    EXPECT_EQ(log.seen, (std::vector<std::string>{ "a0", "c2" }));
}

TEST(SchedAlloc, BufferSizeIsZeroBeforeAnyReservation) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    sched_holder s({ alt.get(), cpu.backend });
    EXPECT_EQ(tezo_backend_sched_get_buffer_size(s.sched, alt.get()), 0u);
    EXPECT_EQ(tezo_backend_sched_get_buffer_size(s.sched, cpu.backend), 0u);
}

// small has its weights on the CPU and large has three of its four layers on alt, so the
// reservation for small does not suffice for alt. alloc_graph must notice this and grow the buffer
// by itself, without a new reserve call from the test.
TEST(SchedAlloc, AGraphLargerThanTheReservationIsReservedAgain) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    model small(&alt, 2, 2);  // nothing for alt to hold yet
    model large(&alt, 4, 1);
    sched_holder s({ alt.get(), cpu.backend });
    ASSERT_TRUE(tezo_backend_sched_reserve(s.sched, small.build()));
    const size_t before = tezo_backend_sched_get_buffer_size(s.sched, alt.get());
    tezo_cgraph * graph = large.build();
    const std::vector<float> input = input_values(41);
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));
    write(large.x, input);
    ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, graph), TEZO_STATUS_SUCCESS);
    EXPECT_GT(tezo_backend_sched_get_buffer_size(s.sched, alt.get()), before);
    EXPECT_EQ(read(graph->nodes[graph->n_nodes - 1]), large.direct(input));
}

// The same growth as in AGraphLargerThanTheReservationIsReservedAgain, but with the allocation
// failing. Compute is called without alloc_graph and so allocates the graph itself; it returns the
// failure as a status instead of aborting.
TEST(SchedAlloc, BuffersThatCannotGrowFailTheComputationWithAMessage) {
    cpu_backend cpu;
    vk_test::test_backend alt;
    model small(&alt, 2, 2);
    model large(&alt, 4, 1);
    sched_holder s({ alt.get(), cpu.backend });
    ASSERT_TRUE(tezo_backend_sched_reserve(s.sched, small.build()));
    // fail_alloc_at counts allocations from 0, so the number made so far picks the next one. The
    // weights of large were allocated in its constructor and are already counted.
    alt.options.fail_alloc_at = alt.calls.allocs;  // the next compute buffer of alt
    tezo_backend_sched_reset(s.sched);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tezo_backend_sched_graph_compute(s.sched, large.build()), TEZO_STATUS_ALLOC_FAILED);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tezo_gallocr_reserve_n: failed to allocate ALT buffer of size"), std::string::npos) << err;
    EXPECT_NE(err.find("tezo_backend_sched_alloc_splits: failed to allocate graph\n"), std::string::npos) << err;
}

// first stays allocated while compute is called with the graph of other. The call must fail
// without disturbing first, whose input was written before it.
TEST(SchedAlloc, AnAllocatedSchedulerRefusesAnotherGraph) {
    cpu_backend cpu;
    model m(nullptr, 1, 1);
    sched_holder s({ cpu.backend });
    tezo_cgraph * first = m.build();
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, first));
    write(m.x, input_values(51));
    model other(nullptr, 1, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tezo_backend_sched_graph_compute(s.sched, other.build()), TEZO_STATUS_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tezo_backend_sched_graph_compute_async: the scheduler is allocated for another graph; reset it first\n");
    // The graph it was allocated for still computes; after a reset the other one does.
    EXPECT_EQ(tezo_backend_sched_graph_compute(s.sched, first), TEZO_STATUS_SUCCESS);
    tezo_backend_sched_reset(s.sched);
    tezo_cgraph * second = other.build();
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, second));
    write(other.x, input_values(52));
    EXPECT_EQ(tezo_backend_sched_graph_compute(s.sched, second), TEZO_STATUS_SUCCESS);
}

// The CPU split runs first and is not counted by alt, so call 0 of alt is the middle split. Its
// status comes back from compute, and the last split is left out.
TEST(SchedCompute, AFailingSplitStopsTheRestAndPassesItsStatusOn) {
    cpu_backend cpu;
    vk_test::test_backend alt({ .fail_compute_at = 0 });
    three_splits m(alt);
    sched_holder s({ alt.get(), cpu.backend });
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, m.graph));
    write(m.x, std::vector<float>(16, 1.0f));
    EXPECT_EQ(tezo_backend_sched_graph_compute(s.sched, m.graph), TEZO_STATUS_FAILED);
    EXPECT_EQ(s.sched->cur_copy, 0);
    // c2, in the split after the failing one, holds whatever its memory held: it never ran.
    EXPECT_EQ(alt.calls.compute_nodes, std::vector<int>{ 3 });
}

TEST(SchedPipeline, UserInputsGetFourCopiesThatTakeTurns) {
    cpu_backend cpu;
    vk_test::test_backend alt({ .events = true });
    model m(&alt, 2, 1);
    sched_holder s({ alt.get(), cpu.backend }, true);
    EXPECT_EQ(tezo_backend_sched_get_n_copies(s.sched), 4);
    EXPECT_EQ(alt.calls.events_made, 4);
    ASSERT_TRUE(tezo_backend_sched_reserve(s.sched, m.build()));

    std::set<void *> input_memory;
    std::set<void *> copy_memory;
    // Five steps over four copies: the turns are 0, 1, 2, 3, 0. Each step builds a new graph, so
    // the addresses collected in the two sets show whether the memory rotates: the fifth step must
    // land on memory already seen, leaving four addresses.
    for (int step = 0; step < 5; ++step) {
        // Read before the reset: the turn was already advanced by the computation of the previous
        // step.
        EXPECT_EQ(s.sched->cur_copy, step % 4);
        tezo_backend_sched_reset(s.sched);
        tezo_cgraph * graph = m.build();
        ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));
        ASSERT_EQ(s.sched->n_graph_inputs, 1);
        // The hash slot of x gives its copies, indexed by backend and then by copy; backend 1 is
        // the CPU, where x lives.
        tezo_sched_copies & copies = s.sched->tensor_copies[tezo_hash_find(s.sched->hash_set, m.x)];
        for (int c = 0; c < 4; ++c) {
            ASSERT_NE(copies[1][c], nullptr);
            EXPECT_TRUE(copies[1][c]->flags & TEZO_TENSOR_FLAG_INPUT);
            EXPECT_TRUE(copies[1][c]->flags & TEZO_TENSOR_FLAG_OUTPUT);
            // The slot whose turn it is holds x itself, so the test writes straight into the
            // current copy; the other three are extra tensors.
            if (c == step % 4) {
                EXPECT_EQ(copies[1][c], m.x);
            } else {
                EXPECT_EQ(std::string(copies[1][c]->name), "CPU#x#" + std::to_string(c));
            }
        }
        const tezo_backend_sched_split & alt_split = s.sched->splits[1];
        ASSERT_EQ(alt_split.n_inputs, 2);  // down-0 and the user input x, both read by res-0
        tezo_tensor * res = alt_split.inputs[0];
        tezo_sched_copies & res_copies = s.sched->tensor_copies[tezo_hash_find(s.sched->hash_set, res)];
        // Index 0 is alt, so this is the copy that alt's nodes read in this turn.
        copy_memory.insert(res_copies[0][step % 4]->data);
        input_memory.insert(m.x->data);

        const std::vector<float> input = input_values(60 + step);
        write(m.x, input);
        ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, graph), TEZO_STATUS_SUCCESS);
        EXPECT_EQ(read(graph->nodes[graph->n_nodes - 1]), m.direct(input));
    }
    // Four computations in a row use four blocks for the input and for the alt split's copy.
    EXPECT_EQ(input_memory.size(), 4u);
    EXPECT_EQ(copy_memory.size(), 4u);
    EXPECT_EQ(alt.calls.event_records, 5);   // the alt split has an input every time
    EXPECT_EQ(alt.calls.event_waits, 5);         // before copying the CPU result
    EXPECT_EQ(alt.calls.event_synchronizes, 5);  // on the host, before copying the user input
}

// alt offers events here too, but without parallel the scheduler keeps one copy and makes no
// events. Two steps are run, so a turn that moved between computations would show.
TEST(SchedPipeline, WithoutPipelineCopiesTheCurrentCopyStaysZero) {
    cpu_backend cpu;
    vk_test::test_backend alt({ .events = true });
    model m(&alt, 2, 1);
    sched_holder s({ alt.get(), cpu.backend });
    EXPECT_EQ(tezo_backend_sched_get_n_copies(s.sched), 1);
    EXPECT_EQ(alt.calls.events_made, 0);
    for (int step = 0; step < 2; ++step) {
        tezo_backend_sched_reset(s.sched);
        tezo_cgraph * graph = m.build();
        ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));
        write(m.x, input_values(70));
        ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, graph), TEZO_STATUS_SUCCESS);
        EXPECT_EQ(s.sched->cur_copy, 0);
        EXPECT_EQ(s.sched->n_graph_inputs, 0);
        EXPECT_FALSE(m.x->flags & TEZO_TENSOR_FLAG_OUTPUT);
    }
}

} // namespace
