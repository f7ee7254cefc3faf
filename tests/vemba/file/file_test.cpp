/*
 * Runs vemba_file against real files in a temporary directory that each test makes for itself.
 * Failures to open, read or write arrive as std::runtime_error, and error_of turns them into text
 * that is compared whole, system message included. A seek that fails on an open file ends the
 * process instead, so it is checked in a death test.
 */
#include "file/file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

// Returns a marker when nothing is thrown, so a missing error shows up as a plain text mismatch.
// Other exception types pass through and fail the test.
template <typename F>
std::string error_of(F && f) {
    try {
        f();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(File, OpenFailures) {
    vk_test::temp_dir dir;
    const std::string missing = dir.path() + "/missing.zekt";
    EXPECT_EQ(error_of([&] { vemba_file f(missing.c_str(), "rb"); }),
              "failed to open " + missing + ": No such file or directory");

    // A pipe has no size: a clear refusal, not a stop.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Opening this path opens the pipe's read end again. The write end must stay open until
    // afterwards, since opening a pipe for reading waits for a writer.
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(fds[0]);
    EXPECT_EQ(error_of([&] { vemba_file f(pipe_path.c_str(), "rb"); }),
              "failed to seek " + pipe_path + ": Illegal seek");
    close(fds[0]);
    close(fds[1]);
}

TEST(File, ReadsExactlyAndReportsShortReads) {
    vk_test::temp_dir dir;
    const std::string path = dir.write_file("data.bin", std::string("0123456789abc"));
    vemba_file f(path.c_str(), "rb");
    EXPECT_EQ(f.size, 13u);
    EXPECT_EQ(f.tell(), 0u);

    char buf[8] = {};
    f.read_raw(buf, 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    f.seek(8, SEEK_SET);
    EXPECT_EQ(f.tell(), 8u);
    // Only 5 of the 13 bytes lie beyond offset 8, so a read of 8 falls short.
    EXPECT_EQ(error_of([&] { f.read_raw(buf, 8); }), "unexpectedly reached end of file");
    // At the end a zero-length read still succeeds without touching the stream.
    f.read_raw(buf, 0);
    f.seek(0, SEEK_END);
    EXPECT_EQ(f.tell(), 13u);
    f.read_raw(buf, 0);
}

TEST(File, WritesExactlyAndReadsBack) {
    vk_test::temp_dir dir;
    const std::string path = dir.path() + "/state.bin";
    {
        vemba_file f(path.c_str(), "wb");
        EXPECT_EQ(f.size, 0u);
        f.write_u32(0x6b766f70);
        f.write_raw("xyz", 3);
        f.write_raw(nullptr, 0);
        EXPECT_EQ(f.tell(), 7u);
    }
    // The writer's scope has ended by now, so its 4 + 3 bytes are in the file when the size is
    // taken.
    vemba_file f(path.c_str(), "rb");
    EXPECT_EQ(f.size, 7u);
    EXPECT_EQ(f.read_u32(), 0x6b766f70u);
    char buf[3];
    f.read_raw(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
}

TEST(File, StreamErrors) {
    vk_test::temp_dir dir;
    const std::string path = dir.write_file("ro.bin", std::string("abcd"));
    {
        vemba_file f(path.c_str(), "rb");
        // The text is the same whichever of the two writes throws.
        EXPECT_EQ(error_of([&] { f.write_raw("x", 1); f.write_raw("y", 4096); }),
                  "write error: Bad file descriptor");
        // Zero-length transfers leave a stream in error alone.
        f.write_raw("x", 0);
        f.read_raw(nullptr, 0);
    }
    vemba_file w(path.c_str(), "wb");
    char buf[1];
    EXPECT_EQ(error_of([&] { w.read_raw(buf, 1); }), "read error: Bad file descriptor");
}

TEST(FileDeathTest, SeekFailureIsFatal) {
    vk_test::temp_dir dir;
    const std::string path = dir.write_file("x.bin", std::string("abcd"));
    vemba_file f(path.c_str(), "rb");
    // As a signed offset SIZE_MAX becomes -1, a position before the start of the file, which the
    // seek refuses.
    EXPECT_DEATH(f.seek(SIZE_MAX, SEEK_SET), "TEZO_ASSERT: .*: ret == 0");
}
