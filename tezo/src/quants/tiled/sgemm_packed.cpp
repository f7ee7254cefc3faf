// The tiled matrix kernel's form for products of many activation rows (prompts): which products it
// takes, the packing of the activations, and how a product is cut into chunks that the callers
// take in any order. The arithmetic of one panel is in sgemm_panels.h (portable) and
// x86/sgemm_panels_avx2.cpp.
//
// A chunk is a group of weight rows by a block of activation rows. Within it the shared
// dimension is walked in stretches: a stretch of the block's packed activations (about 128 KiB)
// stays in the second-level cache while every weight row of the group passes over it, and a
// panel's weight rows (a few KiB) stay in the first-level cache while all of the block's
// activation groups pass under them. The lanes of the chunk's C elements wait in a buffer on the
// stack between stretches and are reduced once at the end, so each element gets the lane model's
// operations in the lane model's order whatever the cut.
#include "quants/tiled/sgemm.h"

#include "kernels/kernels.h"
#include "quants/tiled/sgemm_panels.h"
#include "tezo.h"

#include <algorithm>
#include <cstring>
#include <vector>

// The portable panels: the lane model of every instruction-set form (not used for products).
const sgemm_panel_set tezo::cpu::scalar::sgemm_panels = {
    false,
    sgemm_make_panels<sgemm_panel_set::F32_RM, sgemm_panel_set::F32_NG, tezo::cpu::scalar::panel_f32>(),
    sgemm_make_panels<sgemm_panel_set::F16_RM, sgemm_panel_set::F16_NG, tezo::cpu::scalar::panel_f16>(),
    sgemm_make_panels<sgemm_panel_set::Q0_RM, sgemm_panel_set::Q0_NG, tezo::cpu::scalar::panel_q0<block_q8_0>::of>(),
    sgemm_make_panels<sgemm_panel_set::Q0_RM, sgemm_panel_set::Q0_NG, tezo::cpu::scalar::panel_q0<block_q4_0>::of>(),
    sgemm_make_panels<sgemm_panel_set::Q4K_RM, sgemm_panel_set::Q4K_NG, tezo::cpu::scalar::panel_q4_K>(),
};

namespace {

enum class family { none, f32, f16, q8_0, q4_0, q4_K };

family family_of(int64_t k, int Atype) {
    switch ((unsigned) Atype) {
    case TEZO_TYPE_F32:
        return k % 4 == 0 ? family::f32 : family::none;
    case TEZO_TYPE_F16:
        return k % 8 == 0 ? family::f16 : family::none;
    case TEZO_TYPE_Q8_0:
        return k % 32 == 0 ? family::q8_0 : family::none;
    case TEZO_TYPE_Q4_0:
        return k % 32 == 0 ? family::q4_0 : family::none;
    case TEZO_TYPE_Q4_K:
        return k % 256 == 0 ? family::q4_K : family::none;
    default:
        return family::none;
    }
}

// The cut of a product of one family.
struct shape {
    int rm, ng;                 // largest panel: weight rows by packed groups
    int group_rows;             // activation rows per packed group
    int64_t step_values;        // values of the shared dimension per step
    int64_t step_bytes;         // packed bytes of one group per step
    int64_t a_step_bytes;       // weight bytes per step (f16: the half-precision values)
    int64_t stretch_steps;      // steps per stretch
    int64_t block_groups;       // packed groups per activation block, which a stretch keeps cached
    int64_t group_panels;       // panels per weight-row group, at most
};

// A chunk takes the activation rows of a span of up to SPAN_ROWS: a prompt of up to that many
// reads each weight once from memory (a weight matrix rarely fits in the shared cache), so that
// prompts of a few hundred tokens stay bound by arithmetic rather than by the weights' bytes.
constexpr int64_t SPAN_ROWS = 256;

shape shape_of(family f) {
    using S = sgemm_panel_set;
    switch (f) {
    case family::f32:
        return { S::F32_RM, S::F32_NG, 2, 4, 32, 16, 128, 32, 4 };
    case family::f16:
        return { S::F16_RM, S::F16_NG, 1, 8, 32, 16, 64, 64, 6 };
    case family::q8_0:
        return { S::Q0_RM, S::Q0_NG, 2, 32, (int64_t) sizeof(sgemm_q8_pair), (int64_t) sizeof(block_q8_0), 32, 32, 8 };
    case family::q4_0:
        return { S::Q0_RM, S::Q0_NG, 2, 32, (int64_t) sizeof(sgemm_q8_pair), (int64_t) sizeof(block_q4_0), 32, 32, 8 };
    case family::q4_K:
        return { S::Q4K_RM, S::Q4K_NG, 8, 256, (int64_t) sizeof(sgemm_q8K_group), (int64_t) sizeof(block_q4_K), 8, 8, 12 };
    case family::none:
        break;
    }
    return {};
}

// Chunks are wanted at about CHUNKS_PER_CALLER per caller (so that a caller that is slow or
// pushed off its core leaves its share to the others); the weight-row groups shrink, down to one
// panel, until the product has that many.
constexpr int64_t CHUNKS_PER_CALLER = 4;

struct cut {
    shape s;
    int64_t steps;        // of the whole shared dimension
    int64_t groups;       // packed groups of the product
    int64_t group_stride; // bytes between packed groups
    int64_t span_groups;  // packed groups per chunk
    int64_t spans;
    int64_t row_group;    // weight rows per chunk
    int64_t row_groups;

    cut(family f, int64_t m, int64_t n, int64_t k, int nth) : s(shape_of(f)) {
        steps = k / s.step_values;
        groups = (n + s.group_rows - 1) / s.group_rows;
        group_stride = steps * s.step_bytes;
        span_groups = SPAN_ROWS / s.group_rows;
        spans = (groups + span_groups - 1) / span_groups;
        int64_t panels = s.group_panels;
        for (;;) {
            row_group = panels * s.rm;
            row_groups = (m + row_group - 1) / row_group;
            if (panels == 1 || row_groups * spans >= CHUNKS_PER_CALLER * std::max(nth, 1)) {
                break;
            }
            panels /= 2;
        }
    }
    int64_t chunks() const { return row_groups * spans; }
};

// The lane buffer of one chunk: 8 floats per (weight row, packed group).
constexpr int64_t MAX_ROW_GROUP = 24;
constexpr int64_t MAX_SPAN_GROUPS = SPAN_ROWS;

// Reads the next stretch of a chunk's weight rows ahead into the second-level cache, a few lines
// before each panel: the next stretch then finds its weights there instead of waiting for memory
// (the rows stream from memory once per prompt, many at once, more than the hardware's
// prefetchers follow).
struct read_ahead {
    const char * row = nullptr;  // the row of the next line
    int64_t lda = 0, row_lines = 0, line = 0, left_lines = 0;  // line: the next one's within its row

    void start(const char * first, int64_t stride, int64_t n_rows, int64_t bytes) {
        row = first;
        lda = stride;
        row_lines = (bytes + 63) / 64;
        line = 0;
        left_lines = n_rows * row_lines;
    }
    // The next n lines, row after row (counted on, not divided out: this runs before every panel).
    void some(int64_t n) {
        for (; n > 0 && left_lines > 0; n--, left_lines--) {
            __builtin_prefetch(row + 64 * line, 0, 2);
            if (++line == row_lines) {
                line = 0;
                row += lda;
            }
        }
    }
    int64_t left() const { return left_lines; }
};

// The packed group g of n activation rows (k floats each, ldb floats apart) for family f.
void pack_group(family f, int64_t g, int64_t n, int64_t k, const float * B, int64_t ldb, char * out,
                std::vector<float> & zeros, std::vector<uint8_t> & scratch) {
    const cut c(f, 1, n, k, 1);
    char * dst = out + c.group_stride * g;
    switch (f) {
    case family::f32: {
        const float * r0 = B + ldb * (2 * g);
        const float * r1 = 2 * g + 1 < n ? B + ldb * (2 * g + 1) : (zeros.resize((size_t) k, 0.0f), zeros.data());
        float * o = (float *) dst;
        for (int64_t l = 0; l < k; l += 4, o += 8) {
            memcpy(o, r0 + l, 4 * sizeof(float));
            memcpy(o + 4, r1 + l, 4 * sizeof(float));
        }
        return;
    }
    case family::f16: {
        // the bits the f16 conversion of the activations gives, widened back (exactly)
        scratch.resize((size_t) k * sizeof(tezo_fp16_t));
        tezo_fp16_t * h = (tezo_fp16_t *) scratch.data();
        tezo_internal_get_type_traits(TEZO_TYPE_F16).from_float(B + ldb * g, h, k);
        tezo_fp16_to_fp32_row(h, (float *) dst, k);
        return;
    }
    case family::q8_0:
    case family::q4_0: {
        const int64_t nb = k / 32;
        scratch.resize(2 * (size_t) nb * sizeof(block_q8_0));
        block_q8_0 * q = (block_q8_0 *) scratch.data();
        const tezo_from_float_t quantize = tezo_internal_get_type_traits(TEZO_TYPE_Q8_0).from_float;
        quantize(B + ldb * (2 * g), q, k);
        if (2 * g + 1 < n) {
            quantize(B + ldb * (2 * g + 1), q + nb, k);
        } else {
            memset((void *) (q + nb), 0, (size_t) nb * sizeof(block_q8_0));
        }
        sgemm_q8_pair * o = (sgemm_q8_pair *) dst;
        for (int64_t b = 0; b < nb; b++) {
            for (int h = 0; h < 2; h++) {
                const block_q8_0 & x = q[nb * h + b];
                memcpy(o[b].lo + 16 * h, x.qs, 16);
                memcpy(o[b].hi + 16 * h, x.qs + 16, 16);
                const float d = tezo_compute_fp16_to_fp32(x.d);
                for (int lane = 0; lane < 4; lane++) {
                    int32_t sum = 0;
                    for (int u = 0; u < 4; u++) {
                        sum += x.qs[4 * lane + u] + x.qs[16 + 4 * lane + u];
                    }
                    o[b].d[4 * h + lane] = d;
                    o[b].off[4 * h + lane] = 8 * sum;
                }
            }
        }
        return;
    }
    case family::q4_K: {
        const int64_t nb = k / 256;
        scratch.resize(8 * (size_t) nb * sizeof(block_q8_K));
        block_q8_K * q = (block_q8_K *) scratch.data();
        const tezo_from_float_t quantize = tezo_internal_get_type_traits(TEZO_TYPE_Q8_K).from_float;
        for (int64_t r = 0; r < 8; r++) {
            if (8 * g + r < n) {
                quantize(B + ldb * (8 * g + r), q + nb * r, k);
            } else {
                memset((void *) (q + nb * r), 0, (size_t) nb * sizeof(block_q8_K));
            }
        }
        sgemm_q8K_group * o = (sgemm_q8K_group *) dst;
        for (int64_t b = 0; b < nb; b++) {
            for (int r = 0; r < 8; r++) {
                const block_q8_K & x = q[nb * r + b];
                memcpy(o[b].qs[r], x.qs, sizeof(x.qs));
                o[b].d[r] = x.d;
                for (int t = 0; t < 4; t++) {
                    for (int h = 0; h < 2; h++) {
                        const int sub = 2 * t + h;  // the 32-value group
                        o[b].bsums[t][r][h] = (int16_t) (x.bsums[2 * sub] + x.bsums[2 * sub + 1]);
                    }
                }
            }
        }
        return;
    }
    case family::none:
        return;
    }
}

// The final sum of activation row h of a packed group from the 8 lanes of a (weight row, group).
float final_sum(family f, const float * lanes, int h) {
    switch (f) {
    case family::q4_K:
        return lanes[h];  // the running sums of the group's eight rows
    case family::f16: {
        float t[4];
        for (int q = 0; q < 4; q++) {
            t[q] = lanes[q] + lanes[q + 4];
        }
        return (t[0] + t[1]) + (t[2] + t[3]);
    }
    default: {
        const float * s = lanes + 4 * h;  // rows 2p and 2p + 1 of a pair, four lanes each
        return (s[0] + s[1]) + (s[2] + s[3]);
    }
    }
}

// The C values of weight rows i0 .. i0 + rows - 1 for the activation rows of packed group g (its
// lanes at lanes + ld * r for row i0 + r), written activation row by activation row: each a
// contiguous run of C, so that fresh C lines are claimed a few at a time.
void store_group(family f, int group_rows, const float * lanes, int64_t ld, int64_t rows, float * C, int64_t ldc,
                 int64_t i0, int64_t g, int64_t n) {
    for (int h = 0; h < group_rows && g * group_rows + h < n; h++) {
        float * out = C + ldc * (g * group_rows + h) + i0;
        for (int64_t r = 0; r < rows; r++) {
            out[r] = final_sum(f, lanes + ld * r, h);
        }
    }
}

const sgemm_panel_fn & panel_of(const sgemm_panel_set & p, family f, int rm, int ng) {
    switch (f) {
    case family::f32:
        return p.f32[rm - 1][ng - 1];
    case family::f16:
        return p.f16[rm - 1][ng - 1];
    case family::q8_0:
        return p.q8_0[rm - 1][ng - 1];
    case family::q4_K:
        return p.q4_K[rm - 1][ng - 1];
    default:
        return p.q4_0[rm - 1][ng - 1];
    }
}

} // namespace

bool vembafile_sgemm_packed_takes(int64_t k, int Atype) {
    return tezo::cpu::kernels().sgemm_panels->vector && family_of(k, Atype) != family::none;
}

bool vembafile_sgemm_packed_alike(int64_t k, int Atype, int Btype) {
    // the block-pair packing of q8_0 activations serves both block types of 32 values
    const auto packing = [](family f) { return f == family::q4_0 ? family::q8_0 : f; };
    const family a = family_of(k, Atype);
    return a != family::none && packing(a) == packing(family_of(k, Btype));
}

size_t vembafile_sgemm_packed_size(int64_t n, int64_t k, int Atype) {
    const family f = family_of(k, Atype);
    if (f == family::none) {
        return 0;
    }
    const cut c(f, 1, n, k, 1);
    return (size_t) (c.groups * c.group_stride);
}

void vembafile_sgemm_pack(int64_t n, int64_t k, const float * B, int64_t ldb, void * packed, int ith, int nth,
                          int Atype) {
    const family f = family_of(k, Atype);
    const cut c(f, 1, n, k, 1);
    std::vector<float> zeros;
    std::vector<uint8_t> scratch;
    for (int64_t g = ith; g < c.groups; g += nth) {
        pack_group(f, g, n, k, B, ldb, (char *) packed, zeros, scratch);
    }
}

int64_t vembafile_sgemm_packed_chunks(int64_t m, int64_t n, int64_t k, int nth, int Atype) {
    const family f = family_of(k, Atype);
    return f == family::none ? 0 : cut(f, m, n, k, nth).chunks();
}

void vembafile_sgemm_packed_chunk(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * packed,
                                  float * C, int64_t ldc, int64_t chunk, int nth, int Atype) {
    const family f = family_of(k, Atype);
    const cut c(f, m, n, k, nth);
    const shape & s = c.s;
    const sgemm_panel_set & panels = *tezo::cpu::kernels().sgemm_panels;

    const int64_t i0 = (chunk / c.spans) * c.row_group;
    const int64_t i1 = std::min(m, i0 + c.row_group);
    const int64_t g0 = (chunk % c.spans) * c.span_groups;
    const int64_t g1 = std::min(c.groups, g0 + c.span_groups);
    const int64_t n_groups = g1 - g0;

    // 8 floats per (weight row, group): at most 192 KiB, within the second-level cache
    alignas(64) static thread_local float lanes[MAX_ROW_GROUP * MAX_SPAN_GROUPS * 8];
    memset(lanes, 0, sizeof(float) * 8 * (size_t) ((i1 - i0) * n_groups));

    const char * a_rows = (const char *) A;
    const char * b_groups = (const char *) packed + c.group_stride * g0;
    // per stretch, the group's weights come from memory once and stay cached while the blocks of
    // activation rows pass under them, each block cached while every panel passes over it
    // The float families copy each stretch of the group's weight rows (f16: widened to f32) into
    // rows a cache line longer than the stretch: weight rows whose stride is a multiple of 4 KiB
    // would all fall into the same first-level cache sets, whose ways could not hold them beside
    // the activations passing under them. The copy also widens the f16 weights once per stretch
    // instead of once per block. Meanwhile the next stretch's rows are read ahead.
    const bool copy = f == family::f32 || f == family::f16;
    const int64_t ld_copy = s.stretch_steps * s.step_values + 16;
    static thread_local std::vector<float> copied;
    if (copy) {
        copied.resize((size_t) (MAX_ROW_GROUP * ld_copy));
    }
    const int64_t calls_per_stretch =
        ((i1 - i0 + s.rm - 1) / s.rm) * ((n_groups + s.block_groups - 1) / s.block_groups) * ((s.block_groups + s.ng - 1) / s.ng);
    read_ahead ahead;
    for (int64_t s0 = 0; s0 < c.steps; s0 += s.stretch_steps) {
        const int64_t steps = std::min(s.stretch_steps, c.steps - s0);
        const int64_t values = steps * s.step_values;
        if (copy) {
            for (int64_t i = i0; i < i1; i++) {
                const char * row = a_rows + lda * i + s.a_step_bytes * s0;
                float * out = copied.data() + ld_copy * (i - i0);
                if (f == family::f16) {
                    tezo_fp16_to_fp32_row((const tezo_fp16_t *) row, out, values);
                } else {
                    memcpy(out, row, sizeof(float) * (size_t) values);
                }
            }
        }
        int64_t ahead_per_call = 0;
        const int64_t ns0 = s0 + s.stretch_steps;
        if (ns0 < c.steps) {
            ahead.start(a_rows + lda * i0 + s.a_step_bytes * ns0, lda, i1 - i0,
                        s.a_step_bytes * std::min(s.stretch_steps, c.steps - ns0));
            ahead_per_call = (ahead.left() + calls_per_stretch - 1) / calls_per_stretch;
        }
        for (int64_t b0 = 0; b0 < n_groups; b0 += s.block_groups) {
            const int64_t b1 = std::min(n_groups, b0 + s.block_groups);
            for (int64_t i = i0; i < i1; i += s.rm) {
                const int rm = (int) std::min<int64_t>(s.rm, i1 - i);
                const void * a = copy ? (const void *) (copied.data() + ld_copy * (i - i0))
                                      : (const void *) (a_rows + lda * i + s.a_step_bytes * s0);
                const int64_t a_ld = copy ? ld_copy : lda / s.a_step_bytes;
                // lanes of row i, group g at 8 * ((i - i0) * n_groups + (g - g0))
                for (int64_t g = b0; g < b1; g += s.ng) {
                    const int ng = (int) std::min<int64_t>(s.ng, b1 - g);
                    ahead.some(ahead_per_call);
                    panel_of(panels, f, rm, ng)(a, a_ld, b_groups + c.group_stride * g + s.step_bytes * s0,
                                                c.group_stride, lanes + 8 * ((i - i0) * n_groups + g), 8 * n_groups,
                                                steps);
                }
            }
        }
    }
    for (int64_t g = g0; g < g1; g++) {
        store_group(f, s.group_rows, lanes + 8 * (g - g0), 8 * n_groups, i1 - i0, C, ldc, i0, g, n);
    }
}
