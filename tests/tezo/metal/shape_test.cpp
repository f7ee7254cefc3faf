// The position and shape kernels on the stand-in. CONCAT is compared with the CPU backend;
// IM2COL, UPSCALE, PAD, ARANGE, TIMESTEP_EMBEDDING and ARGSORT have no CPU kernels yet, so
// they are compared with plain references written here from the operations' definitions.
// Copies and index computations are exact; the embedding's cosines and sines are within
// 1e-6 of the same formula in f32.
#include "graph_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

using namespace metal_test;

namespace {

// The tests put several shapes of one operation into a graph, run it on the simulated GPU and
// compare the outputs with values from the CPU backend or from loops written here. The loops read
// the inputs back through the harness and walk the output in its dense order, axis 0 fastest, so
// both sides compare as flat vectors. Outputs come back in the order they were added, and the
// tests find their results by that position.
class ShapeKernels : public GraphTest {};

// Element (i0, i1, i2, i3) of an input's values, by the input's own dense layout.
struct dense4 {
    // Held by reference, so the vector must outlive this struct.
    const std::vector<float> & v;
    int64_t ne[4];
    float at(int64_t i0, int64_t i1, int64_t i2, int64_t i3) const {
        // With extents 3, 2, 3, 1 the element (1, 1, 2, 0) is at ((0 * 3 + 2) * 2 + 1) * 3 + 1 =
        // 16.
        return v[(size_t) (((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0)];
    }
};

dense4 dense(const std::vector<float> & v, const tezo_tensor * t) { return { v, { t->ne[0], t->ne[1], t->ne[2], t->ne[3] } }; }

} // namespace

TEST_F(ShapeKernels, ConcatEqualsTheCpu) {
    graph_harness h;
    // The tensors are joined along axis 2. With two volumes the result alternates: three planes of
    // the first source, two of the second, then the same again for volume 1, so a plain append of
    // the buffers would be wrong.
    h.add(tezo_concat(h.ctx(), h.input(8, 3, 3, 2), h.input(8, 3, 2, 2)), "3 and 2 planes in 2 volumes");
    h.add(tezo_concat(h.ctx(), h.input(1500, 1, 1), h.input(1500, 1, 2)), "rows longer than the threadgroup");
    // Sources with rows and planes swapped: strided reads.
    tezo_tensor * a = tezo_permute(h.ctx(), h.input(6, 4, 5), 0, 2, 1, 3);  // 6 x 5 x 4
    // After the swap a step along axis 1 is 48 bytes and a step along axis 2 only 24, so a kernel
    // that assumed dense rows would read the wrong ones.
    tezo_tensor * b = tezo_permute(h.ctx(), h.input(6, 2, 5), 0, 2, 1, 3);  // 6 x 5 x 2
    h.add(tezo_concat(h.ctx(), a, b), "strided sources");
    compare_with_cpu(h);
}

// Checks the result against the inputs themselves, without the CPU backend. There is one volume,
// so the dense result is simply the first input followed by the second.
TEST_F(ShapeKernels, ConcatOfThreeAndTwoPlanes) {
    graph_harness h;
    tezo_tensor * a = h.input(4, 2, 3);
    tezo_tensor * b = h.input(4, 2, 2);
    tezo_tensor * c = tezo_concat(h.ctx(), a, b);
    h.add(c, "concat");
    const std::vector<std::vector<uint8_t>> out = run_gpu(h);
    ASSERT_EQ(out.size(), 1u);
    const std::vector<float> y = as_floats(c, out[0]);
    const std::vector<float> av = h.values(a);
    const std::vector<float> bv = h.values(b);
    ASSERT_EQ(c->ne[2], 5);
    std::vector<float> want(av);
    want.insert(want.end(), bv.begin(), bv.end());  // planes 3 and 4 are b's planes 0 and 1
    EXPECT_EQ(y, want);
}

namespace {

struct im2col_case {
    const char * what;
    bool is_2d;
    int64_t kw, kh;              // kernel
    int64_t iw, ih, ic, n;       // input
    // The suffix 0 belongs to the horizontal axis (iw, kw) and 1 to the vertical one (ih, kh). The
    // 1-D cases leave the vertical values at 0.
    int s0, s1, p0, p1, d0, d1;
    tezo_type dst_type;
    bool channel_gaps;           // the input is a view skipping every other channel
};

// Columns of the image patches: row (n, oh, ow) holds the values under the kernel at every
// (ic, kh, kw), 0 outside the image.
std::vector<float> im2col_reference(const im2col_case & c, const tezo_tensor * dst, const std::vector<float> & x,
                                    int64_t ic_stride, int64_t n_stride) {
    const int64_t OW = dst->ne[1];
    // A 1-D result has its images on axis 2, so the number of output rows must not be read from
    // there.
    const int64_t OH = c.is_2d ? dst->ne[2] : 1;
    const int64_t CHW = c.ic * c.kh * c.kw;
    std::vector<float> y((size_t) (c.n * OH * OW * CHW));
    for (int64_t n = 0; n < c.n; n++) {
        for (int64_t oh = 0; oh < OH; oh++) {
            for (int64_t ow = 0; ow < OW; ow++) {
                for (int64_t ic = 0; ic < c.ic; ic++) {
                    for (int64_t kh = 0; kh < c.kh; kh++) {
                        for (int64_t kw = 0; kw < c.kw; kw++) {
                            // With stride 2, padding 1 and a 7-wide image, column 0 starts at -1
                            // and column 3 ends at 3 * 2 + 2 - 1 = 7; both lie outside and give 0.
                            const int64_t iw = ow * c.s0 + kw * c.d0 - c.p0;
                            const int64_t ih = oh * c.s1 + kh * c.d1 - c.p1;
                            float v = 0.0f;
                            if (iw >= 0 && iw < c.iw && ih >= 0 && ih < c.ih) {
                                v = x[(size_t) (n * n_stride + ic * ic_stride + ih * c.iw + iw)];
                            }
                            if (c.dst_type == TEZO_TYPE_F16) {
                                // The output was rounded to half on its way to f16, so the
                                // reference takes the same rounding; otherwise the exact
                                // comparison would fail.
                                v = tezo_fp16_to_fp32(tezo_fp32_to_fp16(v));
                            }
                            // One patch is a row of CHW values, channels outermost and kernel
                            // columns fastest; the patches follow in the order image, output row,
                            // output column.
                            y[(size_t) (((n * OH + oh) * OW + ow) * CHW + (ic * c.kh + kh) * c.kw + kw)] = v;
                        }
                    }
                }
            }
        }
    }
    return y;
}

} // namespace

TEST_F(ShapeKernels, Im2colEqualsItsReference) {
    const im2col_case cases[] = {
        { "2-D, stride 2, padding 1", true, 3, 3, 7, 6, 3, 2, 2, 2, 1, 1, 1, 1, TEZO_TYPE_F32, false },
        { "2-D into f16, dilation 2", true, 2, 3, 9, 8, 2, 1, 1, 1, 2, 0, 2, 2, TEZO_TYPE_F16, false },
        { "2-D, channels with gaps", true, 3, 2, 5, 5, 2, 2, 1, 1, 0, 1, 1, 1, TEZO_TYPE_F32, true },
        { "1-D, padding 2, dilation 2", false, 3, 1, 11, 1, 4, 3, 1, 0, 2, 0, 2, 0, TEZO_TYPE_F32, false },
        { "1-D into f16, stride 3", false, 4, 1, 16, 1, 2, 2, 3, 0, 0, 0, 1, 0, TEZO_TYPE_F16, false },
    };
    for (const im2col_case & c : cases) {
        SCOPED_TRACE(c.what);
        graph_harness h;
        // The reference uses only the kernel's extents, never its values: the operation rearranges
        // the image and multiplies nothing.
        tezo_tensor * kernel = c.is_2d ? h.input(TEZO_TYPE_F16, c.kw, c.kh, c.ic, 2) : h.input(TEZO_TYPE_F16, c.kw, c.ic, 2);
        tezo_tensor * x;
        tezo_tensor * base;
        if (c.is_2d) {
            base = h.input(c.iw, c.ih, c.channel_gaps ? 2 * c.ic : c.ic, c.n);
            // The base has twice the channels and the view doubles the channel stride, so channels
            // 0, 2, ... are used. The image stride stays that of the base.
            x = c.channel_gaps ? tezo_view_4d(h.ctx(), base, c.iw, c.ih, c.ic, c.n, base->nb[1], 2 * base->nb[2], base->nb[3], 0)
                               : base;
        } else {
            base = h.input(c.iw, c.ic, c.n);
            x = base;
        }
        tezo_tensor * y = tezo_im2col(h.ctx(), kernel, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.is_2d, c.dst_type);
        h.add(y, c.what);
        const std::vector<std::vector<uint8_t>> out = run_gpu(h);
        ASSERT_EQ(out.size(), 1u);
        // Taken from the view but applied to the base's values. In the case with gaps, a 5 x 5
        // image with 4 stored channels gives a channel stride of 50 and an image stride of 100.
        const int64_t ic_stride = (int64_t) (x->nb[c.is_2d ? 2 : 1] / 4);
        const int64_t n_stride = (int64_t) (x->nb[c.is_2d ? 3 : 2] / 4);
        EXPECT_EQ(as_floats(y, out[0]), im2col_reference(c, y, h.values(base), ic_stride, n_stride));
    }
}

TEST_F(ShapeKernels, UpscaleAndPadEqualTheirReferences) {
    graph_harness h;
    tezo_tensor * a = h.input(3, 2, 3, 1);
    tezo_tensor * b = h.input(5, 3, 2, 2);
    tezo_tensor * c = h.input(4, 6);
    tezo_tensor * wide = h.input(1100, 2);
    // Serves the padded outputs as well. x is the stored input, which differs from the operation's
    // source when that source is a transposed view.
    struct upscaled {
        tezo_tensor * y;
        tezo_tensor * x;  // the input behind it, dense
        bool transposed;  // y's source is x transposed
    };
    // Covers a whole factor, a separate fractional factor for each axis, a strided source, and
    // factor 1 on rows of 1100, more than the 1024 threads a group may have.
    const upscaled ups[] = {
        { tezo_upscale(h.ctx(), a, 2), a, false },
        { tezo_upscale_ext(h.ctx(), a, 7, 5, 4, 2), a, false },
        { tezo_upscale_ext(h.ctx(), tezo_transpose(h.ctx(), c), 9, 5, 1, 1), c, true },
        { tezo_upscale(h.ctx(), wide, 1), wide, false },
    };
    // The outputs are added in array order, upscales first, so they are results 0 to 3 and the
    // pads are 4 to 6.
    for (const upscaled & u : ups) {
        h.add(u.y, "upscale");
    }
    const upscaled pads[] = {
        { tezo_pad(h.ctx(), b, 3, 2, 1, 1), b, false },
        { tezo_pad(h.ctx(), tezo_transpose(h.ctx(), c), 1, 3, 0, 0), c, true },
        { tezo_pad(h.ctx(), wide, 5, 0, 0, 0), wide, false },
    };
    for (const upscaled & p : pads) {
        h.add(p.y, "pad");
    }
    const std::vector<std::vector<uint8_t>> out = run_gpu(h);
    ASSERT_EQ(out.size(), 7u);

    auto source = [&](const upscaled & u, const std::vector<float> & xv, int64_t i0, int64_t i1, int64_t i2,
                      int64_t i3) {
        const dense4 d = dense(xv, u.x);
        // The stored values are not transposed, so the first two coordinates are swapped when
        // reading them.
        return u.transposed ? d.at(i1, i0, i2, i3) : d.at(i0, i1, i2, i3);
    };
    for (size_t k = 0; k < 4; k++) {
        const upscaled & u = ups[k];
        const tezo_tensor * src = u.y->src[0];
        const std::vector<float> xv = h.values(u.x);
        std::vector<float> want;
        float sf[4];
        for (int d = 0; d < 4; d++) {
            // The factor is taken against the operation's source, not the stored input, so that a
            // transposed source uses its own extents. Float arithmetic matters here: a rounding in
            // the quotient can decide which element is picked.
            sf[d] = (float) u.y->ne[d] / (float) src->ne[d];
        }
        for (int64_t i3 = 0; i3 < u.y->ne[3]; i3++) {
            for (int64_t i2 = 0; i2 < u.y->ne[2]; i2++) {
                for (int64_t i1 = 0; i1 < u.y->ne[1]; i1++) {
                    for (int64_t i0 = 0; i0 < u.y->ne[0]; i0++) {
                        // Nearest element by truncation: going from 3 to 7 columns, sf is 2.333,
                        // so column 3 reads 1.29, hence 1, and column 6 reads 2.57, hence 2.
                        want.push_back(source(u, xv, (int64_t) ((float) i0 / sf[0]), (int64_t) ((float) i1 / sf[1]),
                                              (int64_t) ((float) i2 / sf[2]), (int64_t) ((float) i3 / sf[3])));
                    }
                }
            }
        }
        EXPECT_EQ(as_floats(u.y, out[k]), want) << "upscale " << k;
    }
    for (size_t k = 0; k < 3; k++) {
        const upscaled & p = pads[k];
        const tezo_tensor * src = p.y->src[0];
        const std::vector<float> xv = h.values(p.x);
        std::vector<float> want;
        for (int64_t i3 = 0; i3 < p.y->ne[3]; i3++) {
            for (int64_t i2 = 0; i2 < p.y->ne[2]; i2++) {
                for (int64_t i1 = 0; i1 < p.y->ne[1]; i1++) {
                    for (int64_t i0 = 0; i0 < p.y->ne[0]; i0++) {
                        // Padding is added only at the end of each axis, so the source keeps its
                        // coordinates and everything past its extents is zero.
                        const bool inside = i0 < src->ne[0] && i1 < src->ne[1] && i2 < src->ne[2] && i3 < src->ne[3];
                        want.push_back(inside ? source(p, xv, i0, i1, i2, i3) : 0.0f);
                    }
                }
            }
        }
        EXPECT_EQ(as_floats(p.y, out[4 + k]), want) << "pad " << k;
    }
}

TEST_F(ShapeKernels, ArangeAndTimestepEmbeddingEqualTheirReferences) {
    graph_harness h;
    struct range_case {
        float start, stop, step;
    };
    // A whole step, a fractional step from a negative start, and a range of 2000 values, more than
    // one threadgroup can hold.
    const range_case ranges[] = { { 0.0f, 10.0f, 1.0f }, { -2.5f, 3.1f, 0.3f }, { 0.0f, 2000.0f, 1.0f } };
    for (const range_case & r : ranges) {
        h.add(tezo_arange(h.ctx(), r.start, r.stop, r.step), "arange");
    }
    tezo_tensor * t = h.input(4, 1, 1, 1, { 0.0f, 1000.0f });
    // An even width, an odd one, and one longer than a threadgroup.
    const int dims[] = { 8, 5, 3000 };
    for (const int dim : dims) {
        h.add(tezo_timestep_embedding(h.ctx(), t, dim, 10000), "timestep embedding", { 1e-6f, 0.0f });
    }
    const std::vector<std::vector<uint8_t>> out = run_gpu(h);
    ASSERT_EQ(out.size(), 6u);
    for (size_t k = 0; k < 3; k++) {
        const tezo_tensor * y = h.outputs()[k].t;
        std::vector<float> want((size_t) y->ne[0]);
        for (size_t i = 0; i < want.size(); i++) {
            // Each value is a product added to the start, not a running sum, whose rounding errors
            // would pile up and break the exact comparison.
            want[i] = ranges[k].start + ranges[k].step * (float) i;
        }
        EXPECT_EQ(as_floats(y, out[k]), want) << "arange " << k;
    }
    const std::vector<float> tv = h.values(t);
    for (size_t k = 0; k < 3; k++) {
        const tezo_tensor * y = h.outputs()[3 + k].t;
        const int dim = dims[k];
        const int half = dim / 2;
        std::vector<float> want;
        for (float ts : tv) {
            std::vector<float> row((size_t) y->ne[0], 0.0f);  // an odd dim ends in two zeros
            for (int j = 0; j < half; j++) {
                // The frequency falls from 1 towards 1/10000 in equal ratios. For dim 8, half is 4
                // and the frequencies are 1, 0.1, 0.01 and 0.001.
                const float freq = expf(-logf(10000.0f) * (float) j / (float) half);
                row[(size_t) j] = cosf(ts * freq);
                // Cosines fill the first half and sines the second. For dim 5 half is 2, so
                // entries 0 to 3 are written and the rest keep their zero.
                row[(size_t) (j + half)] = sinf(ts * freq);
            }
            want.insert(want.end(), row.begin(), row.end());
        }
        expect_close(as_floats(y, out[3 + k]), want, 1e-6f, 0.0f, "timestep embedding of dim " + std::to_string(dim));
    }
}

namespace {

// The harness returns raw bytes; memcpy reads them as integers without alignment or aliasing
// trouble.
std::vector<int32_t> as_ints(const std::vector<uint8_t> & bytes) {
    std::vector<int32_t> v(bytes.size() / 4);
    memcpy(v.data(), bytes.data(), bytes.size());
    return v;
}

} // namespace

TEST_F(ShapeKernels, ArgsortEqualsAStableSortOfDistinctValues) {
    // Rows of 1 to 1024 values (1 to 1024 threads, padding up to the next power of two), in
    // both orders. The values of a row are distinct, so the order is unique.
    const int64_t widths[] = { 1, 5, 7, 32, 100, 1024 };
    graph_harness h;
    std::vector<tezo_tensor *> xs;
    for (const int64_t w : widths) {
        tezo_tensor * x = h.input(w, 3);
        xs.push_back(x);
        // Ascending goes in before descending, so width k has its results at 2 * k and 2 * k + 1,
        // which the check relies on.
        h.add(tezo_argsort(h.ctx(), x, TEZO_SORT_ORDER_ASC), "ascending");
        h.add(tezo_argsort(h.ctx(), x, TEZO_SORT_ORDER_DESC), "descending");
    }
    const std::vector<std::vector<uint8_t>> out = run_gpu(h);
    ASSERT_EQ(out.size(), 2 * xs.size());
    for (size_t k = 0; k < xs.size(); k++) {
        const std::vector<float> v = h.values(xs[k]);
        const int64_t w = widths[k];
        for (int order = 0; order < 2; order++) {
            std::vector<int32_t> want;
            for (int64_t r = 0; r < 3; r++) {
                std::vector<int32_t> idx((size_t) w);
                std::iota(idx.begin(), idx.end(), 0);
                const float * row = v.data() + r * w;
                // Indices are sorted by the values they name and count from 0 within each row, not
                // from the start of the tensor.
                std::stable_sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) {
                    return order == 0 ? row[a] < row[b] : row[a] > row[b];
                });
                want.insert(want.end(), idx.begin(), idx.end());
            }
            EXPECT_EQ(as_ints(out[2 * k + (size_t) order]), want) << "width " << w << " order " << order;
        }
    }
}

TEST_F(ShapeKernels, ArgsortOfSmallRowsAndTies) {
    graph_harness h;
    tezo_tensor * x = h.input(3);
    tezo_tensor * ties = h.input(9, 2);
    h.add(tezo_argsort(h.ctx(), x, TEZO_SORT_ORDER_ASC), "asc");
    h.add(tezo_argsort(h.ctx(), x, TEZO_SORT_ORDER_DESC), "desc");
    h.add(tezo_argsort(h.ctx(), ties, TEZO_SORT_ORDER_DESC), "ties");
    // The inputs need their memory before set() can write the hand-made values.
    ASSERT_TRUE(h.place());
    h.set(x, std::vector<float>{ 3.0f, 1.0f, 2.0f });
    // The first row mixes ties with distinct values; the second is nine equal negatives. A row of
    // 9 is padded to 16, and indices of the padding must not come out.
    const std::vector<float> tv = { 1, 2, 2, 0, 1, 2, 0, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };
    h.set(ties, tv);
    const std::vector<std::vector<uint8_t>> out = run_gpu(h);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(as_ints(out[0]), (std::vector<int32_t>{ 1, 2, 0 }));
    EXPECT_EQ(as_ints(out[1]), (std::vector<int32_t>{ 0, 2, 1 }));
    // Equal values come out in the network's order: each row is a permutation of its indices,
    // and the values along it do not rise.
    const std::vector<int32_t> idx = as_ints(out[2]);
    for (int r = 0; r < 2; r++) {
        std::vector<int32_t> row(idx.begin() + 9 * r, idx.begin() + 9 * (r + 1));
        std::vector<int32_t> sorted(row);
        std::sort(sorted.begin(), sorted.end());
        std::vector<int32_t> all(9);
        std::iota(all.begin(), all.end(), 0);
        // The sorted indices must be exactly 0 to 8, which shows a lost, repeated or padding index
        // whatever order the ties took.
        EXPECT_EQ(sorted, all) << "row " << r;
        for (int i = 1; i < 9; i++) {
            // The indices are relative to their row, so 9 * r is added before looking up the
            // value.
            EXPECT_GE(tv[(size_t) (9 * r + row[(size_t) (i - 1)])], tv[(size_t) (9 * r + row[(size_t) i])]) << r << " " << i;
        }
    }
}
