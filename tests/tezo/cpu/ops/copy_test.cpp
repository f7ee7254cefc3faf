// DUP, CPY and CONT: the k-th source element in row-major order lands, converted, at the k-th
// destination position, for every supported pair and layout; unsupported pairs are refused.
#include "support/op_harness.h"

#include "cpu/ops/matmul_kernels.h"

#include <functional>
#include <string>

namespace {

using namespace vk_test;

// Addresses of a tensor's elements in row-major order of its shape.
std::vector<const char *> element_addresses(const tezo_tensor * t) {
    std::vector<const char *> out;
    // The dimension 0 loop is innermost, so entry k is the element whose row-major index is k. The
    // byte strides nb alone fix where it lies, so a transposed tensor or a view lists its elements
    // in the order of its own shape, not in memory order. A zero extent gives an empty list.
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++)
                    out.push_back((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
    return out;
}

// memcpy reads the bytes without asking for alignment or aliasing rights of the raw pointer. Both
// 16-bit types widen to f32 without loss, so f32 serves as the common form for each pair. Another
// type records a failure and yields 0, and the caller goes on.
float float_value(tezo_type type, const char * p) {
    switch (type) {
        case TEZO_TYPE_F32: { float f; memcpy(&f, p, 4); return f; }
        case TEZO_TYPE_F16: { tezo_fp16_t h; memcpy(&h, p, 2); return tezo_fp16_to_fp32(h); }
        case TEZO_TYPE_BF16: { tezo_bf16_t h; memcpy(&h, p, 2); return tezo_bf16_to_fp32(h); }
        default: ADD_FAILURE() << "not a float type"; return 0.0f;
    }
}

// The bits the scalar conversion rules give for v in type.
uint32_t float_bits(tezo_type type, float v) {
    // The 16-bit results sit in the low half of the word with zeros above, the same form
    // stored_bits returns, so the two can be compared directly. For example 1.0f gives 0x3F800000
    // as f32, 0x3C00 as f16 and 0x3F80 as bf16. Comparing bits also tells -0 from +0.
    switch (type) {
        case TEZO_TYPE_F32: { uint32_t u; memcpy(&u, &v, 4); return u; }
        case TEZO_TYPE_F16: return tezo_fp32_to_fp16(v);
        case TEZO_TYPE_BF16: return tezo_fp32_to_bf16(v).bits;
        default: ADD_FAILURE() << "not a float type"; return 0;
    }
}

uint32_t stored_bits(tezo_type type, const char * p) {
    // The word has to start at zero, as a 16-bit type fills only two of its four bytes. On a
    // little-endian host those are the low two, which matches float_bits.
    uint32_t u = 0;
    memcpy(&u, p, tezo_type_size(type));
    return u;
}

// Fills a float tensor (any strides) with values of its own type from uniform f32 values.
void fill_float(tezo_tensor * t, vk_test::rng & r) {
    // Writing through the element addresses reaches a view's own elements only and leaves the gaps
    // between its rows as they were.
    for (const char * p : element_addresses(t)) {
        const uint32_t bits = float_bits(t->type, r.uniform(-4.0f, 4.0f));
        // The list holds const pointers because the checks share it; the cast is for writing into
        // the tensor's own data. As in stored_bits, the first bytes of the word are its low ones
        // on a little-endian host.
        memcpy((char *) p, &bits, tezo_type_size(t->type));
    }
}

// Every position of dst (float type) holds the converted source element of the same index.
void expect_float_copy(const tezo_tensor * src, const tezo_tensor * dst) {
    const auto s = element_addresses(src);
    const auto d = element_addresses(dst);
    // The loop below indexes both lists by the same k, so a difference in count must end this
    // function here. The shapes themselves may differ, since only the running index pairs the
    // elements.
    ASSERT_EQ(s.size(), d.size());
    int bad = 0;
    for (size_t k = 0; k < s.size(); k++) {
        // Conversions are exact or rounded once, as the scalar rules say: equal bits.
        const uint32_t want = float_bits(dst->type, float_value(src->type, s[k]));
        const uint32_t got = stored_bits(dst->type, d[k]);
        // The increment runs for each mismatch, since it is evaluated whenever the bits differ,
        // but the message appears only while the old count is below 5. With 8 wrong elements, five
        // are printed and bad ends at 8.
        if (want != got && bad++ < 5) {
            ADD_FAILURE() << "element " << k << ": got bits " << got << ", want " << want;
        }
    }
    EXPECT_EQ(bad, 0);
}

// A contiguous block-quantized dst holds from_float of each source row, rows in order.
void expect_row_conversion(const tezo_tensor * src, const tezo_tensor * dst) {
    // The row length is the source's, even where dst is shaped otherwise. It must be a whole
    // number of blocks of dst's type, or a row could not be converted by itself.
    const int64_t n = src->ne[0];
    const auto s = element_addresses(src);
    std::vector<uint8_t> want;
    const size_t rs = tezo_row_size(dst->type, n);
    // The row count follows from the element total, so higher dimensions flatten into one run of
    // rows: a source of [64, 5, 3] has 960 elements and gives 15 rows.
    for (size_t row = 0; row * (size_t) n < s.size(); row++) {
        std::vector<float> v((size_t) n);
        for (int64_t i = 0; i < n; i++) {
            v[(size_t) i] = float_value(src->type, s[row * (size_t) n + (size_t) i]);
        }
        std::vector<uint8_t> q(rs);
        // from_float takes f32 only, which is why each row was widened into v first. The pointer
        // is null for a type without a row converter, so callers must pass a dst type that has
        // one.
        tezo_internal_get_type_traits(dst->type).from_float(v.data(), q.data(), n);
        want.insert(want.end(), q.begin(), q.end());
    }
    // Comparing the whole byte sequences catches a wrong length as well as a wrong block. The
    // plain true-or-false check keeps a failure from printing the full contents.
    EXPECT_TRUE(bytes_of(dst) == want);
}

// Copies are exact: checked at the first thread count, the same bytes at the others.
void run_copy(tezo_context * ctx, tezo_tensor * dst, const std::function<void()> & check) {
    compute_and_check(ctx, dst, check);
}

// These are the types float_value and float_bits have a case for. A type added here needs a case
// in both, or the checks would record failures.
bool is_float(tezo_type t) { return t == TEZO_TYPE_F32 || t == TEZO_TYPE_F16 || t == TEZO_TYPE_BF16; }

// Every supported pair with a dense source and a contiguous destination.
TEST(Copy, EverySupportedPairDense) {
    const tezo_type sources[] = { TEZO_TYPE_F32, TEZO_TYPE_F16, TEZO_TYPE_BF16 };
    uint64_t seed = 1;
    for (tezo_type st : sources) {
        // Walking the whole enum brings in a new type by itself once it is quantized and has a row
        // converter.
        for (int t = 0; t < TEZO_TYPE_COUNT; t++) {
            const tezo_type dt = (tezo_type) t;
            // Being quantized is not enough: some block types, such as iq2_xxs, have no
            // from_float, and the death test below expects f32 into that one to be refused.
            const bool quant_target = tezo_is_quantized(dt) && tezo_internal_get_type_traits(dt).from_float;
            if (!is_float(dt) && !quant_target) {
                continue;
            }
            SCOPED_TRACE(std::string(tezo_type_name(st)) + " -> " + tezo_type_name(dt));
            context ctx;
            // The seed advances only for pairs that are run, so each has its own repeatable
            // values, but a newly supported type shifts the seeds of the pairs after it.
            vk_test::rng r(seed++);
            // The row of 256 has to be a whole number of blocks for every quantized target the
            // loop reaches. Three rows make the order of rows visible.
            tezo_tensor * src = tezo_new_tensor_2d(ctx, st, 256, 3);
            fill_float(src, r);
            tezo_tensor * dst = tezo_cpy(ctx, src, tezo_new_tensor_2d(ctx, dt, 256, 3));
            run_copy(ctx, dst, [&] {
                if (is_float(dt)) {
                    expect_float_copy(src, dst);
                } else {
                    expect_row_conversion(src, dst);
                }
            });
        }
    }
}

// Float pairs in every layout: strided sources, non-contiguous destinations, other shapes.
TEST(Copy, FloatPairsInEveryLayout) {
    // st and dt repeat what make builds and are checked against it before the copy runs, so a case
    // cannot quietly test another pair than its entry says.
    struct layout_case {
        const char * name;
        tezo_type st, dt;
        // make must set *src to the tensor the copy reads, view included, because the test fills
        // and compares through that pointer.
        std::function<tezo_tensor *(tezo_context *, tezo_tensor ** src)> make;  // returns the copy node
    };
    const layout_case cases[] = {
        { "f32 into a key-value cache slice of f16", TEZO_TYPE_F32, TEZO_TYPE_F16,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 64, 6);
              tezo_tensor * cache = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 128, 20);
              // The offset is three cache rows plus 16 f16 values of two bytes, 3 * 256 + 32 = 800
              // bytes. The slice covers columns 16 to 79 of rows 3 to 8, so each of its rows
              // starts and ends inside a cache row.
              tezo_tensor * slice = tezo_view_2d(ctx, cache, 64, 6, cache->nb[1], 3 * cache->nb[1] + 16 * 2);
              return tezo_cpy(ctx, *src, slice);
          } },
        { "transposed f32 into f16", TEZO_TYPE_F32, TEZO_TYPE_F16,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 37, 9));
              // After the transpose the source is [9, 37], and neighbours within a row lie 37 * 4
              // = 148 bytes apart.
              return tezo_cpy(ctx, *src, tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 9, 37));
          } },
        { "transposed f32 into bf16 of another shape", TEZO_TYPE_F32, TEZO_TYPE_BF16,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 12, 10));
              // Both sides hold 120 elements, but source rows have 10 and destination rows 4.
              // Element 10, the first of source row 1, lands at position (2, 2, 0), since 2 + 2 *
              // 4 = 10.
              return tezo_cpy(ctx, *src, tezo_new_tensor_3d(ctx, TEZO_TYPE_BF16, 4, 5, 6));
          } },
        { "f32 [12, 5, 2] into contiguous f16 [10, 12]", TEZO_TYPE_F32, TEZO_TYPE_F16,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 12, 5, 2);
              // Source rows of 12 spill over destination rows of 10: the last two elements of the
              // first source row become the first two of the second destination row.
              return tezo_cpy(ctx, *src, tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 10, 12));
          } },
        { "f32 [8, 6] into a strided f16 view [12, 4]", TEZO_TYPE_F32, TEZO_TYPE_F16,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 8, 6);
              tezo_tensor * big = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 16, 4);
              // The offset of 2 bytes is one f16, so the view covers columns 1 to 12 of rows of 16
              // and leaves four values untouched between its rows. Source rows of 8 also end in
              // the middle of destination rows of 12.
              return tezo_cpy(ctx, *src, tezo_view_2d(ctx, big, 12, 4, big->nb[1], 2));
          } },
        // The value cache of a decode: the tokens' values transposed, one row per value
        // dimension, into a column range of a longer f16 row; rows of 70 cross the 64-value
        // runs in which a strided side is gathered.
        { "transposed f32 into a column range of the f16 value cache", TEZO_TYPE_F32, TEZO_TYPE_F16,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 40, 70));
              tezo_tensor * cache = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 100, 40);
              // An offset of 10 bytes is five f16 values, so each row fills columns 5 to 74 of
              // 100.
              return tezo_cpy(ctx, *src, tezo_view_2d(ctx, cache, 70, 40, cache->nb[1], 5 * 2));
          } },
        { "dense f32 into a transposed f16 view", TEZO_TYPE_F32, TEZO_TYPE_F16,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 100, 3);
              // Here only the destination is strided: its row neighbours lie 3 * 2 = 6 bytes
              // apart, while the source is dense.
              return tezo_cpy(ctx, *src, tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 3, 100)));
          } },
        { "transposed f16 into a transposed f32 view", TEZO_TYPE_F16, TEZO_TYPE_F32,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 5, 90));
              // Both sides are strided, with element steps of 10 and 20 bytes. Rows of 90 take one
              // full run of 64 and a rest of 26.
              return tezo_cpy(ctx, *src, tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 5, 90)));
          } },
        { "transposed f32 into a transposed f32 view of the same type", TEZO_TYPE_F32, TEZO_TYPE_F32,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 6, 130));
              // Although the types agree, row neighbours lie 24 bytes apart on both sides, with
              // elements of other rows between them, so a row of 130 cannot move as one block of
              // bytes.
              return tezo_cpy(ctx, *src, tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 6, 130)));
          } },
        { "f16 into a permuted f32 view", TEZO_TYPE_F16, TEZO_TYPE_F32,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, 10, 3, 4);
              tezo_tensor * d = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 10, 4, 3);
              // Swapping dimensions 1 and 2 turns [10, 4, 3] into [10, 3, 4], the source's shape.
              // Rows stay dense, but successive rows lie 160 bytes apart and successive planes 40,
              // so the destination is dense within rows yet out of order between them.
              return tezo_cpy(ctx, *src, tezo_permute(ctx, d, 0, 2, 1, 3));
          } },
        { "transposed f16 into f32", TEZO_TYPE_F16, TEZO_TYPE_F32,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 33, 7));
              return tezo_cpy(ctx, *src, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 7, 33));
          } },
        { "transposed bf16 into a strided f16 view", TEZO_TYPE_BF16, TEZO_TYPE_F16,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_BF16, 20, 70));
              tezo_tensor * big = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 80, 20);
              // The expected value goes from bf16 through f32 to f16, rounded only in the last
              // step. Rows of 70 from a strided source meet destination rows with a gap of 10
              // values after each.
              return tezo_cpy(ctx, *src, tezo_view_2d(ctx, big, 70, 20, big->nb[1], 0));
          } },
        { "bf16 into f32 of another shape", TEZO_TYPE_BF16, TEZO_TYPE_F32,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_new_tensor_2d(ctx, TEZO_TYPE_BF16, 30, 4);
              return tezo_cpy(ctx, *src, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 40, 3));
          } },
        { "same type into a strided view", TEZO_TYPE_F16, TEZO_TYPE_F16,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 32, 4);
              tezo_tensor * big = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 40, 4);
              return tezo_cpy(ctx, *src, tezo_view_2d(ctx, big, 32, 4, big->nb[1], 0));
          } },
        { "same type, 10 contiguous elements", TEZO_TYPE_F32, TEZO_TYPE_F32,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 10);
              return tezo_cpy(ctx, *src, tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 10));
          } },
        { "cont_2d of a view with dense rows", TEZO_TYPE_F32, TEZO_TYPE_F32,
          [](tezo_context * ctx, tezo_tensor ** src) {
              tezo_tensor * base = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 70, 8, 10);
              *src = tezo_view_3d(ctx, base, 64, 8, 10, base->nb[1], base->nb[2], 0);
              // The view skips 6 of every 70 floats, and the result joins dimensions 1 and 2 into
              // 8 * 10 = 80 rows, so the gaps must vanish while the row order stays.
              return tezo_cont_2d(ctx, *src, 64, 80);
          } },
        { "cont of a permuted tensor", TEZO_TYPE_F32, TEZO_TYPE_F32,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_permute(ctx, tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 5, 6, 7), 1, 2, 0, 3);
              // The permuted source has shape [7, 5, 6], and its row neighbours are whole planes
              // of the original apart, 5 * 6 * 4 = 120 bytes.
              return tezo_cont(ctx, *src);
          } },
        { "dup", TEZO_TYPE_BF16, TEZO_TYPE_BF16,
          [](tezo_context * ctx, tezo_tensor ** src) {
              *src = tezo_new_tensor_2d(ctx, TEZO_TYPE_BF16, 17, 5);
              return tezo_dup(ctx, *src);
          } },
    };
    uint64_t seed = 77;
    for (const layout_case & c : cases) {
        SCOPED_TRACE(c.name);
        context ctx;
        vk_test::rng r(seed++);
        tezo_tensor * src = nullptr;
        tezo_tensor * dst = c.make(ctx, &src);
        // A wrong type ends the whole test here, before fill_float writes elements of an
        // unexpected size.
        ASSERT_EQ(src->type, c.st);
        ASSERT_EQ(dst->type, c.dt);
        // The graph is already built at this point, but nothing has been computed, so values
        // written now are the ones the copy reads.
        fill_float(src, r);
        run_copy(ctx, dst, [&] { expect_float_copy(src, dst); });
    }
}

// Rows bound for a row converter: two long rows into one flat q8_0 tensor (tasks beyond the
// second have no row), and an f16 source through the work row.
TEST(Copy, RowsThroughTheConverter) {
    {
        context ctx;
        vk_test::rng r(3);
        tezo_tensor * src = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4096, 2);
        fill_float(src, r);
        // The flat destination has one row of 8192, while the source has two of 4096. The work
        // divides by source rows, which the check follows by converting 4096 values at a time.
        tezo_tensor * dst = tezo_cpy(ctx, src, tezo_new_tensor_1d(ctx, TEZO_TYPE_Q8_0, 8192));
        run_copy(ctx, dst, [&] { expect_row_conversion(src, dst); });
    }
    {
        context ctx;
        vk_test::rng r(4);
        tezo_tensor * src = tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, 64, 5, 3);
        fill_float(src, r);
        // An f16 row cannot go to the converter directly and is widened to f32 first. The 5 by 3
        // arrangement gives 15 rows over two dimensions, so the position of a row in dst depends
        // on both indices.
        tezo_tensor * dst = tezo_cpy(ctx, src, tezo_new_tensor_3d(ctx, TEZO_TYPE_Q4_0, 64, 5, 3));
        run_copy(ctx, dst, [&] { expect_row_conversion(src, dst); });
    }
    {
        // Source rows longer than the destination's: the work rows are budgeted from the source.
        context ctx;
        vk_test::rng r(5);
        tezo_tensor * src = tezo_new_tensor_2d(ctx, TEZO_TYPE_BF16, 1024, 2);
        fill_float(src, r);
        // A destination row has 32 values and a source row 1024. Work memory sized by the
        // destination would hold 128 bytes of f32 where 4096 are needed.
        tezo_tensor * dst = tezo_cpy(ctx, src, tezo_new_tensor_2d(ctx, TEZO_TYPE_Q8_0, 32, 64));
        run_copy(ctx, dst, [&] { expect_row_conversion(src, dst); });
    }
}

// Same-type copies of block-quantized tensors that are not both contiguous move whole blocks.
TEST(Copy, SameTypeBlocksWhenNotContiguous) {
    context ctx;
    vk_test::rng r(6);
    tezo_tensor * base = tezo_new_tensor_3d(ctx, TEZO_TYPE_Q8_0, 64, 3, 4);
    fill_rows(base, r);
    const size_t rs = tezo_row_size(TEZO_TYPE_Q8_0, 64);
    // Every other row, and the permutation of dimensions 1 and 2.
    tezo_tensor * every_other = tezo_view_2d(ctx, base, 64, 6, 2 * rs, 0);
    // The result is [64, 4, 3] with successive rows 3 * rs bytes apart, so the copy takes base
    // rows 0, 3, 6, 9, then 1, 4, 7, 10, then 2, 5, 8, 11. The other source takes rows 0, 2, 4, 6,
    // 8, 10.
    tezo_tensor * permuted = tezo_permute(ctx, base, 0, 2, 1, 3);
    for (tezo_tensor * src : { every_other, permuted }) {
        tezo_tensor * dst = tezo_cont(ctx, src);
        run_copy(ctx, dst, [&] {
            std::vector<uint8_t> want;
            for (int64_t i2 = 0; i2 < src->ne[2]; i2++)
                for (int64_t i1 = 0; i1 < src->ne[1]; i1++) {
                    // Each row is dense, so its rs bytes are compared as stored, without decoding.
                    // Walking dimensions 1 and 2 suffices because both sources have extent 1 in
                    // dimension 3.
                    const uint8_t * row = (const uint8_t *) src->data + i1 * src->nb[1] + i2 * src->nb[2];
                    want.insert(want.end(), row, row + rs);
                }
            EXPECT_TRUE(bytes_of(dst) == want);
        });
    }
    // Into a strided destination.
    tezo_tensor * big = tezo_new_tensor_2d(ctx, TEZO_TYPE_Q8_0, 96, 12);
    // The view takes the first 64 of 96 values in each of 12 rows, which matches the 3 * 4 rows of
    // base. A block type can only be cut at a block boundary.
    tezo_tensor * view = tezo_view_2d(ctx, big, 64, 12, big->nb[1], 0);
    tezo_tensor * dst = tezo_cpy(ctx, base, view);
    run_copy(ctx, dst, [&] {
        for (int64_t row = 0; row < 12; row++) {
            // Reading through big shows that the copy wrote into the viewed tensor itself. The
            // destination row steps by big's stride, the source row by rs, because base is
            // contiguous.
            EXPECT_EQ(memcmp((const char *) big->data + row * big->nb[1], (const char *) base->data + row * rs, rs), 0)
                << "row " << row;
        }
    });
}

// The pairs and layouts without a conversion stop with "false" when computed.
TEST(CopyDeathTest, UnsupportedPairsAreRefused) {
    // This style runs each death test in a freshly started process instead of a bare fork, which
    // matters because the computation uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct refused {
        const char * name;
        std::function<tezo_tensor *(tezo_context *)> make;
    };
    const refused cases[] = {
        { "transposed f32 into q8_0", [](tezo_context * ctx) {
              // The transposed source is [64, 4], the same shape as the destination, so the
              // element counts agree and only the layout can cause the refusal.
              tezo_tensor * a = tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4, 64));
              return tezo_cpy(ctx, a, tezo_new_tensor_2d(ctx, TEZO_TYPE_Q8_0, 64, 4));
          } },
        { "f32 into a strided q8_0 view", [](tezo_context * ctx) {
              tezo_tensor * big = tezo_new_tensor_2d(ctx, TEZO_TYPE_Q8_0, 96, 4);
              return tezo_cpy(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 64, 4),
                              tezo_view_2d(ctx, big, 64, 4, big->nb[1], 0));
          } },
        { "strided f16 into bf16", [](tezo_context * ctx) {
              // The dense form of this pair is supported and tested above, so the strided source
              // alone makes the difference here.
              tezo_tensor * a = tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 4, 8));
              return tezo_cpy(ctx, a, tezo_new_tensor_2d(ctx, TEZO_TYPE_BF16, 8, 4));
          } },
        { "f16 into a strided bf16 view", [](tezo_context * ctx) {
              tezo_tensor * big = tezo_new_tensor_2d(ctx, TEZO_TYPE_BF16, 10, 4);
              return tezo_cpy(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 8, 4),
                              tezo_view_2d(ctx, big, 8, 4, big->nb[1], 0));
          } },
        { "q4_0 into f32", [](tezo_context * ctx) {
              return tezo_cpy(ctx, tezo_new_tensor_1d(ctx, TEZO_TYPE_Q4_0, 64), tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 64));
          } },
        { "f32 into iq2_xxs (no row converter)", [](tezo_context * ctx) {
              // The length of 256 keeps the destination a whole number of blocks, which leaves the
              // absent converter as the reason to stop.
              return tezo_cpy(ctx, tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 256),
                              tezo_new_tensor_1d(ctx, TEZO_TYPE_IQ2_XXS, 256));
          } },
        { "f32 into i32", [](tezo_context * ctx) {
              return tezo_cpy(ctx, tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 8), tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, 8));
          } },
        { "i32 into f32", [](tezo_context * ctx) {
              return tezo_cpy(ctx, tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, 8), tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 8));
          } },
    };
    for (const refused & c : cases) {
        SCOPED_TRACE(c.name);
        context ctx(1u << 20);
        tezo_tensor * dst = c.make(ctx);
        // The pattern demands the assertion in copy.cpp, so a crash elsewhere does not pass, while
        // the line number in it may change. The death happens in a child process, and the loop
        // goes on to the next case.
        EXPECT_DEATH(compute(ctx, dst, 2), "TEZO_ASSERT: .*copy\\.cpp:[0-9]+: false");
    }
}

// Element counts that differ stop every phase, before anything else.
TEST(CopyDeathTest, ElementCountsMustAgree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    context ctx(1u << 20);
    tezo_tensor * dst = tezo_cpy(ctx, tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 8), tezo_new_tensor_1d(ctx, TEZO_TYPE_F16, 8));
    // The node is built with matching counts of 8, and its source is then replaced by one of 7, so
    // the mismatch exists only once the node is computed.
    dst->src[0] = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 7);
    for (tezo_task_type phase : { TEZO_TASK_TYPE_INIT, TEZO_TASK_TYPE_COMPUTE, TEZO_TASK_TYPE_FINALIZE }) {
        // The phases are called directly, one per child process. In a normal run the first phase
        // would stop the program and the other two would never be reached. No work memory is
        // passed, as the count check comes before any use of it.
        const tezo_compute_params params = { phase, 0, 1, 0, nullptr };
        EXPECT_DEATH(tezo_compute_forward_dup(&params, dst),
                     "TEZO_ASSERT: .*copy\\.cpp:[0-9]+: tezo_nelements\\(dst\\) == tezo_nelements\\(src0\\)");
    }
}

} // namespace
