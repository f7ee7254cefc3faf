// The tiled matrix kernel: which products it takes, how a product is cut into tiles, and which
// caller computes which tile. The arithmetic of one tile is in sgemm_tiles.h (scalar) and
// x86/sgemm_avx2.cpp.
#include "quants/sgemm.h"

#include "cpu/kernels.h"
#include "quants/sgemm_tiles.h"
#include "tezo.h"

#include <algorithm>
#include <cstring>

// The portable tiles: the fallback and the lane model of every instruction-set form.
const sgemm_tile_set tezo::cpu::scalar::sgemm_tiles = {
    sgemm_make_grid<5, tezo::cpu::scalar::sgemm_float<float, 4>::tile>(),
    sgemm_make_grid<5, tezo::cpu::scalar::sgemm_float<tezo_fp16_t, 8>::tile>(),
    sgemm_make_grid<3, tezo::cpu::scalar::sgemm_q0<block_q8_0>::tile>(),
    sgemm_make_grid<3, tezo::cpu::scalar::sgemm_q0<block_q4_0>::tile>(),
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

// The kernel object of one call: it lives on the caller's stack and is never shared, so the
// callers of one product need no lock; each walks the same regions and takes its own tiles.
// MAX is the largest tile side; TA and TB are the units of A and B rows; PACK lets aliasing A rows
// be copied (float families: their tiles read many rows at the same position per step).
template <int MAX, typename TA, typename TB, bool PACK>
class sgemm_kernel {
public:
    sgemm_kernel(const sgemm_tile_grid<MAX> & tiles, const void * A, int64_t lda, const void * B,
                 int64_t ldb, void * C, int64_t ldc, int64_t k, int ith, int nth)
        : tiles_(tiles), A_((const TA *) A), B_((const TB *) B), C_((float *) C), k_(k),
          lda_(lda), ldb_(ldb), ldc_(ldc), ith_(ith), nth_(nth) {}

    // Covers A rows i0 .. m-1 by B rows j0 .. n-1: the largest tile shape the region allows over
    // its whole tiles, then the strip of leftover A rows under them, then the strip of leftover B
    // rows over all A rows. Every C element lands in exactly one tile; at most four shapes.
    void mnpack(int64_t i0, int64_t m, int64_t j0, int64_t n) {
        for (;;) {
            const int64_t rm = std::min<int64_t>(m - i0, MAX);
            const int64_t rn = std::min<int64_t>(n - j0, MAX);
            if (rm <= 0 || rn <= 0) {
                return;
            }
            gemm((int) rm, (int) rn, i0, m, j0, n);
            const int64_t i1 = i0 + ((m - i0) / rm) * rm;
            const int64_t j1 = j0 + ((n - j0) / rn) * rn;
            mnpack(i1, m, j0, j1);
            j0 = j1;
        }
    }

private:
    // This caller's share of the whole rm x rn tiles from (i0, j0): ceil(tiles / nth)
    // consecutive tile numbers, numbered along B first. Every region is divided afresh.
    //
    // The share is visited in blocks of tile columns rather than in number order, so that the B
    // rows of one block stay in the second-level cache while all of the share's tile rows pass
    // over them; in number order every tile row streams all of B from the shared cache. Each tile
    // is still computed once, by the same caller, with the same arithmetic.
    void gemm(int rm, int rn, int64_t i0, int64_t m, int64_t j0, int64_t n) {
        const int64_t tiles_n = (n - j0) / rn;
        const int64_t tiles = ((m - i0) / rm) * tiles_n;
        const int64_t share = (tiles + nth_ - 1) / nth_;
        const int64_t first = share * ith_;
        const int64_t last = std::min(first + share, tiles);
        if (first >= last) {
            return;
        }
        const sgemm_tile_fn tile = tiles_[rm - 1][rn - 1];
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
                const int64_t ti = i0 + r * rm;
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
                    const int64_t tj = j0 + (t % tiles_n) * rn;
                    tile(a, lda, B_ + ldb_ * tj, ldb_, C_ + ldc_ * tj + ti, ldc_, k_);
                }
            }
        }
    }

    // Whether the A and B rows of a tile fall into the same first-level cache set.
    bool aliases() const {
        return ((int64_t) sizeof(TA) * lda_) % SGEMM_ALIAS_BYTES == 0 &&
               ((int64_t) sizeof(TB) * ldb_) % SGEMM_ALIAS_BYTES == 0;
    }

    const sgemm_tile_grid<MAX> & tiles_;
    const TA * A_;
    const TB * B_;
    float * C_;
    int64_t k_;
    int64_t lda_;
    int64_t ldb_;
    int64_t ldc_;
    int64_t ith_;
    int64_t nth_;
};

// Float families: tiles up to 5 x 5. Block families: A blocks against q8_0 activations, tiles up
// to 3 x 3; named for the 4-way 8-bit integer dot whose lane layout their arithmetic keeps.
template <typename T>
using tile_gemm = sgemm_kernel<5, T, T, true>;
template <typename TA>
using tile_gemm_q0_arm = sgemm_kernel<3, TA, block_q8_0, false>;

// An accepted product: true in every phase; only the COMPUTE phase computes this caller's
// tiles, the others just learn that the product is taken.
template <typename Kernel, typename Grid>
bool sgemm_take(int task, Grid sgemm_tile_set::*family, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B, int64_t ldb,
                void * C, int64_t ldc, int ith, int nth) {
    if (task == TEZO_TASK_TYPE_COMPUTE) {
        Kernel(tezo::cpu::kernels().sgemm_tiles->*family, A, lda, B, ldb, C, ldc, k, ith, nth).mnpack(0, m, 0, n);
    }
    return true;
}

} // namespace

bool vembafile_sgemm(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B,
                     int64_t ldb, void * C, int64_t ldc, int ith, int nth, int task, int Atype,
                     int Btype, int Ctype) {
    if (Ctype != TEZO_TYPE_F32) {
        return false;
    }
    switch ((unsigned) Atype) {
    case TEZO_TYPE_F32:
        if (Btype != TEZO_TYPE_F32 || k % 4 != 0 || n < 4) {
            return false;
        }
        return sgemm_take<tile_gemm<float>>(task, &sgemm_tile_set::f32, m, n, k, A, lda, B, ldb,
                                            C, ldc, ith, nth);
    case TEZO_TYPE_F16:
        if (Btype != TEZO_TYPE_F16 || k % 8 != 0 || n < 8) {
            return false;
        }
        return sgemm_take<tile_gemm<tezo_fp16_t>>(task, &sgemm_tile_set::f16, m, n, k, A, lda, B,
                                                  ldb, C, ldc, ith, nth);
    case TEZO_TYPE_Q4_0:
        if (Btype != TEZO_TYPE_Q8_0) {
            return false;
        }
        return sgemm_take<tile_gemm_q0_arm<block_q4_0>>(task, &sgemm_tile_set::q4_0, m, n, k, A,
                                                        lda, B, ldb, C, ldc, ith, nth);
    case TEZO_TYPE_Q8_0:
        if (Btype != TEZO_TYPE_Q8_0) {
            return false;
        }
        return sgemm_take<tile_gemm_q0_arm<block_q8_0>>(task, &sgemm_tile_set::q8_0, m, n, k, A,
                                                        lda, B, ldb, C, ldc, ith, nth);
    default:
        return false;
    }
}
