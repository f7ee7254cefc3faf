// Moving tensor data: host memory to and from buffers, and tensor to tensor over every path.
#include "backend_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace backend_test;

namespace {

// One tensor of n floats placed at the base of its own buffer of type buft.
struct placed {
    // The order of the members matters. The tensor is created in h, so h must be initialized
    // first, and destruction runs backwards, so the buffer goes before the context that holds the
    // tensor.
    header_ctx h;
    tezo_tensor * t;
    buffer_holder b;

    // The buffer is requested with exactly n * 4 bytes, so the tensor fills it and has no slack
    // behind it.
    placed(tezo_backend_buffer_type * buft, int64_t n)
        : t(h.f32(n)), b(tezo_backend_buft_alloc_buffer(buft, (size_t) n * sizeof(float))) {
        place_at_base(b.buffer, t);
    }
};

// Consecutive values make every element distinct, so a shifted or partial copy shows up: ramp(16,
// 3) runs from 3 to 18.
std::vector<float> ramp(size_t n, float start) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = start + (float) i;
    }
    return v;
}

} // namespace

TEST(TensorTransfer, ZeroBytesCallNoBufferOperation) {
    device_buffer_type dev;
    placed p(dev.get(), 4);
    float x = 0;
    tezo_backend_tensor_set(p.t, &x, 0, 0);
    // The tensor has 16 bytes, so offset 16 is allowed for an empty range: 16 <= 16 - 0. One byte
    // further would be fatal, as the death test below shows with { 17, 0 }.
    tezo_backend_tensor_get(p.t, &x, 16, 0);  // offset at the very end
    EXPECT_EQ(dev.calls.sets + dev.calls.gets, 0);
}

TEST(TensorTransfer, TheLastByteIsInRange) {
    device_buffer_type dev;
    placed p(dev.get(), 4);
    const float in[2] = { 5, 6 };
    // Eight bytes at offset 8 end exactly at the tensor's 16 bytes, the largest offset this size
    // allows. They land in elements 2 and 3; elements 0 and 1 are never written, so they are not
    // compared.
    tezo_backend_tensor_set(p.t, in, 8, 8);
    float out[4] = {};
    tezo_backend_tensor_get(p.t, out, 0, 16);
    EXPECT_EQ(out[2], 5.0f);
    EXPECT_EQ(out[3], 6.0f);
    EXPECT_EQ(dev.calls.last_set_offset, 8u);
    EXPECT_EQ(dev.calls.last_get_size, 16u);
}

TEST(TensorTransfer, AViewGoesThroughItsSourcesBuffer) {
    device_buffer_type dev;
    placed p(dev.get(), 8);
    tezo_tensor * view = tezo_view_1d(p.h.ctx, p.t, 2, 8);  // no buffer of its own
    // The context allocates no data, so the view's address is set by hand. 8 bytes are two floats,
    // which makes element 0 of the view element 2 of the source.
    view->data = (char *) p.t->data + 8;
    ASSERT_EQ(view->buffer, nullptr);
    const float in[2] = { 7, 9 };
    tezo_backend_tensor_set(view, in, 0, sizeof(in));
    EXPECT_EQ(dev.calls.sets, 1);
    EXPECT_EQ(static_cast<float *>(p.t->data)[2], 7.0f);
    float out[2] = {};
    tezo_backend_tensor_get(view, out, 0, sizeof(out));
    EXPECT_EQ(out[1], 9.0f);
}

TEST(TensorTransferDeathTest, BrokenPreconditionsAreFatal) {
    header_ctx h;
    tezo_tensor * bare = h.f32(4);  // neither buffer nor data
    // The buffer has 64 bytes but t only 16. Ranges such as { 1, 16 } would still fit the buffer,
    // so they can be refused only by checking against the tensor's own size.
    buffer_holder b(tezo_backend_buft_alloc_buffer(tezo_backend_cpu_buffer_type(), 64));
    tezo_tensor * unplaced = h.f32(4);
    unplaced->buffer = b.buffer;  // a buffer but no data
    tezo_tensor * t = h.f32(4);
    place_at_base(b.buffer, t);
    float x[8] = {};

    // Zero bytes are no excuse.
    EXPECT_DEATH(tezo_backend_tensor_set(bare, x, 0, 0), assert_regex("buf != NULL && \"tensor buffer not set\""));
    // bare lacks data as well, yet the message is about the buffer: that check comes first.
    EXPECT_DEATH(tezo_backend_tensor_get(bare, x, 0, 0), assert_regex("buf != NULL && \"tensor buffer not set\""));
    EXPECT_DEATH(tezo_backend_tensor_set(unplaced, x, 0, 0),
                 assert_regex("tensor->data != NULL && \"tensor not allocated\""));
    EXPECT_DEATH(tezo_backend_tensor_get(unplaced, x, 0, 0),
                 assert_regex("tensor->data != NULL && \"tensor not allocated\""));

    // The size is compared before it is subtracted. Otherwise a size above 16 would make the
    // unsigned difference wrap to a huge limit that nearly any offset satisfies.
    const std::string write_oob = assert_regex(
        "size <= tezo_nbytes(tensor) && offset <= tezo_nbytes(tensor) - size && \"tensor write out of bounds\"");
    const std::string read_oob = assert_regex(
        "size <= tezo_nbytes(tensor) && offset <= tezo_nbytes(tensor) - size && \"tensor read out of bounds\"");
    // One byte too many, and ranges whose sum would wrap around to look small.
    const struct { size_t offset, size; } out_of_range[] = {
        { 0, 17 }, { 1, 16 }, { 17, 0 }, { SIZE_MAX, 2 }, { 2, SIZE_MAX }, { SIZE_MAX - 7, 8 },
    };
    // With 16 bytes in t, { 1, 16 } fails because 1 > 16 - 16. A check on offset + size would let
    // the last three through: SIZE_MAX + 2 wraps to 1, as does 2 + SIZE_MAX, and (SIZE_MAX - 7) +
    // 8 wraps to 0.
    for (const auto & c : out_of_range) {
        EXPECT_DEATH(tezo_backend_tensor_set(t, x, c.offset, c.size), write_oob) << c.offset << " " << c.size;
        EXPECT_DEATH(tezo_backend_tensor_get(t, x, c.offset, c.size), read_oob) << c.offset << " " << c.size;
    }

    tezo_backend * cpu = tezo_backend_cpu_init();
    // The asynchronous calls must apply the same checks, with the same messages, as the
    // synchronous ones, even for zero bytes.
    EXPECT_DEATH(tezo_backend_tensor_set_async(cpu, unplaced, x, 0, 0),
                 assert_regex("tensor->data != NULL && \"tensor not allocated\""));
    EXPECT_DEATH(tezo_backend_tensor_get_async(cpu, unplaced, x, 0, 0),
                 assert_regex("tensor->data != NULL && \"tensor not allocated\""));
    EXPECT_DEATH(tezo_backend_tensor_set_async(cpu, t, x, SIZE_MAX, 2), write_oob);
    // 12 + 8 runs four bytes past the end: the offset may be at most 16 - 8 = 8.
    EXPECT_DEATH(tezo_backend_tensor_get_async(cpu, t, x, 12, 8), read_oob);
    tezo_backend_free(cpu);
}

TEST(TensorCopyDeathTest, DifferentLayoutsAreFatal) {
    header_ctx h;
    // All three tensors hold 16 bytes, so an equal byte count is not enough to allow a copy: b
    // differs in shape and c in type. None of them has a buffer, so the layout must be checked
    // before any buffer is used.
    tezo_tensor * a = h.f32(4);
    tezo_tensor * b = tezo_new_tensor_2d(h.ctx, TEZO_TYPE_F32, 2, 2);
    tezo_tensor * c = tezo_new_tensor_1d(h.ctx, TEZO_TYPE_I32, 4);
    const std::string text = assert_regex("tezo_are_same_layout(src, dst) && \"cannot copy tensors with different layouts\"");
    EXPECT_DEATH(tezo_backend_tensor_copy(a, b), text);
    EXPECT_DEATH(tezo_backend_tensor_copy(a, c), text);
    tezo_backend * cpu = tezo_backend_cpu_init();
    EXPECT_DEATH(tezo_backend_tensor_copy_async(cpu, cpu, a, c), text);
    tezo_backend_free(cpu);
}

TEST(TensorCopy, OntoItselfDoesNothing) {
    device_buffer_type dev;
    placed p(dev.get(), 4);
    // Source and destination are the same pointer, so both forms of the copy must return before
    // reaching a buffer operation.
    tezo_backend_tensor_copy(p.t, p.t);
    tezo_backend * cpu = tezo_backend_cpu_init();
    tezo_backend_tensor_copy_async(cpu, cpu, p.t, p.t);
    tezo_backend_free(cpu);
    EXPECT_EQ(dev.calls.sets + dev.calls.gets + dev.calls.copies, 0);
}

// Which path each pair of memories takes, and that the bytes arrive.
TEST(TensorCopy, TakesTheMostDirectPath) {
    // One row of the table: where each side lives, whether the destination offers a direct copy,
    // and the calls the device counters should show afterwards. Host buffers have no counters
    // here, so in the host to host row only the bytes are checked.
    struct path_case {
        const char * name;
        bool src_host, dst_host, dst_direct;
        int dst_sets, src_gets, dst_copies;
    };
    const path_case cases[] = {
        { "host to device: a write of the destination",   true,  false, true,  1, 0, 0 },
        { "device to host: a read of the source",          false, true,  false, 0, 1, 0 },
        { "host to host: a write of the destination",      true,  true,  false, 0, 0, 0 },
        { "device to device, direct",                       false, false, true,  0, 0, 1 },
        { "device to device, through host memory",          false, false, false, 1, 1, 0 },
    };
    for (const path_case & c : cases) {
        SCOPED_TRACE(c.name);
        device_buffer_type src_dev;
        device_options dst_opts;
        dst_opts.direct_copy = c.dst_direct;
        // Both device sides share one type when the copy is direct, so the destination can read the source.
        device_buffer_type dst_dev(dst_opts);
        // In the direct row both tensors use dst_dev and src_dev stays idle. The other rows keep
        // the two devices apart, so that reads of the source and writes of the destination are
        // counted separately.
        device_buffer_type & src_type = (!c.src_host && !c.dst_host && c.dst_direct) ? dst_dev : src_dev;

        placed src(c.src_host ? tezo_backend_cpu_buffer_type() : src_type.get(), 16);
        placed dst(c.dst_host ? tezo_backend_cpu_buffer_type() : dst_dev.get(), 16);
        const std::vector<float> in = ramp(16, 3);
        // The source is filled through its data pointer, not with tezo_backend_tensor_set, so that
        // the counters see only the calls made by the copy.
        memcpy(src.t->data, in.data(), 64);

        tezo_backend_tensor_copy(src.t, dst.t);
        EXPECT_EQ(memcmp(dst.t->data, in.data(), 64), 0);

        if (!c.dst_host) {
            EXPECT_EQ(dst_dev.calls.sets, c.dst_sets);
            EXPECT_EQ(dst_dev.calls.copies, c.dst_copies);
        }
        // When both sides share dst_dev, src_dev's counters say nothing about the copy, so they
        // are skipped.
        if (!c.src_host && &src_type == &src_dev) {
            EXPECT_EQ(src_dev.calls.gets, c.src_gets);
        }
    }
}

TEST(TensorCopy, FromHostMemoryNeverAsksTheDestinationToCopy) {
    device_options opts;
    // The direct copy is on offer, so a copy count of zero shows that a source in host memory is
    // recognized before the destination is asked.
    opts.direct_copy = true;
    device_buffer_type dev(opts);
    placed src(tezo_backend_cpu_buffer_type(), 4);
    placed dst(dev.get(), 4);
    tezo_backend_tensor_copy(src.t, dst.t);
    EXPECT_EQ(dev.calls.copies, 0);
    EXPECT_EQ(dev.calls.sets, 1);
    EXPECT_EQ(dev.calls.last_set_data, src.t->data);  // straight from the source's memory
}

TEST(TensorCopy, ThroughHostMemoryUsesOneBlockOfTheSourceSize) {
    device_buffer_type src_dev;
    device_buffer_type dst_dev;
    placed src(src_dev.get(), 10);
    placed dst(dst_dev.get(), 10);
    // The tensors are never filled, since this test looks at the number, size and addresses of the
    // calls. One read and one write of 40 bytes each mean that the data is not split into chunks.
    tezo_backend_tensor_copy(src.t, dst.t);
    EXPECT_EQ(src_dev.calls.gets, 1);
    EXPECT_EQ(dst_dev.calls.sets, 1);
    EXPECT_EQ(src_dev.calls.last_get_size, tezo_nbytes(src.t));
    EXPECT_EQ(dst_dev.calls.last_set_size, tezo_nbytes(src.t));
    EXPECT_EQ(src_dev.calls.last_get_offset, 0u);
    EXPECT_EQ(src_dev.calls.last_get_data, dst_dev.calls.last_set_data);  // the same temporary block
}
