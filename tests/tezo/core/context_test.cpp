/*
 * Exercises the life of a context: how its memory pool is sized and owned, what is placed in it,
 * and what happens when pool, scratch area or context slots run out. Most tests create a context,
 * allocate a few tensors and compare the accounting with sizes worked out by hand. Contexts come
 * from a fixed table shared by the whole process, so each test has to free what it creates, or the
 * test that fills the table would come up short. The conversion tables checked at the end are also
 * shared and are built when the first context is created.
 */
#include "tezo.h"
#include "core/tezo_impl.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A null buffer makes the context allocate and own its pool. The result is null when every context
// slot is in use.
tezo_context * make(size_t size, bool no_alloc = false) {
    return tezo_init({ size, nullptr, no_alloc });
}

} // namespace

TEST(Context, PoolSizes) {
    tezo_context * c0 = make(0);
    ASSERT_NE(c0, nullptr);
    // A size of zero still gives a pool of one 16-byte alignment unit.
    EXPECT_EQ(tezo_get_mem_size(c0), 16u);
    tezo_free(c0);

    tezo_context * c1 = make(1000);
    // An owned pool is rounded up to a multiple of 16: 1000 becomes 63 * 16 = 1008.
    EXPECT_EQ(tezo_get_mem_size(c1), 1008u);
    EXPECT_TRUE(c1->mem_buffer_owned);
    EXPECT_EQ((uintptr_t) tezo_get_mem_buffer(c1) % TEZO_MEM_ALIGN, 0u);
    tezo_free(c1);

    alignas(16) static char buf[1000];
    tezo_context * c2 = tezo_init({ 1000, buf, false });
    // A buffer supplied by the caller keeps its exact size, since rounding up to 1008 would claim
    // 8 bytes beyond its end.
    EXPECT_EQ(tezo_get_mem_size(c2), 1000u);
    EXPECT_EQ(tezo_get_mem_buffer(c2), (void *) buf);
    EXPECT_FALSE(c2->mem_buffer_owned);
    tezo_free(c2);
}

TEST(ContextDeathTest, TinyPoolAndMisalignedBuffer) {
    EXPECT_DEATH({
        tezo_context * c = make(0);
        tezo_new_tensor_1d(c, TEZO_TYPE_F32, 1);
    }, "TEZO_ASSERT: .*the context.s memory pool is full");  // the pool message itself goes to stdout
    alignas(16) static char buf[64];
    // buf is aligned to 16, so buf + 1 is certain not to be, and the alignment check has to fire.
    EXPECT_DEATH(tezo_init({ 32, buf + 1, false }), "mem_buffer.*TEZO_MEM_ALIGN == 0");
}

TEST(Context, SixtyFourSlotsThenNullThenReuse) {
    std::vector<tezo_context *> ctxs;
    for (int i = 0; i < TEZO_MAX_CONTEXTS; i++) {
        tezo_context * c = make(64);
        ASSERT_NE(c, nullptr) << i;
        ctxs.push_back(c);
    }
    // Running out of slots is reported by a null result, whereas a full pool aborts.
    EXPECT_EQ(make(64), nullptr);
    tezo_context * freed = ctxs[17];
    tezo_free(freed);
    tezo_context * again = make(64);
    // Only slot 17 is free at this point, so the new context must have the same address as the one
    // just released.
    EXPECT_EQ(again, freed);  // the lowest free slot
    ctxs[17] = again;
    for (tezo_context * c : ctxs) {
        tezo_free(c);
    }
    // null and foreign pointers are ignored
    tezo_free(nullptr);
    // This context lives on the stack and matches no slot in the table, so freeing it must leave
    // it alone.
    tezo_context fake{};
    tezo_free(&fake);
}

TEST(Context, UsedMemoryAndIteration) {
    tezo_context * c = make(1 << 16);
    const size_t H = sizeof(tezo_object);
    const size_t T = sizeof(tezo_tensor);
    EXPECT_EQ(tezo_used_mem(c), 0u);
    EXPECT_EQ(tezo_get_first_tensor(c), nullptr);

    // The graph takes pool memory before the tensors do, so the usage is measured from
    // after_graph, and the tensor walk has to pass over it to find a.
    tezo_cgraph * g = tezo_new_graph_custom(c, 4, false);
    ASSERT_NE(g, nullptr);
    const size_t after_graph = tezo_used_mem(c);
    tezo_tensor * a = tezo_new_tensor_1d(c, TEZO_TYPE_F32, 1);   // 4 bytes of data
    tezo_tensor * b = tezo_new_tensor_1d(c, TEZO_TYPE_I8, 20);   // 20 bytes
    // Each tensor costs an object header, a tensor header and its data rounded up to 16 bytes: 4
    // becomes 16 and 20 becomes 32.
    EXPECT_EQ(tezo_used_mem(c) - after_graph, 2 * H + 2 * T + 16 + 32);
    EXPECT_EQ(tezo_get_first_tensor(c), a);
    EXPECT_EQ(tezo_get_next_tensor(c, a), b);
    EXPECT_EQ(tezo_get_next_tensor(c, b), nullptr);
    EXPECT_EQ(c->n_objects, 2);
    EXPECT_EQ(tezo_tensor_overhead(), H + T);
    tezo_free(c);
}

TEST(Context, MaxTensorSizeOfHeaderOnlyTensors) {
    tezo_context * c = make(1 << 16, true);
    tezo_new_tensor_2d(c, TEZO_TYPE_F32, 10, 3);
    tezo_tensor * big = tezo_new_tensor_2d(c, TEZO_TYPE_F16, 100, 7);
    EXPECT_EQ(big->data, nullptr);
    // The size follows from type and shape although no data exists: 100 * 7 * 2 = 1400 bytes,
    // against 10 * 3 * 4 = 120 for the other tensor.
    EXPECT_EQ(tezo_get_max_tensor_size(c), 1400u);
    tezo_free(c);
}

TEST(Context, ScratchArea) {
    tezo_context * c = make(1 << 16);
    alignas(16) static char area[100];
    // Setting a scratch area returns how much of the previous one was used; there was none, so 0.
    EXPECT_EQ(tezo_set_scratch(c, { 0, sizeof(area), area }), 0u);
    tezo_tensor * t = tezo_new_tensor_1d(c, TEZO_TYPE_F32, 10);
    EXPECT_EQ(t->data, (void *) area);
    tezo_tensor * k = tezo_new_f32(c, 3.0f);   // constants never use the scratch area
    EXPECT_NE(k->data, (void *) (area + 40));
    EXPECT_EQ(tezo_get_f32_1d(k, 0), 3.0f);
    // A full scratch area gives a null tensor instead of the abort that a full pool causes.
    EXPECT_EQ(tezo_new_tensor_1d(c, TEZO_TYPE_F32, 20), nullptr);   // 40 + 80 > 100
    // A null area switches scratch off and returns the 40 bytes taken by t. Neither the constant
    // nor the failed request moved the offset.
    EXPECT_EQ(tezo_set_scratch(c, { 0, 0, nullptr }), 40u);
    tezo_free(c);
}

TEST(Context, ObjectListing) {
    tezo_context * c = make(4096);
    tezo_new_tensor_1d(c, TEZO_TYPE_F32, 4);
    testing::internal::CaptureStdout();
    tezo_print_objects(c);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("tezo_print_objects: objects in context"), std::string::npos);
    // The first object's contents start right after its 32-byte header, and 384 is the 368-byte
    // tensor header plus 16 bytes of data. The match stops before the next pointer, whose value
    // varies between runs.
    EXPECT_NE(out.find(" - tezo_object: type = 0, offset = 32, size = 384, next = "), std::string::npos);
    EXPECT_NE(out.find("tezo_print_objects: --- end ---"), std::string::npos);
    tezo_free(c);
}

TEST(Context, GeluTables) {
    tezo_free(make(16));   // the first context builds the tables
    EXPECT_EQ(tezo_table_gelu_f16[0x0000], 0x0000);
    // The tables are indexed by the bit pattern of a half: 0x3c00 is 1.0, and the entry 0x3abb is
    // about 0.8413, the GELU of 1.
    EXPECT_EQ(tezo_table_gelu_f16[0x3c00], 0x3abb);
    EXPECT_TRUE(TEZO_OP_HAS_INIT[TEZO_OP_MUL_MAT]);
    EXPECT_TRUE(TEZO_OP_HAS_INIT[TEZO_OP_CROSS_ENTROPY_LOSS]);
    EXPECT_FALSE(TEZO_OP_HAS_INIT[TEZO_OP_ADD]);
    EXPECT_TRUE(TEZO_OP_HAS_FINALIZE[TEZO_OP_CROSS_ENTROPY_LOSS]);
    EXPECT_FALSE(TEZO_OP_HAS_FINALIZE[TEZO_OP_MUL_MAT]);
    // quick GELU of 1.0: 1 / (1 + e^-1.702) = 0.8458
    EXPECT_NEAR(tezo_fp16_to_fp32(tezo_table_gelu_quick_f16[0x3c00]), 0.8458f, 1e-3f);
}
