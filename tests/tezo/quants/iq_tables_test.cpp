// The i-quant constant tables and search tables: the code lists meet every stated constraint,
// the sign tables follow their rules, every map entry leads to its grid entry or to a neighbour
// list equal to a brute-force search, and the sets are built once, under the lock, whatever
// number of threads asks for them.
#include "support/op_harness.h"
#include "quants/iquant/iq_search.h"
#include "quants/iquant/iq_tables.h"

#include "core/tezo_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

// One code list with its pinned ends. Each code packs its levels into fields of `bits` bits,
// weight 0 in the lowest field. `first` and `last` hold the expected codes at the head and tail,
// and an empty vector pins nothing at that end.
struct code_list {
    const char * name;
    const uint16_t * codes;
    int size;
    int bits;
    std::vector<uint16_t> first, last;
};

const std::vector<code_list> & code_lists() {
    static const std::vector<code_list> lists = {
        { "kgrid_2bit_256", kgrid_2bit_256, 256, 2, { 0x0000, 0x0002, 0x0005, 0x0008, 0x000A, 0x0011 }, { 0xA418, 0xA850, 0xA904 } },
        { "kgrid_2bit_512", kgrid_2bit_512, 512, 2, { 0x0000, 0x0002, 0x0005, 0x0008, 0x000A, 0x0011 }, { 0xAA2A, 0xAA91, 0xAAAA } },
        { "kgrid_2bit_1024", kgrid_2bit_1024, 1024, 2, {}, { 0xAA28, 0xAA88, 0xAAAA } },
        { "kgrid_1bit_2048", kgrid_1bit_2048, 2048, 2, { 0x0000 }, { 0xAAA2, 0xAAA8, 0xAAAA } },
        { "kgrid_256", kgrid_256, 256, 3, { 0x000, 0x002, 0x004, 0x009, 0x00B, 0x00F }, { 0xF42, 0xF54, 0xF98 } },
        { "kgrid_512", kgrid_512, 512, 3, { 0x000, 0x001, 0x002, 0x005, 0x007, 0x008 }, { 0xF82, 0xF99, 0xFC0 } },
    };
    return lists;
}

} // namespace

TEST(IqCodebooks, ListsMeetEveryStatedConstraint) {
    // The division by 2 turns bytes into 16-bit entries. The lengths are checked before the loops
    // below, which trust the sizes written in code_lists().
    EXPECT_EQ(sizeof(kgrid_2bit_256) / 2, 256u);
    EXPECT_EQ(sizeof(kgrid_2bit_512) / 2, 512u);
    EXPECT_EQ(sizeof(kgrid_2bit_1024) / 2, 1024u);
    EXPECT_EQ(sizeof(kgrid_1bit_2048) / 2, 2048u);
    EXPECT_EQ(sizeof(kgrid_256) / 2, 256u);
    EXPECT_EQ(sizeof(kgrid_512) / 2, 512u);
    for (const code_list & l : code_lists()) {
        SCOPED_TRACE(l.name);
        for (int k = 0; k < l.size; k++) {
            const uint16_t c = l.codes[k];
            // Strict order rules out duplicates as well, so each code can own one map slot and the
            // last entry is the largest code.
            if (k > 0) {
                ASSERT_GT(c, l.codes[k - 1]) << "codes distinct and ascending, entry " << k;
            }
            if (l.bits == 2) {
                ASSERT_LE(c, 0xAAAA);
                // The bound above is not enough by itself: 0x0003 is far below 0xAAAA and still
                // holds level 3 in its lowest field. Hence each of the eight fields is looked at.
                for (int j = 0; j < 8; j++) ASSERT_LE((c >> (2 * j)) & 3, 2) << "level 3 in entry " << k;
            } else {
                // Four 3-bit fields fill 12 bits and all eight levels are allowed, so the range is
                // the whole constraint here.
                ASSERT_LT(c, 4096) << "entry " << k;
            }
        }
        for (size_t i = 0; i < l.first.size(); i++) EXPECT_EQ(l.codes[i], l.first[i]) << "first code " << i;
        for (size_t i = 0; i < l.last.size(); i++) {
            // The tail is aligned to the end of the list: with 256 codes and three pinned ones, i
            // = 0, 1, 2 reads entries 253, 254 and 255.
            EXPECT_EQ(l.codes[l.size - (int) l.last.size() + (int) i], l.last[i]) << "last code " << i;
        }
    }
}

TEST(IqCodebooks, DecodedGrids) {
    EXPECT_EQ(iq2xxs_grid[1], 0x080808080808082bull);   // weight 0 at level 2
    // Code 0x002 has level 2 in its lowest field, which decodes to 20 = 0x14; the other three
    // fields are level 0 and give 4.
    EXPECT_EQ(iq3xxs_grid[1], 0x04040414u);
    // Entry 3 is code 0x005, so the low byte is 2 * 5 + 1 = 11 = 0x0B and the zero fields give 1.
    EXPECT_EQ(iq3s_grid[3], 0x0101010Bu);
    EXPECT_EQ(iq1s_grid[0], 0xffffffffffffffffull);
    EXPECT_EQ(iq1s_grid[2047], 0x0101010101010101ull);
    // Every grid byte is its list's level value: 8 / 25 / 43, 4 .. 62, 1 .. 15, -1 / 0 / +1.
    const uint8_t v2[3] = { 8, 25, 43 };
    // One loop runs over the longest of the three lists, and the guards inside keep the shorter
    // ones within their bounds.
    for (int k = 0; k < 1024; k++) {
        for (int j = 0; j < 8; j++) {
            // Byte j of a grid entry belongs to bit field j of its code, both counted from the low
            // end. v2 has three values, so the lookup depends on no code holding level 3.
            ASSERT_EQ((uint8_t) (iq2s_grid[k] >> (8 * j)), v2[(kgrid_2bit_1024[k] >> (2 * j)) & 3]);
            if (k < 512) {
                ASSERT_EQ((uint8_t) (iq2xs_grid[k] >> (8 * j)), v2[(kgrid_2bit_512[k] >> (2 * j)) & 3]);
            }
            if (k < 256) {
                ASSERT_EQ((uint8_t) (iq2xxs_grid[k] >> (8 * j)), v2[(kgrid_2bit_256[k] >> (2 * j)) & 3]);
            }
        }
    }
    for (int k = 0; k < 2048; k++) {
        for (int j = 0; j < 8; j++) {
            // The signed cast matters: level 0 is stored as 0xFF, which must read as -1 and not as
            // 255.
            ASSERT_EQ((int8_t) (iq1s_grid[k] >> (8 * j)), ((kgrid_1bit_2048[k] >> (2 * j)) & 3) - 1);
        }
    }
    // The last step is 10 where the others are 8, so 8 * l + 4 would give 60 for level 7 and
    // cannot replace the table.
    const uint8_t v3[8] = { 4, 12, 20, 28, 36, 44, 52, 62 };
    for (int k = 0; k < 512; k++) {
        for (int j = 0; j < 4; j++) {
            ASSERT_EQ((uint8_t) (iq3s_grid[k] >> (8 * j)), 2 * ((kgrid_512[k] >> (3 * j)) & 7) + 1);
            if (k < 256) {
                ASSERT_EQ((uint8_t) (iq3xxs_grid[k] >> (8 * j)), v3[(kgrid_256[k] >> (3 * j)) & 7]);
            }
        }
    }
}

TEST(IqCodebooks, SignTablesFollowTheParityRule) {
    // Index 1 has a single low bit set, so bit 7 is added to make the count even: 1 + 128 = 129.
    // Index 3 already has two bits and stays as it is.
    EXPECT_EQ(ksigns_iq2xs[1], 129);
    EXPECT_EQ(ksigns_iq2xs[3], 3);
    EXPECT_EQ(keven_signs_q2xs[0], 0x0101010101010101ull);
    // Sign byte 129 has bits 0 and 7 set, so the lowest and highest bytes are 0xFF (-1) and the
    // six between are +1.
    EXPECT_EQ(keven_signs_q2xs[1], 0xff010101010101ffull);
    for (int i = 0; i < 128; i++) {
        // The low seven bits are the index itself. The eighth sign follows from the parity, so
        // seven bits are enough to name all eight signs.
        EXPECT_EQ(ksigns_iq2xs[i] & 127, i);
        EXPECT_EQ(__builtin_popcount(ksigns_iq2xs[i]) % 2, 0) << "an even count of negatives, entry " << i;
        for (int j = 0; j < 8; j++) {
            const uint8_t b = (uint8_t) (keven_signs_q2xs[i] >> (8 * j));
            EXPECT_EQ(b, (ksigns_iq2xs[i] >> j) & 1 ? 0xFF : 0x01) << i << " " << j;
        }
    }
    const int8_t want[16] = { -127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113 };
    for (int i = 0; i < 16; i++) EXPECT_EQ(kvalues_iq4nl[i], want[i]);
}

// The shares of the 256- and 512-entry 2-bit lists (pinned: our lists' own figure).
TEST(IqCodebooks, SharedCodesOfThe2BitLists) {
    const std::set<uint16_t> big(kgrid_2bit_512, kgrid_2bit_512 + 512);
    int shared = 0;
    for (uint16_t c : kgrid_2bit_256) shared += big.count(c) ? 1 : 0;
    EXPECT_EQ(shared, 106);
}

// ---------------------------------------------------------------------------------------------
// Search tables

namespace {

// What the property test needs to know about one set. `nwant` is the number of distinct distances
// a neighbour list spans, `width` the weights in a code and `bits` the bits for each. The map,
// neighbour and grid pointers are copies taken from the global sets, so a view is valid only
// between the build and the next free. `grid` is untyped because its entries are 64-bit for eight
// weights and 32-bit for four.
struct set_view {
    const char * name;
    int ngrid, nwant, map_size, width, bits;
    const uint16_t * codes;
    const int32_t * map;
    const uint16_t * neighbours;
    const void * grid;
    // pinned figures of our lists: off-grid indices, neighbours in all, shortest and longest list
    int off_grid;
    long total;
    int shortest, longest;
};

// All six sets, built (once per test program).
std::vector<set_view> built_sets() {
    // The build must come before the rows below copy the pointers. IQ1_M is left out because it
    // shares the set of IQ1_S.
    for (tezo_type t : { TEZO_TYPE_IQ2_XXS, TEZO_TYPE_IQ2_XS, TEZO_TYPE_IQ1_S, TEZO_TYPE_IQ2_S, TEZO_TYPE_IQ3_XXS,
                         TEZO_TYPE_IQ3_S }) {
        tezo_quantize_init(t);
    }
    return {
        { "iq2_xxs", 256, 2, IQ2_MAP_SIZE, 8, 2, kgrid_2bit_256, iq2_data[0].map, iq2_data[0].neighbours, iq2_data[0].grid,
          43436, 400517, 2, 86 },
        { "iq2_xs", 512, 2, IQ2_MAP_SIZE, 8, 2, kgrid_2bit_512, iq2_data[1].map, iq2_data[1].neighbours, iq2_data[1].grid,
          43180, 541584, 2, 208 },
        { "iq1", 2048, 3, IQ2_MAP_SIZE, 8, 2, kgrid_1bit_2048, iq2_data[2].map, iq2_data[2].neighbours, iq2_data[2].grid,
          41644, 1187584, 3, 136 },
        { "iq2_s", 1024, 1, IQ2_MAP_SIZE, 8, 2, kgrid_2bit_1024, iq2_data[3].map, iq2_data[3].neighbours, iq2_data[3].grid,
          42668, 155082, 1, 63 },
        { "iq3 256", 256, 2, IQ3_MAP_SIZE, 4, 3, kgrid_256, iq3_data[0].map, iq3_data[0].neighbours, iq3_data[0].grid,
          3840, 18822, 2, 36 },
        { "iq3 512", 512, 3, IQ3_MAP_SIZE, 4, 3, kgrid_512, iq3_data[1].map, iq3_data[1].neighbours, iq3_data[1].grid,
          3584, 21351, 3, 32 },
    };
}

// Squared distance in level coordinates (2 l + 1) between an index and a code.
int distance(const set_view & s, int index, uint16_t code) {
    const int mask = (1 << s.bits) - 1;
    int d = 0;
    for (int j = 0; j < s.width; j++) {
        // Adjacent levels lie 2 apart in these coordinates, so one step in one weight adds 4. An
        // index may hold level 3 where 2-bit codes cannot: index 0x0003 against code 0x0000 gives
        // (7 - 1)^2 = 36.
        const int a = 2 * ((index >> (s.bits * j)) & mask) + 1, b = 2 * ((code >> (s.bits * j)) & mask) + 1;
        d += (a - b) * (a - b);
    }
    return d;
}

} // namespace

// One test for every set property, so that each program builds the sets once.
TEST(IqSearchTables, MapsListsAndTheirFigures) {
    for (const set_view & s : built_sets()) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(s.map && s.neighbours && s.grid);
        // The decoded grid holds the level coordinates of each code.
        const int mask = (1 << s.bits) - 1;
        for (int k = 0; k < s.ngrid; k++) {
            for (int j = 0; j < s.width; j++) {
                // The search grid stores coordinates and not decoded weights: level 2 is byte 5
                // here, where iq2xxs_grid has 43. The cast binds before the mask, so the shifted
                // value is narrowed first and then cut to one byte.
                const int byte = s.width == 8 ? (int) (((const uint64_t *) s.grid)[k] >> (8 * j)) & 255
                                              : (int) (((const uint32_t *) s.grid)[k] >> (8 * j)) & 255;
                ASSERT_EQ(byte, 2 * ((s.codes[k] >> (s.bits * j)) & mask) + 1);
            }
            ASSERT_EQ(s.map[s.codes[k]], k) << "code of entry " << k;
        }
        int off = 0, shortest = 1 << 30, longest = 0;
        long total = 0;
        // The brute force visits every off-grid index of the 4-weight sets and every stride-th of
        // the 8-weight ones (about 700 each; all their lists are checked for order and counted).
        const int stride = s.width == 8 ? s.ngrid / 4 : 1;
        std::vector<int> dist((size_t) s.ngrid);
        for (int i = 0; i < s.map_size; i++) {
            // A map value of zero or more is a grid entry number, and only negative values lead to
            // a list.
            if (s.map[i] >= 0) continue;
            // A list at offset o is stored as -o - 1, so offset 0 becomes -1 and cannot be
            // mistaken for grid entry 0; offset 6 is stored as -7. The first element of a list is
            // its length and the entries follow.
            const uint16_t * list = s.neighbours - s.map[i] - 1;
            const int n = list[0];
            total += n;
            shortest = std::min(shortest, n);
            longest = std::max(longest, n);
            // Every list: valid entries, distances non-decreasing (all equal with one class).
            int prev = -1;
            for (int k = 0; k < n; k++) {
                // This has to stop the test before the entry is used as an index into the codes on
                // the next line.
                ASSERT_LT(list[1 + k], s.ngrid);
                const int d = distance(s, i, s.codes[list[1 + k]]);
                ASSERT_GE(d, prev) << "index " << i;
                // With a single distance class the list holds nothing but ties for the nearest
                // entry.
                if (s.nwant == 1 && k > 0) {
                    ASSERT_EQ(d, prev) << "index " << i;
                }
                prev = d;
            }
            // The counter moves for every off-grid index, including those skipped here, so it
            // still gives the full count compared at the end.
            if (off++ % stride != 0) continue;
            // Every entry's distance; the nwant smallest distinct ones; their entries in order.
            std::vector<bool> seen(1024, false);
            for (int k = 0; k < s.ngrid; k++) seen[(size_t) (dist[k] = distance(s, i, s.codes[k]))] = true;
            std::vector<uint16_t> want;
            int classes = 0;
            // Distances are tried in rising order until nwant of them have occurred. With nwant 2
            // and distances 4, 4, 8 and 12, both entries at 4 and the one at 8 are taken. Entries
            // at equal distance go in by grid number, so the list must match in order and not
            // merely in content.
            for (int d = 0; d < 1024 && classes < s.nwant; d++) {
                if (!seen[(size_t) d]) continue;
                classes++;
                for (int k = 0; k < s.ngrid; k++) {
                    if (dist[k] == d) want.push_back((uint16_t) k);
                }
            }
            // The lengths must agree first, because std::equal reads want.size() elements from the
            // list without knowing where it ends.
            ASSERT_EQ(n, (int) want.size()) << "index " << i;
            ASSERT_TRUE(std::equal(want.begin(), want.end(), list + 1)) << "index " << i;
        }
        // Codes are distinct and each takes one map slot, so this figure is the map size less the
        // grid size: 43692 - 256 = 43436 for the first set.
        EXPECT_EQ(off, s.off_grid);
        EXPECT_EQ(total, s.total);
        EXPECT_EQ(shortest, s.shortest);
        EXPECT_EQ(longest, s.longest);
    }
    // The 8-weight maps cover every index up to 43,691; the quantizers form at most 0xAAAA.
    EXPECT_EQ(IQ2_MAP_SIZE, 43692);
    EXPECT_EQ(iq2_data[3].map[0xAAAA], 1023) << "the largest code is the last entry";
}

// ---------------------------------------------------------------------------------------------
// Building and freeing

TEST(IqSearchTables, InitAndFreeCases) {
    // Tests that ran earlier in the same program may have left sets built, so the case starts by
    // emptying them.
    tezo_quantize_free();
    for (const iq2_set & s : iq2_data) EXPECT_TRUE(!s.grid && !s.map && !s.neighbours);
    for (const iq3_set & s : iq3_data) EXPECT_TRUE(!s.grid && !s.map && !s.neighbours);
    // The build counter is not reset by a free, so every check below is relative to this starting
    // value.
    const uint64_t b0 = iq_set_builds();
    tezo_quantize_init(TEZO_TYPE_Q4_0);
    tezo_quantize_init(TEZO_TYPE_IQ4_XS);
    EXPECT_EQ(iq_set_builds(), b0) << "no other type needs a set";

    // Twice builds once and leaves the pointers.
    tezo_quantize_init(TEZO_TYPE_IQ2_S);
    // A copy of the struct, not a reference: it keeps the old pointers so that a rebuild by the
    // second call would show.
    const iq2_set first = iq2_data[3];
    tezo_quantize_init(TEZO_TYPE_IQ2_S);
    EXPECT_EQ(iq2_data[3].grid, first.grid);
    EXPECT_EQ(iq2_data[3].map, first.map);
    EXPECT_EQ(iq2_data[3].neighbours, first.neighbours);
    EXPECT_EQ(iq_set_builds(), b0 + 1);

    // IQ1_S and IQ1_M share one set: building for one builds for the other, freeing likewise.
    tezo_quantize_init(TEZO_TYPE_IQ1_S);
    tezo_quantize_init(TEZO_TYPE_IQ1_M);
    EXPECT_EQ(iq_set_builds(), b0 + 2);
    // The free function for a single set is called inside the critical section, which the caller
    // enters here; tezo_quantize_free() is called without it.
    tezo_critical_section_start();
    iq2xs_free_impl(TEZO_TYPE_IQ1_M);
    iq2xs_free_impl(TEZO_TYPE_IQ1_M);   // an empty set is left alone
    tezo_critical_section_end();
    EXPECT_TRUE(!iq2_data[2].grid && !iq2_data[2].map && !iq2_data[2].neighbours);

    // After a free the next init builds again; two frees in a row are harmless.
    tezo_quantize_free();
    tezo_quantize_free();
    EXPECT_EQ(iq2_data[3].grid, nullptr);
    tezo_quantize_init(TEZO_TYPE_IQ2_S);
    EXPECT_NE(iq2_data[3].grid, nullptr);
    // Only the IQ2_S set was asked for after the free, so the count rises by one although two sets
    // had been built before.
    EXPECT_EQ(iq_set_builds(), b0 + 3);
    tezo_quantize_init(TEZO_TYPE_IQ3_XXS);
    tezo_quantize_init(TEZO_TYPE_IQ3_S);
    EXPECT_TRUE(iq3_data[0].grid && iq3_data[1].grid);
    tezo_quantize_free();
    EXPECT_TRUE(!iq3_data[0].grid && !iq3_data[1].grid && !iq2_data[3].grid);

    EXPECT_TRUE(tezo_quantize_requires_imatrix(TEZO_TYPE_IQ2_XXS));
    EXPECT_TRUE(tezo_quantize_requires_imatrix(TEZO_TYPE_IQ2_XS));
    EXPECT_TRUE(tezo_quantize_requires_imatrix(TEZO_TYPE_IQ1_S));
    // IQ1_M is in this list while IQ1_S is in the one above: sharing a search set does not mean
    // sharing the need for weights.
    for (tezo_type t : { TEZO_TYPE_IQ1_M, TEZO_TYPE_IQ2_S, TEZO_TYPE_IQ3_XXS, TEZO_TYPE_IQ3_S, TEZO_TYPE_IQ4_NL,
                         TEZO_TYPE_IQ4_XS, TEZO_TYPE_Q4_0, TEZO_TYPE_Q2_K, TEZO_TYPE_F16 }) {
        EXPECT_FALSE(tezo_quantize_requires_imatrix(t)) << tezo_type_name(t);
    }
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the child processes
// are started before the threaded tests below have run.
TEST(IqSearchTablesDeathTest, BrokenPreconditionsStop) {
    EXPECT_DEATH(iq2xs_init_impl(TEZO_TYPE_Q4_0),
                 vk_test::assert_text("type == TEZO_TYPE_IQ2_XXS || type == TEZO_TYPE_IQ2_XS || type == TEZO_TYPE_IQ1_S "
                                      "|| type == TEZO_TYPE_IQ1_M || type == TEZO_TYPE_IQ2_S"));
    EXPECT_DEATH(iq2xs_free_impl(TEZO_TYPE_IQ3_S), vk_test::assert_text("type == TEZO_TYPE_IQ2_XXS"));
    EXPECT_DEATH(iq3xs_init_impl(300), vk_test::assert_text("grid_size == 256 || grid_size == 512"));
    EXPECT_DEATH(iq3xs_free_impl(1024), vk_test::assert_text("grid_size == 256 || grid_size == 512"));
    // Quantizers whose tables are not built, or without the weights they require.
    std::vector<float> x(256, 0.5f), qw(256, 1.0f);
    std::vector<uint8_t> y(256);
    // The comma expression frees the tables inside the child process that EXPECT_DEATH starts, so
    // the parent's sets are untouched and each such statement has to do its own free.
    EXPECT_DEATH((tezo_quantize_free(), quantize_iq2_s(x.data(), y.data(), 1, 256, nullptr)),
                 vk_test::assert_text("kmap_q2xs && \"forgot to call tezo_quantize_init()?\""));
    // Weights are passed here so that the stop comes from the absent tables and not from the check
    // for missing weights.
    EXPECT_DEATH((tezo_quantize_free(), quantize_iq2_xxs(x.data(), y.data(), 1, 256, qw.data())),
                 vk_test::assert_text("kgrid_q2xs && \"forgot to call tezo_quantize_init()?\""));
    EXPECT_DEATH((tezo_quantize_free(), quantize_iq3_s(x.data(), y.data(), 1, 256, nullptr)),
                 vk_test::assert_text("kgrid_q3xs && \"forgot to call tezo_quantize_init()?\""));
    EXPECT_DEATH(quantize_iq2_xxs(x.data(), y.data(), 1, 256, nullptr),
                 vk_test::assert_text("quant_weights && \"missing quantization weights\""));
    EXPECT_DEATH(quantize_iq1_s(x.data(), y.data(), 1, 256, nullptr),
                 vk_test::assert_text("quant_weights && \"missing quantization weights\""));
    // 200 values are not a whole number of QK_K blocks; the i-quant quantizers stop on such a row
    // instead of dropping the rest.
    EXPECT_DEATH(quantize_iq2_xs(x.data(), y.data(), 1, 200, qw.data()), vk_test::assert_text("n_per_row%QK_K == 0"));
    EXPECT_DEATH(quantize_iq4_nl(x.data(), y.data(), 1, 40, nullptr), vk_test::assert_text("n_per_row%QK4_NL == 0"));
    EXPECT_DEATH(quantize_row_iq4_nl(x.data(), y.data(), 40), vk_test::assert_text("k%QK4_NL == 0"));
    // A neighbour list must not be empty.
    const uint16_t empty[1] = { 0 };
    const float v[8] = {}, w[8] = {};
    int8_t L[8];
    EXPECT_DEATH(iq2_find_best_neighbour(empty, iq2xxs_grid.data(), v, w, 1.0f, L), vk_test::assert_text("num_neighbors > 0"));
}

TEST(IqSearchTables, NeighbourSearchesKeepTheFirstOfEqualScores) {
    // Entries 1 and 2 of the level-coordinate grid below fit equally well; entry 1 is listed
    // first and wins. With all weights zero every score is 0: the first listed wins.
    const uint64_t grid[3] = { 0x0101010101010101ull, 0x0101010101010103ull, 0x0101010101010301ull };
    const float x[8] = { 2, 2, 1, 1, 1, 1, 1, 1 };
    const float w[8] = { 1, 1, 1, 1, 1, 1, 1, 1 }, zero[8] = {};
    // The leading 2 is the count, followed by grid entries 1 and 2. At scale 1 each of them is off
    // by 1 in both of the first two weights, a squared error of 2.
    const uint16_t list[3] = { 2, 1, 2 };
    int8_t L[8];
    EXPECT_EQ(iq2_find_best_neighbour(list, grid, x, w, 1.0f, L), 1);
    // L receives level numbers, (byte - 1) / 2: byte 3 gives 1 and byte 1 gives 0.
    EXPECT_EQ(L[0], 1);
    EXPECT_EQ(L[1], 0);
    const uint16_t list2[3] = { 2, 2, 0 };
    // Entry 2 is listed ahead of entry 0, so the result shows that list order decides a tie and
    // not the lower grid number. The return value is a grid entry, not a position in the list.
    EXPECT_EQ(iq2_find_best_neighbour(list2, grid, x, zero, 1.0f, L), 2);
    // The 1-bit search maps grid byte 5 to value number 2, byte 1 to number 0.
    const float xg[3] = { -1.0f, 0.0f, 1.0f };
    const uint64_t g1[2] = { 0x0101010101010101ull, 0x0505050505050505ull };
    const float plus[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };
    const uint16_t l1[3] = { 2, 0, 1 };
    // Entry 0 stands for -1 in every weight and misses the target by 2 each time; entry 1 stands
    // for +1 and fits exactly, so being listed first does not help entry 0.
    EXPECT_EQ(iq1_find_best_neighbour2(l1, g1, plus, w, 1.0f, xg, L, 2), 1);
    for (int j = 0; j < 8; j++) EXPECT_EQ(L[j], 2);
    // The 1-bit sort orders by value alone.
    const float a[2] = { 1.0f, 5.0f }, b[2] = { 1.0f, -3.0f }, c[2] = { 2.0f, 0.0f };
    EXPECT_EQ(iq1_sort_helper(a, b), 0);
    EXPECT_EQ(iq1_sort_helper(a, c), -1);
    EXPECT_EQ(iq1_sort_helper(c, a), 1);
    const int32_t p[2] = { 3, 9 }, q[2] = { 3, 4 }, r[2] = { 2, 100 };
    // Here the second number breaks a tie of the first: 9 against 4 gives 1. It plays no part when
    // the first numbers differ, as r against q shows with 100 against 4.
    EXPECT_EQ(iq2_compare_func(p, q), 1);
    EXPECT_EQ(iq2_compare_func(r, q), -1);
    EXPECT_EQ(iq3_compare_func(q, q), 0);
}

TEST(IqSearchTables, EightThreadsThatInitialiseAndQuantizeBuildEachSetOnce) {
    tezo_quantize_free();
    const uint64_t b0 = iq_set_builds();
    const tezo_type types[] = { TEZO_TYPE_IQ2_XXS, TEZO_TYPE_IQ2_XS, TEZO_TYPE_IQ3_XXS, TEZO_TYPE_IQ1_S,
                                TEZO_TYPE_IQ3_S,   TEZO_TYPE_IQ2_S,  TEZO_TYPE_IQ1_M };
    const int ntypes = (int) (sizeof(types) / sizeof(types[0]));
    vk_test::rng r(3);
    // Two rows of 256 values, with a single row of weights passed for both.
    const std::vector<float> x = r.uniform_vector(512, -1.0f, 1.0f), qw = r.uniform_vector(256, 0.5f, 2.0f);
    // The slots exist before any thread starts and each thread writes only to its own row, so the
    // results need no lock.
    std::vector<std::vector<std::vector<uint8_t>>> out(8, std::vector<std::vector<uint8_t>>(ntypes));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 8; th++) {
        threads.emplace_back([&, th] {
            ready++;
            // Each thread spins until all eight have arrived. Without this an early thread could
            // build every set before the last one started, and the builds would not be contested.
            while (ready.load() < 8) {}
            for (int i = 0; i < ntypes; i++) {
                // Thread 3, for example, takes types 3, 4, 5, 6 and then 0, 1, 2.
                const int t = (i + th) % ntypes;   // each thread starts at another type
                // Odd threads skip the explicit call, so tezo_quantize_chunk() may be the first to
                // need a set and has to make sure it is there.
                if (th % 2 == 0) tezo_quantize_init(types[t]);
                std::vector<uint8_t> & o = out[th][t];
                o.resize(tezo_row_size(types[t], 256) * 2);
                tezo_quantize_chunk(types[t], x.data(), o.data(), 0, 2, 256, qw.data());
            }
        });
    }
    // The joins come before the counter and the results are read; until then threads may still be
    // writing.
    for (std::thread & t : threads) t.join();
    EXPECT_EQ(iq_set_builds(), b0 + 6) << "six sets, each built once";
    // Thread 0 is the yardstick. A thread that had read a half-built table would be likely to
    // produce other bytes.
    for (int th = 1; th < 8; th++) {
        for (int t = 0; t < ntypes; t++) EXPECT_TRUE(out[th][t] == out[0][t]) << tezo_type_name(types[t]);
    }
}

TEST(IqSearchTables, FreeWaitsForAQuantizationHoldingTheTables) {
    ASSERT_TRUE(iq_tables_hold(TEZO_TYPE_IQ3_XXS));
    std::atomic<bool> freed{false};
    std::thread t([&] {
        tezo_quantize_free();
        freed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Only non-fatal checks are used while the thread runs: an ASSERT would return early and
    // destroy a joinable std::thread, which ends the program. A slow start of the thread cannot
    // fail this check, since the flag is then still false.
    EXPECT_FALSE(freed.load()) << "freed while held";
    EXPECT_NE(iq3_data[0].grid, nullptr);
    // The release must come before the join, or this thread would wait for one that is itself
    // waiting for the hold to end.
    iq_tables_release();
    t.join();
    EXPECT_TRUE(freed.load());
    EXPECT_EQ(iq3_data[0].grid, nullptr);
    // A false result means nothing is held, so no release follows.
    EXPECT_FALSE(iq_tables_hold(TEZO_TYPE_Q4_K)) << "no hold for a type without tables";
}
