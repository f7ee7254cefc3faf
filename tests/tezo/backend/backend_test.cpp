// Backends and events: the wrappers' defaults for absent operations, the fatal missing ones,
// and the asynchronous transfers with their fallbacks.
#include "backend_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace backend_test;

namespace {

// A backend whose operations write what they were asked into a shared log. It starts with only
// the required operations; tests add the optional ones they need.
struct fake_backend {
    // Starts each log entry, so entries of two backends that share one log can be told apart.
    std::string name;
    // Not owned, and has to outlive the backend. Sharing one log between backends is what lets a
    // test check the order of calls across them.
    std::vector<std::string> * log;
    tezo_backend_buffer_type * buft;
    // Returned by graph_compute, so a test can make a computation fail.
    tezo_status status = TEZO_STATUS_SUCCESS;
    // What cpy_tensor_async answers. False means the copy was declined, and the caller has to fall
    // back to another path.
    bool copy_answer = false;
    // The empty braces set every operation slot to null, which the wrappers read as absent. The
    // constructor then fills in the required ones.
    tezo_backend backend{};

    // The slots are plain function pointers, so their lambdas cannot capture anything. They find
    // their object through the context pointer instead.
    static fake_backend & of(tezo_backend * b) { return *static_cast<fake_backend *>(b->context); }
    void say(const std::string & what) { log->push_back(name + " " + what); }

    fake_backend(std::string n, std::vector<std::string> * l, tezo_backend_buffer_type * t)
        : name(std::move(n)), log(l), buft(t) {
        static tezo_guid guid = { { 1, 2 } };
        backend.guid = &guid;
        // Ties the backend to this object's address. A copied or moved fake would still point at
        // the original, so tests keep each one in place as a local.
        backend.context = this;
        backend.iface.get_name = [](tezo_backend * b) { return of(b).name.c_str(); };
        // Only logs the call. The object belongs to the test and stays usable after
        // tezo_backend_free.
        backend.iface.free = [](tezo_backend * b) { of(b).say("free"); };
        backend.iface.get_default_buffer_type = [](tezo_backend * b) { return of(b).buft; };
        backend.iface.graph_compute = [](tezo_backend * b, tezo_cgraph *) {
            of(b).say("compute");
            return of(b).status;
        };
        backend.iface.supports_op = [](tezo_backend * b, const tezo_tensor * op) {
            of(b).say(std::string("supports ") + op->name);
            return true;
        };
    }

    void add_synchronize() {
        backend.iface.synchronize = [](tezo_backend * b) { of(b).say("sync"); };
    }
    void add_async() {
        // The async slots log the request and move no data, so tests check the log and not the
        // tensor's contents.
        backend.iface.set_tensor_async = [](tezo_backend * b, tezo_tensor * t, const void *, size_t o, size_t s) {
            of(b).say("set_async " + std::string(t->name) + " " + std::to_string(o) + " " + std::to_string(s));
        };
        backend.iface.get_tensor_async = [](tezo_backend * b, const tezo_tensor * t, void *, size_t o, size_t s) {
            of(b).say("get_async " + std::string(t->name) + " " + std::to_string(o) + " " + std::to_string(s));
        };
        // Logged under the destination's name, since it is the destination's slot that gets asked,
        // with the source passed along.
        backend.iface.cpy_tensor_async = [](tezo_backend * src, tezo_backend * dst, const tezo_tensor *,
                                            tezo_tensor *) {
            of(dst).say("cpy_async from " + of(src).name);
            return of(dst).copy_answer;
        };
    }
};

} // namespace

TEST(Backend, ANullBackendHasNoGuidAndIsNamedNULL) {
    EXPECT_EQ(tezo_backend_guid(nullptr), nullptr);
    EXPECT_STREQ(tezo_backend_name(nullptr), "NULL");
    tezo_backend_free(nullptr);
}

TEST(Backend, AbsentOperationsHaveTheirDefaults) {
    std::vector<std::string> log;
    device_options opts;
    opts.max_size = 1000;
    opts.alignment = 64;
    device_buffer_type dev(opts);
    fake_backend f("f", &log, dev.get());
    tezo_backend * b = &f.backend;
    header_ctx h;
    tezo_tensor * op = h.f32(1, "op");

    EXPECT_STREQ(tezo_backend_name(b), "f");
    EXPECT_EQ(tezo_backend_get_default_buffer_type(b), dev.get());
    // The backend has no slots for alignment or largest size; both values come from its default
    // buffer type.
    EXPECT_EQ(tezo_backend_get_alignment(b), 64u);
    EXPECT_EQ(tezo_backend_get_max_size(b), 1000u);
    buffer_holder buf(tezo_backend_alloc_buffer(b, 24));
    EXPECT_EQ(dev.calls.alloc_sizes, std::vector<size_t>{ 24 });

    tezo_backend_synchronize(b);  // nothing queued
    EXPECT_FALSE(tezo_backend_offload_op(b, op));
    // Without an event_new slot the result is null, not a fatal error, and freeing a null event is
    // allowed. Callers can therefore create and free events without asking first whether the
    // backend has them.
    EXPECT_EQ(tezo_backend_event_new(b), nullptr);
    tezo_backend_event_free(nullptr);
    EXPECT_TRUE(tezo_backend_supports_op(b, op));
    tezo_backend_free(b);
    EXPECT_EQ(log, (std::vector<std::string>{ "f supports op", "f free" }));

    device_buffer_type bare;
    fake_backend unlimited("u", &log, bare.get());
    // A type with no limit set reports the largest size_t, so callers can compare sizes with it
    // without a special case.
    EXPECT_EQ(tezo_backend_get_max_size(&unlimited.backend), SIZE_MAX);
}

TEST(Backend, ComputeSynchronizesWhateverTheStatus) {
    std::vector<std::string> log;
    device_buffer_type dev;
    fake_backend f("f", &log, dev.get());
    f.add_synchronize();
    for (tezo_status status : { TEZO_STATUS_SUCCESS, TEZO_STATUS_ALLOC_FAILED, TEZO_STATUS_ABORTED }) {
        log.clear();
        f.status = status;
        // The synchronous form is the async one followed by a synchronize, even when the
        // computation failed, and it still returns the status of the computation. The null graph
        // is fine because the fake ignores it.
        EXPECT_EQ(tezo_backend_graph_compute(&f.backend, nullptr), status);
        EXPECT_EQ(log, (std::vector<std::string>{ "f compute", "f sync" }));
        log.clear();
        EXPECT_EQ(tezo_backend_graph_compute_async(&f.backend, nullptr), status);
        EXPECT_EQ(log, std::vector<std::string>{ "f compute" });
    }
}

TEST(BackendDeathTest, MissingPlanAndEventOperationsAreFatal) {
    std::vector<std::string> log;
    device_buffer_type dev;
    fake_backend f("f", &log, dev.get());
    tezo_backend * b = &f.backend;
    // Built by hand, because tezo_backend_event_new gives null for a backend without the slot.
    tezo_backend_event event = { b, nullptr };

    EXPECT_DEATH(tezo_backend_graph_plan_create(b, nullptr), assert_regex("backend->iface.graph_plan_create != NULL"));
    EXPECT_DEATH(tezo_backend_graph_plan_free(b, nullptr), assert_regex("backend->iface.graph_plan_free != NULL"));
    EXPECT_DEATH(tezo_backend_graph_plan_compute(b, nullptr),
                 assert_regex("backend->iface.graph_plan_compute != NULL"));
    EXPECT_DEATH(tezo_backend_event_record(&event), assert_regex("event->backend->iface.event_record != NULL"));
    EXPECT_DEATH(tezo_backend_event_synchronize(&event),
                 assert_regex("event->backend->iface.event_synchronize != NULL"));
    // Waiting looks at the backend that waits, not at the event's maker, so this condition has no
    // event-> in front.
    EXPECT_DEATH(tezo_backend_event_wait(b, &event), assert_regex("backend->iface.event_wait != NULL"));
}

TEST(Backend, EventsGoThroughTheirMakersInterface) {
    std::vector<std::string> log;
    device_buffer_type dev;
    fake_backend maker("maker", &log, dev.get());
    fake_backend waiter("waiter", &log, dev.get());
    // Static so that the event_new lambda can use it without a capture, which a function pointer
    // would not allow.
    static tezo_backend_event made;
    maker.backend.iface.event_new = [](tezo_backend * b) {
        fake_backend::of(b).say("event_new");
        made = { b, nullptr };
        return &made;
    };
    maker.backend.iface.event_free = [](tezo_backend_event * e) { fake_backend::of(e->backend).say("event_free"); };
    maker.backend.iface.event_record = [](tezo_backend_event * e) { fake_backend::of(e->backend).say("record"); };
    maker.backend.iface.event_synchronize = [](tezo_backend_event * e) {
        fake_backend::of(e->backend).say("event_sync");
    };
    // Only the waiter has this slot and only the maker has the others, so a call sent through the
    // wrong backend would find a null slot.
    waiter.backend.iface.event_wait = [](tezo_backend * b, tezo_backend_event * e) {
        fake_backend::of(b).say("wait for " + fake_backend::of(e->backend).name);
    };

    tezo_backend_event * e = tezo_backend_event_new(&maker.backend);
    ASSERT_EQ(e, &made);
    tezo_backend_event_record(e);
    tezo_backend_event_wait(&waiter.backend, e);
    tezo_backend_event_synchronize(e);
    tezo_backend_event_free(e);
    EXPECT_EQ(log, (std::vector<std::string>{ "maker event_new", "maker record", "waiter wait for maker",
                                              "maker event_sync", "maker event_free" }));
}

TEST(AsyncTransfer, QueuedOnTheBackendWhenItCan) {
    std::vector<std::string> log;
    device_buffer_type dev;
    fake_backend f("f", &log, dev.get());
    f.add_async();
    header_ctx h;
    tezo_tensor * t = h.f32(4, "t");
    buffer_holder buf(tezo_backend_buft_alloc_buffer(dev.get(), 16));
    place_at_base(buf.buffer, t);
    float x[4] = {};
    tezo_backend_tensor_set_async(&f.backend, t, x, 4, 12);
    tezo_backend_tensor_get_async(&f.backend, t, x, 0, 0);  // no early return for zero bytes
    EXPECT_EQ(log, (std::vector<std::string>{ "f set_async t 4 12", "f get_async t 0 0" }));
    // Nothing reached the buffer's own set and get operations: once queued, a transfer is entirely
    // the backend's work.
    EXPECT_EQ(dev.calls.sets + dev.calls.gets, 0);
}

TEST(AsyncTransfer, WithoutAsyncSlotsItIsTheSynchronousTransfer) {
    device_buffer_type dev;
    header_ctx h;
    tezo_tensor * t = h.f32(4, "t");
    buffer_holder buf(tezo_backend_buft_alloc_buffer(dev.get(), 16));
    place_at_base(buf.buffer, t);
    tezo_backend * cpu = tezo_backend_cpu_init();
    const float in[4] = { 1, 2, 3, 4 };
    float out[4] = {};
    tezo_backend_tensor_set_async(cpu, t, in, 0, 16);
    // Reads 8 bytes from byte 8, the third and fourth floats, to the start of out. That is why
    // out[0] is 3 and out[1] is 4.
    tezo_backend_tensor_get_async(cpu, t, out, 8, 8);
    tezo_backend_tensor_set_async(cpu, t, in, 0, 0);  // the synchronous form skips zero bytes
    tezo_backend_free(cpu);
    // Two set calls were made but one is counted, because the zero-byte one returns before it
    // reaches the buffer.
    EXPECT_EQ(dev.calls.sets, 1);
    EXPECT_EQ(dev.calls.gets, 1);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], 4.0f);
}

TEST(AsyncCopy, TakesTheQueuedOrTheSynchronizedPath) {
    struct copy_case {
        const char * name;
        bool src_host;
        bool dst_async;
        bool dst_answer;
        std::vector<std::string> expected;
        int dst_sets;
    };
    // The destination is asked first. If it cannot queue the copy, the source is synchronized so
    // that its data is final. A host source is then sent with an async set, which becomes a plain
    // set when the destination lacks the slot. A device source needs the destination synchronized
    // as well, before a blocking copy that ends in one set.
    const copy_case cases[] = {
        { "the destination queues the copy", false, true, true, { "dst cpy_async from src" }, 0 },
        { "the destination declines, host source", true, true, false,
          { "dst cpy_async from src", "src sync", "dst set_async t 0 16" }, 0 },
        { "no queued copy, host source", true, false, false, { "src sync" }, 1 },
        { "no queued copy, device source", false, false, false, { "src sync", "dst sync" }, 1 },
    };
    for (const copy_case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        // Created anew for each case, so the counts start at zero.
        device_buffer_type dev;
        fake_backend src("src", &log, dev.get());
        fake_backend dst("dst", &log, dev.get());
        src.add_synchronize();
        dst.add_synchronize();
        if (c.dst_async) {
            dst.add_async();
            dst.copy_answer = c.dst_answer;
        }
        header_ctx h;
        tezo_tensor * a = h.f32(4, "s");
        tezo_tensor * b = h.f32(4, "t");
        // Whether the source counts as host memory depends on its buffer, not on its backend: both
        // fakes have the device type as their default.
        buffer_holder bs(tezo_backend_buft_alloc_buffer(c.src_host ? tezo_backend_cpu_buffer_type() : dev.get(), 16));
        buffer_holder bd(tezo_backend_buft_alloc_buffer(dev.get(), 16));
        place_at_base(bs.buffer, a);
        place_at_base(bd.buffer, b);

        tezo_backend_tensor_copy_async(&src.backend, &dst.backend, a, b);
        EXPECT_EQ(log, c.expected);
        EXPECT_EQ(dev.calls.sets, c.dst_sets);
    }
}
