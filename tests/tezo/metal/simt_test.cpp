// The stand-in device under the backend: the reader of kernel declarations, half precision,
// the simulator's loops and fibers with barriers, SIMD-group operations and matrices, the
// checks of a dispatch, and the order of command buffers.
#include "metal_test.h"
#include "metal/kernels/kernels_host.h"
#include "metal/mtl/standin/source_scan.h"
#include "metal/mtl/standin/task_pool.h"
#include "sim_kernels.h"
#include "support/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "metal/kernels/kernel_compat.h"
#include "metal/kernels/kernel_compat_end.h"

using namespace metal_test;
namespace mtl = tezo::mtl;

namespace {

// Device memory of n bytes (whole pages), as a device buffer.
struct dev_memory {
    // The size after rounding; the destructor must hand this same number back, not the size asked
    // for.
    size_t bytes;
    void * mem;
    mtl::buffer * buf;
    // Rounds up to whole pages: with pages of 4096 bytes, a request for 64 becomes 4096.
    dev_memory(mtl::device * d, size_t n) : bytes((n + mtl::page_size() - 1) / mtl::page_size() * mtl::page_size()) {
        mem = mtl::vm_allocate(bytes);
        // The buffer wraps the memory without copying, so what a test writes through as() is what
        // the kernel reads, and results appear there without a transfer.
        buf = d->new_buffer_no_copy(mem, bytes);
    }
    ~dev_memory() {
        // The buffer goes first because it still refers to the memory freed on the next line.
        mtl::release(buf);
        mtl::vm_deallocate(mem, bytes);
    }
    template <typename T> T * as() { return static_cast<T *>(mem); }
};

// The test kernels compiled for the stand-in, with a queue to run them.
struct rig {
    // Must stay the first member: it is then set up before the device is created and torn down
    // only after the destructor body has released the device.
    scoped_standin standin;
    mtl::device * dev = nullptr;
    mtl::command_queue * queue = nullptr;
    mtl::library * lib = nullptr;

    explicit rig(const mtl::standin_config & config = {}) : standin(config) {
        size_t n = 0;
        const mtl::sim::kernel_entry * entries = sim_test_entries(&n);
        const size_t len = (size_t) (tezo_test_sim_kernels_end - tezo_test_sim_kernels_start);
        mtl::register_compiled_source(tezo_test_sim_kernels_start, len, entries, n);
        dev = mtl::create_system_default_device();
        queue = dev->new_command_queue();
        mtl::error * err = nullptr;
        lib = dev->new_library_with_source(tezo_test_sim_kernels_start, len, {}, &err);
        EXPECT_NE(lib, nullptr) << (err ? err->description() : "");
        mtl::release(err);
    }
    ~rig() {
        mtl::release(lib);
        mtl::release(queue);
        mtl::release(dev);
    }

    // The caller owns the returned pipeline and must release it. A failure is recorded as a
    // non-fatal expectation, so the caller still gets the null pointer.
    mtl::compute_pipeline_state * pipeline(const char * name) {
        mtl::function * f = lib->new_function(name);
        mtl::error * err = nullptr;
        mtl::compute_pipeline_state * p = dev->new_compute_pipeline_state(f, &err);
        EXPECT_NE(p, nullptr) << name << ": " << (err ? err->description() : "");
        mtl::release(err);
        mtl::release(f);
        return p;
    }

    // One dispatch of kernel name; the error text when the command buffer failed, else "".
    std::string run(const char * name, const std::function<void(mtl::compute_command_encoder *)> & bind, mtl::size3 grid,
                    mtl::size3 threads) {
        mtl::compute_pipeline_state * p = pipeline(name);
        // The command buffer does not keep its resources alive, so the pipeline and the bound
        // buffers must last until it has completed.
        mtl::command_buffer * cb = queue->command_buffer_with_unretained_references();
        mtl::compute_command_encoder * enc = cb->compute_command_encoder_with_descriptor(mtl::dispatch_type::serial);
        enc->set_compute_pipeline_state(p);
        bind(enc);
        enc->dispatch_threadgroups(grid, threads);
        // Encoding must end before the commit, and the status means nothing until the wait
        // returns.
        enc->end_encoding();
        enc->release();
        cb->commit();
        cb->wait_until_completed();
        std::string why;
        if (cb->status() != mtl::command_buffer_status::completed) {
            // The text is copied into a string here because the error belongs to the command
            // buffer released below.
            why = cb->get_error() != nullptr ? cb->get_error()->description() : "failed without an error";
        }
        cb->release();
        mtl::release(p);
        return why;
    }
};

// Returns a pointer into the vector, valid only while the vector stays unchanged, or null when no
// kernel has that name.
const mtl::scanned_kernel * find(const std::vector<mtl::scanned_kernel> & ks, const std::string & name) {
    for (const mtl::scanned_kernel & k : ks) {
        if (k.name == name) return &k;
    }
    return nullptr;
}

} // namespace

// ---- reading kernel declarations ------------------------------------------------------------

TEST(SourceScan, ParametersAndWhetherThreadsMeet) {
    std::vector<mtl::scanned_kernel> ks;
    std::string error;
    const size_t len = (size_t) (tezo_test_sim_kernels_end - tezo_test_sim_kernels_start);
    ASSERT_TRUE(mtl::scan_kernel_source(tezo_test_sim_kernels_start, len, ks, error)) << error;

    const mtl::scanned_kernel * reverse = find(ks, "test_reverse");
    ASSERT_NE(reverse, nullptr);
    // Fatal, because the lines below index the parameters.
    ASSERT_EQ(reverse->params.size(), 6u);
    EXPECT_EQ(reverse->params[0].space, mtl::scanned_param::device);
    EXPECT_EQ(reverse->params[2].space, mtl::scanned_param::threadgroup);
    EXPECT_EQ(reverse->params[3].space, mtl::scanned_param::index);
    EXPECT_EQ(reverse->params[3].attr, mtl::sim::index_attr::thread_position_in_grid);
    // Threads that wait for one another each need a stack that can be suspended, so such a kernel
    // runs on fibers and not as a plain loop.
    EXPECT_TRUE(reverse->fibers);

    // Meeting through a helper function counts; a kernel without any runs as a loop.
    EXPECT_TRUE(find(ks, "test_row_sum")->fibers);
    EXPECT_EQ(find(ks, "test_row_sum")->params[2].space, mtl::scanned_param::constant);
    EXPECT_FALSE(find(ks, "test_indices")->fibers);
    EXPECT_FALSE(find(ks, "test_copy4")->fibers);

    // The backend's source: templates only through their host names, and the element-wise
    // kernels as loops.
    size_t n = 0;
    tezo_metal_kernel_entries(&n);
    std::vector<mtl::scanned_kernel> main;
    ASSERT_TRUE(mtl::scan_kernel_source(tezo_metallib_start, (size_t) (tezo_metallib_end - tezo_metallib_start), main, error))
        << error;
    // One scanned kernel for each enum value: a kernel added to only one of the two places shows
    // here.
    EXPECT_EQ(main.size(), (size_t) TEZO_METAL_KERNEL_TYPE_COUNT);
    EXPECT_EQ(find(main, "kernel_binary"), nullptr);
    ASSERT_NE(find(main, "kernel_add_row"), nullptr);
    EXPECT_EQ(find(main, "kernel_add_row")->params.size(), 30u);
    EXPECT_FALSE(find(main, "kernel_cpy_f32_q4_0")->fibers);
}

TEST(SourceScan, RefusesWhatItCannotBind) {
    // Each pair is a source text and a fragment that its error message must contain, so a refusal
    // for another reason does not pass.
    const char * cases[][2] = {
        { "kernel void k(device float * a [[buffer(0)]]) {}", "attribute 'buffer'" },
        { "kernel void k(float * a) {}", "without address space" },
        { "TEZO_HOST_NAME(k, k_t, missing<int>)", "missing is not defined" },
        { "kernel void k(device float * a) {}\nkernel void k(device float * a) {}", "defined twice" },
    };
    for (const auto & c : cases) {
        std::vector<mtl::scanned_kernel> ks;
        std::string error;
        EXPECT_FALSE(mtl::scan_kernel_source(c[0], strlen(c[0]), ks, error)) << c[0];
        EXPECT_NE(error.find(c[1]), std::string::npos) << error;
    }
}

// ---- half precision -------------------------------------------------------------------------

TEST(KernelHalf, ConversionsMatchTheLibrary) {
    // Goes through every half there is. The counter is 32 bits wide because a 16-bit one would
    // wrap at 65535 and never end the loop.
    for (uint32_t bits = 0; bits < 65536; bits++) {
        tezo::msl::half h;
        h.bits = (uint16_t) bits;
        const float f = (float) h;
        const float want = tezo_fp16_to_fp32((tezo_fp16_t) bits);
        // NaN never equals itself, so two NaNs are accepted separately.
        ASSERT_TRUE(f == want || (std::isnan(f) && std::isnan(want))) << bits;
    }
    vk_test::rng r(3);
    for (int i = 0; i < 100000; i++) {
        // Random bit patterns, not random numbers, so infinities, NaNs, subnormals and values too
        // large for a half turn up as well.
        uint32_t u = r.next_u32();
        float f;
        memcpy(&f, &u, 4);
        ASSERT_EQ(tezo::msl::half(f).bits, tezo_fp32_to_fp16(f)) << f;
    }
    // Arithmetic of two halves rounds to half; with a float it stays float.
    const tezo::msl::half a(1.0f), b(0x1p-11f);
    // Neighbouring halves above 1 are 2^-10 apart, so 2^-11 lies exactly midway; the float sum on
    // the next line can hold it.
    EXPECT_EQ((float) (a + b), 1.0f);  // 1 + 2^-11 ties to even
    EXPECT_EQ(a + 0x1p-11f, 1.0f + 0x1p-11f);
    EXPECT_EQ((float) -a, -1.0f);
}

TEST(KernelTypes, VectorsAndMatrices) {
    using namespace tezo::msl;
    const float4 a(1.0f, -2.0f, 3.0f, -4.0f);
    // Gives (2.5, -3.5, 6.5, -7.5), the values checked below.
    const float4 b = a * 2.0f + float4(0.5f);
    EXPECT_EQ(b.x, 2.5f);
    EXPECT_EQ(b[3], -7.5f);
    EXPECT_EQ(dot(a, a), 30.0f);
    EXPECT_TRUE(all(abs(a) == float4(1.0f, 2.0f, 3.0f, 4.0f)));
    EXPECT_TRUE(any(a > float4(2.0f)));
    // Takes the second argument where the condition holds: lane y of a is -2, below 0, so the
    // result is b's -3.5.
    EXPECT_EQ(select(a, b, a < float4(0.0f)).y, -3.5f);
    EXPECT_EQ(max(NAN, 1.0f), 1.0f);  // a NaN operand is ignored, as fmax does
    EXPECT_EQ(clamp(float4(5.0f), -1.0f, 1.0f).z, 1.0f);
    EXPECT_EQ(as_type<uint>(1.0f), 0x3f800000u);
    const half4 h(a);
    EXPECT_EQ((float) h.w, -4.0f);
    EXPECT_EQ((uint4(6u, 5u, 4u, 3u) & 3u).x, 2u);

    half4x4 m(h, h * half(2.0f), half4(half(0.0f)), -h);
    const float4x4 f(m);
    // The first index picks one of the four vectors given to the constructor, the second an
    // element in it: vector 1 is h doubled, so element 2 is 3 * 2 = 6.
    EXPECT_EQ(f[1][2], 6.0f);
    EXPECT_EQ(f[3][0], -1.0f);
    // f * 0.5 + f is 1.5 f, and f[1][1] is -2 * 2 = -4, hence -6.
    EXPECT_EQ((f * 0.5f + f)[1][1], -6.0f);
}

// ---- the simulator --------------------------------------------------------------------------

TEST(Simulator, IndexAttributesOfA3dGrid) {
    rig r;
    // The grid counts threadgroups, not threads: 3 x 2 x 2 groups of 5 x 3 x 2 threads make 15 x 6
    // x 4 = 360 threads, each writing 16 integers.
    const mtl::size3 grid{ 3, 2, 2 }, threads{ 5, 3, 2 };
    const size_t n = 3 * 5 * 2 * 3 * 2 * 2;
    dev_memory out(r.dev, n * 16 * 4);
    EXPECT_EQ(r.run("test_indices", [&](mtl::compute_command_encoder * e) { e->set_buffer(out.buf, 0, 0); }, grid, threads), "");
    const uint32_t * o = out.as<uint32_t>();
    for (uint32_t z = 0; z < 4; z++) {
        for (uint32_t y = 0; y < 6; y++) {
            for (uint32_t x = 0; x < 15; x++) {
                // The threads' records lie by position in the whole grid, x fastest, not group
                // after group.
                const uint32_t * t = o + 16 * ((z * 6 + y) * 15 + x);
                const uint32_t tx = x % 5, ty = y % 3, tz = z % 2;
                const uint32_t tiitg = tx + 5 * (ty + 3 * tz);
                // The thread at (7, 4, 3) is in group (1, 1, 1) at position (2, 1, 1), and its
                // index in the group is 2 + 5 * (1 + 3 * 1) = 22. A group has 30 threads, fewer
                // than one SIMD-group of 32, so the SIMD-group index stays 0 here.
                const uint32_t want[16] = { x / 5, y / 3, z / 2, tx, ty, tz, 5, 3, 2, tiitg, tiitg % 32, tiitg / 32, x, y, z, 3 };
                for (int k = 0; k < 16; k++) {
                    ASSERT_EQ(t[k], want[k]) << x << "," << y << "," << z << " value " << k;
                }
            }
        }
    }
}

TEST(Simulator, BarriersAndThreadgroupMemory) {
    rig r;
    const int tg = 256, groups = 6;
    dev_memory src(r.dev, tg * groups * 4), dst(r.dev, tg * groups * 4);
    for (int i = 0; i < tg * groups; i++) src.as<float>()[i] = (float) i;
    EXPECT_EQ(r.run("test_reverse", [&](mtl::compute_command_encoder * e) {
        e->set_buffer(src.buf, 0, 0);
        e->set_buffer(dst.buf, 0, 1);
        // Room for one float per thread of the group.
        e->set_threadgroup_memory_length(tg * 4, 0);
    }, { groups, 1, 1 }, { tg, 1, 1 }), "");
    for (int g = 0; g < groups; g++) {
        for (int t = 0; t < tg; t++) {
            // Each group is mirrored within itself: thread 0 of group 1 expects element 511, the
            // last of its own group, and not one from the end of the buffer.
            ASSERT_EQ(dst.as<float>()[g * tg + t], (float) (g * tg + tg - 1 - t));
        }
    }
}

TEST(Simulator, SimdGroupOperationsOfFullAndPartialGroups) {
    rig r;
    // 48 threads: one group of 32 lanes and one of 16.
    const int n = 48;
    dev_memory src(r.dev, n * 4), dst(r.dev, n * 9 * 4);
    // Small whole numbers from -3 to 7 in mixed order, so sums are exact in any order and the
    // extremes are not at the ends.
    for (int i = 0; i < n; i++) src.as<float>()[i] = (float) ((i * 7) % 11) - 3.0f;
    EXPECT_EQ(r.run("test_simd", [&](mtl::compute_command_encoder * e) {
        e->set_buffer(src.buf, 0, 0);
        e->set_buffer(dst.buf, 0, 1);
    }, { 1, 1, 1 }, { n, 1, 1 }), "");
    const float * x = src.as<float>();
    for (int i = 0; i < n; i++) {
        // The bounds of the lane's own SIMD-group: threads 0 to 31, then 32 to 47. Every expected
        // value below stays within them.
        const int g0 = i / 32 * 32;
        const int g1 = std::min(g0 + 32, n);
        const int lane = i - g0;
        float sum = 0, mx = -1e30f, mn = 1e30f, ex = 0;
        for (int j = g0; j < g1; j++) {
            sum += x[j];
            mx = std::max(mx, x[j]);
            mn = std::min(mn, x[j]);
            // The exclusive prefix sum: lanes before this one, which is 0 for the first lane of
            // each group.
            if (j < i) ex += x[j];
        }
        const float * o = dst.as<float>() + 9 * i;
        EXPECT_EQ(o[0], sum) << i;
        EXPECT_EQ(o[1], mx) << i;
        EXPECT_EQ(o[2], mn) << i;
        // A lane whose partner does not exist keeps its own value.
        EXPECT_EQ(o[3], i + 1 < g1 ? x[i + 1] : x[i]) << i;
        // Swaps neighbours in pairs. Both groups have an even number of lanes, so a partner always
        // exists.
        EXPECT_EQ(o[4], x[g0 + (lane ^ 1)]) << i;
        EXPECT_EQ(o[5], x[g0 + 3]) << i;
        EXPECT_EQ(o[6], ex) << i;
        EXPECT_EQ(o[7], ex + x[i]) << i;
        EXPECT_EQ(o[8], g0 + (lane ^ 2) < g1 ? x[g0 + (lane ^ 2)] : x[i]) << i;
    }
}

TEST(Simulator, RowSumThroughSimdGroupsAndThreadgroupMemory) {
    rig r;
    // From a single thread to the most a threadgroup may have. The row length 1000 is no multiple
    // of 32, 64 or 96, and with 1024 threads there are more threads than elements.
    for (const uint64_t nth : { 1, 32, 64, 96, 1024 }) {
        SCOPED_TRACE(nth);
        const int64_t n = 1000, rows = 5;
        dev_memory src(r.dev, n * rows * 4), dst(r.dev, rows * 4);
        vk_test::rng g(9);
        for (int64_t i = 0; i < n * rows; i++) src.as<float>()[i] = (float) (g.next_u32() % 17) - 8.0f;
        EXPECT_EQ(r.run("test_row_sum", [&](mtl::compute_command_encoder * e) {
            e->set_buffer(src.buf, 0, 0);
            e->set_buffer(dst.buf, 0, 1);
            e->set_bytes(&n, sizeof(n), 2);
            // Room for 32 floats, as many as there are SIMD-groups in the largest run, 1024 / 32.
            e->set_threadgroup_memory_length(32 * 4, 0);
        }, { rows, 1, 1 }, { nth, 1, 1 }), "");
        for (int64_t row = 0; row < rows; row++) {
            const float * x = src.as<float>() + row * n;
            EXPECT_EQ(dst.as<float>()[row], std::accumulate(x, x + n, 0.0f)) << row;  // small integers: exact
        }
    }
}

TEST(Simulator, ThreadsThatReturnEarlyDoNotHoldTheOthers) {
    rig r;
    // Threads 40 to 63 have no work, which leaves the second SIMD-group with 8 live lanes out of
    // 32.
    const uint32_t live = 40;
    dev_memory src(r.dev, 64 * 4), dst(r.dev, 64 * 4);
    for (int i = 0; i < 64; i++) {
        src.as<float>()[i] = (float) i;
        // A mark no live thread can produce, so the check can tell that the returned threads wrote
        // nothing.
        dst.as<float>()[i] = -1.0f;
    }
    EXPECT_EQ(r.run("test_early_return", [&](mtl::compute_command_encoder * e) {
        e->set_buffer(src.buf, 0, 0);
        e->set_buffer(dst.buf, 0, 1);
        e->set_bytes(&live, sizeof(live), 2);
        e->set_threadgroup_memory_length(64 * 4, 0);
    }, { 1, 1, 1 }, { 64, 1, 1 }), "");
    for (uint32_t i = 0; i < 64; i++) {
        float want = -1.0f;
        if (i < live) {
            // Sums run over the live lanes only. The second group covers threads 32 to 39, whose
            // neighbours hold 33 to 39 and, wrapping round, 0: 252 in all.
            const uint32_t g0 = i / 32 * 32, g1 = std::min(g0 + 32, live);
            want = 0.0f;
            for (uint32_t j = g0; j < g1; j++) want += (float) ((j + 1) % live);
        }
        EXPECT_EQ(dst.as<float>()[i], want) << i;
    }
}

TEST(Simulator, DivergentLanesMeetOnlyTheirOwnBranch) {
    rig r;
    dev_memory src(r.dev, 32 * 4), dst(r.dev, 32 * 4);
    for (int i = 0; i < 32; i++) src.as<float>()[i] = (float) i;
    EXPECT_EQ(r.run("test_divergent", [&](mtl::compute_command_encoder * e) {
        e->set_buffer(src.buf, 0, 0);
        e->set_buffer(dst.buf, 0, 1);
    }, { 1, 1, 1 }, { 32, 1, 1 }), "");
    for (int i = 0; i < 32; i++) {
        // The ten lanes of one branch add up 0 to 9, which is 45. The other 22 add up the rest,
        // 496 - 45 = 451, and double it to 902. Were the branches mixed, both sums would include
        // foreign lanes.
        EXPECT_EQ(dst.as<float>()[i], i < 10 ? 45.0f : 2.0f * (496.0f - 45.0f)) << i;
    }
}

TEST(Simulator, SimdGroupMatrices) {
    rig r;
    dev_memory a(r.dev, 64 * 2), b(r.dev, 64 * 4), c(r.dev, 64 * 4);
    float want[64];
    for (int i = 0; i < 64; i++) {
        a.as<tezo_fp16_t>()[i] = tezo_fp32_to_fp16((float) (i % 9) - 4.0f);
        b.as<float>()[i] = 0.5f * (float) (i % 5);
        c.as<float>()[i] = (float) i;
    }
    // The expected values are worked out before the run, since the kernel overwrites c, which is
    // also an input.
    for (int i = 0; i < 8; i++) {
        for (int j = 0; j < 8; j++) {
            float s = 0.0f;
            // Row i of a times column j of b, both stored row by row. The factors are small
            // multiples of one half, so the sums are exact and compare with ==.
            for (int k = 0; k < 8; k++) s += ((float) ((i * 8 + k) % 9) - 4.0f) * 0.5f * (float) ((k * 8 + j) % 5);
            want[i * 8 + j] = s + (float) (i * 8 + j);
        }
    }
    EXPECT_EQ(r.run("test_matrix", [&](mtl::compute_command_encoder * e) {
        e->set_buffer(a.buf, 0, 0);
        e->set_buffer(b.buf, 0, 1);
        e->set_buffer(c.buf, 0, 2);
    }, { 1, 1, 1 }, { 32, 1, 1 }), "");
    for (int i = 0; i < 64; i++) EXPECT_EQ(c.as<float>()[i], want[i]) << i;
}

TEST(Simulator, DispatchesThatFail) {
    rig r;
    dev_memory src(r.dev, 4096), dst(r.dev, 4096);
    const int64_t n = 8;
    // The same value in 4 bytes, where the kernel reads an 8-byte constant.
    const int32_t short_n = 8;
    struct fail_case {
        const char * what;
        const char * kernel;
        // The lambdas refer to the buffers and constants of this test, so the table must not
        // outlive it.
        std::function<void(mtl::compute_command_encoder *)> bind;
        mtl::size3 threads;
        const char * error;
    };
    const fail_case cases[] = {
        { "an unbound buffer", "test_copy4",
          [&](mtl::compute_command_encoder * e) { e->set_buffer(src.buf, 0, 0); e->set_bytes(&n, 8, 2); }, { 8, 1, 1 },
          "test_copy4: argument 1 is not bound" },
        { "a constant shorter than the kernel reads", "test_copy4",
          [&](mtl::compute_command_encoder * e) {
              e->set_buffer(src.buf, 0, 0); e->set_buffer(dst.buf, 0, 1); e->set_bytes(&short_n, 4, 2);
          }, { 8, 1, 1 }, "test_copy4: argument 2 holds 4 bytes, the kernel reads 8" },
        { "a misaligned vector buffer", "test_copy4",
          [&](mtl::compute_command_encoder * e) {
              e->set_buffer(src.buf, 4, 0); e->set_buffer(dst.buf, 0, 1); e->set_bytes(&n, 8, 2);
          }, { 8, 1, 1 }, "test_copy4: argument 0 is not aligned to 16 bytes" },
        { "an offset past the end", "test_copy4",
          [&](mtl::compute_command_encoder * e) {
              e->set_buffer(src.buf, 8192, 0); e->set_buffer(dst.buf, 0, 1); e->set_bytes(&n, 8, 2);
          }, { 8, 1, 1 }, "test_copy4: argument 0: the offset lies past the buffer's end" },
        { "too many threads", "test_copy4",
          [&](mtl::compute_command_encoder * e) {
              // 32 * 32 * 2 = 2048 threads, twice the limit.
              e->set_buffer(src.buf, 0, 0); e->set_buffer(dst.buf, 0, 1); e->set_bytes(&n, 8, 2);
          }, { 32, 32, 2 }, "2048 threads per threadgroup exceed the pipeline's 1024" },
        { "threadgroup memory without a length", "test_reverse",
          [&](mtl::compute_command_encoder * e) { e->set_buffer(src.buf, 0, 0); e->set_buffer(dst.buf, 0, 1); },
          { 8, 1, 1 }, "test_reverse: threadgroup memory slot 0 has no length" },
        { "too much threadgroup memory", "test_reverse",
          [&](mtl::compute_command_encoder * e) {
              e->set_buffer(src.buf, 0, 0); e->set_buffer(dst.buf, 0, 1); e->set_threadgroup_memory_length(40000, 0);
          }, { 8, 1, 1 }, "40000 bytes of threadgroup memory exceed the device's 32768" },
        { "threads at different barriers", "test_split_barrier",
          [&](mtl::compute_command_encoder * e) { e->set_buffer(dst.buf, 0, 0); }, { 8, 1, 1 },
          "threads of one threadgroup wait at different barriers" },
    };
    for (const fail_case & c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one device and one queue, so a failed command buffer must leave both
        // usable for the next case.
        const std::string why = r.run(c.kernel, c.bind, { 1, 1, 1 }, c.threads);
        EXPECT_NE(why.find(c.error), std::string::npos) << why;
    }
}

TEST(Simulator, CommandBuffersRunInTheOrderTheyWereEnqueued) {
    rig r;
    dev_memory a(r.dev, 64), b(r.dev, 64);
    for (int i = 0; i < 4; i++) a.as<float>()[i] = 1.0f;
    const int64_t n = 1;
    mtl::compute_pipeline_state * p = r.pipeline("test_copy4");
    // First a into b, then b into a: whichever is committed first, a ends up 4.
    mtl::command_buffer * first = r.queue->command_buffer_with_unretained_references();
    mtl::command_buffer * second = r.queue->command_buffer_with_unretained_references();
    // Enqueuing fixes each buffer's place in the queue before anything is committed; the later
    // commits only say that a buffer is ready.
    first->enqueue();
    second->enqueue();
    auto encode = [&](mtl::command_buffer * cb, dev_memory & from, dev_memory & to) {
        mtl::compute_command_encoder * e = cb->compute_command_encoder_with_descriptor(mtl::dispatch_type::serial);
        e->set_compute_pipeline_state(p);
        e->set_buffer(from.buf, 0, 0);
        e->set_buffer(to.buf, 0, 1);
        e->set_bytes(&n, sizeof(n), 2);
        e->dispatch_threadgroups({ 1, 1, 1 }, { 1, 1, 1 });
        e->end_encoding();
        e->release();
    };
    // Encoded and committed in the opposite order on purpose, so that only the enqueue calls can
    // decide which runs first.
    encode(second, b, a);
    encode(first, a, b);
    second->commit();
    // Committed, but it must wait for the buffer ahead of it, which is not committed yet.
    EXPECT_NE(second->status(), mtl::command_buffer_status::completed);
    first->commit();
    // Waiting for the later buffer is enough: it cannot finish before the earlier one, as the next
    // line checks.
    second->wait_until_completed();
    EXPECT_EQ(first->status(), mtl::command_buffer_status::completed);
    EXPECT_EQ(second->status(), mtl::command_buffer_status::completed);
    EXPECT_EQ(a.as<float>()[0], 4.0f);
    first->release();
    second->release();
    // Released last, because command buffers with unretained references do not keep the pipeline
    // alive.
    p->release();
}

TEST(TaskPool, RunsEveryItemOnceFromSeveralCallers) {
    mtl::task_pool pool(3);
    // Atomic, so that an item run twice at the same moment counts 2 and no increment is lost.
    std::vector<std::atomic<int>> hits(10000);
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; c++) {
        // c is captured by value since the loop changes it while the threads run; the pool and the
        // counters are shared by reference.
        callers.emplace_back([&pool, &hits, c] {
            pool.run(hits.size() / 3, 7, [&hits, c](size_t b, size_t e) {
                // The callback gets a half-open range of the caller's own items, and c shifts it
                // to that caller's third of the counters.
                for (size_t i = b; i < e; i++) hits[c * (hits.size() / 3) + i]++;
            });
        });
    }
    // All callers are joined before the counters are read and before the pool is destroyed.
    for (std::thread & t : callers) t.join();
    // 10000 / 3 is 3333, so the callers cover 9999 counters and the last one belongs to nobody.
    for (size_t i = 0; i < 3 * (hits.size() / 3); i++) ASSERT_EQ(hits[i].load(), 1) << i;
}
