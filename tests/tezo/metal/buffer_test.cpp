// The "Metal" buffer type: allocation in whole pages, wrapped memory as one device buffer or as
// overlapping views, the refusals, the size report, the buffer operations and the lookup of a
// tensor's view.
#include "metal_test.h"
#include "support/device_buffer.h"
#include "tezo-alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace metal_test;

namespace {

// Makes Metal buffers by allocating from the buffer type and by wrapping memory the test owns,
// then looks into their context to see how the memory was cut into device buffers. Tests that need
// a device install a simulated one first, often with a small largest buffer so that limits are
// reached with little memory. The device takes only whole pages at page starts, which shapes the
// expected sizes. A wrapped buffer is freed while the memory below it still exists. The later
// tests move tensor data and try the type with no device.
const size_t KiB = 1024;
const size_t MiB = 1024 * 1024;

// The cast is unchecked, so b must be a Metal buffer, allocated or wrapped.
tezo_backend_metal_buffer_context * context_of(tezo_backend_buffer * b) {
    return static_cast<tezo_backend_metal_buffer_context *>(b->context);
}

// Page-aligned memory of n bytes, freed with the object.
struct pages {
    void * p = nullptr;
    size_t n;
    explicit pages(size_t bytes) : n(bytes) { EXPECT_EQ(posix_memalign(&p, tezo::mtl::page_size(), bytes), 0); }
    ~pages() { free(p); }
    char * at(size_t offset) const { return (char *) p + offset; }
};

tezo::mtl::standin_config small_device(size_t max_buffer) {
    tezo::mtl::standin_config c;
    c.max_buffer_length = max_buffer;
    return c;
}

} // namespace

TEST(MetalBuffer, TypeRecord) {
    scoped_standin standin(small_device(8 * MiB));
    tezo_backend_buffer_type * buft = tezo_backend_metal_buffer_type();
    EXPECT_STREQ(tezo_backend_buft_name(buft), "Metal");
    EXPECT_EQ(tezo_backend_buft_get_alignment(buft), 32u);
    EXPECT_EQ(tezo_backend_buft_get_max_size(buft), 8 * MiB);
    EXPECT_TRUE(tezo_backend_buft_is_host(buft));
    EXPECT_EQ(buft->iface.get_alloc_size, nullptr);

    log_recorder log;
    metal_backend metal;
    ASSERT_NE(metal.backend, nullptr);
    tezo_backend * cpu = tezo_backend_cpu_init();
    EXPECT_TRUE(tezo_backend_buft_supports_backend(buft, metal.backend));
    EXPECT_TRUE(tezo_backend_buft_supports_backend(buft, cpu));
    tezo_backend_free(cpu);
}

TEST(MetalBuffer, AllocationTakesWholePages) {
    scoped_standin standin;
    log_recorder log;
    const size_t page = tezo::mtl::page_size();
    for (const size_t asked : { (size_t) 1, page, page + 1, (size_t) 0 }) {
        SCOPED_TRACE(asked);
        tezo_backend_buffer * b = tezo_backend_buft_alloc_buffer(tezo_backend_metal_buffer_type(), asked);
        ASSERT_NE(b, nullptr) << log.all();
        tezo_backend_metal_buffer_context * ctx = context_of(b);
        // Rounds up: with pages of 4096 bytes, 4096 bytes take one page and 4097 take two. A
        // request of 0 bytes takes one page as well, since the device refuses a length of zero.
        const size_t pages_needed = asked == 0 ? 1 : (asked + page - 1) / page;
        EXPECT_EQ(ctx->all_size, pages_needed * page);
        EXPECT_TRUE(ctx->owned);
        ASSERT_EQ(ctx->n_buffers, 1);
        // The requested size is kept beside the rounded one: all_size and the device buffer's
        // length count whole pages.
        EXPECT_EQ(ctx->buffers[0].size, asked);
        EXPECT_EQ(ctx->buffers[0].metal->length(), pages_needed * page);
        EXPECT_EQ(tezo_backend_buffer_get_size(b), asked);
        EXPECT_EQ((uintptr_t) tezo_backend_buffer_get_base(b) % page, 0u);
        tezo_backend_buffer_free(b);
    }
    EXPECT_EQ(log.count("allocated buffer"), 0);  // allocation reports nothing
}

TEST(MetalBuffer, WrappingMovesTheStartToItsPage) {
    scoped_standin standin;
    log_recorder log;
    pages mem(4 * tezo::mtl::page_size());
    char * data = mem.at(100);
    const size_t size = 2 * tezo::mtl::page_size();
    tezo_backend_buffer * b = tezo_backend_metal_buffer_from_ptr(data, size, 512);
    ASSERT_NE(b, nullptr);
    tezo_backend_metal_buffer_context * ctx = context_of(b);
    EXPECT_FALSE(ctx->owned);
    EXPECT_EQ(ctx->all_data, data);
    ASSERT_EQ(ctx->n_buffers, 1);
    // The device needs a page start, so the view begins 100 bytes before data and is 100 bytes
    // longer. With 4096-byte pages, 8192 + 100 = 8292 bytes round up to three pages, 12288 bytes.
    EXPECT_EQ(ctx->buffers[0].data, mem.at(0));
    EXPECT_EQ(ctx->buffers[0].size, size + 100);
    EXPECT_EQ(ctx->buffers[0].metal->length(), 3 * tezo::mtl::page_size());
    // The framework buffer covers the caller's memory, from data on.
    EXPECT_EQ(tezo_backend_buffer_get_base(b), data);
    EXPECT_EQ(tezo_backend_buffer_get_size(b), size);
    // Three pages of 4096 bytes are 0.0117 MiB; larger pages would print another figure.
    EXPECT_EQ(log.count("tezo_backend_metal_log_allocated_size: allocated buffer, size =     0.01 MiB"), 1) << log.all();

    // Clearing fills the caller's region, not the rest of its pages.
    memset(mem.p, 0x11, mem.n);
    tezo_backend_buffer_clear(b, 0x22);
    EXPECT_EQ(mem.at(99)[0], 0x11);
    EXPECT_EQ(data[0], 0x22);
    EXPECT_EQ(data[size - 1], 0x22);
    EXPECT_EQ(data[size], 0x11);
    tezo_backend_buffer_free(b);
    EXPECT_EQ(mem.at(100)[0], 0x22);  // the memory stays the caller's
}

TEST(MetalBuffer, RegionLongerThanTheLargestBufferGetsOverlappingViews) {
    // The example scaled down: largest buffer 1 MiB, largest tensor 100 KiB, a 2.5 MiB region.
    scoped_standin standin(small_device(1 * MiB));
    log_recorder log;
    const size_t page = tezo::mtl::page_size();
    pages mem(3 * MiB);
    const size_t region = 2 * MiB + 512 * KiB;
    tezo_backend_buffer * b = tezo_backend_metal_buffer_from_ptr(mem.p, region, 100 * KiB);
    ASSERT_NE(b, nullptr) << log.all();
    tezo_backend_metal_buffer_context * ctx = context_of(b);

    // With 4096-byte pages 100 KiB is 25 pages; one more gives 104 KiB, and the step is 1024 - 104
    // = 920 KiB. Views start at 0, 920 and 1840 KiB, and the last holds the remaining 720 of 2560
    // KiB. A tensor that starts just before 920 KiB ends before 1020 KiB, still inside the first
    // view.
    const size_t overlap = ((100 * KiB + page - 1) / page + 1) * page;
    const size_t step = 1 * MiB - overlap;
    ASSERT_EQ(ctx->n_buffers, 3);
    EXPECT_EQ(ctx->buffers[0].data, mem.at(0));
    EXPECT_EQ(ctx->buffers[1].data, mem.at(step));
    EXPECT_EQ(ctx->buffers[2].data, mem.at(2 * step));
    EXPECT_EQ(ctx->buffers[0].size, 1 * MiB);
    EXPECT_EQ(ctx->buffers[1].size, 1 * MiB);
    EXPECT_EQ(ctx->buffers[2].size, region - 2 * step);  // to the page-rounded end
    // Consecutive views share the overlap.
    EXPECT_EQ(mem.at(0) + ctx->buffers[0].size - (char *) ctx->buffers[1].data, (ptrdiff_t) overlap);
    // Each view's report ends with its own line end; a lone one more separates the views.
    EXPECT_EQ(log.count("allocated buffer"), 3);
    int lone = 0;
    for (const log_line & l : log.lines) {
        lone += l.text == "\n";
    }
    EXPECT_EQ(lone, 3 + 2) << log.all();

    // Every tensor of up to 100 KiB, wherever it starts, lies wholly in one view.
    tezo_context * tctx = tezo_init({ tezo_tensor_overhead(), nullptr, true });
    // The context holds no data, so buffer and data are set by hand and one tensor can be moved
    // through the region.
    tezo_tensor * t = tezo_new_tensor_1d(tctx, TEZO_TYPE_I8, 100 * KiB);
    t->buffer = b;
    // The extra 4 bytes shift the start against the page limits at each step, so starts inside
    // pages are tried too. The condition keeps the tensor's end within the region.
    for (size_t offset = 0; offset + 100 * KiB <= region; offset += 4 * KiB + 4) {
        t->data = mem.at(offset);
        size_t offs = 0;
        tezo::mtl::buffer * view = tezo_metal_get_buffer(t, &offs);
        ASSERT_NE(view, nullptr) << offset;
        // The offset counts from the view's start, not the region's, so both together must give
        // the tensor's address back.
        EXPECT_EQ((char *) view->contents() + offs, mem.at(offset));
    }
    tezo_free(tctx);
    tezo_backend_buffer_free(b);
}

TEST(MetalBuffer, RegionOfExactlyTheLargestBufferIsOneView) {
    scoped_standin standin(small_device(1 * MiB));
    log_recorder log;
    pages mem(1 * MiB);
    // The limit itself is still allowed: a region is split only when it is longer.
    tezo_backend_buffer * b = tezo_backend_metal_buffer_from_ptr(mem.p, 1 * MiB, 100 * KiB);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(context_of(b)->n_buffers, 1);
    tezo_backend_buffer_free(b);
}

TEST(MetalBuffer, WrapsThatCannotWorkAreRefused) {
    scoped_standin standin(small_device(64 * KiB));
    log_recorder log;
    pages mem(8 * MiB);
    // The largest tensor rounded up to pages plus a page leaves no step between views.
    EXPECT_EQ(tezo_backend_metal_buffer_from_ptr(mem.p, 1 * MiB, 60 * KiB), nullptr);
    // 60 KiB is 15 pages of 4096 bytes; one more makes 64 KiB, the whole largest buffer, so the
    // next view would start where the last one did.
    EXPECT_EQ(log.count("tezo_backend_metal_buffer_from_ptr: error: a tensor of 61440 bytes plus a page"), 1)
        << log.all();
    // A step of 56 KiB would need 147 views for 8 MiB, more than 64.
    EXPECT_EQ(tezo_backend_metal_buffer_from_ptr(mem.p, 8 * MiB, 4 * KiB), nullptr);
    // 4 KiB plus a page is an overlap of 8 KiB, which leaves 64 - 8 = 56 KiB; 8192 / 56 is 146.3,
    // so 147 views.
    EXPECT_EQ(log.count("views of the device's largest buffer, more than 64"), 1) << log.all();
    tezo::mtl::device * d = tezo::mtl::create_system_default_device();
    EXPECT_EQ(d->current_allocated_size(), 0u);  // nothing made before the refusal stays
    d->release();
}

TEST(MetalBuffer, DeviceRefusesUnalignedMemory) {
    scoped_standin standin(small_device(64 * KiB));
    tezo::mtl::device * d = tezo::mtl::create_system_default_device();
    const size_t page = tezo::mtl::page_size();
    pages mem(4 * page);
    // Refused in turn: a start off the page, a length that is not whole pages, a length of zero,
    // and one above the largest buffer of 64 KiB.
    EXPECT_EQ(d->new_buffer_no_copy(mem.at(1), page), nullptr);
    EXPECT_EQ(d->new_buffer_no_copy(mem.p, page + 1), nullptr);
    EXPECT_EQ(d->new_buffer_no_copy(mem.p, 0), nullptr);
    EXPECT_EQ(d->new_buffer_no_copy(mem.p, 128 * KiB), nullptr);
    tezo::mtl::buffer * ok = d->new_buffer_no_copy(mem.p, page);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->contents(), mem.p);
    // The wrapped page counts as allocated until the buffer is released, though no memory was
    // copied.
    EXPECT_EQ(d->current_allocated_size(), page);
    ok->release();
    EXPECT_EQ(d->current_allocated_size(), 0u);
    d->release();
}

TEST(MetalBuffer, WorkingSetWarning) {
    tezo::mtl::standin_config c;
    // Twice this limit is wrapped below: that is allowed and only adds a warning line after the
    // size report.
    c.recommended_max_working_set_size = 1 * MiB;
    scoped_standin standin(c);
    log_recorder log;
    pages mem(2 * MiB);
    tezo_backend_buffer * b = tezo_backend_metal_buffer_from_ptr(mem.p, 2 * MiB, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(log.count("tezo_backend_metal_log_allocated_size: allocated buffer, size =     2.00 MiB, (    2.00 /     1.00)"),
              1) << log.all();
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1].level, TEZO_LOG_LEVEL_WARN);
    EXPECT_EQ(log.lines[1].text, "tezo_backend_metal_log_allocated_size: warning: current allocated size is greater than "
                                 "the recommended max working set size\n");
    tezo_backend_buffer_free(b);
}

TEST(MetalBuffer, TensorTransfersAndCopies) {
    scoped_standin standin;
    log_recorder log;
    tezo_context * ctx = tezo_init({ 4 * tezo_tensor_overhead(), nullptr, true });
    tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 16);
    tezo_tensor * b = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 16);
    tezo_backend_buffer * buf = tezo_backend_alloc_ctx_tensors_from_buft(ctx, tezo_backend_metal_buffer_type());
    ASSERT_NE(buf, nullptr);
    float v[16];
    // Gives a[8] = 4.5 and a[3] = -0.5, the values looked for below.
    for (int i = 0; i < 16; i++) v[i] = (float) i - 3.5f;
    tezo_backend_tensor_set(a, v, 0, sizeof(v));
    float w[4];
    tezo_backend_tensor_get(a, w, 8 * sizeof(float), sizeof(w));
    EXPECT_EQ(w[0], 4.5f);

    // From host memory the copy is direct.
    tezo_backend_tensor_copy(a, b);
    tezo_backend_tensor_get(b, w, 0, sizeof(w));
    EXPECT_EQ(w[3], -0.5f);
    // The result tells whether the buffer made the copy itself.
    EXPECT_TRUE(tezo_backend_buffer_copy_tensor(a, b));

    // From memory the host cannot read, the buffer declines and the framework goes through the host.
    vk_test::device_buffer_type device;
    // A context is allocated from one buffer type as a whole, so c needs its own.
    tezo_context * dctx = tezo_init({ tezo_tensor_overhead(), nullptr, true });
    tezo_tensor * c = tezo_new_tensor_1d(dctx, TEZO_TYPE_F32, 16);
    tezo_backend_buffer * dbuf = tezo_backend_alloc_ctx_tensors_from_buft(dctx, device.get());
    ASSERT_NE(dbuf, nullptr);
    EXPECT_FALSE(tezo_backend_buffer_copy_tensor(c, b));
    tezo_backend_buffer_free(dbuf);
    tezo_free(dctx);

    tezo_backend_buffer_free(buf);
    tezo_free(ctx);
}

TEST(MetalBuffer, WithoutDeviceNothingIsAllocated) {
    // The test needs a process without a device. A set variable would provide one, so the test is
    // skipped then.
    if (getenv(tezo::mtl::standin_env_name) != nullptr) {
        GTEST_SKIP() << tezo::mtl::standin_env_name << " is set";
    }
    log_recorder log;
    EXPECT_EQ(tezo_backend_buft_alloc_buffer(tezo_backend_metal_buffer_type(), 100), nullptr);
    EXPECT_EQ(log.count("tezo_backend_metal_buffer_type_alloc_buffer: error: failed to allocate buffer"), 1);
    EXPECT_EQ(tezo_backend_buft_get_max_size(tezo_backend_metal_buffer_type()), 0u);
}
