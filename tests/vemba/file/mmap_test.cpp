#include "file/mmap.h"
#include "support/temp_dir.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using ranges = std::vector<std::pair<size_t, size_t>>;

const size_t PAGE = (size_t) sysconf(_SC_PAGESIZE);

// Whether the page holding p belongs to some mapping of the process.
bool is_mapped(const void * p) {
    unsigned char v;
    void * page = (void *) ((uintptr_t) p / PAGE * PAGE);
    return mincore(page, PAGE, &v) == 0;
}

class MmapTest : public testing::Test {
protected:
    // A 20,000-byte file whose byte i is i % 251, mapped whole.
    void SetUp() override {
        std::string contents(20000, '\0');
        for (size_t i = 0; i < contents.size(); i++) contents[i] = (char) (i % 251);
        path = dir.write_file("model.zekt", contents);
        file = std::make_unique<vemba_file>(path.c_str(), "rb");
        map = std::make_unique<vemba_mmap>(file.get());
    }

    const unsigned char * at(size_t offset) const { return (const unsigned char *) map->addr + offset; }

    // Whether the page holding p still maps our file. A released range may be taken over by
    // another mapping at any moment (the sanitizer's allocator does so), so release is judged by
    // what the range maps, not by whether anything is there.
    bool maps_file(const void * p) const {
        char real[PATH_MAX];
        if (realpath(path.c_str(), real) == nullptr) {
            return false;
        }
        std::ifstream maps("/proc/self/maps");
        std::string line;
        const unsigned long a = (unsigned long) (uintptr_t) p;
        while (std::getline(maps, line)) {
            unsigned long lo = 0, hi = 0, off = 0, inode = 0;
            char perms[8], dev[16], name[PATH_MAX] = "";
            if (sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %4095[^\n]", &lo, &hi, perms, &off, dev, &inode, name) >= 6 &&
                a >= lo && a < hi) {
                return strcmp(name, real) == 0;
            }
        }
        return false;
    }

    vk_test::temp_dir dir;
    std::string path;
    std::unique_ptr<vemba_file> file;
    std::unique_ptr<vemba_mmap> map;
};

} // namespace

TEST_F(MmapTest, MapsTheWholeFile) {
    ASSERT_EQ(PAGE, 4096u) << "the range tables below assume 4096-byte pages";
    EXPECT_EQ(map->size, 20000u);
    EXPECT_EQ(map->mapped_ranges, (ranges{ { 0, 20000 } }));
    for (size_t i : { 0, 4095, 4096, 12345, 19999 }) EXPECT_EQ(at(i)[0], i % 251) << i;
    EXPECT_TRUE(maps_file(at(0)));
    EXPECT_TRUE(maps_file(at(19999)));
}

TEST_F(MmapTest, UnmapFragmentReleasesWholePagesOnly) {
    ASSERT_EQ(PAGE, 4096u);
    const struct { size_t first, last; ranges want; } steps[] = {
        { 5000, 7000, { { 0, 20000 } } },                       // no whole page inside
        { 0, 10000, { { 8192, 20000 } } },                      // the head, rounded down
        { 12288, 16384, { { 8192, 12288 }, { 16384, 20000 } } }, // the middle splits a range
        { 8192, 12288, { { 16384, 20000 } } },                  // covers one entry exactly
        { 0, 16384, { { 16384, 20000 } } },                     // all of it released already
        { 16000, 30000, {} },                                   // the tail, past the end
    };
    for (const auto & s : steps) {
        map->unmap_fragment(s.first, s.last);
        EXPECT_EQ(map->mapped_ranges, s.want) << s.first << ".." << s.last;
    }
    EXPECT_FALSE(maps_file(at(0)));
    EXPECT_FALSE(maps_file(at(19999)));
}

TEST_F(MmapTest, ReleasedPagesAreGoneAndTheRestStays) {
    vk_test::log_capture log;
    map->unmap_fragment(4096, 12288);
    EXPECT_TRUE(is_mapped(at(0)));
    EXPECT_FALSE(maps_file(at(4096)));
    EXPECT_FALSE(maps_file(at(12287)));
    EXPECT_EQ(at(12288)[0], 12288 % 251);
    EXPECT_EQ(log.text(), "");
}

TEST_F(MmapTest, ReleasingAgainLeavesOtherMappingsInTheHoleAlone) {
    map->unmap_fragment(4096, 8192);
    // Someone else's memory now sits where our page was.
    void * hole = (void *) at(4096);
    void * other = mmap(hole, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(other, hole);
    map->unmap_fragment(0, 12288);
    EXPECT_TRUE(is_mapped(other));
    EXPECT_EQ(map->mapped_ranges, (ranges{ { 12288, 20000 } }));
    munmap(other, PAGE);
}

TEST_F(MmapTest, DestructionUnmapsWhatIsLeft) {
    map->unmap_fragment(4096, 8192);
    const unsigned char * head = at(0);
    const unsigned char * tail = at(19999);
    vk_test::log_capture log;
    map.reset();
    EXPECT_FALSE(maps_file(head));
    EXPECT_FALSE(maps_file(tail));
    EXPECT_EQ(log.text(), "");
}

TEST_F(MmapTest, NumaAndPrefetchVariantsMapTheSame) {
    vk_test::log_capture log;
    for (auto [prefetch, numa] : { std::pair<size_t, bool>{ 0, false }, { 100, false }, { SIZE_MAX, true } }) {
        vemba_mmap m(file.get(), prefetch, numa);
        EXPECT_EQ(((const unsigned char *) m.addr)[19999], 19999 % 251);
    }
    EXPECT_EQ(log.text(), "");
}

TEST(Mmap, EmptyFileCannotBeMapped) {
    vk_test::temp_dir dir;
    const std::string path = dir.write_file("empty.zekt", std::string());
    vemba_file file(path.c_str(), "rb");
    try {
        vemba_mmap m(&file);
        ADD_FAILURE() << "mapped an empty file";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "mmap failed: Invalid argument");
    }
}
