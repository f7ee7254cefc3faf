/*
 * Drives vemba_mlock through growth, a refused lock, a failed unlock and its assertions, and
 * judges it by its size and lock_failed members, the captured log text and the kernel's own count
 * of locked memory. Each lock lives in an inner block inside the log capture, so whatever its
 * destructor reports is still recorded. Failures are provoked by unmapping pages behind the lock's
 * back, which needs real mlock calls; LOCKS_ARE_REAL turns those checks off where they are
 * replaced.
 */
#include "file/mlock.h"
#include "file/mmap.h"
#include "support/temp_dir.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const size_t PAGE = (size_t) sysconf(_SC_PAGESIZE);

// The address sanitizer replaces mlock and munlock by calls that always succeed, so failures
// cannot be provoked under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool LOCKS_ARE_REAL = false;
#else
constexpr bool LOCKS_ARE_REAL = true;
#endif

// Anonymous pages to lock, unmapped at the end.
struct pages {
    explicit pages(size_t n) : size(n * PAGE) {
        addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    // munmap accepts ranges with holes, so this still releases the rest after a test has unmapped
    // one of the pages itself.
    ~pages() { munmap(addr, size); }
    char * at(size_t page) const { return (char *) addr + page * PAGE; }
    void * addr;
    size_t size;
};

// Bytes of memory the process has locked, from the kernel's own count.
size_t locked_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmLck:", 0) == 0) {
            // The kernel reports this figure in kB. stoul skips the padding after the
            // six-character label and stops at the unit, so "VmLck:  8 kB" gives 8192.
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

} // namespace

TEST(Mlock, GrowsInWholePagesOverNewBytesOnly) {
    vk_test::temp_dir dir;
    // Ten bytes short of four pages, so the last page is only partly file data, yet locking must
    // still reach the full 4 * PAGE.
    const std::string path = dir.write_file("model.zekt", std::string(4 * PAGE - 10, 'w'));
    vemba_file file(path.c_str(), "rb");
    vemba_mmap map(&file);
    // Taken before the lock exists, so memory the process had already locked does not count
    // towards the steps.
    const size_t locked_before = locked_bytes();
    vk_test::log_capture log;
    {
        vemba_mlock lock;
        lock.init(map.addr);
        // Targets round up to whole pages, and a smaller target never shrinks the lock: the second
        // { 1, PAGE } follows a full page and changes nothing, while PAGE + 1 adds exactly one
        // page.
        const struct { size_t target, want; } steps[] = {
            { 0, 0 }, { 1, PAGE }, { PAGE, PAGE }, { 1, PAGE }, { PAGE + 1, 2 * PAGE }, { 4 * PAGE, 4 * PAGE },
        };
        for (const auto & s : steps) {
            lock.grow_to(s.target);
            EXPECT_EQ(lock.size, s.want) << s.target;
            if (LOCKS_ARE_REAL) {
                EXPECT_EQ(locked_bytes() - locked_before, s.want) << s.target;
            }
        }
        EXPECT_FALSE(lock.lock_failed);
    }
    if (LOCKS_ARE_REAL) {
        EXPECT_EQ(locked_bytes(), locked_before);
    }
    EXPECT_EQ(log.text(), "");
}

TEST(Mlock, ARefusedLockWarnsOnceAndStops) {
    if (!LOCKS_ARE_REAL) GTEST_SKIP() << "mlock is a no-op under the address sanitizer";
    pages mem(2);
    ASSERT_NE(mem.addr, MAP_FAILED);
    munmap(mem.at(1), PAGE);  // nothing to lock there: the lock call fails with ENOMEM

    // The hint appears when the memory-lock limit cannot be raised far enough.
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &lim), 0);
    // The refused request is one page, so the hint is expected when the hard limit leaves no more
    // than one page of room above the soft one.
    const bool hint = lim.rlim_max <= lim.rlim_cur || lim.rlim_max - lim.rlim_cur <= PAGE;

    vk_test::log_capture log;
    {
        vemba_mlock lock;
        lock.init(mem.addr);
        lock.grow_to(PAGE);
        lock.grow_to(2 * PAGE);
        EXPECT_TRUE(lock.lock_failed);
        // A refused growth keeps what was locked before it: the first page stays counted, the
        // second is not added.
        EXPECT_EQ(lock.size, PAGE);
        lock.grow_to(8 * PAGE);  // no second attempt, no second warning
        EXPECT_EQ(lock.size, PAGE);
    }
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].first, TEZO_LOG_LEVEL_WARN);
    std::string want = "warning: failed to mlock " + std::to_string(PAGE) +
                       "-byte buffer (after previously locking " + std::to_string(PAGE) +
                       " bytes): Cannot allocate memory\n";
    if (hint) {
        want += "Try increasing RLIMIT_MEMLOCK ('ulimit -l' in the shell, or the memlock limit in "
                "/etc/security/limits.conf).\n";
    }
    EXPECT_EQ(log.messages[0].second, want);
}

TEST(Mlock, AFailedUnlockIsAWarning) {
    if (!LOCKS_ARE_REAL) GTEST_SKIP() << "munlock is a no-op under the address sanitizer";
    void * addr = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(addr, MAP_FAILED);
    vk_test::log_capture log;
    {
        vemba_mlock lock;
        lock.init(addr);
        lock.grow_to(1);
        // The page goes while the lock still counts it as held, so the destructor at the end of
        // this block is what fails to unlock.
        munmap(addr, PAGE);
    }
    EXPECT_EQ(log.text(), "warning: failed to munlock buffer: Cannot allocate memory\n");
}

TEST(MlockDeathTest, Preconditions) {
    EXPECT_DEATH({ vemba_mlock lock; lock.grow_to(1); }, "TEZO_ASSERT: .*: addr\n");
    // Any non-null address serves: nothing has been locked, so size is still 0 and it is the addr
    // half of the condition that stops the second init.
    static char byte;
    EXPECT_DEATH({ vemba_mlock lock; lock.init(&byte); lock.init(&byte); },
                 "TEZO_ASSERT: .*: addr == NULL && size == 0");
}
