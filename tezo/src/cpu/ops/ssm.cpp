// State-space kernels. SSM_CONV: y[t] = sum_k w[k] * window[k] over each channel's causal window
// of the last d_conv inputs; SSM_SCAN: h = h * exp(delta * A) + B * (x * delta), y = C . h, with
// delta = softplus(dt). Both carry one state per sequence and copy it to the sequences a token
// also names.
#include "cpu/ops/transformer_kernels.h"
#include "ops/ops_impl.h"

#include <cmath>
#include <cstring>

namespace {

// The sequence-id list of token t: entries after the first end at the first one outside
// [0, n_kv); the first must lie inside.
inline const int32_t * token_sequences(const tezo_tensor * ids, int64_t t, int64_t n_kv) {
    const int32_t * sq = (const int32_t *) ((const char *) ids->data + t * ids->nb[1]);
    // The first id picks the state plane the token reads and writes, so a bad one would index
    // outside the states.
    TEZO_ASSERT(0 <= sq[0] && sq[0] < n_kv);
    return sq;
}

// Copies the channels [ir0, ir0 + ir) of sequence s[0]'s state (row length nc, plane of
// nc * nr values) to the further sequences of the list.
void copy_to_listed(float * states, const int32_t * s, int64_t n_kv, int64_t nc, int64_t nr, int64_t ir0,
                    int64_t ir) {
    // Works on one task's channel block only, so tasks running side by side never write each
    // other's rows.
    const float * from = states + s[0] * nc * nr + ir0 * nc;
    // With n_kv = 4 and the list {2, 0, -1, 3}, plane 2 is copied to plane 0 and the walk stops at
    // -1, so the 3 is never reached. A list with no such end must hold n_kv entries.
    for (int64_t k = 1; k < n_kv; k++) {
        if (s[k] < 0 || s[k] >= n_kv) {
            break;
        }
        memcpy(states + s[k] * nc * nr + ir0 * nc, from, (size_t) (nc * ir) * sizeof(float));
    }
}

} // namespace

// Each task takes a block of channels and runs it through all tokens in order. Tokens can't be
// split, because each window builds on the one left by earlier tokens; channels never read each
// other, so the tasks need no synchronisation inside the loop.
void tezo_compute_forward_ssm_conv(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    const tezo_tensor * src2 = dst->src[2];
    const tezo_tensor * src3 = dst->src[3];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params)) {
        return;
    }
    const int64_t nc = src2->ne[0];    // d_conv
    const int64_t nr = src0->ne[1];    // d_inner
    const int64_t n_t = src1->ne[1];   // tokens
    const int64_t n_kv = src0->ne[2];  // sequences
    // dst is one flat buffer, outputs first and then the updated windows: nr = 2, n_t = 3, nc = 4,
    // n_kv = 1 gives 6 + 8 = 14 values.
    TEZO_ASSERT((nr*n_t) + (nc*nr*n_kv) == tezo_nelements(dst));
    TEZO_ASSERT(src0->nb[0] == sizeof(float));
    TEZO_ASSERT(src1->nb[0] == sizeof(float));
    TEZO_ASSERT(src2->nb[0] == sizeof(float));
    TEZO_ASSERT(src3->nb[0] == sizeof(int32_t));
    TEZO_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));
    TEZO_ASSERT(src2->nb[2] == src2->ne[1]*src2->ne[0]*sizeof(float));
    const tezo_row_block rows = tezo_rows_of_task((int32_t) nr, params->ith, params->nth);
    const int64_t ir0 = rows.ir0, ir = rows.ir1 - rows.ir0;
    // A task may get no channels, for instance when there are more tasks than channels.
    if (ir <= 0) {
        return;
    }
    float * y = (float *) dst->data;
    float * states = y + nr * n_t;  // [d_conv, d_inner, n_kv], dense
    const float * s0 = (const float *) src0->data;

    // src0 rows hold d_conv - 1 past inputs, while the rows in dst hold d_conv. The past goes in
    // from slot 1, so that the left shift of a later token moves it to slot 0 for a sequence not
    // touched before. With a single sequence the first token reads src0 directly and this fill
    // isn't needed.
    if (n_kv > 1) {
        for (int64_t i3 = 0; i3 < n_kv; i3++) {
            for (int64_t i1 = ir0; i1 < ir0 + ir; i1++) {
                memcpy(states + (i3 * nr + i1) * nc + 1, s0 + (i3 * nr + i1) * (nc - 1),
                       (size_t) (nc - 1) * sizeof(float));
            }
        }
    }
    for (int64_t t = 0; t < n_t; t++) {
        const int32_t * sq = token_sequences(src3, t, n_kv);
        float * w = states + sq[0] * nc * nr;
        const float * x = (const float *) ((const char *) src1->data + t * src1->nb[1]);
        for (int64_t i1 = ir0; i1 < ir0 + ir; i1++) {
            float * wr = w + i1 * nc;
            // For d_conv = 4 and a past of a b c, the first token writes a b c x straight from
            // src0. A sequence first named later starts from the fill as (slot 0), a, b, c, and
            // the shift plus the new input also gives a b c x.
            if (t == 0) {
                const float * prev = s0 + (sq[0] * nr + i1) * (nc - 1);
                for (int64_t i0 = 0; i0 + 1 < nc; i0++) {
                    wr[i0] = prev[i0];
                }
            } else {
                // Shifts in place; going upwards reads each slot before it is overwritten.
                for (int64_t i0 = 0; i0 + 1 < nc; i0++) {
                    wr[i0] = wr[i0 + 1];
                }
            }
            wr[nc - 1] = x[i1];
        }
        // Must come after the window update and before the next token, which may continue any of
        // the listed sequences from this window.
        copy_to_listed(states, sq, n_kv, nc, nr, ir0, ir);
        for (int64_t i1 = ir0; i1 < ir0 + ir; i1++) {
            const float * wr = w + i1 * nc;
            const float * c = (const float *) ((const char *) src2->data + i1 * src2->nb[1]);
            float sum = 0.0f;
            for (int64_t i0 = 0; i0 < nc; i0++) {
                sum += wr[i0] * c[i0];
            }
            y[t * nr + i1] = sum;
        }
    }
}

// Same split as SSM_CONV: a task owns a block of channels and carries their states through the
// tokens in order, since each step needs the state left by the one before.
void tezo_compute_forward_ssm_scan(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    const tezo_tensor * src2 = dst->src[2];
    const tezo_tensor * src3 = dst->src[3];
    const tezo_tensor * src4 = dst->src[4];
    const tezo_tensor * src5 = dst->src[5];
    const tezo_tensor * src6 = dst->src[6];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params)) {
        return;
    }
    const int64_t nc = src0->ne[0];    // d_state
    const int64_t nr = src0->ne[1];    // d_inner
    const int64_t n_t = src1->ne[1];   // tokens
    const int64_t n_kv = src0->ne[2];  // sequences
    TEZO_ASSERT(tezo_nelements(src1) + tezo_nelements(src0) == tezo_nelements(dst));
    TEZO_ASSERT(src0->nb[0] == sizeof(float));
    TEZO_ASSERT(src1->nb[0] == sizeof(float));
    TEZO_ASSERT(src2->nb[0] == sizeof(float));
    TEZO_ASSERT(src3->nb[0] == sizeof(float));
    TEZO_ASSERT(src4->nb[0] == sizeof(float));
    TEZO_ASSERT(src5->nb[0] == sizeof(float));
    // The states are indexed below as one flat array, so src0 must be dense in rows and planes.
    TEZO_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));
    TEZO_ASSERT(src0->nb[2] == src0->ne[0]*src0->ne[1]*sizeof(float));
    TEZO_ASSERT(src1->nb[2] == src1->ne[0]*src1->ne[1]*sizeof(float));
    const tezo_row_block rows = tezo_rows_of_task((int32_t) nr, params->ith, params->nth);
    const int64_t ir0 = rows.ir0, ir = rows.ir1 - rows.ir0;
    if (ir <= 0) {
        return;
    }
    char * y = (char *) dst->data;
    // The updated states follow the outputs, which take as many bytes as one plane of src1.
    float * states = (float *) (y + src1->nb[2]);
    const float * s0 = (const float *) src0->data;

    // Carries over every sequence, so those no token names keep their state in dst and those first
    // named after token 0 start from it. With one sequence, token 0 reads src0 and writes all of
    // the task's rows.
    if (n_kv > 1) {
        for (int64_t i3 = 0; i3 < n_kv; i3++) {
            memcpy(states + i3 * nc * nr + ir0 * nc, s0 + i3 * nc * nr + ir0 * nc, (size_t) (nc * ir) * sizeof(float));
        }
    }
    for (int64_t t = 0; t < n_t; t++) {
        const int32_t * sq = token_sequences(src6, t, n_kv);
        float * h = states + sq[0] * nc * nr;
        // Token 0 reads the old state from src0, as the single-sequence case has nothing in dst
        // yet. Later tokens update in place, h0 and h being the same memory.
        const float * h0 = t == 0 ? s0 + sq[0] * nc * nr : h;
        // B and C change with the token and are shared by all channels, whereas A below belongs to
        // the channel and stays the same for every token.
        const float * B = (const float *) ((const char *) src4->data + t * src4->nb[1]);
        const float * C = (const float *) ((const char *) src5->data + t * src5->nb[1]);
        for (int64_t i1 = ir0; i1 < ir0 + ir; i1++) {
            const float dt = *(const float *) ((const char *) src2->data + t * src2->nb[1] + i1 * src2->nb[0]);
            const float x = *(const float *) ((const char *) src1->data + t * src1->nb[1] + i1 * src1->nb[0]);
            const float * A = (const float *) ((const char *) src3->data + i1 * src3->nb[1]);
            // Above 20 softplus equals dt to float precision, as exp(-20) is about 2e-9; the
            // shortcut also keeps expf from overflowing to infinity for large dt. For dt = 0,
            // delta is ln 2, about 0.693.
            const float delta = dt > 20.0f ? dt : log1pf(expf(dt));
            const float xd = x * delta;
            float sum = 0.0f;
            for (int64_t i0 = 0; i0 < nc; i0++) {
                // With delta = 0.693, A = -1, h0 = 2, B = 1 and x = 1, the state decays to 2 * 0.5
                // and gains 0.693, so v is about 1.693. The output sums these new values, not the
                // old ones.
                const float v = std::fmaf(h0[i1 * nc + i0], expf(delta * A[i0]), B[i0] * xd);
                h[i1 * nc + i0] = v;
                sum += v * C[i0];
            }
            *(float *) (y + i1 * src1->nb[0] + t * src1->nb[1]) = sum;
        }
        // Waits until the task's whole block is updated, so the other listed sequences receive the
        // state after this token.
        copy_to_listed(states, sq, n_kv, nc, nr, ir0, ir);
    }
}
