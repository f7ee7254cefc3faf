// Buffer types and buffers: the defaults of absent operations, the CPU buffer type and its
// buffers, buffers over caller memory.
#include "backend_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace backend_test;

// Compares a type that leaves the optional entries out with one that fills two of them in. The
// tensor has 10 floats, 40 bytes: without an allocation-size entry the answer is those 40 bytes,
// with a pad of 8 it is 48. An absent maximum means SIZE_MAX, and an absent host entry means not
// host.
TEST(BufferType, AbsentOperationsHaveTheirDefaults) {
    device_buffer_type bare;  // no get_max_size, get_alloc_size or is_host
    device_options limited_opts;
    limited_opts.max_size = 128;
    limited_opts.alloc_pad = 8;
    device_buffer_type limited(limited_opts);

    header_ctx h;
    tezo_tensor * t = h.f32(10);

    EXPECT_STREQ(tezo_backend_buft_name(bare.get()), "DEVICE");
    EXPECT_EQ(tezo_backend_buft_get_alignment(bare.get()), 32u);
    EXPECT_EQ(tezo_backend_buft_get_max_size(bare.get()), SIZE_MAX);
    EXPECT_EQ(tezo_backend_buft_get_alloc_size(bare.get(), t), tezo_nbytes(t));
    EXPECT_FALSE(tezo_backend_buft_is_host(bare.get()));

    EXPECT_EQ(tezo_backend_buft_get_max_size(limited.get()), 128u);
    EXPECT_EQ(tezo_backend_buft_get_alloc_size(limited.get(), t), tezo_nbytes(t) + 8);

    // The same answers through a buffer of the type.
    buffer_holder b(tezo_backend_buft_alloc_buffer(limited.get(), 64));
    ASSERT_NE(b.buffer, nullptr);
    EXPECT_EQ(tezo_backend_buffer_get_type(b.buffer), limited.get());
    EXPECT_EQ(tezo_backend_buffer_get_alignment(b.buffer), 32u);
    EXPECT_EQ(tezo_backend_buffer_get_max_size(b.buffer), 128u);
    EXPECT_EQ(tezo_backend_buffer_get_alloc_size(b.buffer, t), tezo_nbytes(t) + 8);
    EXPECT_FALSE(tezo_backend_buffer_is_host(b.buffer));
    EXPECT_STREQ(tezo_backend_buffer_name(b.buffer), "DEVICE");
    EXPECT_EQ(b.buffer->usage, TEZO_BACKEND_BUFFER_USAGE_ANY);
}

// The request must reach the type's allocator without rounding or an early return for zero, so
// that a type sees exactly what was asked for. Each holder ends with its loop pass, which is why
// three frees, the one of the zero-sized buffer included, are already counted after the loop.
TEST(BufferType, AllocationSizeGoesThroughUnchanged) {
    device_buffer_type dev;
    for (size_t size : { size_t(0), size_t(1), size_t(4096) }) {
        buffer_holder b(tezo_backend_buft_alloc_buffer(dev.get(), size));
        ASSERT_NE(b.buffer, nullptr);
        EXPECT_EQ(tezo_backend_buffer_get_size(b.buffer), size);
    }
    EXPECT_EQ(dev.calls.alloc_sizes, (std::vector<size_t>{ 0, 1, 4096 }));
    EXPECT_EQ(dev.calls.frees, 3);
}

// Runs the same two calls with the hooks absent and then present. Without them the calls must
// return quietly instead of calling through a null pointer. The type is made anew in each pass, so
// the counters start from zero both times.
TEST(Buffer, OptionalHooksRunOnlyWhenPresent) {
    header_ctx h;
    tezo_tensor * t = h.f32(4);
    for (bool hooks : { false, true }) {
        device_options opts;
        opts.hooks = hooks;
        device_buffer_type dev(opts);
        buffer_holder b(tezo_backend_buft_alloc_buffer(dev.get(), 64));
        tezo_backend_buffer_init_tensor(b.buffer, t);
        tezo_backend_buffer_reset(b.buffer);
        EXPECT_EQ(dev.calls.init_tensors, hooks ? 1 : 0);
        EXPECT_EQ(dev.calls.resets, hooks ? 1 : 0);
    }
}

TEST(Buffer, FreeingNullDoesNothing) {
    tezo_backend_buffer_free(nullptr);
}

// A new buffer starts as ANY, so WEIGHTS is the value that proves the setter writes. Going back to
// ANY shows that the mark can also be taken off again.
TEST(Buffer, UsageIsStored) {
    buffer_holder b(tezo_backend_buft_alloc_buffer(tezo_backend_cpu_buffer_type(), 16));
    tezo_backend_buffer_set_usage(b.buffer, TEZO_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(b.buffer->usage, TEZO_BACKEND_BUFFER_USAGE_WEIGHTS);
    tezo_backend_buffer_set_usage(b.buffer, TEZO_BACKEND_BUFFER_USAGE_ANY);
    EXPECT_EQ(b.buffer->usage, TEZO_BACKEND_BUFFER_USAGE_ANY);
}

// False tells the caller that nothing was moved and that it has to transfer the data another way.
// The copy call must not fall back by itself to set and get, hence the sum of zero over all three
// counters. The two buffers are cleared to different bytes, so a copied first byte would show as
// 0x11 in the destination.
TEST(Buffer, CopyIntoABufferWithoutDirectCopyAnswersFalseAndTouchesNothing) {
    device_buffer_type dev;  // no cpy_tensor
    header_ctx h;
    tezo_tensor * src = h.f32(4, "src");
    tezo_tensor * dst = h.f32(4, "dst");
    buffer_holder bs(tezo_backend_buft_alloc_buffer(dev.get(), 64));
    buffer_holder bd(tezo_backend_buft_alloc_buffer(dev.get(), 64));
    place_at_base(bs.buffer, src);
    place_at_base(bd.buffer, dst);
    tezo_backend_buffer_clear(bs.buffer, 0x11);
    tezo_backend_buffer_clear(bd.buffer, 0x22);

    EXPECT_FALSE(tezo_backend_buffer_copy_tensor(src, dst));
    EXPECT_EQ(dev.calls.sets + dev.calls.gets + dev.calls.copies, 0);
    EXPECT_EQ(static_cast<uint8_t *>(dst->data)[0], 0x22);
}

// A view may have no buffer of its own, so the copy has to find the destination's buffer through
// the tensor it views. If it looked only at the view, there would be no buffer to ask.
TEST(Buffer, CopyAsksTheBufferOfTheViewSource) {
    device_options opts;
    opts.direct_copy = true;
    device_buffer_type dev(opts);
    header_ctx h;
    tezo_tensor * src = h.f32(4, "src");
    tezo_tensor * base = h.f32(8, "base");
    tezo_tensor * view = tezo_view_1d(h.ctx, base, 4, 16);  // never given a buffer of its own
    buffer_holder b(tezo_backend_buft_alloc_buffer(dev.get(), 128));
    place_at_base(b.buffer, src);
    // The source takes bytes 0 to 15 of the buffer and the base tensor bytes 64 to 95, so they do
    // not overlap. The view starts 16 bytes into the base and covers bytes 80 to 95.
    tezo_backend_tensor_alloc(b.buffer, base, (char *) tezo_backend_buffer_get_base(b.buffer) + 64);
    // The view is never allocated, so its address is set by hand. It has to agree with the offset
    // of 16 given when the view was made.
    view->data = (char *) base->data + 16;
    const float values[4] = { 1, 2, 3, 4 };
    memcpy(src->data, values, sizeof(values));

    EXPECT_TRUE(tezo_backend_buffer_copy_tensor(src, view));
    EXPECT_EQ(dev.calls.copies, 1);
    EXPECT_EQ(memcmp((char *) base->data + 16, values, sizeof(values)), 0);
}

// The table is empty except for a base that answers null. The failing call runs in a child
// process, so the record still exists in the parent and is freed there. With no free entry in the
// table, that free has only the record to release.
TEST(BufferDeathTest, ABaseOfNullIsFatal) {
    tezo_backend_buffer_i iface = {};
    iface.get_base = [](tezo_backend_buffer *) -> void * { return nullptr; };
    tezo_backend_buffer * b = tezo_backend_buffer_init(tezo_backend_cpu_buffer_type(), iface, nullptr, 0);
    EXPECT_DEATH(tezo_backend_buffer_get_base(b),
                 assert_regex("base != NULL && \"backend buffer base cannot be NULL\""));
    tezo_backend_buffer_free(b);
}

// The type is compared by address, so each call has to return the same record. It has no
// allocation-size entry, so a tensor in CPU memory needs just its own bytes. Asking about a null
// backend gives false, not a crash.
TEST(CpuBufferType, Answers) {
    tezo_backend_buffer_type * cpu = tezo_backend_cpu_buffer_type();
    EXPECT_EQ(cpu, tezo_backend_cpu_buffer_type());  // one static record
    EXPECT_STREQ(tezo_backend_buft_name(cpu), "CPU");
    EXPECT_EQ(tezo_backend_buft_get_alignment(cpu), 32u);
    EXPECT_EQ(tezo_backend_buft_get_max_size(cpu), SIZE_MAX);
    EXPECT_TRUE(tezo_backend_buft_is_host(cpu));
    EXPECT_EQ(cpu->iface.get_alloc_size, nullptr);

    tezo_backend * backend = tezo_backend_cpu_init();
    EXPECT_TRUE(tezo_backend_buft_supports_backend(cpu, backend));
    EXPECT_FALSE(tezo_backend_buft_supports_backend(cpu, nullptr));
    tezo_backend_free(backend);
}

// The CPU type adds its alignment of 32 to each request, so a request of 0 gives a buffer that
// reports 32 bytes. That leaves real memory behind the base, which may not be null.
TEST(CpuBuffer, SizeZeroStillHoldsTheAlignmentAndABase) {
    buffer_holder b(tezo_backend_buft_alloc_buffer(tezo_backend_cpu_buffer_type(), 0));
    ASSERT_NE(b.buffer, nullptr);
    EXPECT_EQ(tezo_backend_buffer_get_size(b.buffer), 32u);
    void * base = tezo_backend_buffer_get_base(b.buffer);
    EXPECT_EQ((uintptr_t) base % 32, 0u);
    EXPECT_STREQ(tezo_backend_buffer_name(b.buffer), "CPU");
    EXPECT_TRUE(tezo_backend_buffer_is_host(b.buffer));
}

TEST(CpuBuffer, EverySizedByteFromTheBaseIsUsable) {
    // Filling the whole size from the base must stay inside the allocation (the sanitizer build
    // watches the bytes past it).
    for (size_t size : { size_t(0), size_t(1), size_t(100) }) {
        // For a request of 100 the reported size is 132, and all 132 bytes are written starting at
        // the rounded-up base, not at the start of the allocation. The rounding must therefore not
        // push the end of the buffer out of the memory obtained.
        buffer_holder b(tezo_backend_buft_alloc_buffer(tezo_backend_cpu_buffer_type(), size));
        memset(tezo_backend_buffer_get_base(b.buffer), 0x5a, tezo_backend_buffer_get_size(b.buffer));
        tezo_backend_buffer_clear(b.buffer, 0xa5);
        const auto * base = static_cast<const uint8_t *>(tezo_backend_buffer_get_base(b.buffer));
        // The byte just after the requested ones lies in the 32 added bytes, so the clear must
        // have reached it: index 100 of 132, or index 0 of 32 for an empty request.
        EXPECT_EQ(base[size], 0xa5);
    }
}

// With 32 added, SIZE_MAX - 8 wraps round to 23. An allocation of 23 bytes would succeed and pass
// for a huge buffer, so the request has to be refused, with a null result and a message.
TEST(CpuBuffer, ASizeWhoseEnlargementWrapsIsRefused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(tezo_backend_buft_alloc_buffer(tezo_backend_cpu_buffer_type(), SIZE_MAX - 8), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tezo_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size "),
              std::string::npos);
}

TEST(CpuBuffer, BaseRoundsUpToTheAlignment) {
    // The array itself is aligned to 32, so the offsets in the table are also the distances from
    // an aligned address.
    alignas(32) static uint8_t memory[128];
    tezo_backend_buffer * model = tezo_backend_cpu_buffer_from_ptr(memory, sizeof(memory));
    const struct { size_t start; size_t expected_base; } cases[] = {
        { 0, 0 },
        { 8, 32 },
        { 31, 32 },
        { 32, 32 },
    };
    for (const auto & c : cases) {
        // The CPU function table is borrowed from a valid buffer because creating one over a
        // misaligned pointer is fatal. The context is the raw start address, and the base is
        // derived from it: a start of 8 or 31 moves up to 32, while 0 and 32 stay where they are.
        tezo_backend_buffer * b =
            tezo_backend_buffer_init(tezo_backend_cpu_buffer_type(), model->iface, memory + c.start, 64);
        EXPECT_EQ(tezo_backend_buffer_get_base(b), memory + c.expected_base) << "start " << c.start;
        tezo_backend_buffer_free(b);
    }
    tezo_backend_buffer_free(model);
}

// The buffer covers the first 64 of 96 bytes, and the zeroed rest shows whether a write runs past
// the end. Unlike an allocated CPU buffer it reports exactly the size given, with nothing added.
// It has no free entry, so freeing it drops the record and leaves the bytes readable.
TEST(CpuBuffer, OverCallerMemoryLeavesTheMemoryAlone) {
    alignas(32) uint8_t memory[96];
    memset(memory, 0, sizeof(memory));
    tezo_backend_buffer * b = tezo_backend_cpu_buffer_from_ptr(memory, 64);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(tezo_backend_buffer_get_base(b), memory);
    EXPECT_EQ(tezo_backend_buffer_get_size(b), 64u);
    EXPECT_EQ(tezo_backend_buffer_get_type(b), tezo_backend_cpu_buffer_type());
    EXPECT_EQ(b->iface.free_buffer, nullptr);
    EXPECT_EQ(b->usage, TEZO_BACKEND_BUFFER_USAGE_ANY);

    tezo_backend_buffer_clear(b, 7);  // exactly the buffer's bytes
    EXPECT_EQ(memory[63], 7);
    EXPECT_EQ(memory[64], 0);

    tezo_backend_buffer_free(b);  // the stack memory is not ours to release
    EXPECT_EQ(memory[0], 7);
}

TEST(CpuBufferDeathTest, OverMisalignedMemoryIsFatal) {
    alignas(32) static uint8_t memory[64];
    // Rounding the base up instead would move it 24 bytes on, to offset 32. The stated 32 bytes
    // would then run to offset 64, though the caller handed over only the bytes up to 40.
    EXPECT_DEATH(tezo_backend_cpu_buffer_from_ptr(memory + 8, 32),
                 assert_regex("(uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && \"buffer pointer must be aligned\""));
}

TEST(CpuBuffer, TransfersAreMemoryCopies) {
    header_ctx h;
    tezo_tensor * a = h.f32(4, "a");
    tezo_tensor * b = h.f32(4, "b");
    buffer_holder buf(tezo_backend_buft_alloc_buffer(tezo_backend_cpu_buffer_type(), 64));
    char * base = static_cast<char *>(tezo_backend_buffer_get_base(buf.buffer));
    tezo_backend_tensor_alloc(buf.buffer, a, base);
    // Each tensor takes 16 bytes, but the second starts at 32 because tensor addresses keep the
    // alignment.
    tezo_backend_tensor_alloc(buf.buffer, b, base + 32);

    const float in[4] = { 1.5f, -2, 3, 8 };
    tezo_backend_tensor_set(a, in, 0, sizeof(in));
    EXPECT_EQ(memcmp(a->data, in, sizeof(in)), 0);
    float out[2] = {};
    // Offset and size are in bytes: 8 bytes from byte 4 are the second and third floats, -2 and 3.
    tezo_backend_tensor_get(a, out, 4, 8);
    EXPECT_EQ(out[0], -2.0f);
    EXPECT_EQ(out[1], 3.0f);

    EXPECT_TRUE(tezo_backend_buffer_copy_tensor(a, b));  // the source is host memory
    EXPECT_EQ(memcmp(b->data, in, sizeof(in)), 0);
}

// The destination's buffer decides whether a direct copy is possible, and the CPU buffer can do it
// only when it can read the source as ordinary memory. The device type does not report itself as
// host, so the answer is false and the caller must go another way.
TEST(CpuBuffer, DirectCopyRefusesANonHostSource) {
    device_buffer_type dev;
    header_ctx h;
    tezo_tensor * src = h.f32(4, "src");
    tezo_tensor * dst = h.f32(4, "dst");
    buffer_holder bs(tezo_backend_buft_alloc_buffer(dev.get(), 64));
    buffer_holder bd(tezo_backend_buft_alloc_buffer(tezo_backend_cpu_buffer_type(), 64));
    place_at_base(bs.buffer, src);
    place_at_base(bd.buffer, dst);
    EXPECT_FALSE(tezo_backend_buffer_copy_tensor(src, dst));
}
