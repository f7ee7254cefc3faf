// Placing tensors: the two primitives, the linear allocator, context placement with its split
// at the largest buffer size, and multi-buffers.
#include "tezo/backend/backend_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace backend_test;

namespace {

// Distance in bytes from the buffer's base to the tensor's data. It means something only for a
// tensor whose memory lies in that same buffer, so the split test passes t->buffer here and not
// the multi-buffer it got back.
size_t offset_in(tezo_backend_buffer * buffer, const tezo_tensor * t) {
    return (size_t) ((char *) t->data - (char *) tezo_backend_buffer_get_base(buffer));
}

// Options that change only the largest buffer size, the limit at which context placement closes
// one buffer and starts the next.
device_options limited(size_t max_size) {
    device_options opts;
    opts.max_size = max_size;
    return opts;
}

} // namespace

TEST(Tallocr, StartsAtTheFirstAlignedAddress) {
    for (size_t base_offset : { size_t(0), size_t(8), size_t(31) }) {
        device_options opts;
        opts.base_offset = base_offset;
        device_buffer_type dev(opts);
        buffer_holder b(tezo_backend_buft_alloc_buffer(dev.get(), 256));
        tezo_tallocr talloc = tezo_tallocr_new(b.buffer);
        EXPECT_EQ(talloc.buffer, b.buffer);
        EXPECT_EQ(talloc.base, tezo_backend_buffer_get_base(b.buffer));
        EXPECT_EQ(talloc.alignment, 32u);
        // The outer modulo covers a base that is already aligned: offset 0 gives 32 % 32 = 0, not
        // a wasted 32 bytes. Offset 8 gives 24, and offset 31 gives 1.
        EXPECT_EQ(talloc.offset, (32 - base_offset) % 32) << base_offset;
    }
}

TEST(Tallocr, PlacesAtAlignedOffsetsUntilTheBufferIsExactlyFull) {
    device_options opts;
    opts.alloc_pad = 4;  // the type's allocation size counts, not the tensor's bytes
    opts.hooks = true;
    device_buffer_type dev(opts);
    // Exactly the sum of the three rounded sizes below, 32 + 64 + 32, so the last allocation has
    // to succeed with nothing to spare.
    buffer_holder b(tezo_backend_buft_alloc_buffer(dev.get(), 128));
    header_ctx h;
    tezo_tensor * a = h.f32(7, "a");   // 28 + 4 bytes: 32
    tezo_tensor * c = h.f32(8, "c");   // 32 + 4 bytes: 64
    tezo_tensor * d = h.f32(1, "d");   // 4 + 4 bytes: 32
    tezo_tallocr talloc = tezo_tallocr_new(b.buffer);
    tezo_tallocr_alloc(&talloc, a);
    tezo_tallocr_alloc(&talloc, c);
    tezo_tallocr_alloc(&talloc, d);
    EXPECT_EQ(offset_in(b.buffer, a), 0u);
    EXPECT_EQ(offset_in(b.buffer, c), 32u);
    EXPECT_EQ(offset_in(b.buffer, d), 96u);
    // The offset moves by rounded sizes and may equal the buffer size. A full buffer is a valid
    // state; only the next nonzero request is fatal.
    EXPECT_EQ(talloc.offset, 128u);
    EXPECT_EQ(a->buffer, b.buffer);
    // Placing through the linear allocator also runs the buffer's init hook, once for each tensor.
    EXPECT_EQ(dev.calls.init_tensors, 3);
}

TEST(TallocrDeathTest, ANonZeroSizeIntoAFullBufferIsFatal) {
    buffer_holder b(tezo_backend_buft_alloc_buffer(tezo_backend_cpu_buffer_type(), 32));  // 64 bytes
    header_ctx h;
    // 16 floats take 64 bytes, the whole buffer, so the next request finds 0 bytes available.
    tezo_tensor * fill = h.f32(16, "fill");
    tezo_tensor * more = h.f32(1, "more");
    tezo_tallocr talloc = tezo_tallocr_new(b.buffer);
    tezo_tallocr_alloc(&talloc, fill);
    // The 4 bytes of more are reported as 32 because the size is rounded up before the check. The
    // first part of the pattern is a raw regex and escapes its own parentheses, while assert_regex
    // escapes the condition it is given.
    EXPECT_DEATH(tezo_tallocr_alloc(&talloc, more),
                 "tezo_tallocr_alloc: not enough space in the buffer to allocate more \\(needed 32, available 0\\)\n" +
                     assert_regex("!\"not enough space in the buffer\""));
}

TEST(TensorAlloc, PlacesAtTheLastAddressThatFits) {
    device_buffer_type dev;
    buffer_holder b(tezo_backend_buft_alloc_buffer(dev.get(), 64));
    header_ctx h;
    tezo_tensor * t = h.f32(4);
    char * base = (char *) tezo_backend_buffer_get_base(b.buffer);
    // The 16 bytes end exactly at 48 + 16 = 64, the buffer's size. Offset 48 is not a multiple of
    // 32, so this primitive takes the address as given; keeping to the alignment is up to its
    // caller.
    tezo_backend_tensor_alloc(b.buffer, t, base + 48);
    EXPECT_EQ(t->buffer, b.buffer);
    EXPECT_EQ(t->data, base + 48);
}

TEST(TensorAllocDeathTest, ChecksInOrder) {
    device_buffer_type dev;
    buffer_holder b(tezo_backend_buft_alloc_buffer(dev.get(), 64));
    buffer_holder other(tezo_backend_buft_alloc_buffer(dev.get(), 64));
    char * base = (char *) tezo_backend_buffer_get_base(b.buffer);
    header_ctx h;
    // This tensor ends up with both a buffer and data, so getting the message about the buffer
    // shows that this check comes before the one on data.
    tezo_tensor * placed = h.f32(4);
    place_at_base(other.buffer, placed);
    tezo_tensor * with_data = h.f32(4);
    with_data->data = base;
    tezo_tensor * view = tezo_view_1d(h.ctx, with_data, 2, 0);
    // A view made from a source that has data gets a data pointer at once. Left in place, it would
    // stop the call at the data check, and the view_src check would not be reached.
    view->data = nullptr;
    tezo_tensor * t = h.f32(4);  // 16 bytes

    EXPECT_DEATH(tezo_backend_tensor_alloc(b.buffer, placed, base), assert_regex("tensor->buffer == NULL"));
    EXPECT_DEATH(tezo_backend_tensor_alloc(b.buffer, with_data, base), assert_regex("tensor->data == NULL"));
    EXPECT_DEATH(tezo_backend_tensor_alloc(b.buffer, view, base), assert_regex("tensor->view_src == NULL"));
    EXPECT_DEATH(tezo_backend_tensor_alloc(b.buffer, t, base - 1),
                 assert_regex("addr >= tezo_backend_buffer_get_base(buffer)"));
    // The size is compared with the room left, not added to the offset, so no sum can wrap. The
    // first half of the condition has to come first, since it keeps the subtraction from going
    // below zero.
    const std::string past_end = assert_regex(
        "offs <= tezo_backend_buffer_get_size(buffer) && "
        "tezo_backend_buffer_get_alloc_size(buffer, tensor) <= tezo_backend_buffer_get_size(buffer) - offs");
    // Offset 49 passes the first half but leaves 15 bytes for a tensor of 16. Offset 1000 on the
    // next line already fails the first half.
    EXPECT_DEATH(tezo_backend_tensor_alloc(b.buffer, t, base + 49), past_end);
    EXPECT_DEATH(tezo_backend_tensor_alloc(b.buffer, t, base + 1000), past_end);
    // An address so far on that adding the size would wrap is still past the end.
    EXPECT_DEATH(tezo_backend_tensor_alloc(b.buffer, t, (void *) (UINTPTR_MAX - 4)), past_end);
}

TEST(ViewInit, PointsAtTheSourcesMemory) {
    device_options opts;
    opts.hooks = true;
    device_buffer_type dev(opts);
    buffer_holder src_buf(tezo_backend_buft_alloc_buffer(dev.get(), 64));
    buffer_holder view_buf(tezo_backend_buft_alloc_buffer(dev.get(), 64));
    header_ctx h;
    tezo_tensor * src = h.f32(16);
    place_at_base(src_buf.buffer, src);
    tezo_tensor * view = tezo_view_1d(h.ctx, src, 4, 24);
    // The view is handed a different buffer from its source's on purpose: its buffer field takes
    // the one passed in, while its data is computed from the source's data plus the view offset of
    // 24 bytes.
    tezo_backend_view_init(view_buf.buffer, view);
    EXPECT_EQ(view->buffer, view_buf.buffer);
    EXPECT_EQ(view->data, (char *) src->data + 24);
    // One init call comes from placing the source and one from the view, so views run the hook as
    // well.
    EXPECT_EQ(dev.calls.init_tensors, 2);
}

TEST(ViewInitDeathTest, ChecksInOrder) {
    device_buffer_type dev;
    buffer_holder b(tezo_backend_buft_alloc_buffer(dev.get(), 64));
    header_ctx h;
    tezo_tensor * plain = h.f32(4);
    tezo_tensor * unplaced_src = h.f32(4);
    // This source has neither buffer nor data, so the message about its buffer shows that the
    // buffer is checked before the data.
    tezo_tensor * view_of_unplaced = tezo_view_1d(h.ctx, unplaced_src, 2, 0);
    tezo_tensor * src_without_data = h.f32(4);
    // Setting the buffer by hand and leaving data null lets a view of this tensor pass the check
    // on the source's buffer and stop at the one on its data.
    src_without_data->buffer = b.buffer;
    tezo_tensor * view_without_data = tezo_view_1d(h.ctx, src_without_data, 2, 0);
    // The source of this view is unplaced too, so it would fail a later check as well. The message
    // about the view's own buffer proves that one runs first.
    tezo_tensor * placed_view = tezo_view_1d(h.ctx, plain, 2, 0);
    placed_view->buffer = b.buffer;

    EXPECT_DEATH(tezo_backend_view_init(b.buffer, placed_view), assert_regex("tensor->buffer == NULL"));
    EXPECT_DEATH(tezo_backend_view_init(b.buffer, plain), assert_regex("tensor->view_src != NULL"));
    EXPECT_DEATH(tezo_backend_view_init(b.buffer, view_of_unplaced), assert_regex("tensor->view_src->buffer != NULL"));
    EXPECT_DEATH(tezo_backend_view_init(b.buffer, view_without_data), assert_regex("tensor->view_src->data != NULL"));
}

TEST(AllocCtxTensors, NothingToPlaceGivesNullAndAllocatesNothing) {
    device_buffer_type dev;
    header_ctx empty;
    EXPECT_EQ(tezo_backend_alloc_ctx_tensors_from_buft(empty.ctx, dev.get()), nullptr);

    buffer_holder elsewhere(tezo_backend_buft_alloc_buffer(dev.get(), 64));
    header_ctx h;
    tezo_tensor * placed = h.f32(4);
    place_at_base(elsewhere.buffer, placed);
    tezo_tensor * view = tezo_view_1d(h.ctx, placed, 2, 8);
    // Now both the tensor and its view have a buffer. The context is not empty, as the first one
    // was, but nothing in it is left to place.
    tezo_backend_view_init(elsewhere.buffer, view);
    EXPECT_EQ(tezo_backend_alloc_ctx_tensors_from_buft(h.ctx, dev.get()), nullptr);
    EXPECT_EQ(dev.calls.allocs, 1);  // only the test's own buffer
}

TEST(AllocCtxTensorsDeathTest, TheContextMustHoldHeadersOnly) {
    // The last field is the no_alloc flag, which header_ctx sets to true. With false, the context
    // stores tensor data itself, and the placement call refuses it.
    tezo_context * ctx = tezo_init({ 1024, nullptr, false });
    EXPECT_DEATH(tezo_backend_alloc_ctx_tensors_from_buft(ctx, tezo_backend_cpu_buffer_type()),
                 assert_regex("tezo_get_no_alloc(ctx) == true"));
    tezo_free(ctx);
}

TEST(AllocCtxTensors, OneBufferOfTheAlignedSizes) {
    device_options opts;
    // One extra byte is enough to tell the type's allocation size from the tensor's own bytes: b
    // has 64 bytes, already aligned, but 65 round up to 96.
    opts.alloc_pad = 1;
    device_buffer_type dev(opts);
    header_ctx h;
    tezo_tensor * a = h.f32(3);   // 12 + 1 bytes: 32
    tezo_tensor * b = h.f32(16);  // 64 + 1 bytes: 96
    tezo_tensor * view = tezo_view_1d(h.ctx, b, 4, 16);
    tezo_tensor * c = h.f32(1);   // 4 + 1 bytes: 32
    buffer_holder buf(tezo_backend_alloc_ctx_tensors_from_buft(h.ctx, dev.get()));
    ASSERT_NE(buf.buffer, nullptr);
    EXPECT_FALSE(tezo_backend_buffer_is_multi_buffer(buf.buffer));
    // The buffer is requested once, for 32 + 96 + 32 = 160 bytes. The view adds nothing, although
    // it stands between b and c in the context, and c follows b directly at 32 + 96 = 128.
    EXPECT_EQ(dev.calls.alloc_sizes, std::vector<size_t>{ 160 });
    EXPECT_EQ(offset_in(buf.buffer, a), 0u);
    EXPECT_EQ(offset_in(buf.buffer, b), 32u);
    EXPECT_EQ(offset_in(buf.buffer, c), 128u);
    EXPECT_EQ(view->buffer, buf.buffer);
    EXPECT_EQ(view->data, (char *) b->data + 16);
}

TEST(AllocCtxTensors, SplitsAtTheLargestBufferIntoAMultiBuffer) {
    device_buffer_type dev(limited(128));
    header_ctx h;
    tezo_tensor * t[3] = { h.f32(10, "t0"), h.f32(10, "t1"), h.f32(10, "t2") };  // 40 bytes each, 64 aligned
    tezo_backend_buffer * buffer = tezo_backend_alloc_ctx_tensors_from_buft(h.ctx, dev.get());
    ASSERT_NE(buffer, nullptr);
    // The first two tensors reach 64 + 64 = 128, which still fits since the limit itself is
    // allowed. The third would make 192, so it starts a second buffer of 64.
    EXPECT_EQ(dev.calls.alloc_sizes, (std::vector<size_t>{ 128, 64 }));
    ASSERT_TRUE(tezo_backend_buffer_is_multi_buffer(buffer));
    EXPECT_EQ(tezo_backend_buffer_get_size(buffer), 128u + 64u);
    EXPECT_EQ(tezo_backend_buffer_get_type(buffer), dev.get());
    EXPECT_STREQ(tezo_backend_buffer_name(buffer), "DEVICE");

    // Tensors name the combined buffer that holds them, never the multi-buffer.
    EXPECT_EQ(t[0]->buffer, t[1]->buffer);
    EXPECT_NE(t[2]->buffer, t[0]->buffer);
    EXPECT_NE(t[0]->buffer, buffer);
    EXPECT_EQ(offset_in(t[0]->buffer, t[0]), 0u);
    EXPECT_EQ(offset_in(t[0]->buffer, t[1]), 64u);
    EXPECT_EQ(offset_in(t[2]->buffer, t[2]), 0u);

    // The test frees the multi-buffer itself, without a holder, so that it can count the frees.
    // One call releases both combined buffers.
    tezo_backend_buffer_free(buffer);
    EXPECT_EQ(dev.calls.frees, 2);
}

TEST(AllocCtxTensors, ATensorOfTheLargestSizeGetsABufferOfItsOwn) {
    device_buffer_type dev(limited(128));
    header_ctx h;
    h.f32(8);
    h.f32(32);  // 128 bytes
    h.f32(8);
    buffer_holder buf(tezo_backend_alloc_ctx_tensors_from_buft(h.ctx, dev.get()));
    ASSERT_NE(buf.buffer, nullptr);
    // 32 + 128 goes over the limit, so the first tensor's range is closed at 32. The middle tensor
    // then fills a buffer alone, and 128 + 32 goes over again, which leaves the last one in a
    // third.
    EXPECT_EQ(dev.calls.alloc_sizes, (std::vector<size_t>{ 32, 128, 32 }));
}

TEST(AllocCtxTensors, ATensorLargerThanTheLargestBufferIsRefusedAndNothingIsKept) {
    device_buffer_type dev(limited(128));
    header_ctx h;
    tezo_tensor * first = h.f32(32, "first");
    tezo_tensor * view = tezo_view_1d(h.ctx, first, 4, 0);
    // Adding 32 to the full 128 closes the first range, which gets its buffer. This tensor is
    // still waiting for one when big is reached, so a single buffer has been allocated and has to
    // be released.
    tezo_tensor * second = h.f32(8, "second");
    tezo_tensor * big = h.f32(33, "big");  // 132 bytes, 160 aligned
    testing::internal::CaptureStderr();
    EXPECT_EQ(tezo_backend_alloc_ctx_tensors_from_buft(h.ctx, dev.get()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tezo_backend_alloc_ctx_tensors_from_buft: tensor big is too large to fit in a DEVICE buffer "
              "(tensor size: 160, max buffer size: 128)\n");
    EXPECT_EQ(dev.calls.allocs, 1);  // the first range was placed before big was reached
    EXPECT_EQ(dev.calls.frees, 1);
    // Tensors that were placed, the view among them, must not keep pointers into the released
    // buffer. All four end as they began, with neither buffer nor data.
    for (tezo_tensor * t : { first, view, second, big }) {
        EXPECT_EQ(t->buffer, nullptr) << t->name;
        EXPECT_EQ(t->data, nullptr) << t->name;
    }
}

TEST(AllocCtxTensors, AFailedBufferReleasesTheEarlierOnesAndTheirTensors) {
    device_options opts = limited(64);
    // Counted from zero: two allocations succeed and the third fails. The failed one is counted in
    // allocs too, hence 3 allocations against 2 frees.
    opts.fail_alloc_at = 2;
    device_buffer_type dev(opts);
    // Comes from the CPU type, so it neither shows up in the counts of dev nor uses up one of its
    // allocations.
    buffer_holder elsewhere(tezo_backend_buft_alloc_buffer(tezo_backend_cpu_buffer_type(), 64));
    header_ctx h;
    tezo_tensor * outside = h.f32(4, "outside");  // placed before the call: left alone
    place_at_base(elsewhere.buffer, outside);
    tezo_tensor * outside_view = tezo_view_1d(h.ctx, outside, 2, 4);  // has data, no buffer yet
    tezo_tensor * t[3] = { h.f32(16, "t0"), h.f32(16, "t1"), h.f32(16, "t2") };
    // This pointer was set when the view was made, not by the placement call. Undoing the call
    // therefore has to leave this value in place, whereas the data of t0 to t2 goes back to null.
    void * outside_view_data = outside_view->data;
    ASSERT_NE(outside_view_data, nullptr);

    EXPECT_EQ(tezo_backend_alloc_ctx_tensors_from_buft(h.ctx, dev.get()), nullptr);
    EXPECT_EQ(dev.calls.allocs, 3);
    EXPECT_EQ(dev.calls.frees, 2);
    for (tezo_tensor * x : t) {
        EXPECT_EQ(x->buffer, nullptr) << x->name;
        EXPECT_EQ(x->data, nullptr) << x->name;
    }
    // The view was placed in a released buffer: it is back as it was.
    EXPECT_EQ(outside_view->buffer, nullptr);
    EXPECT_EQ(outside_view->data, outside_view_data);
    EXPECT_EQ(outside->buffer, elsewhere.buffer);
}

TEST(AllocCtxTensors, AViewInALaterRangePointsIntoItsSourcesBuffer) {
    device_buffer_type dev(limited(128));
    header_ctx h;
    tezo_tensor * a = h.f32(16, "a");
    h.f32(16, "b");
    tezo_tensor * c = h.f32(16, "c");  // starts the second range
    tezo_tensor * view = tezo_view_1d(h.ctx, a, 4, 8);
    tezo_backend_buffer * buffer = tezo_backend_alloc_ctx_tensors_from_buft(h.ctx, dev.get());
    ASSERT_NE(buffer, nullptr);
    // The buffer field names the buffer of the range the view falls in, while data follows the
    // source. For such a view, an offset from the base of its own buffer is meaningless.
    EXPECT_EQ(view->buffer, c->buffer);
    EXPECT_NE(view->buffer, a->buffer);
    EXPECT_EQ(view->data, (char *) a->data + 8);
    tezo_backend_buffer_free(buffer);
}

TEST(AllocCtxTensors, WithTheCpuBackendsDefaultType) {
    header_ctx h;
    tezo_tensor * a = h.f32(10);
    tezo_tensor * b = h.f32(10);
    tezo_backend * cpu = tezo_backend_cpu_init();
    buffer_holder buf(tezo_backend_alloc_ctx_tensors(h.ctx, cpu));
    // The backend is freed before the buffer is looked at: the buffer and its type do not depend
    // on the backend that was used to allocate it.
    tezo_backend_free(cpu);
    ASSERT_NE(buf.buffer, nullptr);
    EXPECT_EQ(tezo_backend_buffer_get_type(buf.buffer), tezo_backend_cpu_buffer_type());
    // Each tensor's 40 bytes round up to 64, which makes 128. The CPU type's buffer reports 32
    // bytes more than was asked of it.
    EXPECT_EQ(tezo_backend_buffer_get_size(buf.buffer), 128u + 32u);
    EXPECT_EQ(a->data, tezo_backend_buffer_get_base(buf.buffer));
    EXPECT_EQ((char *) b->data, (char *) a->data + 64);
}

TEST(MultiBuffer, ActsOnEveryCombinedBuffer) {
    device_buffer_type dev;
    // No holders for these: the multi-buffer takes them over and frees them along with itself, so
    // a holder would free them a second time.
    tezo_backend_buffer * parts[3] = {
        tezo_backend_buft_alloc_buffer(dev.get(), 16),
        tezo_backend_buft_alloc_buffer(dev.get(), 32),
        tezo_backend_buft_alloc_buffer(dev.get(), 48),
    };
    tezo_backend_buffer * multi = tezo_backend_multi_buffer_alloc_buffer(parts, 3);
    parts[0] = nullptr;  // the array was copied
    EXPECT_EQ(tezo_backend_buffer_get_size(multi), 96u);
    EXPECT_EQ(multi->usage, TEZO_BACKEND_BUFFER_USAGE_ANY);

    tezo_backend_buffer_clear(multi, 0x3c);
    EXPECT_EQ(dev.calls.clears, 3);
    EXPECT_EQ(dev.calls.last_clear_value, 0x3c);

    // Usage set on the multi-buffer is passed on to its parts. Only parts 1 and 2 are checked
    // because the pointer to the first was cleared above.
    tezo_backend_buffer_set_usage(multi, TEZO_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(multi->usage, TEZO_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(parts[1]->usage, TEZO_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(parts[2]->usage, TEZO_BACKEND_BUFFER_USAGE_WEIGHTS);

    tezo_backend_buffer_free(multi);
    EXPECT_EQ(dev.calls.frees, 3);
}

TEST(MultiBufferDeathTest, SettingUsageOnAnotherBufferIsFatal) {
    buffer_holder b(tezo_backend_buft_alloc_buffer(tezo_backend_cpu_buffer_type(), 16));
    EXPECT_FALSE(tezo_backend_buffer_is_multi_buffer(b.buffer));
    // The general call accepts both kinds of buffer, as the test above shows for a multi-buffer.
    // This one is for multi-buffers only and checks that before it touches any parts.
    EXPECT_DEATH(tezo_backend_multi_buffer_set_usage(b.buffer, TEZO_BACKEND_BUFFER_USAGE_WEIGHTS),
                 assert_regex("tezo_backend_buffer_is_multi_buffer(buffer)"));
}
