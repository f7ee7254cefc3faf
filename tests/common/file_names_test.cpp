// Client-chosen file names and folder creation.
#include "common.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Checks validate_file_name against a table of accepted and refused names, and
// create_directory_with_parents against a real folder tree. The first test is pure data: one loop
// runs the rows, and a failing row prints its reason without stopping the others. The second
// builds on its own earlier steps inside one temporary folder, so its order matters. The is_dir
// and exists helpers read the result back from disk, so the returned bool is not the only
// evidence.
TEST(ValidateFileName, Table) {
    struct row {
        std::string name;
        bool        ok;
        const char * why;
    };
    // Some literals are split, as in "\x95" "b", because a hex escape takes every hex digit that
    // follows and b is one. The NUL row passes a length of 3, since the string would otherwise end
    // after "a". Overlong rows hide a plain character: C0 AF carries the bits of 0x2F, which is
    // '/'.
    const row rows[] = {
        { "slot-1.bin", true, "plain" },
        { "a", true, "one byte" },
        { std::string(255, 'a'), true, "255 bytes" },
        { "caf\xc3\xa9.bin", true, "two-byte form" },
        { "\xe2\x82\xac", true, "three-byte form" },
        { "\xf0\x9f\x98\x80.txt", true, "four-byte form" },
        { "\xf4\x8f\xbf\xbf", true, "U+10FFFF" },
        { ".hidden", true, "a leading dot" },
        { "a.b.c", true, "single dots" },
        { "", false, "empty" },
        { std::string(256, 'a'), false, "256 bytes" },
        { "a/b", false, "slash" },
        { "a\\b", false, "backslash" },
        { "a..b", false, "two dots" },
        { "..", false, "parent" },
        { ".", false, "current folder" },
        { "name.", false, "trailing dot" },
        { "name ", false, "trailing space" },
        { " name", false, "leading space" },
        { "a\tb", false, "tab" },
        { std::string("a\0b", 3), false, "NUL" },
        { "a\x7f", false, "DEL" },
        { "a\xc2\x85", false, "C1 control" },
        { "a:b", false, "colon" }, { "a*b", false, "star" }, { "a?b", false, "question mark" },
        { "a\"b", false, "quote" }, { "a<b", false, "less" }, { "a>b", false, "greater" }, { "a|b", false, "bar" },
        { "a\xe2\x88\x95" "b", false, "division slash" },
        { "a\xe2\x88\x96" "b", false, "set minus" },
        { "a\xef\xbc\x8e" "b", false, "full-width full stop" },
        { "\xef\xbb\xbf" "a", false, "byte order mark" },
        { "a\xef\xbf\xbd", false, "replacement character" },
        { "a\xff", false, "invalid byte" },
        { "a\x80", false, "stray continuation byte" },
        { "\xc0\xaf", false, "overlong slash" },
        { "\xc1\xbf", false, "overlong two-byte form" },
        { "\xe0\x80\xaf", false, "overlong three-byte form" },
        { "\xf0\x80\x80\xaf", false, "overlong four-byte form" },
        { "\xed\xa0\x80", false, "encoded high surrogate" },
        { "\xed\xbf\xbf", false, "encoded low surrogate" },
        { "\xf4\x90\x80\x80", false, "above U+10FFFF" },
        { "\xf8\x88\x80\x80\x80", false, "five-byte form" },
        { "a\xc3", false, "cut two-byte form" },
        { "a\xe2\x82", false, "cut three-byte form" },
        { "\xf0\x9f\x98", false, "cut four-byte form" },
        { "\xe2\x82" "a", false, "continuation byte missing" },
    };
    for (const row & r : rows) {
        EXPECT_EQ(validate_file_name(r.name), r.ok) << r.why;
    }
}

// A failed stat ends the test before info is read, so a missing path gives false and not a look at
// unset memory.
bool is_dir(const std::string & path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True for a file as well as a folder. A path below a regular file makes stat fail, so it counts
// as absent.
bool exists(const std::string & path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

TEST(CreateDirectoryWithParents, Table) {
    vk_test::temp_dir dir;
    const std::string root = dir.path();

    EXPECT_TRUE(create_directory_with_parents(root + "/a/b/"));
    EXPECT_TRUE(is_dir(root + "/a"));
    EXPECT_TRUE(is_dir(root + "/a/b"));

    // With no closing slash, c is taken as a file name and only x and y are made.
    EXPECT_TRUE(create_directory_with_parents(root + "/x/y/c"));
    EXPECT_TRUE(is_dir(root + "/x/y"));
    EXPECT_FALSE(exists(root + "/x/y/c")) << "the part after the last '/' is not made";

    EXPECT_TRUE(create_directory_with_parents(root)) << "an existing folder";
    EXPECT_TRUE(create_directory_with_parents(root + "/a/b")) << "made before";

    const std::string file = dir.write_file("file", "x");
    EXPECT_FALSE(create_directory_with_parents(file)) << "exists, not a folder";
    EXPECT_FALSE(create_directory_with_parents(file + "/sub/")) << "a prefix is a file";
    EXPECT_FALSE(exists(file + "/sub"));

    // Mode 0500 leaves out the write bit, so the owner can enter the folder but not add entries to
    // it.
    ASSERT_EQ(mkdir((root + "/locked").c_str(), 0500), 0);
    // Root is not held back by permission bits, so the refusal can only be expected from other
    // users.
    if (geteuid() != 0) {
        EXPECT_FALSE(create_directory_with_parents(root + "/locked/inner/")) << "cannot be made";
    }
    chmod((root + "/locked").c_str(), 0755);

    // A relative path is made from the working folder's view too.
    EXPECT_TRUE(create_directory_with_parents(root + "//double//slash/"));
    // Repeated slashes count as one separator, so the single-slash path finds the same folder.
    EXPECT_TRUE(is_dir(root + "/double/slash"));
}

} // namespace
