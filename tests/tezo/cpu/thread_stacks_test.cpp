// The executor's threads run on pooled stacks: they must be as deep as a default thread's,
// reused safely, and usable from several computations at once.
#include "cpu/thread_stacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Touches most of a 1 MiB frame, far more than a small custom stack would hold.
void * deep_frame(void * arg) {
    volatile char buf[1 << 20];
    memset((char *) buf, 1, sizeof(buf));
    ((std::atomic<int> *) arg)->fetch_add(buf[12345]);
    return nullptr;
}

TEST(ThreadStacks, DeepFramesOnReusedStacksFromConcurrentCallers) {
    std::atomic<int> sum{ 0 };
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; c++) {
        callers.emplace_back([&] {
            for (int round = 0; round < 10; round++) {
                pthread_t threads[4];
                for (pthread_t & t : threads) {
                    ASSERT_EQ(tezo::cpu::start_thread(&t, deep_frame, &sum), 0);
                }
                for (pthread_t t : threads) {
                    ASSERT_EQ(tezo::cpu::join_thread(t), 0);
                }
            }
        });
    }
    for (std::thread & t : callers) {
        t.join();
    }
    EXPECT_EQ(sum.load(), 3 * 10 * 4);
}

} // namespace
