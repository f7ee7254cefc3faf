/*
 * Checks that split file names can be built and taken apart again. vemba_split_path joins a
 * prefix, a zero-based split number and a count into a name, and vemba_split_prefix gives the
 * prefix back only when number and count both match. The last test feeds the first function's
 * output to the second.
 */
#include "vemba.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(SplitPath, NamesAndCuts) {
    // The name carries no + 1, so 0 prints as 00001 and the largest int as 2147483648, without
    // wrapping. Five digits are a minimum width. The return value counts what was written: maxlen
    // 10 leaves nine characters plus the zero.
    const struct { const char * prefix; int no, count; size_t maxlen; const char * want; int ret; } cases[] = {
        { "m", 0, 3, 64, "m-00001-of-00003.zekt", 21 },
        { "m", 0, 3, 10, "m-00001-o", 9 },
        { "m", 0, 3, 1, "", 0 },
        { "models/m", 2, 3, 64, "models/m-00003-of-00003.zekt", 28 },
        { "m", 99999, 100000, 64, "m-100000-of-100000.zekt", 23 },
        { "m", 2147483647, 1, 64, "m-2147483648-of-00001.zekt", 26 },
    };
    for (const auto & c : cases) {
        char buf[64];
        // Filler without zeros, so the terminator found below must come from the call.
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(vemba_split_path(buf, c.maxlen, c.prefix, c.no, c.count), c.ret) << c.want;
        EXPECT_STREQ(buf, c.want);
    }
    // With maxlen 0 there is no room even for a terminator, so nothing may be written.
    char untouched[4] = "abc";
    EXPECT_EQ(vemba_split_path(untouched, 0, "m", 0, 3), 0);
    EXPECT_STREQ(untouched, "abc");
}

TEST(SplitPrefix, RecognisesOnlyItsOwnSplit) {
    const struct { const char * path; int no, count; size_t maxlen; int ret; const char * dest; } cases[] = {
        { "m-00001-of-00003.zekt", 0, 3, 64, 1, "m" },
        { "models/m-00002-of-00003.zekt", 1, 3, 64, 8, "models/m" },
        { "models/m-00002-of-00003.zekt", 1, 3, 3, 8, "mo" },           // cut, full length returned
        { "m-00001-of-00003.zekt", 1, 3, 64, 0, "untouched" },          // another split number
        { "m-00001-of-00003.zekt", 0, 4, 64, 0, "untouched" },          // another count
        { "-00001-of-00003.zekt", 0, 3, 64, 0, "untouched" },           // nothing before the suffix
        { "m.zekt", 0, 3, 64, 0, "untouched" },                         // shorter than the suffix
        { "m-00001-of-00003.zekt.bak", 0, 3, 64, 0, "untouched" },
    };
    for (const auto & c : cases) {
        // A refused path returns 0 and must leave this text alone.
        char dest[64] = "untouched";
        EXPECT_EQ(vemba_split_prefix(dest, c.maxlen, c.path, c.no, c.count), c.ret) << c.path;
        EXPECT_STREQ(dest, c.dest) << c.path;
    }
}

TEST(SplitPrefix, InvertsSplitPath) {
    char name[256];
    char prefix[256];
    for (int no = 0; no < 3; no++) {
        vemba_split_path(name, sizeof(name), "/tmp/some dir/model", no, 3);
        EXPECT_EQ(vemba_split_prefix(prefix, sizeof(prefix), name, no, 3), 19);
        EXPECT_STREQ(prefix, "/tmp/some dir/model");
    }
}
