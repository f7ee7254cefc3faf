// Matrix products on the stand-in GPU: MUL_MAT and MUL_MAT_ID for f32, f16 and every block
// format, on the Apple7 family (matrix-matrix kernels where the rules pick them, matrix-vector
// kernels otherwise) and on the Metal 3 family, which lacks SIMD-group matrices and takes the
// matrix-vector kernels for every shape. The reference is the tensor library's dequantizer
// followed by a product in double precision. Tolerances, with mag = sum |a_k b_k| over the
// product's terms: the matrix-vector kernels accumulate in f32, |gpu - ref| <= 2e-5 mag + 1e-6;
// the matrix-matrix kernels hold the weights in half precision (a relative 2^-11 each),
// |gpu - ref| <= 1e-3 mag + 1e-6.
#include "graph_harness.h"
#include "quant_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

using namespace metal_test;

namespace {

// Records the kernels the stand-in runs for its life.
struct kernel_log {
    std::mutex mutex;
    std::set<std::string> kernels;  // guarded by mutex

    kernel_log() {
        tezo::mtl::standin_set_dispatch_observer([this](const tezo::mtl::dispatch_record & r) {
            std::lock_guard<std::mutex> lock(mutex);
            kernels.insert(r.kernel);
        });
    }
    ~kernel_log() { tezo::mtl::standin_set_dispatch_observer({}); }
    kernel_log(const kernel_log &) = delete;
    kernel_log & operator=(const kernel_log &) = delete;
};

// The stand-in device for the buffers and a GPU backend of each family with the kernels, for
// the life of a test suite.
class FamilyTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        tezo_backend_metal_log_set_callback(nullptr, nullptr);
        for (const char * name : { "metal3", "apple7" }) {
            delete standin_;
            standin_ = new scoped_standin(family(name));
            backends_[name] = tezo_backend_metal_init();
        }
        tezo_backend_metal_log_set_callback(tezo_metal_default_log_callback, nullptr);
    }
    static void TearDownTestSuite() {
        tezo_backend_metal_log_set_callback(nullptr, nullptr);
        for (auto & [name, b] : backends_) {
            tezo_backend_free(b);
        }
        backends_.clear();
        tezo_backend_metal_log_set_callback(tezo_metal_default_log_callback, nullptr);
        delete standin_;
        standin_ = nullptr;
    }
    static tezo_backend * gpu(const std::string & name) { return backends_.at(name); }

    static inline scoped_standin * standin_ = nullptr;
    static inline std::map<std::string, tezo_backend *> backends_;
};

struct reference {
    std::vector<double> value;
    std::vector<double> mag;  // sum of |a_k b_k|

    // One more element: the product of n values at x and at y, in double precision.
    void add(const float * x, const float * y, int64_t n) {
        double s = 0.0, m = 0.0;
        for (int64_t k = 0; k < n; k++) {
            s += (double) x[k] * y[k];
            m += std::fabs((double) x[k] * y[k]);
        }
        value.push_back(s);
        mag.push_back(m);
    }
};

void expect_near_reference(const std::vector<uint8_t> & bytes, const reference & ref, bool matrix,
                           const std::string & what) {
    ASSERT_EQ(bytes.size(), ref.value.size() * 4) << what;
    const double rel = matrix ? 1e-3 : 2e-5;
    int failures = 0;
    for (size_t i = 0; i < ref.value.size() && failures < 5; i++) {
        float g;
        memcpy(&g, bytes.data() + 4 * i, 4);
        if (std::isfinite(g) && std::fabs(g - ref.value[i]) <= rel * ref.mag[i] + 1e-6) {
            continue;
        }
        ADD_FAILURE() << what << ": element " << i << ": gpu " << g << " reference " << ref.value[i] << " (mag "
                      << ref.mag[i] << ")";
        failures++;
    }
}

// The matrix kernel ran when expected, and every other kernel was a vector kernel.
void expect_kernels(const kernel_log & log, const std::string & matrix_kernel, bool matrix, const std::string & vector_prefix) {
    EXPECT_EQ(log.kernels.count(matrix_kernel), matrix ? 1u : 0u) << matrix_kernel;
    size_t vector = 0;
    for (const std::string & k : log.kernels) {
        vector += k.rfind(vector_prefix, 0) == 0;
    }
    EXPECT_GE(vector, 1u);
    EXPECT_EQ(vector + (matrix ? 1 : 0), log.kernels.size());
}

// Values of an f32 input in [-1, 1).
std::vector<float> activations(size_t n, vk_test::rng & r) { return r.uniform_vector(n, -1.0f, 1.0f); }

using param = std::tuple<tezo_type, std::string>;

class GpuProducts : public FamilyTest, public testing::WithParamInterface<param> {
protected:
    void SetUp() override {
        type_ = std::get<0>(GetParam());
        family_ = std::get<1>(GetParam());
        gpu_ = gpu(family_);
        ASSERT_NE(gpu_, nullptr);
        if (!cpu_dequantizes(type_)) {
            GTEST_SKIP() << "the tensor library has no " << format_name(type_) << " dequantizer yet";
        }
    }

    bool has_matrices() const { return family_ == "apple7"; }
    bool quantized() const { return type_ != TEZO_TYPE_F32 && type_ != TEZO_TYPE_F16; }
    std::string mm_kernel(bool id) const {
        const std::string t = type_ == TEZO_TYPE_F32 ? "f32" : format_name(type_);
        return std::string(id ? "kernel_mul_mm_id_" : "kernel_mul_mm_") + t + "_f32";
    }

    tezo_type type_;
    std::string family_;
    tezo_backend * gpu_ = nullptr;
};

std::string param_name(const testing::TestParamInfo<param> & info) {
    return format_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
}

class GpuFloatProducts : public FamilyTest {};
class GpuEdgeProducts : public FamilyTest {};

} // namespace

TEST_P(GpuProducts, MatrixProductsEqualDequantizeThenF32) {
    struct product_case {
        const char * what;
        int64_t ne00, ne01, ne02, ne03;  // the weights
        int64_t ne11, ne12, ne13;        // the activations
    };
    // Rows of 5 super-blocks (40 blocks) let every lane of the vector kernels step over
    // several blocks; 100 x 70 runs 2 x 3 tiles of the matrix kernels with edge tiles.
    const product_case cases[] = {
        { "a matrix times one vector", 1280, 13, 1, 1, 1, 1, 1 },
        { "a 100 x 70 product with edge tiles", 256, 100, 1, 1, 70, 1, 1 },
        { "weights broadcast over 4 x 3 planes", 256, 9, 2, 1, 5, 4, 3 },
        { "one activation row per plane", 256, 20, 2, 1, 1, 4, 1 },
    };
    graph_harness h;
    std::vector<tezo_tensor *> a, b;
    for (const product_case & c : cases) {
        a.push_back(h.input(type_, c.ne00, c.ne01, c.ne02, c.ne03));
        b.push_back(h.input(TEZO_TYPE_F32, c.ne00, c.ne11, c.ne12, c.ne13));
        h.add(tezo_mul_mat(h.ctx(), a.back(), b.back()), c.what);
    }
    ASSERT_TRUE(h.place());
    vk_test::rng r(101 + (uint64_t) type_);
    std::vector<std::vector<float>> av, bv;
    for (size_t i = 0; i < a.size(); i++) {
        const product_case & c = cases[i];
        const std::vector<uint8_t> bytes = random_rows(type_, c.ne00, c.ne01 * c.ne02 * c.ne03, r);
        h.set_bytes(a[i], bytes);
        av.push_back(dequantize_rows(type_, bytes, c.ne00));
        bv.push_back(activations((size_t) tezo_nelements(b[i]), r));
        h.set(b[i], bv.back());
    }

    kernel_log log;
    const std::vector<std::vector<uint8_t>> got = run_gpu_all(h, gpu_);
    ASSERT_EQ(got.size(), a.size());
    bool any_matrix = false;
    for (size_t i = 0; i < a.size(); i++) {
        const product_case & c = cases[i];
        const bool matrix = has_matrices() && (c.ne11 > 1 || (quantized() && c.ne12 > 1));
        any_matrix |= matrix;
        const int64_t r2 = c.ne12 / c.ne02, r3 = c.ne13 / c.ne03;
        reference ref;
        for (int64_t i13 = 0; i13 < c.ne13; i13++) {
            for (int64_t i12 = 0; i12 < c.ne12; i12++) {
                for (int64_t i11 = 0; i11 < c.ne11; i11++) {
                    for (int64_t i01 = 0; i01 < c.ne01; i01++) {
                        const float * x = av[i].data() + (((i13 / r3) * c.ne02 + i12 / r2) * c.ne01 + i01) * c.ne00;
                        const float * y = bv[i].data() + ((i13 * c.ne12 + i12) * c.ne11 + i11) * c.ne00;
                        ref.add(x, y, c.ne00);
                    }
                }
            }
        }
        expect_near_reference(got[i], ref, matrix, c.what);
    }
    // Both kinds of kernel ran where the family has them, only the vector kind elsewhere.
    expect_kernels(log, mm_kernel(false), any_matrix, "kernel_mul_mv_");
}

TEST_P(GpuProducts, ExpertProductsEqualDequantizeThenF32) {
    struct expert_case {
        const char * what;
        int64_t n_used, n_tokens, ne11;
        int32_t (*id)(int64_t token, int64_t slot);
    };
    const int64_t ne00 = 256, ne01 = 20, n_experts = 4;
    const expert_case cases[] = {
        // Even tokens name one expert in both slots: it computes their product twice.
        { "two slots per token, some naming one expert twice", 2, 6, 2,
          [](int64_t t, int64_t s) { return (int32_t) (t % 2 == 0 ? (3 * t + 1) % 4 : (t + 2 * s) % 4); } },
        { "one slot per token, an activation row for all slots", 1, 3, 1,
          [](int64_t t, int64_t) { return (int32_t) ((t + 3) % 4); } },
        // 80 pairs for one expert: more than one tile of 32 columns.
        { "every pair naming one expert", 4, 20, 4, [](int64_t, int64_t) { return (int32_t) 2; } },
    };
    graph_harness h;
    std::vector<tezo_tensor *> as, bs, ids;
    for (const expert_case & c : cases) {
        as.push_back(h.input(type_, ne00, ne01, n_experts));
        bs.push_back(h.input(TEZO_TYPE_F32, ne00, c.ne11, c.n_tokens));
        ids.push_back(h.input(TEZO_TYPE_I32, c.n_used, c.n_tokens));
        h.add(tezo_mul_mat_id(h.ctx(), as.back(), bs.back(), ids.back()), c.what);
    }
    ASSERT_TRUE(h.place());
    vk_test::rng r(202 + (uint64_t) type_);
    std::vector<std::vector<float>> av, bv;
    for (size_t i = 0; i < as.size(); i++) {
        const expert_case & c = cases[i];
        const std::vector<uint8_t> bytes = random_rows(type_, ne00, ne01 * n_experts, r);
        h.set_bytes(as[i], bytes);
        av.push_back(dequantize_rows(type_, bytes, ne00));
        bv.push_back(activations((size_t) tezo_nelements(bs[i]), r));
        h.set(bs[i], bv.back());
        std::vector<int32_t> id;
        for (int64_t t = 0; t < c.n_tokens; t++) {
            for (int64_t s = 0; s < c.n_used; s++) {
                id.push_back(c.id(t, s));
            }
        }
        h.set(ids[i], id);
    }

    kernel_log log;
    const std::vector<std::vector<uint8_t>> got = run_gpu_all(h, gpu_);
    ASSERT_EQ(got.size(), as.size());
    bool any_matrix = false;
    for (size_t i = 0; i < as.size(); i++) {
        const expert_case & c = cases[i];
        const bool matrix = has_matrices() && c.n_used * c.n_tokens > n_experts;
        any_matrix |= matrix;
        reference ref;
        for (int64_t t = 0; t < c.n_tokens; t++) {
            for (int64_t s = 0; s < c.n_used; s++) {
                const int32_t e = c.id(t, s);
                for (int64_t r0 = 0; r0 < ne01; r0++) {
                    const float * x = av[i].data() + (e * ne01 + r0) * ne00;
                    const float * y = bv[i].data() + (t * c.ne11 + s % c.ne11) * ne00;
                    ref.add(x, y, ne00);
                }
            }
        }
        expect_near_reference(got[i], ref, matrix, c.what);
    }
    expect_kernels(log, mm_kernel(true), any_matrix, "kernel_mul_mv_id_");
}

INSTANTIATE_TEST_SUITE_P(Formats, GpuProducts,
                         testing::Combine(testing::ValuesIn(weight_formats()), testing::Values(std::string("apple7"), std::string("metal3"))),
                         param_name);

// The f32 and f16 kernels the rules pick by shape, each against the reference, on the family
// without SIMD-group matrices (which takes the vector kernels for every shape).
TEST_F(GpuFloatProducts, EachVectorKernelEqualsTheReference) {
    struct float_case {
        const char * what;
        tezo_type t0, t1;
        int64_t ne00, ne01, ne11, ne12;
        bool permuted;  // src1 as a permuted view, rows nb12 apart inside a plane
        const char * kernel;
    };
    const float_case cases[] = {
        { "f32 rows of 130: 128 in groups of 4, the last 2 by lane 0", TEZO_TYPE_F32, TEZO_TYPE_F32, 130, 5, 3, 1, false,
          "kernel_mul_mv_f32_f32" },
        { "f32 rows of 40, one value per lane", TEZO_TYPE_F32, TEZO_TYPE_F32, 40, 6, 9, 2, false, "kernel_mul_mv_f32_f32" },
        { "f32 with permuted activations", TEZO_TYPE_F32, TEZO_TYPE_F32, 64, 6, 5, 3, true, "kernel_mul_mv_f32_f32" },
        { "f16 times one row", TEZO_TYPE_F16, TEZO_TYPE_F32, 256, 8, 1, 1, false, "kernel_mul_mv_f16_f32_1row" },
        { "f16, all rows in one threadgroup", TEZO_TYPE_F16, TEZO_TYPE_F32, 256, 8, 6, 2, false, "kernel_mul_mv_f16_f32_l4" },
        { "f16, fewer than 8 rows", TEZO_TYPE_F16, TEZO_TYPE_F32, 256, 7, 6, 1, false, "kernel_mul_mv_f16_f32" },
        { "f16 times f16", TEZO_TYPE_F16, TEZO_TYPE_F16, 136, 5, 7, 1, false, "kernel_mul_mv_f16_f16" },
    };
    tezo_backend * metal3 = gpu("metal3");
    for (const float_case & c : cases) {
        SCOPED_TRACE(c.what);
        graph_harness h;
        tezo_tensor * a = h.input(c.t0, c.ne00, c.ne01, 1);
        tezo_tensor * b = c.permuted ? h.input(c.t1, c.ne00, c.ne12, c.ne11) : h.input(c.t1, c.ne00, c.ne11, c.ne12);
        tezo_tensor * bb = c.permuted ? tezo_permute(h.ctx(), b, 0, 2, 1, 3) : b;
        h.add(tezo_mul_mat(h.ctx(), a, bb), c.what);
        ASSERT_TRUE(h.place());
        kernel_log log;
        const std::vector<std::vector<uint8_t>> got = run_gpu_all(h, metal3);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(log.kernels, std::set<std::string>{ c.kernel });
        const std::vector<float> x = h.values(a);
        const std::vector<float> y = h.values(b);
        reference ref;
        for (int64_t i12 = 0; i12 < c.ne12; i12++) {
            for (int64_t i11 = 0; i11 < c.ne11; i11++) {
                for (int64_t i01 = 0; i01 < c.ne01; i01++) {
                    // b holds [ne00, ne12, ne11] when permuted: row (i11, i12) at (i11 * ne12 + i12).
                    const int64_t yrow = c.permuted ? i11 * c.ne12 + i12 : i12 * c.ne11 + i11;
                    ref.add(x.data() + i01 * c.ne00, y.data() + yrow * c.ne00, c.ne00);
                }
            }
        }
        expect_near_reference(got[0], ref, false, c.what);
    }
}

// A q6_K matrix of 4097 rows with a short row: the last threadgroup has one row to compute and
// reads and writes nothing past it; on both families.
TEST_F(GpuEdgeProducts, AnOddRowCountOfQ6K) {
    const int64_t ne00 = 256, ne01 = 4097;
    for (const char * fam : { "apple7", "metal3" }) {
        SCOPED_TRACE(fam);
        graph_harness h;
        tezo_tensor * a = h.input(TEZO_TYPE_Q6_K, ne00, ne01);
        tezo_tensor * b = h.input(TEZO_TYPE_F32, ne00, 1);
        h.add(tezo_mul_mat(h.ctx(), a, b), "q6_K 4097 x 256 times one vector");
        ASSERT_TRUE(h.place());
        vk_test::rng r(7);
        const std::vector<uint8_t> bytes = random_rows(TEZO_TYPE_Q6_K, ne00, ne01, r);
        h.set_bytes(a, bytes);
        const std::vector<float> x = dequantize_rows(TEZO_TYPE_Q6_K, bytes, ne00);
        const std::vector<float> yv = activations((size_t) ne00, r);
        h.set(b, yv);
        kernel_log log;
        const std::vector<std::vector<uint8_t>> got = run_gpu_all(h, gpu(fam));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(log.kernels, std::set<std::string>{ "kernel_mul_mv_q6_K_f32" });
        reference ref;
        for (int64_t i = 0; i < ne01; i++) {
            ref.add(x.data() + i * ne00, yv.data(), ne00);
        }
        expect_near_reference(got[0], ref, false, "q6_K");
    }
}
