/*
 * Runs kernels under test and judges their results. A scalar_scope switches the library between
 * its SIMD and scalar paths, compute builds and runs one graph under that choice, and sweep
 * repeats this over the paths and thread counts, holding later results to the bits of the first.
 * The switch is shared state, so it has to be set before a graph is built or computed. Tensors are
 * filled and read back through for_each_index in one fixed order, which is what lets flat value
 * lists line up with elements. The quant part takes its formats from kernels/formats.inc, makes
 * raw blocks with finite scales and decodes activations in double precision.
 */
#include "support/op_harness.h"

#include "kernels/isa.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace vk_test {

bool have_avx2() { return tezo_isa_avx2_runs(); }
bool have_simd() { return tezo_isa_avx2_runs() || tezo_isa_arm_runs(); }

// The destructor sets the switch to false whatever it was before, so scopes do not nest: when an
// inner one ends, the rest of an outer scalar scope runs on the SIMD path. Let one scope end
// before the next begins.
scalar_scope::scalar_scope(bool on) { tezo_isa_force_scalar(on); }
scalar_scope::~scalar_scope() { tezo_isa_force_scalar(false); }

void for_each_path(const std::function<void()> & body) {
    for (bool scalar : paths()) {
        SCOPED_TRACE(scalar ? "scalar" : "simd");
        scalar_scope s(scalar);
        // A fatal ASSERT inside body returns from body alone, so a failure on the SIMD path does
        // not keep the scalar path from running.
        body();
    }
}

const std::vector<int> & thread_counts() {
    static const std::vector<int> counts = { 1, 2, 3, 4, 7, 8, 15, 16 };
    return counts;
}

// ---------------------------------------------------------------------------------------------
// Contexts and computation

context::context(size_t mem) : ctx(tezo_init({ mem, nullptr, false })) {}
context::~context() { tezo_free(ctx); }

// Each call makes a new graph from ctx, so a sweep that reuses one context makes 16 of them there:
// 2 paths times 8 thread counts.
tezo_status compute(tezo_context * ctx, tezo_tensor * out, int n_threads) {
    tezo_cgraph * gf = tezo_new_graph(ctx);
    tezo_build_forward_expand(gf, out);
    tezo_cplan plan = tezo_graph_plan(gf, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    // The plan only points at the buffer, so work has to stay alive until the computation returns.
    // A plan that needs no work memory gets an explicit null, since data() of an empty vector may
    // be anything.
    plan.work_data = work.empty() ? nullptr : work.data();
    return tezo_graph_compute(gf, &plan);
}

std::vector<float> compute(const builder & build, bool scalar, int n_threads) {
    // The path is chosen before build runs, so building and computing see the same one. The values
    // are copied out before the context is freed at the end of the function.
    scalar_scope force(scalar);
    context ctx;
    tezo_tensor * out = build(ctx);
    // ASSERT needs a function returning void, so a failed status is recorded with EXPECT and the
    // values are still read and returned.
    EXPECT_EQ(compute(ctx, out, n_threads), TEZO_STATUS_SUCCESS);
    return values(out);
}

void compute_once(const builder & build) { (void) compute(build, false, 1); }

namespace {

// Runs one computation per path and thread count; every result must equal the first.
std::vector<float> sweep(const std::function<std::vector<float>(bool, int)> & run) {
    std::vector<float> first;
    // A separate flag marks the first run because an empty result is a valid one. That first run
    // is the SIMD path with one thread, given the order of paths() and thread_counts(), and the
    // other 15 runs are compared with it.
    bool have = false;
    for (bool scalar : paths()) {
        for (int threads : thread_counts()) {
            std::vector<float> v = run(scalar, threads);
            if (!have) {
                first = std::move(v);
                have = true;
            } else {
                EXPECT_TRUE(same_bits(v, first)) << (scalar ? "scalar" : "simd") << ", " << threads << " threads";
            }
        }
    }
    return first;
}

} // namespace

std::vector<float> run_everywhere(tezo_context * ctx, tezo_tensor * out, const std::function<void()> & reset) {
    return sweep([&](bool scalar, int threads) {
        scalar_scope s(scalar);
        // An empty std::function tests false, so the default argument means no reset. The reset
        // belongs before the first run too, and before compute, since an in-place node overwrites
        // the input that the next run needs.
        if (reset) reset();
        EXPECT_EQ(compute(ctx, out, threads), TEZO_STATUS_SUCCESS);
        return values(out);
    });
}

std::vector<float> compute_all(const builder & build) {
    return sweep([&](bool scalar, int threads) { return compute(build, scalar, threads); });
}

void compute_and_check(tezo_context * ctx, tezo_tensor * dst, const std::function<void()> & check) {
    for_each_path([&] {
        // The reference bytes are kept per path: SIMD and scalar results are not compared with
        // each other here, and check has to accept both.
        std::vector<uint8_t> first;
        for (int nt : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nt));
            // This also wipes the previous run's result, so a kernel that skips rows at some
            // thread count cannot pass on leftovers. Gaps between the elements of a strided dst
            // get the same bytes each time, which keeps the comparison of the whole span
            // meaningful.
            memset(dst->data, 0xff, tezo_nbytes(dst));
            // A failure leaves the lambda and with it the remaining thread counts of this path;
            // the next path is still tried.
            ASSERT_EQ(compute(ctx, dst, nt), TEZO_STATUS_SUCCESS);
            if (first.empty()) {
                check();
                first = bytes_of(dst);
            } else {
                EXPECT_TRUE(bytes_of(dst) == first) << "result depends on the thread count";
            }
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Elements

int64_t count(const shape & ne) {
    // Starting from 1 makes an empty shape count one element, while a zero extent makes the count
    // 0: { 2, 3 } gives 6 and { 2, 0 } gives 0.
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    return n;
}

// i0 runs fastest: with extents 2, 3, 1, 1 the calls go (0,0), (1,0), (0,1), (1,1), (0,2), (1,2).
// The counters are int, so each extent must fit in one. A zero extent gives no calls.
void for_each_index(const tezo_tensor * t, const std::function<void(int, int, int, int)> & f) {
    for (int i3 = 0; i3 < t->ne[3]; i3++)
        for (int i2 = 0; i2 < t->ne[2]; i2++)
            for (int i1 = 0; i1 < t->ne[1]; i1++)
                for (int i0 = 0; i0 < t->ne[0]; i0++) f(i0, i1, i2, i3);
}

std::vector<float> values(const tezo_tensor * t) {
    std::vector<float> v;
    for_each_index(t, [&](int i0, int i1, int i2, int i3) { v.push_back(tezo_get_f32_nd(t, i0, i1, i2, i3)); });
    return v;
}

tezo_tensor * make(tezo_context * ctx, tezo_type type, const shape & ne, const std::vector<float> & v) {
    int64_t e[4] = { 1, 1, 1, 1 };
    // The missing extents stay 1. The shape may have at most four entries, the size of e.
    for (size_t i = 0; i < ne.size(); i++) e[i] = ne[i];
    tezo_tensor * t = tezo_new_tensor(ctx, type, (int) ne.size(), e);
    size_t k = 0;
    // at() throws when v has fewer values than the tensor has elements; surplus values are
    // ignored.
    for_each_index(t, [&](int i0, int i1, int i2, int i3) {
        if (type == TEZO_TYPE_I32) {
            tezo_set_i32_nd(t, i0, i1, i2, i3, (int32_t) v.at(k++));
        } else {
            tezo_set_f32_nd(t, i0, i1, i2, i3, v.at(k++));
        }
    });
    return t;
}

tezo_tensor * make_i32(tezo_context * ctx, const shape & ne, const std::vector<int32_t> & v) {
    // The integers pass through float, which is exact up to 2^24 in magnitude; 16777217 would
    // arrive as 16777216.
    return make(ctx, TEZO_TYPE_I32, ne, std::vector<float>(v.begin(), v.end()));
}

std::vector<float> stored_as(tezo_type type, const std::vector<float> & v) {
    context c(1u << 20);
    std::vector<float> out(v.size());
    // One single-element tensor is reused for all values, so type must be one whose elements can
    // be set alone, not a block format.
    tezo_tensor * t = tezo_new_tensor_1d(c, type, 1);
    for (size_t i = 0; i < v.size(); i++) {
        tezo_set_f32_1d(t, 0, v[i]);
        out[i] = tezo_get_f32_1d(t, 0);
    }
    return out;
}

std::vector<float> random(uint64_t seed, size_t n, float lo, float hi) {
    rng r(seed);
    return r.uniform_vector(n, lo, hi);
}

void fill_uniform(tezo_tensor * t, rng & r, float lo, float hi) {
    for_each_index(t, [&](int i0, int i1, int i2, int i3) { tezo_set_f32_nd(t, i0, i1, i2, i3, r.uniform(lo, hi)); });
}

void fill_rows(tezo_tensor * t, rng & r, float lo, float hi) {
    const int64_t n = t->ne[0];
    const int64_t rows = tezo_nrows(t);
    const size_t rs = tezo_row_size(t->type, n);
    for (int64_t i = 0; i < rows; i++) {
        std::vector<float> v = r.uniform_vector((size_t) n, lo, hi);
        // Rows are placed by the packed row size and not by t->nb, which is why t has to be
        // contiguous. For block types the row length must be a whole number of blocks.
        char * dst = (char *) t->data + (size_t) i * rs;
        const tezo_type_traits tt = tezo_internal_get_type_traits(t->type);
        if (t->type == TEZO_TYPE_F32) {
            memcpy(dst, v.data(), rs);
        } else if (tt.from_float) {
            tt.from_float(v.data(), dst, n);
        } else {
            // made only by the quantization entry, some with importance weights
            const std::vector<float> ones((size_t) n, 1.0f);
            tezo_quantize_chunk(t->type, v.data(), dst, 0, 1, n, ones.data());
        }
    }
}

float at(const tezo_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // nb holds byte strides, hence the char pointer. With nb[0] = 4 and nb[1] = 12, element (1, 2)
    // is read at byte 1 * 4 + 2 * 12 = 28. Neither the indices nor the type are checked.
    return *(const float *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

std::vector<uint8_t> bytes_of(const tezo_tensor * t) {
    const uint8_t * p = (const uint8_t *) t->data;
    // The result is a copy, so it stays valid as a reference after the next run overwrites t.
    return std::vector<uint8_t>(p, p + tezo_nbytes(t));
}

void saved_values::restore() const {
    // The walk is the same one that values() used when saving, so v[k] meets its own element again
    // as long as the tensor's extents have not changed.
    size_t k = 0;
    for_each_index(t, [&](int i0, int i1, int i2, int i3) { tezo_set_f32_nd(t, i0, i1, i2, i3, v[k++]); });
}

std::vector<float> row_as_f32(tezo_type type, const void * p, int64_t n) {
    std::vector<float> out((size_t) n);
    switch (type) {
        case TEZO_TYPE_F32:
            memcpy(out.data(), p, sizeof(float) * (size_t) n);
            break;
        case TEZO_TYPE_Q8_K:
            dequantize_row_q8_K((const block_q8_K *) p, out.data(), n);
            break;
        case TEZO_TYPE_Q8_1: {
            const block_q8_1 * b = (const block_q8_1 *) p;
            for (int64_t i = 0; i < n; i++) {
                // i / QK8_1 picks the block and i % QK8_1 the code in it; a scale of 0.5 and a
                // code of 6 give 3.0. The block's stored sum s plays no part.
                out[(size_t) i] = tezo_fp16_to_fp32(b[i / QK8_1].d) * (float) b[i / QK8_1].qs[i % QK8_1];
            }
            break;
        }
        default:
            // Types that reach this point must have a to_float converter, as it is called without
            // a test.
            tezo_internal_get_type_traits(type).to_float(p, out.data(), n);
    }
    return out;
}

std::vector<float> through_type(tezo_type type, const float * x, int64_t n) {
    if (type == TEZO_TYPE_F32) {
        return std::vector<float>(x, x + n);
    }
    // The type must have a from_float converter, and n must be a whole number of its blocks so
    // that tmp holds the entire converted row.
    std::vector<uint8_t> tmp(tezo_row_size(type, n));
    tezo_internal_get_type_traits(type).from_float(x, tmp.data(), n);
    return row_as_f32(type, tmp.data(), n);
}

// ---------------------------------------------------------------------------------------------
// Equality and tolerances

uint32_t bits_of(float f) {
    uint32_t u;
    // memcpy reads the bits without breaking the aliasing rules, as a pointer cast would.
    memcpy(&u, &f, 4);
    return u;
}

::testing::AssertionResult same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); i++) {
        // Comparing bits differs from == in two cases: 0.0 and -0.0 count as different, and two
        // NaNs with the same payload count as equal.
        if (bits_of(a[i]) != bits_of(b[i])) {
            return ::testing::AssertionFailure() << "index " << i << ": " << a[i] << " (0x" << std::hex << bits_of(a[i])
                                                 << ") vs " << std::dec << b[i] << " (0x" << std::hex << bits_of(b[i]) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_bytes(const std::vector<uint8_t> & a, const std::vector<uint8_t> & b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] != b[i]) {
            return ::testing::AssertionFailure() << "byte " << i << ": " << (int) a[i] << " vs reference " << (int) b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult near(const std::vector<float> & got, const std::vector<double> & want, double rtol,
                                double atol) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
    }
    for (size_t i = 0; i < got.size(); i++) {
        const double g = got[i], w = want[i];
        // Non-finite references need their own branch. An infinite want would make the tolerance
        // infinite and accept a finite result, while inf - inf is NaN and would reject a correct
        // one.
        if (std::isnan(w) || std::isinf(w)) {
            // The == accepts an infinity of the same sign only. Whatever does not match falls
            // through to the failure below.
            if ((std::isnan(w) && std::isnan(g)) || g == w) continue;
        } else if (std::fabs(g - w) <= atol + rtol * std::fabs(w)) {
            continue;
        }
        return ::testing::AssertionFailure() << "index " << i << ": " << g << " vs reference " << w;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult near(const std::vector<float> & got, const std::vector<float> & want, double rtol,
                                double atol) {
    // Every float is exact as a double, so widening adds no error of its own.
    return near(got, widen(want), rtol, atol);
}

std::vector<double> widen(const std::vector<float> & v) { return std::vector<double>(v.begin(), v.end()); }

// ---------------------------------------------------------------------------------------------
// References

double offset_dot_reference(tezo_type wtype, const char * wrow, const std::vector<float> & w, const float * x,
                            int64_t k, double * mag) {
    // Quantizing x here gives the same kind of blocks a kernel reads, with d and s already rounded
    // to f16. k has to be a multiple of QK8_1, since a remainder would be dropped, and a weight
    // block must cover the same number of values for b to index both rows.
    std::vector<block_q8_1> xq((size_t) (k / QK8_1));
    tezo_internal_get_type_traits(TEZO_TYPE_Q8_1).from_float(x, xq.data(), k);
    double sum = 0.0;
    *mag = 0.0;
    for (int64_t b = 0; b < k / QK8_1; b++) {
        tezo_fp16_t mh;
        memcpy(&mh, wrow + b * tezo_type_size(wtype) + 2, 2);
        const double m = tezo_fp16_to_fp32(mh);
        const double dx = tezo_fp16_to_fp32(xq[(size_t) b].d);
        for (int64_t i = 0; i < QK8_1; i++) {
            // w holds decoded weights d * q + m, so taking m away leaves d * q. With w = 0.5, m =
            // -1, dx = 0.1 and a code of 20 the term is 1.5 * 0.1 * 20 = 3.
            const double t = ((double) w[(size_t) (b * QK8_1 + i)] - m) * dx * xq[(size_t) b].qs[i];
            sum += t;
            *mag += std::fabs(t);
        }
        // The offset part uses the stored s instead of summing dx * code again, so the rounding of
        // s is in the reference as well. Its size goes into mag, where terms of opposite sign add
        // up instead of cancelling.
        const double off = m * tezo_fp16_to_fp32(xq[(size_t) b].s);
        sum += off;
        *mag += std::fabs(off);
    }
    return sum;
}

double alibi_slope_ref(double max_bias, int64_t h, int64_t n_head) {
    if (max_bias <= 0) return 1.0;
    // p becomes the largest power of two not above n_head. For 12 heads and max_bias 8, p = 8, m0
    // = 2^-1 and m1 = 2^-0.5: head 0 gets 2^-1, head 7 gets 2^-8, head 8 gets 2^-0.5 and head 9
    // gets 2^-1.5. When n_head is itself a power of two, m1 is not used.
    int64_t p = 1;
    while (p * 2 <= n_head) p *= 2;
    const double m0 = std::pow(2.0, -max_bias / p), m1 = std::pow(2.0, -max_bias / 2 / p);
    return h < p ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - p) + 1);
}

std::string assert_text(const std::string & cond) {
    // The prefix is left as a pattern, its .* matching whatever is printed before the condition.
    // Only cond is escaped, so ne[0] becomes ne\[0\] and is not read as a character class.
    std::string out = "TEZO_ASSERT: .*: ";
    for (char c : cond) {
        if (std::strchr("()[]{}*+?.^$|\\", c)) out += '\\';
        out += c;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The quantized formats

namespace quant {

namespace {

format make_format(tezo_type type, const char * name, chunk_fn quantize) {
    const tezo_f16_fields f = tezo_quant_f16_fields(type);
    // Only the first f.n entries of at are offsets; an f.n of 0 gives an empty list, and
    // raw_weights then writes no f16 field.
    return { type, name, std::vector<size_t>(f.at, f.at + f.n), quantize };
}

void fill_payload(std::vector<uint8_t> & v, rng & r, fill f) {
    switch (f) {
        case fill::random: v = r.bytes(v.size()); break;
        case fill::zeros: std::fill(v.begin(), v.end(), 0x00); break;
        case fill::ones: std::fill(v.begin(), v.end(), 0xFF); break;
        // Read as a signed byte, 0x80 is -128, the one value whose negation does not fit in 8
        // bits, while 0xFF above is -1.
        case fill::high_bit: std::fill(v.begin(), v.end(), 0x80); break;
    }
}

} // namespace

const std::vector<format> & weight_formats() {
    // Each entry of formats.inc expands to one make_format call, so a format added there joins the
    // list, and the suites instantiated from it, without an edit here. The list is built on the
    // first call and lives on, so references into it stay valid.
    static const std::vector<format> list = {
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq) make_format(TEZO_TYPE_##T, #name, quantize_##name),
#include "kernels/formats.inc"
    };
    return list;
}

const format & format_of(tezo_type t) {
    for (const format & f : weight_formats()) {
        if (f.type == t) return f;
    }
    // The failure is recorded without ending the test, and the first format is returned because a
    // reference has to refer to something.
    ADD_FAILURE() << "no weight format " << (int) t;
    return weight_formats().front();
}

const std::vector<tezo_type> & activation_types() {
    static const std::vector<tezo_type> list = {
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q) TEZO_TYPE_##T,
#include "kernels/formats.inc"
    };
    return list;
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within a suite.
std::string format_name(const ::testing::TestParamInfo<format> & info) { return info.param.name; }
std::string type_param_name(const ::testing::TestParamInfo<tezo_type> & info) { return tezo_type_name(info.param); }

void put_f16(uint8_t * p, float v) {
    const tezo_fp16_t h = tezo_fp32_to_fp16(v);
    // Fields may lie at any byte offset, so the value is copied in rather than stored through a
    // typed pointer.
    memcpy(p, &h, 2);
}

std::vector<uint8_t> raw_weights(const format & f, int nb, rng & r, fill how) {
    const size_t size = tezo_type_size(f.type);
    std::vector<uint8_t> v(size * (size_t) nb);
    // The payload goes in first because it covers whole blocks; the scales written afterwards
    // replace bytes that could read as infinite or NaN.
    fill_payload(v, r, how);
    for (int b = 0; b < nb; b++) {
        for (size_t off : f.f16_fields) {
            put_f16(v.data() + b * size + off, r.uniform(-0.1f, 0.1f));
        }
        if (f.type == TEZO_TYPE_IQ1_M) {
            // the scale lies in the top nibbles of the four scale words
            const uint16_t h = tezo_fp32_to_fp16(r.uniform(-0.1f, 0.1f));
            uint16_t sc[4];
            memcpy(sc, v.data() + b * size + offsetof(block_iq1_m, scales), 8);
            // Each word keeps its low 12 payload bits and takes one nibble of h, lowest first: for
            // h = 0x1234 the top nibbles of words 0 to 3 become 4, 3, 2 and 1.
            for (int w = 0; w < 4; w++) sc[w] = (uint16_t) ((sc[w] & 0x0FFF) | (((h >> (4 * w)) & 15) << 12));
            memcpy(v.data() + b * size + offsetof(block_iq1_m, scales), sc, 8);
        }
    }
    return v;
}

std::vector<uint8_t> raw_activations(tezo_type t, int nb, rng & r, fill how) {
    const size_t size = tezo_type_size(t);
    std::vector<uint8_t> v(size * (size_t) nb);
    fill_payload(v, r, how);
    for (int b = 0; b < nb; b++) {
        uint8_t * p = v.data() + b * size;
        if (t == TEZO_TYPE_Q8_K) {
            block_q8_K * y = (block_q8_K *) p;
            y->d = r.uniform(-0.02f, 0.02f);
            // The sums must be taken after the payload is filled, as they describe its codes.
            // Sixteen 8-bit codes sum to at most 4080 in magnitude, so the cast to int16_t loses
            // nothing.
            for (int g = 0; g < 16; g++) {
                int s = 0;
                for (int i = 0; i < 16; i++) s += y->qs[16 * g + i];
                y->bsums[g] = (int16_t) s;
            }
        } else {
            put_f16(p, r.uniform(-0.02f, 0.02f));
            // The sum field is drawn on its own and does not equal d times the sum of the codes,
            // so a reference for these blocks must read s from the block and not recompute it.
            if (t == TEZO_TYPE_Q8_1) put_f16(p + 2, r.uniform(-2.0f, 2.0f));
        }
    }
    return v;
}

// f runs twice and has to start from the same inputs both times; a generator captured by
// reference, for example, would have moved on before the scalar run.
void both_paths(const std::function<std::vector<float>()> & f, std::vector<float> & simd, std::vector<float> & scalar) {
    {
        scalar_scope s(false);
        simd = f();
    }
    scalar_scope s(true);
    scalar = f();
}

std::vector<double> activation_values(tezo_type t, const uint8_t * p, int n) {
    // The scale is cast to double before the multiplication. A 24-bit significand times an 8-bit
    // code fits in the 53 bits of a double, so these values are exact, where a float product could
    // be rounded.
    std::vector<double> v((size_t) n);
    if (t == TEZO_TYPE_Q8_K) {
        const block_q8_K * y = (const block_q8_K *) p;
        for (int i = 0; i < n; i++) v[i] = (double) y[i / QK_K].d * y[i / QK_K].qs[i % QK_K];
    } else if (t == TEZO_TYPE_Q8_0) {
        const block_q8_0 * y = (const block_q8_0 *) p;
        for (int i = 0; i < n; i++) v[i] = (double) tezo_fp16_to_fp32(y[i / 32].d) * y[i / 32].qs[i % 32];
    } else {
        // Any type other than q8_K and q8_0 is read with the q8_1 layout, so t has to be one of
        // the three.
        const block_q8_1 * y = (const block_q8_1 *) p;
        for (int i = 0; i < n; i++) v[i] = (double) tezo_fp16_to_fp32(y[i / 32].d) * y[i / 32].qs[i % 32];
    }
    return v;
}

} // namespace quant

} // namespace vk_test
