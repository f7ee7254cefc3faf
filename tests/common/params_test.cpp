// The parameter record: its defaults, deep copies and the default thread count.
#include "common.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <cmath>
#include <thread>

namespace {

// Checks the parameter record and the core count behind its default number of threads. The first
// two tests look at a default-built gpt_params and at a copy that is changed after the assignment.
// The thread tests take the count in two steps: cpu_topology_physical_cores counts cores from a
// folder tree, mostly one that add_cpu builds, and cpu_count_from turns that number and the
// hardware thread count into the final one. The last test joins both steps on the real machine.
TEST(GptParams, DefaultFlagsAndTexts) {
    const gpt_params p;
    struct flag {
        const char * name;
        bool         value;
        bool         expected;
    };
    // The name in each row tells which flag failed, since all rows share one expectation in the
    // loop.
    const flag flags[] = {
        { "random_prompt", p.random_prompt, false },       { "use_color", p.use_color, false },
        { "interactive", p.interactive, false },           { "interactive_specials", p.interactive_specials, false },
        { "conversation", p.conversation, false },         { "chatml", p.chatml, false },
        { "prompt_cache_all", p.prompt_cache_all, false }, { "prompt_cache_ro", p.prompt_cache_ro, false },
        { "embedding", p.embedding, false },               { "escape", p.escape, false },
        { "interactive_first", p.interactive_first, false }, { "multiline_input", p.multiline_input, false },
        { "simple_io", p.simple_io, false },               { "cont_batching", p.cont_batching, true },
        { "flash_attn", p.flash_attn, false },             { "input_prefix_bos", p.input_prefix_bos, false },
        { "ignore_eos", p.ignore_eos, false },             { "instruct", p.instruct, false },
        { "logits_all", p.logits_all, false },             { "use_mmap", p.use_mmap, true },
        { "use_mlock", p.use_mlock, false },               { "verbose_prompt", p.verbose_prompt, false },
        { "display_prompt", p.display_prompt, true },      { "infill", p.infill, false },
        { "dump_kv_cache", p.dump_kv_cache, false },       { "no_kv_offload", p.no_kv_offload, false },
        { "warmup", p.warmup, true },                      { "check_tensors", p.check_tensors, false },
        { "hellaswag", p.hellaswag, false },               { "winogrande", p.winogrande, false },
        { "multiple_choice", p.multiple_choice, false },   { "kl_divergence", p.kl_divergence, false },
        { "penalize_nl", p.sparams.penalize_nl, false },
        { "use_penalty_prompt_tokens", p.sparams.use_penalty_prompt_tokens, false },
    };
    for (const flag & f : flags) {
        EXPECT_EQ(f.value, f.expected) << f.name;
    }

    const std::vector<vemba_sampler_type> chain = {
        VEMBA_SAMPLER_TYPE_TOP_K, VEMBA_SAMPLER_TYPE_TFS_Z, VEMBA_SAMPLER_TYPE_TYPICAL_P,
        VEMBA_SAMPLER_TYPE_TOP_P, VEMBA_SAMPLER_TYPE_MIN_P, VEMBA_SAMPLER_TYPE_TEMPERATURE,
    };
    EXPECT_EQ(p.sparams.samplers, chain);
    // The sampler types have character values, so the chain can be spelled as a string. This pins
    // both the letters and their order.
    EXPECT_EQ(std::string(chain.begin(), chain.end()), "kfypmt");
    EXPECT_EQ(p.cache_type_k, "f16");
    EXPECT_EQ(p.cache_type_v, "f16");
    EXPECT_EQ(p.model_alias, "unknown");
    EXPECT_TRUE(p.model.empty());
    // The largest 32-bit unsigned value, which is what -1 becomes when converted to that type.
    EXPECT_EQ(p.seed, 4294967295u);
    EXPECT_EQ(p.sparams.seed, 4294967295u);
    EXPECT_EQ(p.hellaswag_tasks, 400u);
    EXPECT_EQ(p.split_mode, VEMBA_SPLIT_MODE_LAYER);
    EXPECT_EQ(p.rope_scaling_type, VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED);
    EXPECT_EQ(p.pooling_type, VEMBA_POOLING_TYPE_UNSPECIFIED);
    EXPECT_EQ(p.numa, TEZO_NUMA_STRATEGY_DISABLED);
    for (const float f : p.tensor_split) {
        ASSERT_EQ(f, 0.0f);
    }
    // The default depends on the machine, so it is compared with the function's answer and not
    // with a number.
    EXPECT_EQ(p.n_threads, get_math_cpu_count());
}

TEST(GptParams, CopyIsIndependent) {
    gpt_params source;
    ASSERT_TRUE(parse_kv_override("general.name=str:source", source.kv_overrides));
    source.lora_adapter.emplace_back("adapter.bin", 0.5f);
    source.sparams.logit_bias[7] = -INFINITY;
    source.antiprompt.push_back("User:");

    gpt_params copy;
    copy = source;
    // Writes into the text in place before the list is cleared; if the two records shared that
    // storage, the source would now begin with X.
    copy.kv_overrides[0].str_value[0] = 'X';
    copy.kv_overrides.clear();
    copy.lora_adapter[0].first = "other.bin";
    // One entry is overwritten and one added, so a shared map would show in the source as a
    // changed value and as a size of 2.
    copy.sparams.logit_bias[7] = 1.0f;
    copy.sparams.logit_bias[8] = 2.0f;
    copy.antiprompt[0] = "changed";
    copy.sparams.samplers.clear();

    ASSERT_EQ(source.kv_overrides.size(), 1u);
    EXPECT_STREQ(source.kv_overrides[0].str_value, "source");
    EXPECT_EQ(source.lora_adapter[0].first, "adapter.bin");
    // The size is checked before the lookup below, because operator[] inserts a missing key and
    // would change it.
    EXPECT_EQ(source.sparams.logit_bias.size(), 1u);
    EXPECT_EQ(source.sparams.logit_bias[7], -INFINITY);
    EXPECT_EQ(source.antiprompt[0], "User:");
    EXPECT_EQ(source.sparams.samplers.size(), 6u);

    // The copy above went through assignment; this one goes through the copy constructor.
    const gpt_params constructed(source);
    EXPECT_STREQ(constructed.kv_overrides[0].str_value, "source");
}

TEST(ThreadCount, FallbackFromHardwareThreads) {
    struct row {
        int32_t  physical;
        uint32_t hardware;
        int32_t  expected;
    };
    // Without a topology answer (0 or less), up to 4 hardware threads are taken as they are, more
    // are halved (5 gives 2, 16 gives 8), and an unknown count of 0 gives 4.
    const row rows[] = {
        { 0, 0, 4 }, { 0, 4, 4 }, { 0, 5, 2 }, { 0, 16, 8 }, { 0, 1, 1 }, { -1, 3, 3 },
        // A topology that answered wins over the fallback.
        { 6, 16, 6 }, { 1, 0, 1 },
    };
    for (const row & r : rows) {
        EXPECT_EQ(cpu_count_from(r.physical, r.hardware), r.expected) << r.physical << " " << r.hardware;
    }
}

// A CPU folder in the kernel's layout, with or without its topology (an offline CPU has none).
void add_cpu(const std::string & root, int cpu, long package, long core, bool online = true) {
    const std::string dir = root + "/cpu" + std::to_string(cpu);
    // Fails if the folder exists, so a CPU number can be used once per root. A failed ASSERT here
    // leaves this helper only; the calling test carries on.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (!online) {
        return;
    }
    ASSERT_EQ(mkdir((dir + "/topology").c_str(), 0755), 0);
    FILE * f = fopen((dir + "/topology/physical_package_id").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%ld\n", package);
    // Closing flushes the number to the file, so that a later count can read it.
    fclose(f);
    f = fopen((dir + "/topology/core_id").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%ld\n", core);
    fclose(f);
}

TEST(ThreadCount, TopologyCountsDistinctCoresPerPackage) {
    {
        // Eight hardware threads on four cores, two per core; the folders beside the CPUs and an
        // offline CPU are not counted.
        vk_test::temp_dir root;
        for (int cpu = 0; cpu < 8; ++cpu) {
            // CPUs 0 and 4 share core 0, 1 and 5 share core 1, and so on: eight entries, four
            // distinct cores.
            add_cpu(root.path(), cpu, 0, cpu % 4);
        }
        add_cpu(root.path(), 8, 0, 9, /*online=*/false);
        // These names also begin with cpu but have no number after it, so a match on the prefix
        // alone would take them for CPUs.
        ASSERT_EQ(mkdir((root.path() + "/cpufreq").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root.path() + "/cpuidle").c_str(), 0755), 0);
        EXPECT_EQ(cpu_topology_physical_cores(root.path()), 4);
    }
    {
        // Two packages numbering their cores alike: four cores in all.
        vk_test::temp_dir root;
        // A core is told apart by package and core number together. By core number alone, these
        // four CPUs would count as 2.
        add_cpu(root.path(), 0, 0, 0);
        add_cpu(root.path(), 1, 0, 1);
        add_cpu(root.path(), 2, 1, 0);
        add_cpu(root.path(), 3, 1, 1);
        EXPECT_EQ(cpu_topology_physical_cores(root.path()), 4);
    }
    {
        vk_test::temp_dir root;
        // An empty folder and an absent one both give 0, which cpu_count_from takes as no answer.
        EXPECT_EQ(cpu_topology_physical_cores(root.path()), 0);
        EXPECT_EQ(cpu_topology_physical_cores(root.path() + "/absent"), 0);
        // Nothing readable: the fallback decides.
        EXPECT_EQ(cpu_count_from(cpu_topology_physical_cores(root.path()), 16), 8);
    }
}

// On more than 8 cores one is left to the rest of the machine, whichever way the count was found.
TEST(ThreadCount, LargeMachinesKeepACoreFree) {
    struct row {
        int32_t  physical;
        uint32_t hardware;
        int32_t  expected;
    };
    // 8 stays 8, while 9 becomes 8 and 64 becomes 63. In the fallback the halving comes first: 18
    // threads give 9 and then 8, 32 give 16 and then 15.
    const row rows[] = { { 8, 16, 8 }, { 9, 0, 8 }, { 15, 15, 14 }, { 64, 128, 63 }, { 0, 18, 8 }, { 0, 32, 15 } };
    for (const row & r : rows) {
        EXPECT_EQ(cpu_count_from(r.physical, r.hardware), r.expected) << r.physical << " " << r.hardware;
    }
}

// A process confined to some CPUs counts only their cores.
TEST(ThreadCount, OnlyTheCpusThisProcessMayRunOn) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    // The test narrows the mask to these two CPUs, so both must be allowed to begin with.
    if (!CPU_ISSET(0, &saved) || !CPU_ISSET(1, &saved)) {
        GTEST_SKIP() << "CPUs 0 and 1 are not both available";
    }
    vk_test::temp_dir root;
    for (int cpu = 0; cpu < 4; ++cpu) {
        // Each CPU gets a core of its own, so the count equals the number of these CPUs that the
        // process may use.
        add_cpu(root.path(), cpu, 0, cpu);
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    // The count is kept and the mask put back before the result is checked, since the narrowed
    // mask would otherwise stay in force for later tests on this thread.
    const int32_t confined = cpu_topology_physical_cores(root.path());
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(confined, 2);
    EXPECT_EQ(cpu_topology_physical_cores(root.path()), 4);
}

TEST(ThreadCount, ThisMachine) {
    const int32_t cores = cpu_topology_physical_cores("/sys/devices/system/cpu");
    const uint32_t hardware = std::thread::hardware_concurrency();
    // Either number can be 0 when the system gives no answer, and then there is nothing to
    // compare.
    if (cores > 0 && hardware > 0) {
        EXPECT_LE(cores, (int32_t) hardware);
    }
    EXPECT_EQ(get_num_physical_cores(), cpu_count_from(cores, hardware));
    EXPECT_EQ(get_math_cpu_count(), get_num_physical_cores());
    EXPECT_GE(get_math_cpu_count(), 1);
}

} // namespace
