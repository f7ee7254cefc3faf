// The cache's bookkeeping against a brute-force model of cells: every operation on the real
// cache is mirrored on a plain list of (position, shift, sequence set) cells whose rules are
// written the naive way, and the two must agree on every cell, head and the used count. Tables
// of operation sequences cover the edge cases; seeded random streams cover the rest.
#include "context/kv_cache.h"
#include "support/rng.h"
#include "vemba/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <set>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

// One token to decode: its position and every sequence it belongs to.
struct token {
    int32_t pos;
    std::vector<int32_t> seqs;
};

// A batch over the tokens; its arrays live as long as the holder.
struct batch_holder {
    // The batch holds raw pointers into these vectors, so a copy of the holder would still point
    // at the arrays of the original.
    std::vector<int32_t> pos, n_seq;
    std::vector<std::vector<int32_t>> seqs;
    std::vector<int32_t *> seq_ptrs;
    vemba_batch batch = {};

    explicit batch_holder(const std::vector<token> & tokens) {
        for (const token & t : tokens) {
            pos.push_back(t.pos);
            n_seq.push_back((int32_t) t.seqs.size());
            seqs.push_back(t.seqs);
        }
        // The pointers are collected once every token has been added, and the batch's own pointers
        // come last, since a vector that grows may move its storage.
        for (auto & s : seqs) {
            seq_ptrs.push_back(s.data());
        }
        batch.n_tokens = (int32_t) tokens.size();
        batch.pos = pos.data();
        batch.n_seq_id = n_seq.data();
        batch.seq_id = seq_ptrs.data();
    }
};

// The naive cell model.
struct model_cell {
    // A negative position marks a free cell. delta adds up the shifts still to be applied, and
    // src, used by recurrent caches, names the cell whose state this one takes.
    int32_t pos = -1;
    int32_t delta = 0;
    int32_t src = 0;
    std::set<int32_t> seqs;
};

struct cell_model {
    std::vector<model_cell> cells;
    uint32_t head = 0;
    uint32_t used = 0;  // attention: recomputed from the cells after every operation
    bool has_shift = false;
    bool do_copy = false;
    bool recurrent = false;

    // In a recurrent cache cell i belongs to sequence i, and at first takes its state from itself.
    cell_model(uint32_t size, bool rec) : cells(size), recurrent(rec) {
        if (rec) {
            for (uint32_t i = 0; i < size; i++) cells[i].src = (int32_t) i;
        }
    }
    uint32_t size() const { return (uint32_t) cells.size(); }
    // The range is half open, and a negative bound means open on that side: in(5, 2, 5) is false
    // and in(5, 2, -1) is true. The lower bound is never below 0, so a free cell at -1 lies in no
    // range.
    static bool in(int32_t pos, int32_t p0, int32_t p1) {
        const int64_t lo = p0 < 0 ? 0 : p0;
        const int64_t hi = p1 < 0 ? INT64_MAX : p1;
        return pos >= lo && pos < hi;
    }
    // Recurrent cells get a position in find_slot before any sequence id, so counting nonempty
    // sets would miss them. Their count is instead adjusted wherever a position changes between
    // negative and not.
    void recount() {
        if (!recurrent) {
            used = (uint32_t) std::count_if(cells.begin(), cells.end(), [](const model_cell & c) { return !c.seqs.empty(); });
        }
    }

    // The first run of free cells in rotation order from head; runs never wrap.
    bool find_slot(const std::vector<token> & tokens) {
        const uint32_t n = (uint32_t) tokens.size();
        if (recurrent) {
            // These start values leave hi below lo if no token names a sequence, given more than
            // one cell, and the search then fails.
            uint32_t lo = size() - 1, hi = 0;
            for (const token & t : tokens) {
                for (int32_t s : t.seqs) {
                    // Every id is checked before the second loop writes a position, so a refused
                    // batch leaves all cells as they were.
                    if (s < 0 || (uint32_t) s >= size()) return false;
                    lo = std::min(lo, (uint32_t) s);
                    hi = std::max(hi, (uint32_t) s);
                }
            }
            if (hi < lo) return false;
            for (const token & t : tokens) {
                for (int32_t s : t.seqs) {
                    // Only a cell that goes from free to occupied adds to the count. A sequence
                    // with several tokens in the batch is counted once and ends at the position of
                    // its last token.
                    if (cells[s].pos < 0 && t.pos >= 0) used++;
                    cells[s].pos = t.pos;
                }
            }
            // The slot starts at the lowest sequence id: a batch for sequences 2, 1 and 2 puts
            // head at 1.
            head = lo;
            return true;
        }
        if (n > size()) return false;
        std::vector<uint32_t> starts;
        // Every start is tried once, from head to the end and then from the front. With 16 cells
        // and head at 13 the order is 13, 14, 15, 0, 1 and so on.
        for (uint32_t s = head; s < size(); s++) starts.push_back(s);
        for (uint32_t s = 0; s < head; s++) starts.push_back(s);
        for (uint32_t s : starts) {
            // A run may not cross the end: 4 tokens starting at 13 would need cell 16 of a cache
            // of 16.
            if (s + n > size()) continue;
            bool free = true;
            for (uint32_t i = 0; i < n; i++) free = free && cells[s + i].pos < 0;
            if (!free) continue;
            // head is left at the start of the slot, and the caller moves it past the tokens. A
            // failed search changes nothing in the model.
            head = s;
            for (uint32_t i = 0; i < n; i++) {
                cells[s + i].pos = tokens[i].pos;
                cells[s + i].seqs.insert(tokens[i].seqs.begin(), tokens[i].seqs.end());
            }
            recount();
            return true;
        }
        return false;
    }

    // Removes a sequence from the cells in the range, or every sequence if seq is negative, and
    // frees the cells left without any. False means the request was refused and nothing changed.
    bool seq_rm(int32_t seq, int32_t p0, int32_t p1) {
        if (recurrent) {
            if (seq >= (int32_t) size()) return false;
            const int64_t lo = p0 < 0 ? 0 : p0, hi = p1 < 0 ? INT32_MAX : p1;
            if (seq >= 0) {
                const int32_t pos = cells[seq].pos;
                // A recurrent state sums up all its positions, so it goes as a whole or not at
                // all. With the state at position 9, the ranges [5, end) and [0, 9) both cut into
                // it and are refused, while [0, end) passes.
                if ((lo > 0 && lo <= pos) || (hi > 0 && hi <= pos)) return false;
            } else if (lo != hi && !(lo == 0 && hi == INT32_MAX)) {
                // For all sequences at once only the full range or an empty one is accepted. The
                // empty one then matches no cell and still returns true.
                return false;
            }
        }
        int64_t first_freed = -1;
        for (uint32_t i = 0; i < size(); i++) {
            model_cell & c = cells[i];
            if (!in(c.pos, p0, p1)) continue;
            if (seq >= 0 && !c.seqs.count(seq)) continue;
            if (seq < 0) c.seqs.clear(); else c.seqs.erase(seq);
            if (c.seqs.empty()) {
                // The count is adjusted while the old position is still there; after the next line
                // the test could not tell that the cell was occupied.
                if (recurrent && c.pos >= 0) used--;
                c.pos = -1;
                if (first_freed < 0) first_freed = i;
            }
        }
        // head only ever moves back here, so cells freed behind it do not pull it forward.
        if (first_freed >= 0 && (uint32_t) first_freed < head) head = (uint32_t) first_freed;
        recount();
        return true;
    }

    // In an attention cache the copy only adds dst to the matching cells, so no cell is taken or
    // freed. In a recurrent cache dst's own cell is pointed at the state of the source.
    void seq_cp(int32_t src, int32_t dst, int32_t p0, int32_t p1) {
        if (src == dst) return;
        if (recurrent) {
            // The casts turn negative ids into huge values, so one comparison refuses both ends of
            // the range.
            if ((uint32_t) src >= size() || (uint32_t) dst >= size()) return;
            // The source's own src is followed, so a copy of a copy names the first state: after 0
            // to 2 and then 2 to 3, cell 3 has src 0.
            const int32_t s = cells[src].src;
            model_cell & d = cells[dst];
            d.src = s;
            // dst mirrors whether the source has a live sequence, so copying from an empty state
            // removes dst from its own cell.
            if (cells[s].seqs.count(s)) d.seqs.insert(dst); else d.seqs.erase(dst);
            do_copy = true;
            // Both adjustments compare the old position of dst with the source's, so they must
            // come before the position is overwritten.
            used += (d.pos < 0 && cells[s].pos >= 0) ? 1 : 0;
            used -= (d.pos >= 0 && cells[s].pos < 0) ? 1 : 0;
            d.pos = cells[s].pos;
            return;
        }
        // head goes back to the front even if no cell matches, but not when src equals dst, which
        // returned earlier.
        head = 0;
        for (model_cell & c : cells) {
            if (c.seqs.count(src) && in(c.pos, p0, p1)) c.seqs.insert(dst);
        }
        recount();
    }

    // Keeps seq alone: cells that hold it lose their other ids, and all the others are emptied.
    void seq_keep(int32_t seq) {
        int64_t first = -1;
        for (uint32_t i = 0; i < size(); i++) {
            model_cell & c = cells[i];
            if (c.seqs.count(seq)) {
                c.seqs = { seq };
                continue;
            }
            if (recurrent && c.pos >= 0) used--;
            c.pos = -1;
            c.seqs.clear();
            // Any cell without seq counts as first, including one that was free before. This
            // differs from seq_rm, where only cells freed by the call count.
            if (first < 0) first = i;
        }
        if (first >= 0 && (uint32_t) first < head) head = (uint32_t) first;
        recount();
    }

    // Shifts the positions of a sequence. A shared cell moves for all its sequences, since it has
    // one position.
    void seq_add(int32_t seq, int32_t p0, int32_t p1, int32_t d) {
        if (d == 0) return;
        if (recurrent) {
            if (seq >= 0 && (uint32_t) seq < size() && cells[seq].seqs.count(seq) && in(cells[seq].pos, p0, p1)) {
                // A recurrent state has no per-cell shift to apply later, so only the position
                // changes, and neither delta nor has_shift is touched.
                cells[seq].pos += d;
            }
            return;
        }
        int64_t first = -1;
        for (uint32_t i = 0; i < size(); i++) {
            model_cell & c = cells[i];
            if (!c.seqs.count(seq) || !in(c.pos, p0, p1)) continue;
            has_shift = true;
            c.pos += d;
            c.delta += d;
            // A position shifted below 0 frees the cell for every sequence in it. Its delta stays
            // as it is, and expect_same compares that as well.
            if (c.pos < 0) {
                c.pos = -1;
                c.seqs.clear();
                if (first < 0) first = i;
            }
        }
        // Unlike seq_rm this sets head even when it lies further on: to the first freed cell, or
        // to 0 if none was freed.
        head = first >= 0 ? (uint32_t) first : 0;
        recount();
    }

    void seq_div(int32_t seq, int32_t p0, int32_t p1, int d) {
        // Divisors below 1 are refused and 1 has no effect, so neither sets has_shift.
        if (d < 1 || d == 1) return;
        if (recurrent) {
            if (seq >= 0 && (uint32_t) seq < size() && cells[seq].seqs.count(seq) && in(cells[seq].pos, p0, p1)) {
                cells[seq].pos /= d;
            }
            return;
        }
        for (model_cell & c : cells) {
            if (!c.seqs.count(seq) || !in(c.pos, p0, p1)) continue;
            has_shift = true;
            const int32_t np = c.pos / d;
            // delta takes the difference while the old position is still there: position 5 divided
            // by 2 becomes 2 and adds -3. No position turns negative, so nothing is freed and used
            // needs no recount.
            c.delta += np - c.pos;
            c.pos = np;
        }
    }

    // The maximum starts at 0, so a sequence that is absent and one whose only position is 0 give
    // the same answer.
    int32_t pos_max(int32_t seq) const {
        int32_t m = 0;
        for (const model_cell & c : cells) {
            if (c.seqs.count(seq)) m = std::max(m, c.pos);
        }
        return m;
    }

    // A cell counts once for each of its sequences, so a cell shared by two adds 2 here but only 1
    // to used.
    int32_t token_count() const {
        int32_t n = 0;
        for (const model_cell & c : cells) n += (int32_t) c.seqs.size();
        return n;
    }
};

std::set<int32_t> seqs_of(const vemba_kv_cell & cell) {
    std::set<int32_t> s;
    cell.seq_id.for_each([&](int32_t id) { s.insert(id); });
    return s;
}

// Compares the whole state of the two sides, so a difference in a cell that no later step would
// have touched is seen too.
void expect_same(const vemba_kv_cache & cache, const cell_model & m, const std::string & step) {
    SCOPED_TRACE(step);
    // The loop below indexes the real cells by the model's size, so a mismatch has to end the
    // comparison first.
    ASSERT_EQ(cache.size, m.size());
    EXPECT_EQ(cache.head, m.head);
    EXPECT_EQ(cache.used, m.used);
    EXPECT_EQ(cache.has_shift, m.has_shift);
    EXPECT_EQ(cache.do_copy, m.do_copy);
    EXPECT_EQ(vemba_kv_cache_token_count(cache), m.token_count());
    for (uint32_t i = 0; i < m.size(); i++) {
        const vemba_kv_cell & c = cache.cells[i];
        EXPECT_EQ(c.pos, m.cells[i].pos) << "cell " << i;
        EXPECT_EQ(c.delta, m.cells[i].delta) << "cell " << i;
        EXPECT_EQ(seqs_of(c), m.cells[i].seqs) << "cell " << i;
        // The set built by seqs_of would hide an id reported twice or a wrong count, so the size
        // the real set claims is compared separately.
        EXPECT_EQ(c.seq_id.size(), m.cells[i].seqs.size()) << "cell " << i;
        // src has a meaning only in recurrent caches, so attention caches are not held to a value.
        if (m.recurrent) {
            EXPECT_EQ(c.src, m.cells[i].src) << "cell " << i;
        }
    }
}

// One step of a sequence, applied to both sides; the results of operations that answer must
// agree too.
struct both {
    // Steps must go through the methods below, or change both members by hand, or the two sides
    // drift apart.
    vemba_kv_cache cache;
    cell_model model;
    both(uint32_t size, bool recurrent) : model(size, recurrent) { vemba_kv_cache_reset_cells(cache, size, recurrent); }

    // A decode of the tokens: the slot search, then head past the slot as decoding moves it.
    bool decode(const std::vector<token> & tokens) {
        batch_holder b(tokens);
        const bool ok = vemba_kv_cache_find_slot(cache, b.batch);
        EXPECT_EQ(ok, model.find_slot(tokens));
        if (!ok) {
            // Where a failed search stops is not part of the rules: only where the next one
            // starts, so the model continues from there.
            model.head = cache.head;
        }
        // In an attention cache head steps past the slot and wraps at the end: 3 tokens placed at
        // 5 of 8 cells give 8, which becomes 0. A recurrent cache keeps head at its lowest state
        // cell.
        if (ok && !cache.recurrent) {
            cache.head += (uint32_t) tokens.size();
            if (cache.head >= cache.size) cache.head = 0;
            model.head += (uint32_t) tokens.size();
            if (model.head >= model.size()) model.head = 0;
        }
        return ok;
    }
    bool rm(int32_t s, int32_t p0, int32_t p1) {
        const bool ok = vemba_kv_cache_seq_rm(cache, s, p0, p1);
        EXPECT_EQ(ok, model.seq_rm(s, p0, p1));
        return ok;
    }
    void cp(int32_t a, int32_t b, int32_t p0, int32_t p1) {
        vemba_kv_cache_seq_cp(cache, a, b, p0, p1);
        model.seq_cp(a, b, p0, p1);
    }
    void keep(int32_t s) {
        vemba_kv_cache_seq_keep(cache, s);
        model.seq_keep(s);
    }
    void add(int32_t s, int32_t p0, int32_t p1, int32_t d) {
        vemba_kv_cache_seq_add(cache, s, p0, p1, d);
        model.seq_add(s, p0, p1, d);
    }
    void div(int32_t s, int32_t p0, int32_t p1, int d) {
        vemba_kv_cache_seq_div(cache, s, p0, p1, d);
        model.seq_div(s, p0, p1, d);
    }
    // h must be below the cache size, since the model's search starts from it.
    void set_head(uint32_t h) {
        cache.head = h;
        model.head = h;
    }
};

// Consecutive tokens that all share the same sequences: run(5, 3, { 0 }) gives positions 5, 6 and
// 7.
std::vector<token> run(int32_t pos0, int32_t n, std::vector<int32_t> seqs) {
    std::vector<token> t;
    for (int32_t i = 0; i < n; i++) t.push_back({ pos0 + i, seqs });
    return t;
}

// steps drives both sides, while check sees only the real cache and states the expected numbers
// outright, so an error that both sides shared would still show. check may be null.
struct sequence_case {
    const char * name;
    uint32_t size;
    std::function<void(both &)> steps;
    std::function<void(const vemba_kv_cache &)> check;  // what the case is about, beyond agreement
};

// In the wrapping case, for instance, cells 0 to 3 are freed and head is set to 13 of 16. Four
// tokens do not fit at 13, 14 or 15, so they land at 0, and position 12 is found in cell 0.
const sequence_case ATTENTION_CASES[] = {
    { "a shared prompt counts twice as tokens and once as cells", 16,
      [](both & b) { b.decode(run(0, 6, { 0 })); b.cp(0, 1, -1, -1); },
      [](const vemba_kv_cache & c) { EXPECT_EQ(vemba_kv_cache_token_count(c), 12); EXPECT_EQ(c.used, 6u); } },
    { "seq_rm(-1, -1, -1) empties every cell", 16,
      [](both & b) { b.decode(run(0, 5, { 0, 1 })); b.decode(run(5, 3, { 2 })); b.rm(-1, -1, -1); },
      [](const vemba_kv_cache & c) { EXPECT_EQ(c.used, 0u); EXPECT_EQ(c.head, 0u); } },
    { "truncating a sequence moves head back to the first freed cell", 16,
      [](both & b) { b.decode(run(0, 10, { 0 })); b.rm(0, 6, -1); },
      [](const vemba_kv_cache & c) { EXPECT_EQ(c.head, 6u); EXPECT_EQ(c.used, 6u); } },
    { "freed cells after head leave head alone", 16,
      [](both & b) { b.decode(run(0, 4, { 0 })); b.decode(run(0, 4, { 1 })); b.set_head(2); b.rm(1, -1, -1); },
      [](const vemba_kv_cache & c) { EXPECT_EQ(c.head, 2u); } },
    { "a search from near the end wraps to the front", 16,
      [](both & b) { b.decode(run(0, 12, { 0 })); b.rm(0, 0, 4); b.set_head(13); b.decode(run(12, 4, { 0 })); },
      [](const vemba_kv_cache & c) { EXPECT_EQ(c.cells[0].pos, 12); EXPECT_EQ(c.cells[13].pos, -1); } },
    { "a full cache refuses a batch", 8,
      [](both & b) { b.decode(run(0, 8, { 0 })); EXPECT_FALSE(b.decode(run(8, 1, { 0 }))); }, nullptr },
    { "a slot ending at the last cell wraps head to 0", 8,
      [](both & b) { b.decode(run(0, 5, { 0 })); b.decode(run(5, 3, { 0 })); },
      [](const vemba_kv_cache & c) { EXPECT_EQ(c.head, 0u); } },
    { "a hole too small is passed over", 12,
      [](both & b) { b.decode(run(0, 9, { 0 })); b.rm(0, 2, 4); b.set_head(0); b.decode(run(9, 3, { 0 })); },
      [](const vemba_kv_cache & c) { EXPECT_EQ(c.cells[9].pos, 9); EXPECT_EQ(c.cells[2].pos, -1); } },
    { "seq_add below 0 frees those cells and head goes to the first", 16,
      [](both & b) { b.decode(run(0, 3, { 1 })); b.decode(run(0, 6, { 0 })); b.add(0, 0, 3, -3); },
      [](const vemba_kv_cache & c) {
          // Sequence 1 holds cells 0 to 2, so sequence 0 starts at cell 3. Its positions 0 to 2
          // fall to -3 to -1 and free cells 3 to 5, while position 3 in cell 6 is outside the
          // range and stays.
          EXPECT_EQ(c.head, 3u);
          EXPECT_TRUE(c.has_shift);
          EXPECT_EQ(c.cells[3].pos, -1);
          EXPECT_EQ(c.cells[6].pos, 3);
      } },
    { "seq_add that frees nothing sends head to 0", 16,
      [](both & b) { b.decode(run(0, 6, { 0 })); b.add(0, 2, -1, 5); },
      [](const vemba_kv_cache & c) { EXPECT_EQ(c.head, 0u); EXPECT_EQ(c.cells[2].pos, 7); EXPECT_EQ(c.cells[1].pos, 1); } },
    { "seq_div halves and accumulates the shift", 16,
      [](both & b) { b.decode(run(0, 7, { 0 })); b.div(0, 0, -1, 2); b.div(0, 2, -1, 2); },
      [](const vemba_kv_cache & c) {
          // Cell 6 goes from 6 to 3 and then to 1, a shift of -3 and then -2. Cell 5 goes from 5
          // to 2 and then to 1, which adds -3 and -1. Positions already below 2 are left out of
          // the second division.
          EXPECT_EQ(c.cells[6].pos, 1);
          EXPECT_EQ(c.cells[6].delta, -5);
          EXPECT_EQ(c.cells[5].pos, 1);
          EXPECT_EQ(c.cells[5].delta, -4);
      } },
    { "seq_keep drops the other sequences and their cells", 16,
      [](both & b) { b.decode(run(0, 3, { 0, 1 })); b.decode(run(3, 3, { 1 })); b.decode(run(3, 2, { 0, 2 })); b.set_head(9); b.keep(0); },
      [](const vemba_kv_cache & c) { EXPECT_EQ(c.used, 5u); EXPECT_EQ(c.head, 3u); } },
    { "ranges bound every operation", 16,
      [](both & b) {
          // The copy puts sequence 3 in cells 2 to 4, and the shift moves only cell 3, to 103, for
          // sequence 0 as well. The removal frees only cell 8, and the division reaches only cells
          // 0 and 1. Agreement with the model is the whole check.
          b.decode(run(0, 10, { 0 }));
          b.cp(0, 3, 2, 5);
          b.add(3, 3, 4, 100);
          b.rm(0, 8, 9);
          b.div(0, 0, 2, 3);
      },
      nullptr },
    { "sequence ids far from the small ones", 16,
      [](both & b) {
          // Removing 70 from cells 1 and 2 frees nothing, because 1000 and 63 are still there.
          // Keeping 1000 then strips 63 and 70 and frees the two cells of the negative id.
          b.decode(run(0, 4, { 70, 1000 }));
          b.decode(run(0, 2, { -5 }));
          b.cp(1000, 63, -1, -1);
          b.rm(70, 1, 3);
          b.keep(1000);
      },
      [](const vemba_kv_cache & c) {
          EXPECT_EQ(vemba_kv_cache_seq_pos_max(c, 1000), 3);
          // Sequence 63 is gone after seq_keep, and an absent sequence reports 0.
          EXPECT_EQ(vemba_kv_cache_seq_pos_max(c, 63), 0);
          EXPECT_EQ(c.used, 4u);
      } },
    { "a divisor of 0 changes nothing", 16,
      [](both & b) { b.decode(run(0, 4, { 0 })); b.div(0, -1, -1, 0); b.div(0, -1, -1, -2); },
      [](const vemba_kv_cache & c) { EXPECT_FALSE(c.has_shift); EXPECT_EQ(c.cells[3].pos, 3); } },
};

// Runs each case on a fresh cache and compares the result with the model.
template <size_t N> void run_cases(const sequence_case (&cases)[N], bool recurrent) {
    for (const sequence_case & c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases provoke error messages, such as a divisor of 0, and the capture takes them
        // for the length of the case.
        vk_test::log_capture quiet;
        both b(c.size, recurrent);
        c.steps(b);
        // The cells are compared only once, after the last step, though decode and rm compare
        // their return values on every call.
        expect_same(b.cache, b.model, "after the sequence");
        if (c.check) {
            c.check(b.cache);
        }
    }
}

TEST(KvCells, AttentionSequencesAgreeWithTheCellModel) {
    run_cases(ATTENTION_CASES, false);
}

TEST(KvCells, RefusedSearchesSayWhyOnlyForOversizedBatches) {
    // A batch of 9 can never fit 8 cells, and that is logged. A batch of 1 that finds the cache
    // full is an ordinary failure, and must log nothing.
    both b(8, false);
    {
        vk_test::log_capture logs;
        EXPECT_FALSE(b.decode(run(0, 9, { 0 })));
        EXPECT_THAT(logs.text(), HasSubstr("vemba_kv_cache_find_slot: n_tokens=9 > n_ctx=8"));
    }
    b.decode(run(0, 8, { 0 }));
    // A fresh capture, begun after the cache was filled, so an empty list speaks for the last
    // search alone.
    vk_test::log_capture logs;
    EXPECT_FALSE(b.decode(run(8, 1, { 0 })));
    EXPECT_TRUE(logs.messages.empty());
}

TEST(KvCells, DivisorZeroLogsAnError) {
    vemba_kv_cache cache;
    vemba_kv_cache_reset_cells(cache, 4, false);
    // The capture starts after the reset, so the single message expected can only come from the
    // division.
    vk_test::log_capture logs;
    vemba_kv_cache_seq_div(cache, 0, -1, -1, 0);
    ASSERT_EQ(logs.messages.size(), 1u);
    EXPECT_EQ(logs.messages[0].first, TEZO_LOG_LEVEL_ERROR);
    EXPECT_THAT(logs.text(), HasSubstr("vemba_kv_cache_seq_div"));
}

TEST(KvCells, PosMaxOfAnAbsentSequenceIsZero) {
    both b(8, false);
    // The tokens take cells 0 and 1 at positions 3 and 4. The highest position is therefore 4, and
    // cell_max, one past the last used cell, is 2.
    b.decode(run(3, 2, { 1 }));
    EXPECT_EQ(vemba_kv_cache_seq_pos_max(b.cache, 1), 4);
    EXPECT_EQ(vemba_kv_cache_seq_pos_max(b.cache, 2), 0);
    EXPECT_EQ(vemba_kv_cache_cell_max(b.cache), 2u);
    vemba_kv_cache_clear_cells(b.cache);
    EXPECT_EQ(vemba_kv_cache_cell_max(b.cache), 0u);
}

// Random streams of every operation on small caches, compared after each step.
TEST(KvCells, RandomStreamsAgreeWithTheCellModel) {
    const int32_t SEQS[] = { 0, 1, 2, 3, 70 };
    for (uint64_t seed = 1; seed <= 12; seed++) {
        vk_test::rng r(seed);
        const uint32_t size = 8 + (uint32_t) (r.next_u32() % 25);
        both b(size, false);
        // One counter for each entry of SEQS. It advances even if the decode is refused, so later
        // positions of a sequence may leave a gap.
        std::vector<int32_t> next_pos(5, 0);
        vk_test::log_capture quiet;
        for (int step = 0; step < 300; step++) {
            const auto pick = [&](uint32_t n) { return (int32_t) (r.next_u32() % n); };
            const int32_t s = SEQS[pick(5)];
            // p0 runs from -2 to 9 and p1 is -1 or 0 to 15, so open, ordinary, empty and reversed
            // ranges all occur.
            const int32_t p0 = pick(12) - 2, p1 = pick(3) == 0 ? -1 : pick(16);
            std::string what;
            switch (pick(8)) {
                // Three of the eight draws decode, which keeps cells coming in against the
                // operations that free them.
                case 0: case 1: case 2: {
                    const int32_t n = 1 + pick(5);
                    const int si = pick(5);
                    std::vector<int32_t> seqs = { SEQS[si] };
                    if (pick(3) == 0) seqs.push_back(SEQS[(si + 1) % 5]);
                    b.decode(run(next_pos[si], n, seqs));
                    next_pos[si] += n;
                    what = "decode";
                    break;
                }
                case 3: b.rm(pick(4) == 0 ? -1 : s, p0, p1); what = "rm"; break;
                case 4: b.cp(s, SEQS[pick(5)], p0, p1); what = "cp"; break;
                // The shift runs from -4 to 4, so it includes 0, which must change nothing, and
                // steps that push positions below 0.
                case 5: b.add(s, p0, p1, pick(9) - 4); what = "add"; break;
                // The divisor runs from 0 to 3, so the refused 0 and the ineffective 1 are drawn
                // as well.
                case 6: b.div(s, p0, p1, pick(4)); what = "div"; break;
                // seq_keep empties most of the cache, so it gets only a quarter of these draws;
                // the rest put head at a random cell within the size.
                case 7: if (pick(4) == 0) b.keep(s); else b.set_head((uint32_t) pick(size)); what = "keep/head"; break;
            }
            expect_same(b.cache, b.model, "seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + what);
            EXPECT_EQ(vemba_kv_cache_seq_pos_max(b.cache, s), b.model.pos_max(s));
            // Once the two sides differ, every later step would report the same difference again,
            // so the first failing step ends the test.
            if (testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

// find_slot leaves the id sets of recurrent cells empty, so cases that need a live sequence insert
// its id by hand, into the cache and the model alike.
const sequence_case RECURRENT_CASES[] = {
    { "each sequence lands in its own state cell", 4,
      [](both & b) { b.decode({ { 0, { 2 } }, { 0, { 1 } }, { 1, { 2 } } }); },
      [](const vemba_kv_cache & c) {
          // The two tokens of sequence 2 share cell 2, which ends at position 1. head is the
          // lowest id, 1, and n covers cells 1 and 2; the model has no n, so it is checked only
          // here.
          EXPECT_EQ(c.cells[2].pos, 1);
          EXPECT_EQ(c.head, 1u);
          EXPECT_EQ(c.n, 2u);
          EXPECT_EQ(c.used, 2u);
          EXPECT_TRUE(c.cells[2].is_empty()) << "decoding inserts the ids when it fills the state inputs";
      } },
    { "a state cannot be cut in part", 4,
      [](both & b) {
          // The state is at position 9, so ranges starting at 5 or ending at 9 would cut it.
          // Sequence 7 has no cell among the 4. The empty range 3 to 3 succeeds without effect,
          // and the last call removes the whole state.
          b.decode({ { 9, { 1 } } });
          b.cache.cells[1].seq_id.insert(1);
          b.model.cells[1].seqs.insert(1);
          EXPECT_FALSE(b.rm(1, 5, -1));
          EXPECT_FALSE(b.rm(1, 0, 9));
          EXPECT_FALSE(b.rm(-1, 2, 5));
          EXPECT_FALSE(b.rm(7, -1, -1));
          EXPECT_TRUE(b.rm(-1, 3, 3));
          EXPECT_TRUE(b.rm(1, 0, -1));
      },
      [](const vemba_kv_cache & c) { EXPECT_EQ(c.cells[1].pos, -1); EXPECT_EQ(c.used, 0u); } },
    { "dropping every state", 4,
      [](both & b) {
          // Only cell 0 gets its id, while cell 3 has a position and an empty set. Both must be
          // freed, since the full removal goes by position.
          b.decode({ { 0, { 0 } }, { 0, { 3 } } });
          b.cache.cells[0].seq_id.insert(0);
          b.model.cells[0].seqs.insert(0);
          EXPECT_TRUE(b.rm(-1, -1, -1));
      },
      nullptr },
    { "a copy takes the source's state and position at the next pass", 4,
      [](both & b) {
          b.decode({ { 4, { 0 } } });
          b.cache.cells[0].seq_id.insert(0);
          b.model.cells[0].seqs.insert(0);
          // The first copy has a live source. The second has an empty one, so cell 3 stays free,
          // and the third names a cell beyond the 4 and is ignored.
          b.cp(0, 2, -1, -1);
          b.cp(1, 3, -1, -1);
          b.cp(0, 9, -1, -1);
      },
      [](const vemba_kv_cache & c) {
          EXPECT_TRUE(c.do_copy);
          EXPECT_EQ(c.cells[2].src, 0);
          EXPECT_EQ(c.cells[2].pos, 4);
          EXPECT_TRUE(c.cells[2].has_seq_id(2));
          EXPECT_FALSE(c.cells[3].has_seq_id(3));
          EXPECT_EQ(c.used, 2u);
      } },
    { "shifts move only the sequence's own state, without a pending delta", 4,
      [](both & b) {
          b.decode({ { 6, { 1 } } });
          b.cache.cells[1].seq_id.insert(1);
          b.model.cells[1].seqs.insert(1);
          // Position 6 becomes 9 and then 9 / 2 = 4. The shift of sequence 0 has no effect,
          // because its cell does not hold the id.
          b.add(1, -1, -1, 3);
          b.div(1, -1, -1, 2);
          b.add(0, -1, -1, 3);
      },
      [](const vemba_kv_cache & c) { EXPECT_EQ(c.cells[1].pos, 4); EXPECT_EQ(c.cells[1].delta, 0); EXPECT_FALSE(c.has_shift); } },
};

TEST(KvCells, RecurrentSequencesAgreeWithTheCellModel) {
    run_cases(RECURRENT_CASES, true);
}

TEST(KvCells, RecurrentSearchRefusedLeavesEveryCell) {
    vemba_kv_cache cache;
    vemba_kv_cache_reset_cells(cache, 4, true);
    batch_holder ok(std::vector<token>{ { 0, { 1 } } });
    ASSERT_TRUE(vemba_kv_cache_find_slot(cache, ok.batch));
    // The first token is fine, the second names a state the cache does not have.
    batch_holder bad(std::vector<token>{ { 1, { 1 } }, { 0, { 2 } }, { 0, { 4 } } });
    vk_test::log_capture logs;
    EXPECT_FALSE(vemba_kv_cache_find_slot(cache, bad.batch));
    EXPECT_THAT(logs.text(), HasSubstr("seq_id=4 >= kv_size=4 Try using a bigger --parallel value"));
    // The position is still 0 and not 1, so the valid tokens ahead of the bad one were not written
    // either.
    EXPECT_EQ(cache.cells[1].pos, 0);
    EXPECT_EQ(cache.cells[2].pos, -1);
    EXPECT_EQ(cache.used, 1u);
    EXPECT_EQ(cache.head, 1u);

    // A jump from position 0 to 5 is accepted and only reported in the log, unlike an id out of
    // range.
    batch_holder gap(std::vector<token>{ { 5, { 1 } } });
    EXPECT_TRUE(vemba_kv_cache_find_slot(cache, gap.batch));
    EXPECT_THAT(logs.text(), HasSubstr("non-consecutive token position 5 after 0 for sequence 1"));
}

// The view against a naive reading of the cells.
TEST(KvCells, ViewSummarisesTheCells) {
    both b(24, false);
    b.decode(run(0, 3, { 0, 1, 2 }));   // cells 0..2, three sequences each
    b.decode(run(3, 4, { 1 }));         // cells 3..6
    b.decode(run(7, 5, { 0 }));         // cells 7..11
    b.rm(1, 3, 5);                      // frees cells 3, 4
    b.rm(0, 9, 11);                     // frees cells 9, 10
    b.add(0, 7, 8, 2);                  // cell 7: position 9 with a pending shift of 2
    // The shift above freed nothing and so sent head to 0. The search passes the full cells 0 to 2
    // and takes the first hole of two.
    b.decode(run(12, 2, { 9, 70 }));    // cells 3, 4: ids beyond the small ones
    // Two widths: one that keeps the two smallest of cells 0..2's three ids, one wider than any
    // cell's set.
    for (int32_t width : { 2, 10 }) {
        SCOPED_TRACE(width);
        vemba_kv_cache_view view = {};
        // The width must be set before the fill, as it fixes how many ids each cell's row in
        // cells_sequences holds.
        view.n_seq_max = width;
        view.max_contiguous_idx = -1;
        vk_test::log_capture logs;
        vemba_kv_cache_view_fill(b.cache, view);
        EXPECT_TRUE(logs.messages.empty());

        int32_t tokens = 0, used = 0, best = 0, best_at = -1;
        for (uint32_t i = 0; i < 24; i++) {
            const auto & cell = b.model.cells[i];
            tokens += (int32_t) cell.seqs.size();
            used += cell.seqs.empty() ? 0 : 1;
            // The view reports the position with the pending shift added on top: cell 7 holds 9
            // and a delta of 2, so it shows 11.
            EXPECT_EQ(view.cells[i].pos, cell.pos + cell.delta) << i;
            std::vector<int32_t> want(cell.seqs.begin(), cell.seqs.end());
            // The model's ids are sorted, so this either cuts the row to the smallest ones or pads
            // it with -1. Cells 0 to 2 give { 0, 1 } at width 2, and 0, 1, 2 and seven times -1 at
            // width 10.
            want.resize(width, -1);
            EXPECT_EQ(std::vector<int32_t>(view.cells_sequences + width * i, view.cells_sequences + width * (i + 1)),
                      want) << i;
            // Counting starts only at the first cell of an empty run, so a run is not measured
            // again from its middle.
            if (cell.seqs.empty() && (i == 0 || !b.model.cells[i - 1].seqs.empty())) {
                uint32_t j = i;
                while (j < 24 && b.model.cells[j].seqs.empty()) j++;
                // The strict comparison keeps the earlier of two equal runs. Here cells 9 and 10
                // give 2, and cells 12 to 23 give 12, so the best run starts at 12.
                if ((int32_t) (j - i) > best) { best = (int32_t) (j - i); best_at = (int32_t) i; }
            }
        }
        EXPECT_EQ(view.token_count, tokens);
        EXPECT_EQ(view.used_cells, used);
        EXPECT_EQ(view.max_contiguous, best);
        EXPECT_EQ(view.max_contiguous_idx, best_at);
        EXPECT_EQ(view.n_cells, 24);
        vemba_kv_cache_view_free(&view);
    }

    vemba_kv_cache_view view = {};
    view.n_seq_max = 2;
    // A bookkeeping fault shows as the mismatch message.
    vk_test::log_capture logs;
    // Ten cells hold sequences, so raising the count by one makes it disagree with what the fill
    // counts itself.
    b.cache.used++;
    vemba_kv_cache_view_fill(b.cache, view);
    EXPECT_THAT(logs.text(), HasSubstr("used cells mismatch. kv_cache says 11 but we calculated 10"));
    vemba_kv_cache_view_free(&view);
    // Freeing must also clear the pointers, so that the caller's view does not keep addresses of
    // released arrays.
    EXPECT_EQ(view.cells, nullptr);
    EXPECT_EQ(view.cells_sequences, nullptr);
}

} // namespace
