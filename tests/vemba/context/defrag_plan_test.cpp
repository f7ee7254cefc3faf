// The defragmentation plan: holes near the front are filled from the end, the cells' contents
// travel with them, and the moves stay within what one graph can copy.
#include "context/kv_cache.h"
#include "context/graph_size.h"
#include "support/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

namespace {

using content = std::tuple<int32_t, int32_t, std::vector<int32_t>>;  // pos, delta, sequences

// Position and delta alone would not show a cell whose sequence set was mixed up on the way, so
// the ids go into the compared value as well. They are listed in the order for_each yields them.
content content_of(const vemba_kv_cell & c) {
    std::vector<int32_t> seqs;
    c.seq_id.for_each([&](int32_t s) { seqs.push_back(s); });
    return { c.pos, c.delta, seqs };
}

// Occupies the cells marked '#' in the pattern, each with its own position and one or two
// sequences.
void fill(vemba_kv_cache & cache, const std::string & pattern) {
    // used is only counted up below, so the count has to be zero after this reset.
    vemba_kv_cache_reset_cells(cache, (uint32_t) pattern.size(), false);
    for (size_t i = 0; i < pattern.size(); i++) {
        if (pattern[i] == '#') {
            vemba_kv_cell & c = cache.cells[i];
            // The index is part of the position, so no two filled cells have equal contents and a
            // swapped or doubled cell shows up. Cell 10, for example, gets position 110, delta 1
            // and the sequences 2 and 77.
            c.pos = (int32_t) (100 + i);
            c.delta = (int32_t) (i % 3);
            c.seq_id.insert((int32_t) (i % 4));
            if (i % 5 == 0) c.seq_id.insert(77);
            cache.used++;
        }
    }
}

std::string pattern_of(const vemba_kv_cache & cache) {
    std::string p;
    for (const vemba_kv_cell & c : cache.cells) p += c.is_empty() ? '.' : '#';
    return p;
}

// Runs of cells that one copy moves: consecutive sources to consecutive destinations.
uint32_t copy_runs(const std::vector<uint32_t> & ids) {
    // In a plan for "####..##....##..", ids[12] is 4 and ids[13] is 5. Both source and destination
    // step by one, so the two cells count as one run.
    uint32_t runs = 0;
    const uint32_t n = (uint32_t) ids.size();
    for (uint32_t i = 0; i < n; i++) {
        // An entry equal to its own index stays in place, and the value n marks a cell that has no
        // destination. Neither needs a copy.
        if (ids[i] == i || ids[i] == n) continue;
        uint32_t nm = 1;
        while (i + nm < n && ids[i + nm] == ids[i] + nm) nm++;
        runs++;
        // The loop's own i++ adds the last step, so the next cell looked at is the first one
        // behind the run.
        i += nm - 1;
    }
    return runs;
}

// What every plan must keep: the cells' contents travel to ids[i], nothing is lost or doubled,
// and the copies fit the moves counted.
void check_plan(const std::vector<vemba_kv_cell> & before, const vemba_kv_cache & after, const vemba_defrag_plan & plan,
                uint32_t n_layer) {
    const uint32_t n = (uint32_t) plan.ids.size();
    std::multiset<content> was, is;
    for (const auto & c : before) if (!c.is_empty()) was.insert(content_of(c));
    for (const auto & c : after.cells) if (!c.is_empty()) is.insert(content_of(c));
    // Multisets show a lost cell as a missing entry and a doubled one as an extra entry, wherever
    // the cells ended up.
    EXPECT_EQ(was, is);
    for (uint32_t i = 0; i < n; i++) {
        if (plan.ids[i] == i || plan.ids[i] == n) continue;
        EXPECT_EQ(content_of(after.cells[plan.ids[i]]), content_of(before[i])) << "cell " << i;
        EXPECT_LT(plan.ids[i], i) << "cells move to the front";
        // A source must also not be refilled by a later move, or its old contents and the new ones
        // would compete for one cell.
        EXPECT_TRUE(after.cells[i].is_empty()) << "source " << i << " left full";
    }
    EXPECT_LE(plan.n_moves, vemba_kv_cache_defrag_max_moves(n_layer));
    EXPECT_LE(copy_runs(plan.ids), plan.n_moves);
    // Each run costs six nodes per layer, with two more per layer set aside. At 48 layers that
    // leaves (8192 - 96) / 288, so 28 runs.
    EXPECT_LE(6 * n_layer * copy_runs(plan.ids), VEMBA_GRAPH_MAX_NODES - 2 * n_layer);
}

TEST(DefragPlan, MaxMovesFollowTheNodeLimit) {
    EXPECT_EQ(vemba_kv_cache_defrag_max_moves(1), (8192u - 2) / 6);
    // (8192 - 64) / 192 is 42.3, and the division rounds down so that the graph never exceeds its
    // nodes.
    EXPECT_EQ(vemba_kv_cache_defrag_max_moves(32), 42u);
    EXPECT_EQ(vemba_kv_cache_defrag_max_moves(80), (8192u - 160) / 480);
}

TEST(DefragPlan, TableOfLayouts) {
    struct layout_case {
        const char * before;
        const char * after;
        uint32_t n_moves;
    };
    const layout_case cases[] = {
        { "######..........", "######..........", 0 },   // no hole: nothing to move
        { "................", "................", 0 },
        { "####..##....##..", "########........", 1 },   // the end's block fills the hole
        { "#.#.#.#.#.......", "#####...........", 2 },
        { ".#######", "#######.", 1 },                    // a hole at the very front
        { "##.##.##", "######..", 2 },
        { "#...####", "#####...", 1 },
    };
    for (const layout_case & c : cases) {
        SCOPED_TRACE(c.before);
        vemba_kv_cache cache;
        fill(cache, c.before);
        const std::vector<vemba_kv_cell> before = cache.cells;
        // With two layers the limit is 8188 / 12 = 682 moves, so no layout in the table is cut
        // short by it.
        const vemba_defrag_plan plan = vemba_kv_cache_defrag_plan(cache, 2);
        EXPECT_EQ(pattern_of(cache), c.after);
        EXPECT_EQ(plan.n_moves, c.n_moves);
        check_plan(before, cache, plan, 2);
        // For a plan without moves the test makes no demand on head.
        if (plan.n_moves > 0) {
            EXPECT_EQ(cache.head, cache.used) << "the next search starts behind the used prefix";
        }
    }
}

TEST(DefragPlan, RandomCachesCompactOrStopAtTheLimit) {
    for (uint64_t seed = 1; seed <= 40; seed++) {
        vk_test::rng r(seed);
        const uint32_t size = 16 + r.next_u32() % 300;
        std::string p(size, '.');
        const uint32_t density = 1 + r.next_u32() % 9;
        for (auto & ch : p) ch = (r.next_u32() % 10) < density ? '#' : '.';
        // Odd seeds get a limit of 682, more than the at most 315 cells, while even seeds get 28,
        // which a scattered cache can reach.
        const uint32_t n_layer = seed % 2 ? 2 : 48;
        SCOPED_TRACE(p);
        vemba_kv_cache cache;
        fill(cache, p);
        const std::vector<vemba_kv_cell> before = cache.cells;
        const vemba_defrag_plan plan = vemba_kv_cache_defrag_plan(cache, n_layer);
        check_plan(before, cache, plan, n_layer);
        // Below the limit nothing may have stopped the plan early, so the result must be fully
        // compact. At the limit only the checks of check_plan apply.
        if (plan.n_moves < vemba_kv_cache_defrag_max_moves(n_layer)) {
            const std::string after = pattern_of(cache);
            // A full cache has no free cell to find, which is why npos is expected there instead
            // of used.
            EXPECT_EQ(after.find('.'), (size_t) cache.used == size ? std::string::npos : cache.used)
                << "every used cell in the prefix";
            EXPECT_EQ(after.find('#', cache.used), std::string::npos);
        }
    }
}

TEST(DefragPlan, ManyHolesStopAtTheMoveLimit) {
    std::string p;
    // The 1024 used cells are all isolated, and the front half has 512 single holes to fill, far
    // more than the 42 moves allowed at 32 layers.
    for (int i = 0; i < 2048; i++) p += (i % 2 == 0) ? '#' : '.';
    vemba_kv_cache cache;
    fill(cache, p);
    const std::vector<vemba_kv_cell> before = cache.cells;
    const vemba_defrag_plan plan = vemba_kv_cache_defrag_plan(cache, 32);
    EXPECT_EQ(plan.n_moves, 42u);
    check_plan(before, cache, plan, 32);
    // In a compact cache the first free cell would be at index used, here 1024.
    EXPECT_NE(pattern_of(cache).find('.'), (size_t) cache.used) << "holes remain for the next pass";
}

} // namespace
