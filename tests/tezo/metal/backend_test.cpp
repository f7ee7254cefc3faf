// The GPU backend as a framework backend: identity, switches, the registry entry that exists
// only with the stand-in, and graph computations over several command buffers with their
// failure statuses.
#include "op_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace metal_test;

// Checks the backend's settings and registry entry, then computes graphs on it and compares the
// result with the CPU backend's, or the failure status with the logged message. A simulated device
// takes the GPU's place and must be chosen before a backend is made. The registry cases run in
// child processes, since the choice counts only before the first registry call. Graph tests that
// change the number of command buffers set it back to 4.
TEST(MetalBackend, IdentityAndSwitches) {
    scoped_standin standin(family("apple7"));
    log_recorder log;
    metal_backend metal;
    ASSERT_NE(metal.backend, nullptr);
    const uint8_t expected[16] = { 0x81, 0xa1, 0x8b, 0x1e, 0x71, 0xec, 0x79, 0xed,
                                   0x2b, 0x85, 0xdc, 0x8a, 0x61, 0x98, 0x30, 0xe6 };
    EXPECT_EQ(memcmp(tezo_backend_guid(metal.backend), expected, 16), 0);
    EXPECT_STREQ(tezo_backend_name(metal.backend), "Metal");
    EXPECT_TRUE(tezo_backend_is_metal(metal.backend));
    EXPECT_EQ(tezo_backend_get_default_buffer_type(metal.backend), tezo_backend_metal_buffer_type());
    EXPECT_EQ(tezo_backend_get_alignment(metal.backend), 32u);
    EXPECT_EQ(tezo_backend_event_new(metal.backend), nullptr);

    tezo_backend * cpu = tezo_backend_cpu_init();
    EXPECT_FALSE(tezo_backend_is_metal(cpu));
    EXPECT_FALSE(tezo_backend_is_metal(nullptr));
    tezo_backend_free(cpu);

    // A new backend uses 4 command buffers; a count of 100 is cut to 64, one of 2 is taken as it
    // is.
    EXPECT_EQ(metal.ctx()->n_cb, 4);
    tezo_backend_metal_set_n_cb(metal.backend, 100);
    EXPECT_EQ(metal.ctx()->n_cb, 64);
    tezo_backend_metal_set_n_cb(metal.backend, 2);
    EXPECT_EQ(metal.ctx()->n_cb, 2);

    // The device is of family 7: the lower family counts as supported too, the higher one does
    // not.
    EXPECT_TRUE(tezo_backend_metal_supports_family(metal.backend, 7));
    EXPECT_TRUE(tezo_backend_metal_supports_family(metal.backend, 3));
    EXPECT_FALSE(tezo_backend_metal_supports_family(metal.backend, 8));

    // The request holds for one computation: even an empty graph uses it up, and no capture is
    // left running.
    tezo_backend_metal_capture_next_compute(metal.backend);
    EXPECT_TRUE(metal.ctx()->should_capture_next_compute);
    tezo_cgraph empty{};
    EXPECT_EQ(tezo_backend_graph_compute(metal.backend, &empty), TEZO_STATUS_SUCCESS);
    EXPECT_FALSE(metal.ctx()->should_capture_next_compute);
    EXPECT_FALSE(tezo::mtl::capture_manager::shared().is_capturing());
}

TEST(MetalBackendDeathTest, SwitchesRefuseOtherBackends) {
    // This style starts the test program anew for each death check instead of going on from a
    // fork, which would hold only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the simulator's workers may be running
    tezo_backend * cpu = tezo_backend_cpu_init();
    EXPECT_DEATH(tezo_backend_metal_set_n_cb(cpu, 4), "TEZO_ASSERT: .*: tezo_backend_is_metal\\(backend\\)");
    EXPECT_DEATH(tezo_backend_metal_supports_family(cpu, 7), "tezo_backend_is_metal\\(backend\\)");
    EXPECT_DEATH(tezo_backend_metal_capture_next_compute(cpu), "tezo_backend_is_metal\\(backend\\)");
    tezo_backend_free(cpu);
}

// The registry is filled once per process: each case runs in a fresh child.
TEST(MetalRegistryDeathTest, MetalOnlyWithTheStandIn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable is set before the first registry call, and only in the child, so the parent's
    // environment stays as it was. Metal comes second: index 1 of 2 entries.
    EXPECT_EXIT(
        {
            setenv(tezo::mtl::standin_env_name, "apple7", 1);
            tezo_backend_metal_log_set_callback(nullptr, nullptr);
            const size_t i = tezo_backend_reg_find_by_name("Metal");
            tezo_backend * b = tezo_backend_reg_init_backend_from_str("Metal");
            fprintf(stderr, "count=%zu metal=%zu buft=%d is_metal=%d\n", tezo_backend_reg_get_count(), i,
                    tezo_backend_reg_get_default_buffer_type(i) == tezo_backend_metal_buffer_type(),
                    tezo_backend_is_metal(b));
            tezo_backend_free(b);
            exit(0);
        },
        testing::ExitedWithCode(0), "count=2 metal=1 buft=1 is_metal=1\n");
    // The parent may have the variable set, so the child removes it. A name that is not found
    // gives SIZE_MAX, printed as -1.
    EXPECT_EXIT(
        {
            unsetenv(tezo::mtl::standin_env_name);
            fprintf(stderr, "count=%zu metal=%d\n", tezo_backend_reg_get_count(),
                    tezo_backend_reg_find_by_name("Metal") == SIZE_MAX ? -1 : 0);
            exit(0);
        },
        testing::ExitedWithCode(0), "count=1 metal=-1\n");
    // An unknown family name is reported and leaves the registry with the one entry it has without
    // a device; the process goes on.
    EXPECT_EXIT(
        {
            setenv(tezo::mtl::standin_env_name, "apple12", 1);
            fprintf(stderr, "count=%zu\n", tezo_backend_reg_get_count());
            exit(0);
        },
        testing::ExitedWithCode(0), "TEZO_METAL_STANDIN: unknown GPU family 'apple12'.*\ncount=1\n");
}

namespace {

class MetalGraph : public OpTest {};

// x = (x * b + c) eleven times: each node reads the one before, across command buffers.
tezo_tensor * chain(tezo_context * ctx, std::vector<tezo_tensor *> & in) {
    tezo_tensor * x = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 48, 5);
    // One row of 48 values, which the product repeats over the 5 rows of x.
    tezo_tensor * b = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 48);
    tezo_tensor * c = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 48, 5);
    in = { x, b, c };
    // Eleven products and eleven sums make 22 nodes, and the final scale makes 23.
    for (int i = 0; i < 11; i++) {
        x = tezo_add(ctx, tezo_mul(ctx, x, b), c);
    }
    return tezo_scale(ctx, x, 0.5f);
}

} // namespace

TEST_F(MetalGraph, CommandBuffersRunInGraphOrder) {
    // The counts run from one buffer for all 23 nodes, through as many buffers as nodes, to more
    // buffers than nodes. A buffer that ran before the one it depends on would read old values and
    // differ from the CPU's result.
    for (const int n_cb : { 1, 2, 3, 4, 23, 64 }) {
        SCOPED_TRACE(n_cb);
        tezo_backend_metal_set_n_cb(metal_, n_cb);
        op_harness h(chain, { -1.0f, 1.0f });
        const std::vector<uint8_t> gpu = h.run(metal_);
        const std::vector<uint8_t> cpu = h.run(cpu_);
        expect_match(h, gpu, cpu, {});
    }
    tezo_backend_metal_set_n_cb(metal_, 4);
}

TEST_F(MetalGraph, ATensorOutsideTheDeviceBuffersFailsTheComputation) {
    log_recorder log;
    // The operand lies in a CPU buffer, which holds no device memory.
    tezo_context * ctx = tezo_init({ 8 * tezo_tensor_overhead() + tezo_graph_overhead(), nullptr, true });
    tezo_tensor * a = tezo_set_name(tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 64), "host_operand");
    // Allocation covers a whole context, so the operand and the result need separate contexts to
    // lie in different kinds of memory. For the same reason y must exist before gctx is allocated.
    tezo_backend_buffer * host = tezo_backend_alloc_ctx_tensors_from_buft(ctx, tezo_backend_cpu_buffer_type());
    tezo_context * gctx = tezo_init({ 8 * tezo_tensor_overhead() + tezo_graph_overhead(), nullptr, true });
    tezo_tensor * y = tezo_scale(gctx, a, 2.0f);
    tezo_cgraph * gf = tezo_new_graph(gctx);
    tezo_build_forward_expand(gf, y);
    tezo_backend_buffer * dev = tezo_backend_alloc_ctx_tensors_from_buft(gctx, tezo_backend_metal_buffer_type());
    ASSERT_TRUE(host && dev);
    EXPECT_EQ(tezo_backend_graph_compute(metal_, gf), TEZO_STATUS_FAILED);
    EXPECT_EQ(log.count("tezo_metal_get_buffer: error: tensor 'host_operand' buffer is nil\n"), 1) << log.all();
    tezo_backend_buffer_free(dev);
    tezo_backend_buffer_free(host);
    tezo_free(gctx);
    tezo_free(ctx);
}

TEST_F(MetalGraph, AnUnsupportedOperationFailsTheComputation) {
    log_recorder log;
    op_harness h([](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
        in.push_back(tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 16));
        return tezo_sqrt(ctx, in[0]);
    });
    tezo_status status;
    // A failed run returns no bytes; the reason is in status.
    EXPECT_TRUE(h.run(metal_, &status).empty());
    EXPECT_EQ(status, TEZO_STATUS_FAILED);
    EXPECT_EQ(log.count("tezo_metal_graph_compute: error: unsupported op 'SQRT'\n"), 1) << log.all();
}

TEST_F(MetalGraph, AFailedCommandBufferFailsTheComputation) {
    // An operand two bytes off its element alignment: the device refuses the dispatch.
    log_recorder log;
    // With two buffers the scale, as the last node, falls into the second, which the message
    // counts as 1.
    tezo_backend_metal_set_n_cb(metal_, 2);
    op_harness h([](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
        in.push_back(tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 64));
        tezo_tensor * x = tezo_sqr(ctx, tezo_sqr(ctx, in[0]));
        // Nine floats from byte 2 on end at byte 38 of 256, inside x, so only the alignment is
        // wrong: 2 is not a multiple of 4.
        return tezo_scale(ctx, tezo_view_1d(ctx, x, 9, 2), 3.0f);
    });
    tezo_status status;
    EXPECT_TRUE(h.run(metal_, &status).empty());
    EXPECT_EQ(status, TEZO_STATUS_FAILED);
    EXPECT_EQ(log.count("tezo_metal_graph_compute: command buffer 1 failed with status 5\n"), 1) << log.all();
    EXPECT_EQ(log.count("error: kernel_scale: argument 0 is not aligned to 4 bytes\n"), 1) << log.all();
    tezo_backend_metal_set_n_cb(metal_, 4);

    // The context stays usable.
    op_harness ok(chain);
    EXPECT_FALSE(ok.run(metal_).empty());
}
