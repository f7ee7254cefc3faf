// The tiled matrix kernel: which products it takes, how a product is cut into tiles, and which
// caller computes which tile. The arithmetic of one tile is in sgemm_tiles.h (scalar) and
// x86/sgemm_avx2.cpp.
#include "quants/tiled/sgemm.h"

#include "kernels/kernels.h"
#include "quants/tiled/sgemm_tiles.h"
#include "tezo.h"

#include <algorithm>
#include <cstring>

// The portable tiles: the fallback and the lane model of every instruction-set form.
const sgemm_tile_set tezo::cpu::scalar::sgemm_tiles = {
    sgemm_make_grid<5, tezo::cpu::scalar::sgemm_float<float, 4>::tile>(),
    sgemm_make_grid<5, tezo::cpu::scalar::sgemm_float<tezo_fp16_t, 8>::tile>(),
    sgemm_make_grid<3, tezo::cpu::scalar::sgemm_q0<block_q8_0>::tile>(),
    sgemm_make_grid<3, tezo::cpu::scalar::sgemm_q0<block_q4_0>::tile>(),
    &tezo::cpu::scalar::sgemm_q0<block_q8_0>::tall,
    &tezo::cpu::scalar::sgemm_q0<block_q4_0>::tall,
};

namespace {

// B rows visited together by one caller: well inside a second-level cache of 1 MiB or more.
constexpr int64_t SGEMM_B_BLOCK_BYTES = 384 * 1024;

// Float tiles read RM + RN rows at the same position in every step. When both row strides are
// multiples of 4 KiB (f32 rows of 1024, 2048 or 4096 values, say), all those rows map to one
// set of the first-level cache, whose few ways cannot hold them: every load then misses. The A
// rows of a tile row are then copied, once for the tiles that use them, into a stack buffer
// whose row stride is a cache line off the 4 KiB multiple. The tiles compute the same sums.
constexpr int64_t SGEMM_ALIAS_BYTES = 4096;
constexpr int64_t SGEMM_PACK_PAD_BYTES = 64;
constexpr size_t SGEMM_PACK_BYTES = 96 * 1024;

// One rectangle of the product covered by whole tiles of one shape: A rows i0 .. i0 + tiles_m * rm
// by B rows j0 .. j0 + tiles_n * rn. Tiles are numbered along B first.
struct sgemm_region {
    int rm, rn;
    int64_t i0, j0, tiles_m, tiles_n;
    int64_t tiles() const { return tiles_m * tiles_n; }
};

// The regions that cover a product, at most four: the largest tile shape the product allows
// over its whole tiles, then the strip of leftover A rows under them, then the strip of leftover
// B rows over all A rows (itself split the same way). Every C element lands in exactly one tile.
struct sgemm_regions {
    sgemm_region r[4];
    int count = 0;

    sgemm_regions(int max, int64_t m, int64_t n) { cover(max, 0, m, 0, n); }

    void cover(int max, int64_t i0, int64_t m, int64_t j0, int64_t n) {
        for (;;) {
            const int64_t rm = std::min<int64_t>(m - i0, max);
            const int64_t rn = std::min<int64_t>(n - j0, max);
            if (rm <= 0 || rn <= 0) {
                return;
            }
            r[count++] = { (int) rm, (int) rn, i0, j0, (m - i0) / rm, (n - j0) / rn };
            const int64_t i1 = i0 + ((m - i0) / rm) * rm;
            const int64_t j1 = j0 + ((n - j0) / rn) * rn;
            cover(max, i1, m, j0, j1);
            j0 = j1;
        }
    }
};

// The chunks that callers take in any order: each region's tiles in runs of consecutive tile
// numbers, about CHUNKS_PER_CALLER runs per caller, so that a caller that is slow or pushed off
// its core leaves its share to the others and the last chunks finish close together.
// A chunk also holds at least CHUNK_MIN_BYTES of A rows times tile columns (a few microseconds of
// work): taking a chunk is an atomic step on a line all callers share, and in the small products
// of a many-sequence decode a smaller chunk costs less to compute than to take.
constexpr int64_t CHUNKS_PER_CALLER = 16;
constexpr int64_t CHUNK_MIN_BYTES = 16384;

// row_bytes: bytes of one A row.
int64_t chunk_tiles(const sgemm_region & g, int nth, int64_t row_bytes) {
    const int64_t want = CHUNKS_PER_CALLER * std::max(nth, 1);
    const int64_t tile_bytes = std::max<int64_t>(1, row_bytes * g.rm * g.rn);
    const int64_t least = (CHUNK_MIN_BYTES + tile_bytes - 1) / tile_bytes;
    return std::max<int64_t>({ 1, least, (g.tiles() + want - 1) / want });
}

int64_t chunk_count(const sgemm_regions & rs, int nth, int64_t row_bytes) {
    int64_t total = 0;
    for (int i = 0; i < rs.count; i++) {
        const int64_t size = chunk_tiles(rs.r[i], nth, row_bytes);
        total += (rs.r[i].tiles() + size - 1) / size;
    }
    return total;
}

// The kernel object of one call: it lives on the caller's stack and is never shared, so the
// callers of one product need no lock; each walks the same regions and takes its own tiles.
// MAX is the largest tile side; TA and TB are the units of A and B rows; PACK lets aliasing A rows
// be copied (float families: their tiles read many rows at the same position per step).
template <int MAX, typename TA, typename TB, bool PACK>
class sgemm_kernel {
public:
    // tall (may be null): the routine of two stacked 3 x 1 tiles.
    sgemm_kernel(const sgemm_tile_grid<MAX> & tiles, sgemm_tile_fn tall, const void * A, int64_t lda,
                 const void * B, int64_t ldb, void * C, int64_t ldc, int64_t k)
        : tiles_(tiles), tall_(tall), A_((const TA *) A), B_((const TB *) B), C_((float *) C), k_(k),
          lda_(lda), ldb_(ldb), ldc_(ldc) {}

    // This caller's fixed share of every region: ceil(tiles / nth) consecutive tile numbers.
    // Every region is divided afresh.
    void mnpack(int64_t m, int64_t n, int ith, int nth) {
        const sgemm_regions rs(MAX, m, n);
        for (int i = 0; i < rs.count; i++) {
            const int64_t tiles = rs.r[i].tiles();
            const int64_t share = (tiles + nth - 1) / nth;
            const int64_t first = share * ith;
            gemm(rs.r[i], first, std::min(first + share, tiles));
        }
    }

    // The count of chunks of an m x n product.
    int64_t chunks(int64_t m, int64_t n, int nth) const {
        return chunk_count(sgemm_regions(MAX, m, n), nth, row_bytes());
    }

    // Chunk c of chunks(m, n, nth).
    void chunk(int64_t m, int64_t n, int64_t c, int nth) {
        const sgemm_regions rs(MAX, m, n);
        for (int i = 0; i < rs.count; i++) {
            const sgemm_region & g = rs.r[i];
            const int64_t size = chunk_tiles(g, nth, row_bytes());
            const int64_t count = (g.tiles() + size - 1) / size;
            if (c < count) {
                gemm(g, c * size, std::min((c + 1) * size, g.tiles()));
                return;
            }
            c -= count;
        }
    }

private:
    // Tiles first .. last-1 of region g.
    //
    // They are visited in blocks of tile columns rather than in number order, so that the B rows
    // of one block stay in the second-level cache while all of the range's tile rows pass over
    // them; in number order every tile row streams all of B from the shared cache. Each tile is
    // still computed once, by the same caller, with the same arithmetic.
    void gemm(const sgemm_region & g, int64_t first, int64_t last) {
        if (first >= last) {
            return;
        }
        const int rm = g.rm, rn = g.rn;
        const int64_t tiles_n = g.tiles_n;
        const sgemm_tile_fn tile = tiles_[rm - 1][rn - 1];
        if (tall_ != nullptr && rm == 3 && rn == 1 && tiles_n == 1) {
            // a column of 3 x 1 tiles: tile t covers A rows i0 + 3t .. i0 + 3t + 2
            int64_t t = first;
            for (; t + 1 < last; t += 2) {
                const int64_t ti = g.i0 + t * rm;
                tall_(A_ + lda_ * ti, lda_, B_ + ldb_ * g.j0, ldb_, C_ + ldc_ * g.j0 + ti, ldc_, k_);
            }
            if (t < last) {
                const int64_t ti = g.i0 + t * rm;
                tile(A_ + lda_ * ti, lda_, B_ + ldb_ * g.j0, ldb_, C_ + ldc_ * g.j0 + ti, ldc_, k_);
            }
            return;
        }
        const int64_t b_tile_bytes = std::max<int64_t>(1, (int64_t) sizeof(TB) * k_ * rn);
        const int64_t block = std::max<int64_t>(1, SGEMM_B_BLOCK_BYTES / b_tile_bytes);
        const int64_t row0 = first / tiles_n, row1 = (last - 1) / tiles_n;
        alignas(64) unsigned char pack_buf[PACK ? SGEMM_PACK_BYTES : 1];
        const int64_t ld_pack = k_ + SGEMM_PACK_PAD_BYTES / (int64_t) sizeof(TA);
        const bool pack = PACK && aliases() && (size_t) (ld_pack * rm) * sizeof(TA) <= sizeof(pack_buf);
        for (int64_t c0 = 0; c0 < tiles_n; c0 += block) {
            const int64_t c1 = std::min(c0 + block, tiles_n);
            for (int64_t r = row0; r <= row1; r++) {
                const int64_t t0 = std::max(first, r * tiles_n + c0);
                const int64_t t1 = std::min(last, r * tiles_n + c1);
                if (t0 >= t1) {
                    continue;
                }
                const int64_t ti = g.i0 + r * rm;
                const TA * a = A_ + lda_ * ti;
                int64_t lda = lda_;
                if (pack && t1 - t0 > 1) {
                    TA * packed = (TA *) pack_buf;
                    for (int i = 0; i < rm; i++) {
                        memcpy(packed + ld_pack * i, a + lda_ * i, sizeof(TA) * (size_t) k_);
                    }
                    a = packed;
                    lda = ld_pack;
                }
                for (int64_t t = t0; t < t1; t++) {
                    const int64_t tj = g.j0 + (t % tiles_n) * rn;
                    tile(a, lda, B_ + ldb_ * tj, ldb_, C_ + ldc_ * tj + ti, ldc_, k_);
                }
            }
        }
    }

    int64_t row_bytes() const { return (int64_t) sizeof(TA) * k_; }

    // Whether the A and B rows of a tile fall into the same first-level cache set.
    bool aliases() const {
        return ((int64_t) sizeof(TA) * lda_) % SGEMM_ALIAS_BYTES == 0 &&
               ((int64_t) sizeof(TB) * ldb_) % SGEMM_ALIAS_BYTES == 0;
    }

    const sgemm_tile_grid<MAX> & tiles_;
    sgemm_tile_fn tall_;
    const TA * A_;
    const TB * B_;
    float * C_;
    int64_t k_;
    int64_t lda_;
    int64_t ldb_;
    int64_t ldc_;
};

// Float families: tiles up to 5 x 5. Block families: A blocks against q8_0 activations, tiles up
// to 3 x 3; named for the 4-way 8-bit integer dot whose lane layout their arithmetic keeps.
template <typename T>
using tile_gemm = sgemm_kernel<5, T, T, true>;
template <typename TA>
using tile_gemm_q0_arm = sgemm_kernel<3, TA, block_q8_0, false>;

// The family of an accepted product, or none: the acceptance rules of the entry.
enum class sgemm_family { none, f32, f16, q8_0, q4_0 };

sgemm_family family_of(int64_t n, int64_t k, int Atype, int Btype, int Ctype) {
    if (Ctype != TEZO_TYPE_F32) {
        return sgemm_family::none;
    }
    switch ((unsigned) Atype) {
    case TEZO_TYPE_F32:
        return Btype == TEZO_TYPE_F32 && k % 4 == 0 && n >= 4 ? sgemm_family::f32 : sgemm_family::none;
    case TEZO_TYPE_F16:
        return Btype == TEZO_TYPE_F16 && k % 8 == 0 && n >= 8 ? sgemm_family::f16 : sgemm_family::none;
    case TEZO_TYPE_Q4_0:
        return Btype == TEZO_TYPE_Q8_0 ? sgemm_family::q4_0 : sgemm_family::none;
    case TEZO_TYPE_Q8_0:
        return Btype == TEZO_TYPE_Q8_0 ? sgemm_family::q8_0 : sgemm_family::none;
    default:
        return sgemm_family::none;
    }
}

// Calls f(kernel) with the kernel object of the family.
template <typename F>
void with_kernel(sgemm_family family, const void * A, int64_t lda, const void * B, int64_t ldb, void * C,
                 int64_t ldc, int64_t k, F && f) {
    const sgemm_tile_set & t = *tezo::cpu::kernels().sgemm_tiles;
    switch (family) {
    case sgemm_family::f32: {
        tile_gemm<float> kernel(t.f32, nullptr, A, lda, B, ldb, C, ldc, k);
        f(kernel);
        return;
    }
    case sgemm_family::f16: {
        tile_gemm<tezo_fp16_t> kernel(t.f16, nullptr, A, lda, B, ldb, C, ldc, k);
        f(kernel);
        return;
    }
    case sgemm_family::q8_0: {
        tile_gemm_q0_arm<block_q8_0> kernel(t.q8_0, t.q8_0_tall, A, lda, B, ldb, C, ldc, k);
        f(kernel);
        return;
    }
    case sgemm_family::q4_0: {
        tile_gemm_q0_arm<block_q4_0> kernel(t.q4_0, t.q4_0_tall, A, lda, B, ldb, C, ldc, k);
        f(kernel);
        return;
    }
    case sgemm_family::none:
        return;
    }
}

} // namespace

bool vembafile_sgemm(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B,
                     int64_t ldb, void * C, int64_t ldc, int ith, int nth, int task, int Atype,
                     int Btype, int Ctype) {
    const sgemm_family family = family_of(n, k, Atype, Btype, Ctype);
    if (family == sgemm_family::none) {
        return false;
    }
    // An accepted product: true in every phase; only the COMPUTE phase computes this caller's
    // tiles, the others just learn that the product is taken.
    if (task == TEZO_TASK_TYPE_COMPUTE) {
        with_kernel(family, A, lda, B, ldb, C, ldc, k, [&](auto & kernel) { kernel.mnpack(m, n, ith, nth); });
    }
    return true;
}

int64_t vembafile_sgemm_chunks(int64_t m, int64_t n, int64_t k, int nth, int Atype, int Btype, int Ctype) {
    const sgemm_family family = family_of(n, k, Atype, Btype, Ctype);
    if (family == sgemm_family::none) {
        return 0;
    }
    int64_t count = 0;
    with_kernel(family, nullptr, 0, nullptr, 0, nullptr, 0, k, [&](auto & kernel) { count = kernel.chunks(m, n, nth); });
    return count;
}

void vembafile_sgemm_chunk(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B,
                           int64_t ldb, void * C, int64_t ldc, int64_t chunk, int nth, int Atype, int Btype,
                           int Ctype) {
    const sgemm_family family = family_of(n, k, Atype, Btype, Ctype);
    with_kernel(family, A, lda, B, ldb, C, ldc, k, [&](auto & kernel) { kernel.chunk(m, n, chunk, nth); });
}
