// Model tensors from the weight index, and their data through the mappings or through reads.
#include "load/model_loader.h"
#include "load/validation_pool.h"
#include "support/device_buffer.h"
#include "support/model_fixture.h"
#include "support/temp_dir.h"
#include "tezo-alloc.h"
#include "vemba/load/loader_test_util.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

using vk_test::context_ptr;
using vk_test::error_of;
using vk_test::model_fixture;

namespace {

// Asked from the system because the page size differs between machines. The mapping gives memory
// back in whole pages, so the expected ranges are rounded with this value.
const size_t PAGE = (size_t) sysconf(_SC_PAGESIZE);

// How data reaches the tensors: placed in the mapping itself, copied from the mapping into
// tensors that have memory, or read from the files.
enum class route { in_place, map_copy, read };
const char * name_of(route r) {
    return r == route::in_place ? "in place" : r == route::map_copy ? "mapped copy" : "read";
}

// Records every progress value and can cancel at a chosen call. The default of -1 matches no call,
// since the index compared with it is never below zero.
struct progress_log {
    std::vector<float> seen;
    int stop_at = -1;  // answer false on this call (0 the first)

    // Static so that it fits a plain callback, with the object passed through user_data. The value
    // is stored before the comparison, so the index is the size minus one: with stop_at 6 the
    // seventh call answers false.
    static bool record(float p, void * user_data) {
        auto * self = static_cast<progress_log *>(user_data);
        self->seen.push_back(p);
        return (int) self->seen.size() - 1 != self->stop_at;
    }
};

class ModelLoaderData : public testing::Test {
protected:
    // Both mapped routes open the loader in the same way. What separates them comes later: whether
    // the context has memory for the data, and whether a buffer map is passed to load_all_data.
    std::unique_ptr<vemba_model_loader> open(const std::string & path, route r, bool check = false) {
        return std::make_unique<vemba_model_loader>(path, r != route::read, check, nullptr);
    }

    // A context holding every weight of ml, with memory for their data unless they are to be
    // placed in the mapping.
    context_ptr create_all(vemba_model_loader & ml, route r) {
        // Two spare headers leave room for tensors that a test adds itself, such as one the file
        // does not hold.
        context_ptr ctx = vk_test::make_context(ml.weight_index.size() + 2, ml.byte_total, r == route::in_place);
        for (const auto & w : ml.weight_index) {
            // All dimensions are passed on, including the trailing ones of size 1, so the shape
            // check compares the complete shape of the weight.
            const std::vector<int64_t> ne(w.tensor->ne, w.tensor->ne + TEZO_MAX_DIMS);
            ml.create_tensor(ctx.get(), tezo_get_name(w.tensor), ne);
        }
        return ctx;
    }

    // Every file of ml used in place, as plain host memory.
    static vemba_model_loader::buffer_map host_buffers(const vemba_model_loader & ml, route r) {
        // An entry for a file, even a null one, means that its weights are used where they lie in
        // the mapping. An empty map means that the tensors have memory of their own to be filled.
        vemba_model_loader::buffer_map bufs;
        if (r == route::in_place) {
            for (uint32_t i = 0; i < ml.files.size(); i++) bufs[i] = nullptr;
        }
        return bufs;
    }

    bool load(vemba_model_loader & ml, tezo_context * ctx, route r, progress_log * progress = nullptr,
              vemba_model_loader::mlock_list * locks = nullptr) {
        // The mappings must be set up first, on the read route too, because this call also works
        // out size_data, and load_all_data asserts that it is not zero. The lock list is given to
        // both calls: it is filled here and its locks grow while data is placed.
        ml.init_mappings(true, locks);
        return ml.load_all_data(ctx, host_buffers(ml, r), locks, progress ? &progress_log::record : nullptr, progress);
    }

    // Walks the fixture's tensors, so a weight missing from the context fails, while additional
    // tensors in the context go unnoticed. A failed ASSERT leaves only this helper; the calling
    // test goes on.
    static void expect_bytes(tezo_context * ctx, const model_fixture & f, const char * what) {
        for (const auto & t : f.tensors()) {
            const tezo_tensor * cur = tezo_get_tensor(ctx, t.name.c_str());
            ASSERT_NE(cur, nullptr) << t.name;
            ASSERT_NE(cur->data, nullptr) << what << ": " << t.name;
            EXPECT_EQ(memcmp(cur->data, t.data.data(), t.data.size()), 0) << what << ": " << t.name;
        }
    }

    vk_test::temp_dir   dir;
    vk_test::log_capture log;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Tensor creation

TEST_F(ModelLoaderData, ShapesAreCheckedAgainstTheFile) {
    model_fixture f;
    f.add("vec", { 4096 }, TEZO_TYPE_F32).add("mat", { 4096, 2 }, TEZO_TYPE_F32);
    auto ml = open(f.write(dir, "model.zekt"), route::read);

    // The last argument makes a weight required. With false, an absent weight gives null, which is
    // how callers probe for optional weights; with true the same call throws.
    EXPECT_NE(ml->check_tensor_dims("vec", { 4096 }, true), nullptr);
    EXPECT_NE(ml->check_tensor_dims("vec", { 4096, 1, 1, 1, 99 }, true), nullptr);  // beyond the fourth: ignored
    EXPECT_NE(ml->check_tensor_dims("mat", { 4096, 2 }, true), nullptr);
    EXPECT_EQ(ml->check_tensor_dims("absent", { 1 }, false), nullptr);

    // Dimensions left out of a request count as 1, so asking for { 4096 } does not match a stored
    // 4096 by 2. The message lists the expected sizes as they were given but always four sizes for
    // the stored weight.
    const struct {
        const char * name;
        std::vector<int64_t> ne;
        const char * message;
    } faults[] = {
        { "mat", { 4096 }, "check_tensor_dims: tensor 'mat' has wrong shape; expected  4096, got  4096,     2,     1,     1" },
        { "vec", { 4096, 1, 2 }, "check_tensor_dims: tensor 'vec' has wrong shape; expected  4096,     1,     2, got  4096,     1,     1,     1" },
        { "absent", { 1 }, "check_tensor_dims: tensor 'absent' not found" },
    };
    for (const auto & c : faults) {
        EXPECT_EQ(error_of([&] { ml->check_tensor_dims(c.name, c.ne, true); }), c.message);
    }
    EXPECT_EQ(error_of([&] { ml->require_tensor_meta("absent"); }), "require_tensor_meta: tensor 'absent' not found");
    EXPECT_EQ(error_of([&] { ml->require_weight("absent"); }), "require_weight: tensor 'absent' not found");
    // The index follows the order in which the weights were stored, so "mat", added second, is
    // entry 1.
    EXPECT_EQ(ml->require_tensor_meta("mat"), ml->weight_index[1].tensor);
}

TEST_F(ModelLoaderData, EveryWeightMustBeCreatedOnce) {
    auto ml = open(vk_test::small_model().write(dir, "model.zekt"), route::read);
    // The context has no memory for data, so creating a tensor makes only its header and data
    // stays null until a load fills it in.
    context_ptr ctx = vk_test::make_context(8, 0, true);

    tezo_tensor * t = ml->create_tensor(ctx.get(), "token_embd.weight", { 64, 10 });
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(tezo_get_name(t), "token_embd.weight");
    EXPECT_EQ(t->type, TEZO_TYPE_F16);
    EXPECT_EQ(t->ne[0], 64);
    EXPECT_EQ(t->ne[1], 10);
    EXPECT_EQ(t->data, nullptr);
    // An optional weight that is absent gives null and is not counted. Counting it would upset the
    // comparison made by done_getting_tensors.
    EXPECT_EQ(ml->create_tensor(ctx.get(), "absent", { 1 }, false), nullptr);
    EXPECT_EQ(ml->created_count, 1);

    // Shapes are taken from the file itself, since this test is about the count. For the vectors
    // the second size is 1, which the shape check accepts.
    for (const char * name : { "blk.0.attn_norm.weight", "blk.0.attn_q.weight", "blk.0.ffn_up.weight", "output.weight" }) {
        ml->create_tensor(ctx.get(), name, { ml->require_tensor_meta(name)->ne[0], ml->require_tensor_meta(name)->ne[1] });
    }
    // One weight of the file left unused.
    EXPECT_EQ(error_of([&] { ml->done_getting_tensors(); }), "done_getting_tensors: wrong number of tensors; expected 6, got 5");
    // The sixth weight completes the set. The earlier refusal changed nothing in the loader, so
    // the same check can be repeated and now passes.
    ml->create_tensor(ctx.get(), "output_norm.weight", { 5 });
    EXPECT_NO_THROW(ml->done_getting_tensors());
}

TEST_F(ModelLoaderData, FilesThatDoNotMatchTheArchitectureAreRefused) {
    // What the architecture asks for: every weight of the pristine model with its shape.
    const model_fixture pristine = vk_test::small_model();
    // Plays the part of an architecture: asks for each weight of the unmodified model and then
    // checks the count. A missing or misshapen weight stops it early, and only a surplus one gets
    // as far as the count.
    const auto create_expected = [&](vemba_model_loader & ml, tezo_context * ctx) {
        for (const auto & t : pristine.tensors()) {
            ml.create_tensor(ctx, t.name, std::vector<int64_t>(t.ne.begin(), t.ne.end()));
        }
        ml.done_getting_tensors();
    };
    // The reshaped vector of 64 becomes 32 by 2, which has the same number of elements and bytes,
    // so only the comparison of dimensions can catch it. The surplus weight gives seven in the
    // file against six created.
    const struct {
        const char * what;
        std::function<void(model_fixture &)> mutate;
        const char * message;
    } cases[] = {
        { "a weight dropped", [](model_fixture & f) { f.drop("output.weight"); },
          "check_tensor_dims: tensor 'output.weight' not found" },
        { "a weight renamed", [](model_fixture & f) { f.rename("blk.0.ffn_up.weight", "blk.0.ffn_down.weight"); },
          "check_tensor_dims: tensor 'blk.0.ffn_up.weight' not found" },
        { "a weight reshaped", [](model_fixture & f) { f.reshape("blk.0.attn_norm.weight", { 32, 2 }); },
          "check_tensor_dims: tensor 'blk.0.attn_norm.weight' has wrong shape; expected    64, got    32,     2,     1,     1" },
        { "a weight too many", [](model_fixture & f) { f.add("blk.0.extra.weight", { 8 }, TEZO_TYPE_F32); },
          "done_getting_tensors: wrong number of tensors; expected 7, got 6" },
    };
    for (const auto & c : cases) {
        model_fixture f = pristine;
        c.mutate(f);
        auto ml = open(f.write(dir, "model.zekt"), route::read);
        context_ptr ctx = vk_test::make_context(8, 0, true);
        EXPECT_EQ(error_of([&] { create_expected(*ml, ctx.get()); }), c.message) << c.what;
    }

    // A weight stored in another type is taken as the file has it, and loads.
    model_fixture f = pristine;
    // The layout fixes names and shapes but not types: create_tensor takes the type from the file.
    // The context is sized from byte_total of the changed file for the same reason.
    f.retype("output_norm.weight", TEZO_TYPE_F16);
    auto ml = open(f.write(dir, "model.zekt"), route::read);
    context_ptr ctx = vk_test::make_context(8, ml->byte_total, false);
    create_expected(*ml, ctx.get());
    EXPECT_EQ(tezo_get_tensor(ctx.get(), "output_norm.weight")->type, TEZO_TYPE_F16);
    ASSERT_TRUE(load(*ml, ctx.get(), route::read));
    expect_bytes(ctx.get(), f, "retyped");
}

TEST_F(ModelLoaderData, ViewsSitInsideTheirBaseWithTheWeightsStrides) {
    model_fixture f;
    f.add("merged", { 8, 4, 3 }, TEZO_TYPE_F32).add("expert.1", { 8, 4 }, TEZO_TYPE_F32).add("half", { 8, 4 }, TEZO_TYPE_F16);
    auto ml = open(f.write(dir, "model.zekt"), route::read);
    context_ptr ctx = vk_test::make_context(8, 0, true);
    tezo_tensor * base = ml->create_tensor(ctx.get(), "merged", { 8, 4, 3 });

    // A view takes a slice of the base instead of memory of its own. The offset nb[2] is 8 * 4 * 4
    // = 128 bytes, which is where the second of the three slices begins.
    tezo_tensor * v = ml->create_tensor_as_view(ctx.get(), base, "expert.1", { 8, 4 }, base->nb[2]);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(tezo_get_name(v), "expert.1");
    EXPECT_EQ(v->view_src, base);
    EXPECT_EQ(v->view_offs, base->nb[2]);
    EXPECT_EQ(v->ne[2], 1);
    EXPECT_EQ(v->nb[1], 8 * sizeof(float));
    // A view counts as a created weight, because the file stores it as a tensor of its own. The
    // base counts as well here, since the file holds "merged" too.
    EXPECT_EQ(ml->created_count, 2);

    // The view shares the bytes of its base, so a weight of another type could not be stored there
    // with the same strides. The refusal comes before counting, so created_count is still 2 below.
    EXPECT_EQ(error_of([&] { ml->create_tensor_as_view(ctx.get(), base, "half", { 8, 4 }, 0); }),
              "create_tensor_as_view: tensor 'half' has wrong type; expected f32, got f16");
    EXPECT_EQ(ml->create_tensor_as_view(ctx.get(), base, "absent", { 8 }, 0, false), nullptr);
    EXPECT_EQ(ml->created_count, 2);
}

// ---------------------------------------------------------------------------------------------
// Data

TEST_F(ModelLoaderData, EveryRouteGivesTheFileBytesForOneFileAndASplitSet) {
    const model_fixture f = vk_test::small_model();
    const std::string single = f.write(dir, "model.zekt");
    // The loader receives only the first of the three files and has to open the others itself.
    const std::string split = f.write_split(dir, "split", 3)[0];
    for (const std::string & path : { single, split }) {
        for (route r : { route::in_place, route::map_copy, route::read }) {
            auto ml = open(path, r);
            context_ptr ctx = create_all(*ml, r);
            ml->done_getting_tensors();
            ASSERT_TRUE(load(*ml, ctx.get(), r));
            // bytes_loaded reaching size_data shows that every tensor was accounted for, and
            // size_data matching byte_total shows that no weight of the file was left out of the
            // work.
            EXPECT_EQ(ml->bytes_loaded, ml->size_data);
            EXPECT_EQ(ml->size_data, ml->byte_total);
            expect_bytes(ctx.get(), f, name_of(r));
            if (r == route::in_place) {
                // Used where it lies, not copied.
                for (const auto & w : ml->weight_index) {
                    const tezo_tensor * cur = tezo_get_tensor(ctx.get(), tezo_get_name(w.tensor));
                    // w.idx says which file holds the weight and w.offset where it starts in that
                    // file. Equality of the pointers proves that no copy was made, which comparing
                    // bytes could not show.
                    EXPECT_EQ(cur->data, (char *) ml->mappings[w.idx]->addr + w.offset) << tezo_get_name(w.tensor);
                }
            }
        }
    }
}

TEST_F(ModelLoaderData, WeightsLandInBackendBuffers) {
    const model_fixture f = vk_test::small_model();
    const std::string path = f.write(dir, "model.zekt");
    {
        // In place: a CPU buffer over each mapping holds the weights where they lie.
        auto ml = open(path, route::in_place);
        context_ptr ctx = create_all(*ml, route::in_place);
        ml->done_getting_tensors();
        // The steps are written out instead of using the load helper, because real buffers can be
        // made only once the mappings exist and have an address and a size.
        ml->init_mappings(true, nullptr);
        vemba_model_loader::buffer_map bufs;
        for (uint32_t i = 0; i < ml->files.size(); i++) {
            bufs[i] = tezo_backend_cpu_buffer_from_ptr(ml->mappings[i]->addr, ml->mappings[i]->size);
        }
        ASSERT_TRUE(ml->load_all_data(ctx.get(), bufs, nullptr, nullptr, nullptr));
        expect_bytes(ctx.get(), f, "in a buffer over the mapping");
        for (const auto & w : ml->weight_index) {
            const tezo_tensor * cur = tezo_get_tensor(ctx.get(), tezo_get_name(w.tensor));
            EXPECT_EQ(cur->buffer, bufs[w.idx]) << tezo_get_name(w.tensor);
            EXPECT_EQ(cur->data, (char *) ml->mappings[w.idx]->addr + w.offset) << tezo_get_name(w.tensor);
        }
        // The test made these buffers, so it frees them itself, while the loader that owns the
        // memory beneath them is still alive.
        for (auto & [idx, buffer] : bufs) {
            tezo_backend_buffer_free(buffer);
        }
    }
    for (route r : { route::map_copy, route::read }) {
        // Copied: memory the host cannot address, reached only through the buffer's own writes.
        auto ml = open(path, r);
        // The in_place argument is used only to get a context without data memory. The device
        // buffer made below is then the only place where the tensors can live.
        context_ptr ctx = create_all(*ml, route::in_place);  // headers only
        vk_test::device_buffer_type device;
        // Must come before the load: copying needs tensors that already have an address, and
        // without one the loader would look for a buffer over the mapping and assert.
        tezo_backend_buffer * buffer = tezo_backend_alloc_ctx_tensors_from_buft(ctx.get(), device.get());
        ASSERT_NE(buffer, nullptr);
        ml->done_getting_tensors();
        ASSERT_TRUE(load(*ml, ctx.get(), r)) << name_of(r);
        expect_bytes(ctx.get(), f, name_of(r));
        // Exactly one write per weight, so each one reached the buffer through its own set call
        // and none was written in pieces.
        EXPECT_EQ(device.calls.sets, (int) ml->weight_index.size()) << name_of(r);
        tezo_backend_buffer_free(buffer);
    }
}

TEST_F(ModelLoaderData, ProgressRisesToOneAndCanCancel) {
    const std::string path = vk_test::small_model().write(dir, "model.zekt");
    {
        auto ml = open(path, route::read);
        context_ptr ctx = create_all(*ml, route::read);
        progress_log progress;
        ASSERT_TRUE(load(*ml, ctx.get(), route::read, &progress));
        ASSERT_EQ(progress.seen.size(), 7u);  // before each of six tensors, then 1.0
        // The callback runs before a tensor is loaded, so the first value is 0 and the value 1.0
        // needs a further call after the last tensor.
        EXPECT_EQ(progress.seen.front(), 0.0f);
        EXPECT_EQ(progress.seen.back(), 1.0f);
        // Strictly rising, because each weight has at least one byte and so moves the fraction on.
        for (size_t i = 1; i < progress.seen.size(); i++) EXPECT_GT(progress.seen[i], progress.seen[i - 1]);
    }
    {
        // Cancelled before anything is loaded: nothing is placed.
        auto ml = open(path, route::in_place);
        context_ptr ctx = create_all(*ml, route::in_place);
        progress_log progress;
        progress.stop_at = 0;
        EXPECT_FALSE(load(*ml, ctx.get(), route::in_place, &progress));
        EXPECT_EQ(ml->bytes_loaded, 0u);
        // Walks the context itself, so every tensor is checked. In place, a data pointer is set
        // only when the tensor is loaded, and null proves that none was.
        for (tezo_tensor * t = tezo_get_first_tensor(ctx.get()); t; t = tezo_get_next_tensor(ctx.get(), t)) {
            EXPECT_EQ(t->data, nullptr);
        }
    }
    {
        // Cancelled at 1.0: everything is loaded, and the answer is still honoured.
        const model_fixture f = vk_test::small_model();
        auto ml = open(path, route::read);
        context_ptr ctx = create_all(*ml, route::read);
        progress_log progress;
        // Calls 0 to 5 come before the six tensors and call 6 reports 1.0. The load returns false
        // there even though all the bytes have arrived, so a caller must treat false as cancelled
        // whatever the data looks like.
        progress.stop_at = 6;
        EXPECT_FALSE(load(*ml, ctx.get(), route::read, &progress));
        expect_bytes(ctx.get(), f, "cancelled at the end");
    }
}

TEST_F(ModelLoaderData, TensorsTheFileDoesNotHoldAreLeftAlone) {
    auto ml = open(vk_test::small_model().write(dir, "model.zekt"), route::read);
    context_ptr ctx = create_all(*ml, route::read);
    tezo_tensor * extra = tezo_new_tensor_1d(ctx.get(), TEZO_TYPE_F32, 16);
    tezo_set_name(extra, "scratch");
    // Sixteen floats are 64 bytes, filled with a pattern. Checking the last byte, index 63, after
    // the load shows that the loader did not write over the tensor.
    memset(extra->data, 0x5A, 64);
    progress_log progress;
    ASSERT_TRUE(load(*ml, ctx.get(), route::read, &progress));
    // Still six weights and the final call: a tensor whose name is not in the file is skipped
    // before progress is reported and adds nothing to the byte count.
    EXPECT_EQ(progress.seen.size(), 7u);
    EXPECT_EQ(ml->bytes_loaded, ml->size_data);
    EXPECT_EQ(((uint8_t *) extra->data)[63], 0x5A);
}

TEST_F(ModelLoaderData, InvalidDataIsReportedPerTensorThenRefused) {
    model_fixture f = vk_test::small_model();
    // Two tensors get one bad value each, of different kinds, so the test can show that checking
    // goes on after the first failure and names both.
    f.inject("blk.0.attn_q.weight", 3).inject("output_norm.weight", 2, /*nan=*/false);
    const std::string path = f.write(dir, "model.zekt");
    for (route r : { route::in_place, route::map_copy, route::read }) {
        // A new capture for each route, so that the lines gathered below come from this load and
        // not from an earlier pass.
        vk_test::log_capture errors;
        auto ml = open(path, r, /*check=*/true);
        context_ptr ctx = create_all(*ml, r);
        // The exception is general and comes at the end of the load; the names of the tensors are
        // found only in the log lines before it.
        EXPECT_EQ(error_of([&] { load(*ml, ctx.get(), r); }), "found tensors with invalid data") << name_of(r);
        std::vector<std::string> lines;
        for (const auto & [level, text] : errors.messages) {
            if (level == TEZO_LOG_LEVEL_ERROR) lines.push_back(text);
        }
        // The lines must come in tensor order on every route, even where the checks run beside the
        // loading and may finish in another order.
        EXPECT_EQ(lines, (std::vector<std::string>{ "load_all_data: tensor 'blk.0.attn_q.weight' has invalid data\n",
                                                    "load_all_data: tensor 'output_norm.weight' has invalid data\n" }))
            << name_of(r);
    }
    // Without checking the same file loads.
    auto ml = open(path, route::read);
    context_ptr ctx = create_all(*ml, route::read);
    EXPECT_TRUE(load(*ml, ctx.get(), route::read));
}

TEST_F(ModelLoaderData, MisalignedDataCannotBeMappedInPlace) {
    model_fixture f = vk_test::small_model();
    f.alignment(8);
    // The position counts from the start of the file, header included. A mapping begins on a page
    // boundary, so this sum decides whether the address is aligned; the offset within the data
    // section alone would not.
    const uint64_t at = f.data_offset() + f.offset_of("output.weight");
    ASSERT_NE(at % 32, 0u) << "the fixture must put a weight off the 32-byte grid";
    const std::string path = f.write(dir, "model.zekt");
    {
        auto ml = open(path, route::in_place);
        context_ptr ctx = create_all(*ml, route::in_place);
        EXPECT_EQ(error_of([&] { load(*ml, ctx.get(), route::in_place); }),
                  "tensor 'output.weight' data at offset " + std::to_string(at) +
                      " of file 0 is not aligned to 32 bytes, which a mapped buffer needs; load the model without "
                      "memory mapping");
    }
    // Copied data goes into memory that the context has already aligned, so the position in the
    // file does not matter on these two routes.
    for (route r : { route::map_copy, route::read }) {
        auto ml = open(path, r);
        context_ptr ctx = create_all(*ml, r);
        ASSERT_TRUE(load(*ml, ctx.get(), r)) << name_of(r);
        expect_bytes(ctx.get(), f, name_of(r));
    }
}

TEST_F(ModelLoaderData, ATensorLargerThanItsWeightIsNotReadPastTheFile) {
    const std::string path = vk_test::small_model().write(dir, "model.zekt");
    for (route r : { route::map_copy, route::read }) {
        auto ml = open(path, r);
        // 1 << 18 floats are 1 << 20 bytes, a full mebibyte, under the name of a weight with only
        // five elements. The loader takes the length from the tensor, so it must compare that
        // length with the file and not rely on the weight's own size.
        context_ptr ctx = vk_test::make_context(2, 1 << 20, false);
        tezo_tensor * big = tezo_new_tensor_1d(ctx.get(), TEZO_TYPE_F32, 1 << 18);
        tezo_set_name(big, "output_norm.weight");
        ml->init_mappings(false);
        const std::string message = "tensor 'output_norm.weight' data is not within the file bounds, model is corrupted or incomplete";
        EXPECT_EQ(error_of([&] { ml->load_all_data(ctx.get(), {}, nullptr, nullptr, nullptr); }), message) << name_of(r);
        // Loading one tensor follows another path than loading them all, so the same bounds check
        // is tried on both.
        EXPECT_EQ(error_of([&] { ml->load_data_for(big); }), message) << name_of(r);
    }
}

TEST_F(ModelLoaderData, MappedRangesNoTensorUsesAreGivenBack) {
    ASSERT_EQ(PAGE, 4096u) << "the page arithmetic below assumes 4096-byte pages";
    model_fixture f;
    // The sizes are 12288, 8192 and 10192 bytes. b lies in the middle, so there is memory to give
    // back both before and after it.
    f.add("a", { 1024 * 3 }, TEZO_TYPE_F32).add("b", { 1024 * 2 }, TEZO_TYPE_F32).add("c", { 1024 * 2 + 500 }, TEZO_TYPE_F32);
    const std::string path = f.write(dir, "model.zekt");
    const uint64_t b_start = f.data_offset() + f.offset_of("b");
    const uint64_t b_end = b_start + f.get("b").data.size();
    {
        // Only b is placed in the mapping; a and c are copied out of it.
        auto ml = open(path, route::in_place);
        context_ptr mapped = vk_test::make_context(2, 0, true);
        context_ptr copied = vk_test::make_context(3, 1 << 16, false);
        // Two contexts share one loader: the tensors in the first have memory and are copied, and
        // the one in the second is used in place. Both together make up the three weights of the
        // file.
        ml->create_tensor(copied.get(), "a", { 1024 * 3 });
        ml->create_tensor(mapped.get(), "b", { 1024 * 2 });
        ml->create_tensor(copied.get(), "c", { 1024 * 2 + 500 });
        ml->init_mappings(false);
        size_t first = 0, last = 0;
        void * addr = nullptr;
        // The range spans the tensors of the given context only, so it begins and ends with b even
        // though the mapping covers the whole file.
        ml->get_mapping_range(&first, &last, &addr, 0, mapped.get());
        EXPECT_EQ(first, b_start);
        EXPECT_EQ(last, b_end);
        EXPECT_EQ(addr, ml->mappings[0]->addr);

        // The copies come first. Whatever is unused can be released only when all the bytes are
        // loaded, because until then a later call may still need any part of the mapping; a single
        // range here means it is still whole.
        ASSERT_TRUE(ml->load_all_data(copied.get(), {}, nullptr, nullptr, nullptr));
        EXPECT_EQ(ml->mappings[0]->mapped_ranges.size(), 1u) << "nothing is given back before the last load";
        ASSERT_TRUE(ml->load_all_data(mapped.get(), { { 0, nullptr } }, nullptr, nullptr, nullptr));
        EXPECT_EQ(ml->mapping_used_ranges[0], std::make_pair(b_start, b_end));
        const size_t size = ml->mappings[0]->size;
        // Rounded outwards so that no page with a byte of b is lost. If b ran from 12800 to 20992,
        // pages 12288 to 24576 would stay. The end of the file stays too, since only whole pages
        // are given back.
        const std::vector<std::pair<size_t, size_t>> kept = {
            { b_start / PAGE * PAGE, (b_end + PAGE - 1) / PAGE * PAGE },  // the pages holding b
            { size / PAGE * PAGE, size },                                 // the last partial page
        };
        EXPECT_EQ(ml->mappings[0]->mapped_ranges, kept);
        expect_bytes(copied.get(), model_fixture(f).drop("b"), "copied");
    }
    {
        // Nothing placed at all: every whole page goes back.
        auto ml = open(path, route::map_copy);
        context_ptr ctx = create_all(*ml, route::map_copy);
        ASSERT_TRUE(load(*ml, ctx.get(), route::map_copy));
        const size_t size = ml->mappings[0]->size;
        // The start is the size and the end is 0, the starting values for a running minimum and
        // maximum. Placing nothing leaves them as they are, which describes an empty range.
        EXPECT_EQ(ml->mapping_used_ranges[0], std::make_pair((uint64_t) size, (uint64_t) 0));
        EXPECT_EQ(ml->mappings[0]->mapped_ranges, (std::vector<std::pair<size_t, size_t>>{ { size / PAGE * PAGE, size } }));
    }
}

TEST_F(ModelLoaderData, LocksGrowOverThePlacedData) {
    const model_fixture f = vk_test::small_model();
    // Two files, so there are two mappings, and each needs a lock of its own in the same order.
    auto ml = open(f.write_split(dir, "locked", 2)[0], route::in_place);
    context_ptr ctx = create_all(*ml, route::in_place);
    vemba_model_loader::mlock_list locks;
    ASSERT_TRUE(load(*ml, ctx.get(), route::in_place, nullptr, &locks));
    ASSERT_EQ(locks.size(), 2u);
    for (size_t i = 0; i < locks.size(); i++) {
        EXPECT_EQ(locks[i]->addr, ml->mappings[i]->addr);
        // Locking may be refused (limits, sanitizers); when it works it covers the placed bytes.
        if (!locks[i]->lock_failed) {
            // A lock grows from the start of its mapping, so its size is compared with the end of
            // the used range and not with the length of that range.
            EXPECT_GE(locks[i]->size, ml->mapping_used_ranges[i].second) << i;
        }
    }
}

TEST_F(ModelLoaderData, SingleTensorsLoadByName) {
    model_fixture f = vk_test::small_model();
    f.inject("output_norm.weight", 0);
    const std::string path = f.write(dir, "model.zekt");
    const auto & want = f.get("blk.0.attn_q.weight").data;
    for (route r : { route::in_place, route::map_copy, route::read }) {
        auto ml = open(path, r, /*check=*/true);
        ml->init_mappings(false);
        context_ptr ctx = vk_test::make_context(4, 1 << 16, r == route::in_place);
        // Duplicating a header copies type and shape but not the name. The name has to be set
        // before loading, because load_data_for finds the weight by it.
        tezo_tensor * q = tezo_dup_tensor(ctx.get(), ml->require_tensor_meta("blk.0.attn_q.weight"));
        tezo_set_name(q, "blk.0.attn_q.weight");
        // A tensor without memory is pointed into the mapping, and one with memory is filled from
        // the mapping or the file. The call does not return until its own data has been checked.
        ml->load_data_for(q);
        ASSERT_NE(q->data, nullptr);
        EXPECT_EQ(memcmp(q->data, want.data(), want.size()), 0) << name_of(r);
        if (r == route::in_place) {
            EXPECT_EQ(q->data, (char *) ml->mappings[0]->addr + ml->require_weight("blk.0.attn_q.weight").offset);
        }

        tezo_tensor * bad = tezo_dup_tensor(ctx.get(), ml->require_tensor_meta("output_norm.weight"));
        tezo_set_name(bad, "output_norm.weight");
        // For a single tensor the exception itself names the culprit, unlike load_all_data, which
        // logs the names and throws a general message.
        EXPECT_EQ(error_of([&] { ml->load_data_for(bad); }), "tensor 'output_norm.weight' has invalid data") << name_of(r);
        tezo_set_name(bad, "absent");
        EXPECT_EQ(error_of([&] { ml->load_data_for(bad); }), "require_weight: tensor 'absent' not found");
    }
}

TEST_F(ModelLoaderData, MisuseIsFatal) {
    // The threadsafe style runs the test again in a new process for each death check instead of
    // going on from a plain fork, which matters in a program that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = vk_test::small_model().write(dir, "model.zekt");
    auto ml = open(path, route::in_place);
    context_ptr ctx = create_all(*ml, route::in_place);
    size_t first, last;
    void * addr;
    EXPECT_DEATH(ml->get_mapping_range(&first, &last, &addr, 0, ctx.get()), "TEZO_ASSERT: .*: !mappings.empty\\(\\)");
    // Loading before init_mappings is stopped by the zero size_data. The expected text is a
    // regular expression, so the parentheses of the condition are escaped.
    EXPECT_DEATH(ml->load_all_data(ctx.get(), {}, nullptr, nullptr, nullptr),
                 "TEZO_ASSERT: .*: size_data != 0 && \"call init_mappings\\(\\) first\"");
    ml->init_mappings(false);
    // Mapped, but neither a buffer over the mapping nor memory of its own.
    EXPECT_DEATH(ml->load_all_data(ctx.get(), {}, nullptr, nullptr, nullptr), "TEZO_ASSERT: .*: buf_mmap \\|\\| cur->data");
    // An index beyond the single mapping throws and does not abort, so a caller can catch this
    // one. It has to follow init_mappings, since without mappings the assertion would fire first.
    EXPECT_THROW(ml->get_mapping_range(&first, &last, &addr, 1, ctx.get()), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// The validation pool

TEST(ValidationPool, ReportsFailuresInSubmissionOrder) {
    const float good[64] = {};
    float nan_row[64] = {};
    nan_row[10] = __builtin_nanf("");
    // The tensors are empty headers that serve only as identities. Type, data and size are given
    // to submit separately, so one good row and one bad row are enough for all 40 checks.
    std::vector<tezo_tensor> tensors(40);
    // Three workers may finish in any order, yet the result must follow the order of submission.
    // The declaration comes after the tensors, so the pool is destroyed before the headers it was
    // given.
    vemba_validation_pool pool(3);
    std::vector<tezo_tensor *> want;
    for (size_t i = 0; i < tensors.size(); i++) {
        // Picks 3, 10, 17, 24, 31 and 38, so the failures are spread among good rows and the
        // expected list has six entries.
        const bool bad = i % 7 == 3;
        pool.submit(&tensors[i], TEZO_TYPE_F32, bad ? nan_row : good, sizeof(good));
        if (bad) want.push_back(&tensors[i]);
    }
    EXPECT_EQ(pool.wait_all(), want);
    // Later checks are reported by the next wait only.
    pool.submit(&tensors[0], TEZO_TYPE_F32, nan_row, sizeof(nan_row));
    // Each wait hands over its failures and forgets them: the six earlier ones are not repeated
    // here, and one more wait finds nothing.
    EXPECT_EQ(pool.wait_all(), std::vector<tezo_tensor *>{ &tensors[0] });
    EXPECT_TRUE(pool.wait_all().empty());
}

TEST(ValidationPool, ClosingWithChecksPendingReturns) {
    // 65536 floats are 256 KiB, kept static so as not to take up the stack. All 200 checks read
    // this one row, which makes about 50 MiB of work for two workers.
    static float row[1 << 16] = {};
    std::vector<tezo_tensor> tensors(200);
    // Declared last and so destroyed first, while the tensors whose addresses it was given still
    // exist. The test never calls wait_all, so the destructor alone has to deal with the queue.
    vemba_validation_pool pool(2);
    for (tezo_tensor & t : tensors) pool.submit(&t, TEZO_TYPE_F32, row, sizeof(row));
    // The destructor drops what has not begun and waits for the rest.
}
