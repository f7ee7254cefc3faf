// The worker threads that outlive a computation: idle between graphs without holding a core,
// shared by computations that run at once, gone (and not waited for) in a child of fork; and the
// waits they sleep in.
#include "support/op_harness.h"

#include "cpu/wait.h"
#include "cpu/workers.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace vk_test;

namespace {

// A chain of multi-task nodes: x + a, n times, every element ending at x0 + n * a.
struct add_chain {
    context ctx;
    tezo_tensor * a;
    tezo_tensor * x;
    tezo_tensor * out;
    explicit add_chain(int n) {
        a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 64);
        x = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 64);
        tezo_set_f32(a, 0.5f);
        tezo_set_f32(x, 1.0f);
        out = x;
        for (int i = 0; i < n; i++) {
            out = tezo_add(ctx, out, a);
        }
    }
};

// The scheduler states of this process's threads other than the caller ('R' running or
// runnable, 'S' asleep, ...).
std::vector<char> other_thread_states() {
    std::vector<char> states;
    const std::string self = std::to_string(gettid());
    DIR * dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return states;
    }
    while (const dirent * e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == self) {
            continue;
        }
        std::ifstream stat("/proc/self/task/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        // the state follows the command name, which is in parentheses
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) {
            states.push_back(line[close + 2]);
        }
    }
    closedir(dir);
    return states;
}

TEST(WorkerPool, IdleWorkersSleepAfterAComputation) {
    add_chain c(50);
    ASSERT_EQ(compute(c.ctx, c.out, 8), TEZO_STATUS_SUCCESS);
    ASSERT_EQ(tezo_get_f32_1d(c.out, 0), 26.0f);
    // The workers spin for a moment after their graph, then sleep; on a loaded machine they may
    // need a while to be scheduled at all, so the test waits for them rather than timing them.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<char> states;
    while (std::chrono::steady_clock::now() < give_up) {
        states = other_thread_states();
        bool any_running = false;
        for (char s : states) {
            any_running |= s == 'R';
        }
        if (!any_running) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(states.size(), 7u) << "the workers of the computation are not parked in the process";
    for (char s : states) {
        EXPECT_NE(s, 'R') << "a thread keeps running while no graph is computed";
    }
}

TEST(WorkerPool, ComputationsAtOnceOnSeveralThreads) {
    constexpr int CALLERS = 4, ROUNDS = 40;
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < CALLERS; t++) {
        callers.emplace_back([&, t] {
            add_chain c(20 + t);
            for (int r = 0; r < ROUNDS; r++) {
                if (compute(c.ctx, c.out, 3 + t) != TEZO_STATUS_SUCCESS ||
                    tezo_get_f32_1d(c.out, 63) != 1.0f + 0.5f * (float) (20 + t)) {
                    wrong++;
                }
            }
        });
    }
    for (auto & t : callers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// The parent's workers do not exist in a child of fork: the child starts its own.
TEST(WorkerPool, ChildOfForkComputes) {
    if (getenv("VK_UNDER_EMULATOR") != nullptr) {
        GTEST_SKIP() << "the user-mode emulator cannot fork a process that has threads";
    }
    add_chain c(30);
    ASSERT_EQ(compute(c.ctx, c.out, 6), TEZO_STATUS_SUCCESS);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool ok = compute(c.ctx, c.out, 6) == TEZO_STATUS_SUCCESS && tezo_get_f32_1d(c.out, 5) == 16.0f;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child of fork did not finish its computation";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkerPool, EveryIndexRunsOnceAndTheCallerIsIndexZero) {
    struct record {
        std::atomic<int> calls[16];
        std::thread::id zero;
    } r{};
    for (int n : { 1, 2, 9, 16 }) {
        for (auto & c : r.calls) {
            c.store(0);
        }
        ASSERT_EQ(tezo::cpu::run_team(n, [](void * arg, int i) {
                      record * rec = (record *) arg;
                      rec->calls[i]++;
                      if (i == 0) {
                          rec->zero = std::this_thread::get_id();
                      }
                  }, &r), 0);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(r.calls[i].load(), i < n ? 1 : 0) << n << " members, index " << i;
        }
        EXPECT_EQ(r.zero, std::this_thread::get_id());
    }
}

// Helpers that have not begun when index 0 returns are taken back: no call begins after the
// return, and every call that began has returned by then. Index 0 returning at once leaves most
// of them unstarted; the same workers then serve the next team.
TEST(WorkerPool, HelpersNotBegunAreTakenBack) {
    struct record {
        std::atomic<bool> returned{false};
        std::atomic<int> running{0};
        std::atomic<int> late{0};
        std::atomic<int> helped{0};
    };
    record * r = new record();  // outlives the loop, so a late call would be seen, not a crash
    for (int round = 0; round < 300; round++) {
        r->returned.store(false);
        ASSERT_EQ(tezo::cpu::run_team_helping(8, [](void * arg, int i) {
                      record * rec = (record *) arg;
                      if (i == 0) {
                          return;
                      }
                      rec->running++;
                      if (rec->returned.load()) {
                          rec->late++;
                      }
                      rec->helped++;
                      rec->running--;
                  }, r), 0);
        r->returned.store(true);
        EXPECT_EQ(r->running.load(), 0) << "a helper still runs after the team returned";
    }
    // every helper's bump is consumed by now or soon; none may start a call of a team that returned
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r->late.load(), 0);
    EXPECT_LE(r->helped.load(), 300 * 7);
    // the workers taken back are fit for a team that waits for all its members
    std::atomic<int> calls{0};
    ASSERT_EQ(tezo::cpu::run_team(8, [](void * arg, int) { (*(std::atomic<int> *) arg)++; }, &calls), 0);
    EXPECT_EQ(calls.load(), 8);
    delete r;
}

// A waiter that has gone to sleep is woken by the change it waits for, and one that arrives after
// the change does not wait at all.
TEST(WaitWord, SleepersWakeOnTheChange) {
    tezo::cpu::wait_word w;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&] {
            tezo::cpu::wait_for_change(w, 0, 0);  // no spin: straight to sleep
            woken++;
        });
    }
    // the waiters are asleep once all three are counted (or have already seen the change)
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (w.sleepers.load() < 3 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(woken.load(), 0);
    tezo::cpu::bump(w, -1);
    for (auto & t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(w.sleepers.load(), 0);
    tezo::cpu::wait_for_change(w, 0, tezo::cpu::SPIN_IN_GRAPH_NS);  // returns at once
}

} // namespace
