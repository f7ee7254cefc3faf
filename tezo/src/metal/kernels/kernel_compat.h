// Compiles the kernel source as C++ for the stand-in device: the shading language's address
// spaces, index attributes, vector and matrix types, half precision, math functions, barriers,
// SIMD-group reductions and shuffles, and SIMD-group matrices, mapped onto the SIMT simulator.
//
// The mapping covers the subset the kernel source keeps to (scripts/check-kernel-subset.py
// enforces it): `f`-suffixed float literals, vector members x, y, z, w and [i] (no multi-letter
// swizzles), vector types built from explicit constructors, argument slots in declaration
// order, threadgroup memory only through kernel parameters, and instantiations through
// TEZO_HOST_NAME.
//
// SIMD-group matrices are shared out over the lanes of a group as on the GPU (see below);
// barriers, the simd_ functions and a product of shares meet the other threads through the
// simulator.
//
// Its closing macros (kernel, device, constant, thread, threadgroup and the attribute names)
// rename ordinary words: include it after every other header, and kernel_compat_end.h after the
// kernel source.
#pragma once

#include "core/fp16.h"
#include "metal/mtl/standin/simt.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

typedef unsigned char  uchar;
typedef unsigned short ushort;
typedef unsigned int   uint;
typedef unsigned long  ulong;

namespace tezo::msl {

// ---- half precision -------------------------------------------------------------------------

// IEEE binary16. Arithmetic between two halves rounds to half; mixed with float it is float.
struct half {
    uint16_t bits;

    half() = default;
    template <typename A>
        requires std::is_arithmetic_v<A>
    half(A a) : bits(tezo_compute_fp32_to_fp16((float) a)) {}
    operator float() const { return tezo_compute_fp16_to_fp32(bits); }

    half operator-() const { half h; h.bits = (uint16_t) (bits ^ 0x8000); return h; }
    half operator+() const { return *this; }
    half & operator+=(float b) { return *this = half((float) *this + b); }
    half & operator-=(float b) { return *this = half((float) *this - b); }
    half & operator*=(float b) { return *this = half((float) *this * b); }
    half & operator/=(float b) { return *this = half((float) *this / b); }
};
static_assert(sizeof(half) == 2 && std::is_trivial_v<half>, "half is two bytes and trivial");

template <typename A>
concept is_half = std::is_same_v<std::remove_cvref_t<A>, half>;

template <is_half A, is_half B> half operator+(A a, B b) { return half((float) a + (float) b); }
template <is_half A, is_half B> half operator-(A a, B b) { return half((float) a - (float) b); }
template <is_half A, is_half B> half operator*(A a, B b) { return half((float) a * (float) b); }
template <is_half A, is_half B> half operator/(A a, B b) { return half((float) a / (float) b); }

constexpr float HALF_MAX = 65504.0f;

// ---- vectors --------------------------------------------------------------------------------

template <typename T, int N>
struct vec;

template <typename T>
struct alignas(2 * sizeof(T)) vec<T, 2> {
    T x, y;
    vec() = default;
    explicit vec(T s) : x(s), y(s) {}
    template <typename A, typename B>
    vec(A a, B b) : x(T(a)), y(T(b)) {}
    template <typename U>
    explicit vec(const vec<U, 2> & v) : x(T(v.x)), y(T(v.y)) {}
    T & operator[](int i) { return i == 0 ? x : y; }
    const T & operator[](int i) const { return i == 0 ? x : y; }
};

// Three components take the room of four, as in the shading language.
template <typename T>
struct alignas(4 * sizeof(T)) vec<T, 3> {
    T x, y, z;
    vec() = default;
    explicit vec(T s) : x(s), y(s), z(s) {}
    template <typename A, typename B, typename C>
    vec(A a, B b, C c) : x(T(a)), y(T(b)), z(T(c)) {}
    template <typename U>
    explicit vec(const vec<U, 3> & v) : x(T(v.x)), y(T(v.y)), z(T(v.z)) {}
    T & operator[](int i) { return i == 0 ? x : i == 1 ? y : z; }
    const T & operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
};

template <typename T>
struct alignas(4 * sizeof(T)) vec<T, 4> {
    T x, y, z, w;
    vec() = default;
    explicit vec(T s) : x(s), y(s), z(s), w(s) {}
    template <typename A, typename B, typename C, typename D>
    vec(A a, B b, C c, D d) : x(T(a)), y(T(b)), z(T(c)), w(T(d)) {}
    template <typename U>
    explicit vec(const vec<U, 4> & v) : x(T(v.x)), y(T(v.y)), z(T(v.z)), w(T(v.w)) {}
    T & operator[](int i) { return i == 0 ? x : i == 1 ? y : i == 2 ? z : w; }
    const T & operator[](int i) const { return i == 0 ? x : i == 1 ? y : i == 2 ? z : w; }
};

template <typename T, int N, typename F>
vec<T, N> vmap(const vec<T, N> & a, F f) {
    vec<T, N> r;
    for (int i = 0; i < N; i++) r[i] = T(f(a[i]));
    return r;
}

template <typename T, int N, typename F>
vec<T, N> vzip(const vec<T, N> & a, const vec<T, N> & b, F f) {
    vec<T, N> r;
    for (int i = 0; i < N; i++) r[i] = T(f(a[i], b[i]));
    return r;
}

#define TEZO_MSL_VEC_OP(op)                                                                           \
    template <typename T, int N> vec<T, N> operator op(const vec<T, N> & a, const vec<T, N> & b) {     \
        return vzip(a, b, [](T p, T q) { return p op q; });                                           \
    }                                                                                                 \
    template <typename T, int N> vec<T, N> operator op(const vec<T, N> & a, std::type_identity_t<T> b) { \
        return vmap(a, [b](T p) { return p op b; });                                                  \
    }                                                                                                 \
    template <typename T, int N> vec<T, N> operator op(std::type_identity_t<T> a, const vec<T, N> & b) { \
        return vmap(b, [a](T q) { return a op q; });                                                  \
    }                                                                                                 \
    template <typename T, int N, typename B> vec<T, N> & operator op##=(vec<T, N> & a, const B & b) {  \
        return a = a op b;                                                                            \
    }
TEZO_MSL_VEC_OP(+)
TEZO_MSL_VEC_OP(-)
TEZO_MSL_VEC_OP(*)
TEZO_MSL_VEC_OP(/)
TEZO_MSL_VEC_OP(&)
TEZO_MSL_VEC_OP(|)
TEZO_MSL_VEC_OP(^)
TEZO_MSL_VEC_OP(<<)
TEZO_MSL_VEC_OP(>>)
#undef TEZO_MSL_VEC_OP

template <typename T, int N> vec<T, N> operator-(const vec<T, N> & a) { return vmap(a, [](T p) { return -p; }); }

#define TEZO_MSL_VEC_CMP(op)                                                                          \
    template <typename T, int N> vec<bool, N> operator op(const vec<T, N> & a, const vec<T, N> & b) {  \
        vec<bool, N> r;                                                                               \
        for (int i = 0; i < N; i++) r[i] = a[i] op b[i];                                              \
        return r;                                                                                     \
    }
TEZO_MSL_VEC_CMP(==)
TEZO_MSL_VEC_CMP(!=)
TEZO_MSL_VEC_CMP(<)
TEZO_MSL_VEC_CMP(>)
TEZO_MSL_VEC_CMP(<=)
TEZO_MSL_VEC_CMP(>=)
#undef TEZO_MSL_VEC_CMP

template <int N> bool all(const vec<bool, N> & v) { for (int i = 0; i < N; i++) if (!v[i]) return false; return true; }
template <int N> bool any(const vec<bool, N> & v) { for (int i = 0; i < N; i++) if (v[i]) return true; return false; }

#define TEZO_MSL_VEC_TYPES(T, name) \
    typedef vec<T, 2> name##2;      \
    typedef vec<T, 3> name##3;      \
    typedef vec<T, 4> name##4;
TEZO_MSL_VEC_TYPES(float, float)
TEZO_MSL_VEC_TYPES(half, half)
TEZO_MSL_VEC_TYPES(int, int)
TEZO_MSL_VEC_TYPES(uint, uint)
TEZO_MSL_VEC_TYPES(short, short)
TEZO_MSL_VEC_TYPES(ushort, ushort)
TEZO_MSL_VEC_TYPES(char, char)
TEZO_MSL_VEC_TYPES(uchar, uchar)
TEZO_MSL_VEC_TYPES(long, long)
TEZO_MSL_VEC_TYPES(ulong, ulong)
TEZO_MSL_VEC_TYPES(bool, bool)
#undef TEZO_MSL_VEC_TYPES

// Matrices of C columns of R rows; m[c] is column c.
template <typename T, int C, int R>
struct matrix {
    vec<T, R> columns[C];
    matrix() = default;
    template <typename... V>
        requires(sizeof...(V) == C)
    matrix(const V &... v) : columns{ vec<T, R>(v)... } {}
    template <typename U>
    explicit matrix(const matrix<U, C, R> & m) {
        for (int c = 0; c < C; c++) columns[c] = vec<T, R>(m.columns[c]);
    }
    vec<T, R> & operator[](int c) { return columns[c]; }
    const vec<T, R> & operator[](int c) const { return columns[c]; }
};

template <typename T, int C, int R> matrix<T, C, R> operator*(const matrix<T, C, R> & m, std::type_identity_t<T> s) {
    matrix<T, C, R> r;
    for (int c = 0; c < C; c++) r.columns[c] = m.columns[c] * s;
    return r;
}
template <typename T, int C, int R> matrix<T, C, R> operator+(const matrix<T, C, R> & a, const matrix<T, C, R> & b) {
    matrix<T, C, R> r;
    for (int c = 0; c < C; c++) r.columns[c] = a.columns[c] + b.columns[c];
    return r;
}

typedef matrix<float, 2, 2> float2x2;
typedef matrix<float, 4, 4> float4x4;
typedef matrix<half, 2, 4> half2x4;
typedef matrix<half, 4, 4> half4x4;

static_assert(sizeof(float4) == 16 && alignof(float4) == 16, "float4 as in the shading language");
static_assert(sizeof(half4x4) == 32 && sizeof(float4x4) == 64, "matrix sizes");
static_assert(sizeof(float3) == 16 && sizeof(half4) == 8 && sizeof(half2) == 4, "vector sizes");

// ---- math -----------------------------------------------------------------------------------

template <typename T>
concept scalar = std::is_arithmetic_v<T> || is_half<T>;

#define TEZO_MSL_UNARY(name, expr)                                                        \
    inline float name(float x) { return expr; }                                           \
    inline half name(half h) { const float x = (float) h; return half(expr); }            \
    template <typename T, int N> vec<T, N> name(const vec<T, N> & v) {                    \
        return vmap(v, [](T e) { return name(e); });                                      \
    }
TEZO_MSL_UNARY(exp, std::exp(x))
TEZO_MSL_UNARY(exp2, std::exp2(x))
TEZO_MSL_UNARY(log, std::log(x))
TEZO_MSL_UNARY(log2, std::log2(x))
TEZO_MSL_UNARY(sqrt, std::sqrt(x))
TEZO_MSL_UNARY(rsqrt, 1.0f / std::sqrt(x))
TEZO_MSL_UNARY(sin, std::sin(x))
TEZO_MSL_UNARY(cos, std::cos(x))
TEZO_MSL_UNARY(tan, std::tan(x))
TEZO_MSL_UNARY(tanh, std::tanh(x))
TEZO_MSL_UNARY(fabs, std::fabs(x))
TEZO_MSL_UNARY(floor, std::floor(x))
TEZO_MSL_UNARY(ceil, std::ceil(x))
TEZO_MSL_UNARY(round, std::round(x))
TEZO_MSL_UNARY(rint, std::rint(x))
TEZO_MSL_UNARY(trunc, std::trunc(x))
#undef TEZO_MSL_UNARY

inline float pow(float x, float y) { return std::pow(x, y); }
inline float fmod(float x, float y) { return std::fmod(x, y); }
inline float fma(float a, float b, float c) { return std::fma(a, b, c); }
inline float copysign(float x, float y) { return std::copysign(x, y); }
inline bool isnan(float x) { return std::isnan(x); }
inline bool isinf(float x) { return std::isinf(x); }
inline bool isfinite(float x) { return std::isfinite(x); }

// min and max of floats ignore a NaN operand, as fmin and fmax do.
template <scalar T> T min(T a, T b) {
    if constexpr (std::is_floating_point_v<T> || is_half<T>) {
        return T(std::fmin((float) a, (float) b));
    } else {
        return b < a ? b : a;
    }
}
template <scalar T> T max(T a, T b) {
    if constexpr (std::is_floating_point_v<T> || is_half<T>) {
        return T(std::fmax((float) a, (float) b));
    } else {
        return a < b ? b : a;
    }
}
template <scalar T> T clamp(T x, T lo, T hi) { return min(max(x, lo), hi); }
template <scalar T> T abs(T x) {
    if constexpr (std::is_unsigned_v<T>) {
        return x;
    } else {
        return x < T(0) ? T(-x) : x;
    }
}
template <typename T, int N> vec<T, N> min(const vec<T, N> & a, const vec<T, N> & b) { return vzip(a, b, [](T p, T q) { return min(p, q); }); }
template <typename T, int N> vec<T, N> max(const vec<T, N> & a, const vec<T, N> & b) { return vzip(a, b, [](T p, T q) { return max(p, q); }); }
template <typename T, int N> vec<T, N> abs(const vec<T, N> & a) { return vmap(a, [](T p) { return abs(p); }); }
template <typename T, int N> vec<T, N> clamp(const vec<T, N> & x, const vec<T, N> & lo, const vec<T, N> & hi) { return min(max(x, lo), hi); }
template <typename T, int N> vec<T, N> clamp(const vec<T, N> & x, std::type_identity_t<T> lo, std::type_identity_t<T> hi) {
    return vmap(x, [lo, hi](T p) { return clamp(p, lo, hi); });
}

template <scalar T> T select(T a, T b, bool c) { return c ? b : a; }
template <typename T, int N> vec<T, N> select(const vec<T, N> & a, const vec<T, N> & b, const vec<bool, N> & c) {
    vec<T, N> r;
    for (int i = 0; i < N; i++) r[i] = c[i] ? b[i] : a[i];
    return r;
}

template <typename T, int N> T dot(const vec<T, N> & a, const vec<T, N> & b) {
    T s = a[0] * b[0];
    for (int i = 1; i < N; i++) s += a[i] * b[i];
    return s;
}

template <typename T, typename U> T as_type(const U & u) {
    static_assert(sizeof(T) == sizeof(U), "as_type keeps the size");
    T t;
    memcpy(&t, &u, sizeof(T));
    return t;
}

// The precise and fast forms compute alike here: the library functions are exact enough for both.
namespace precise {
using tezo::msl::exp; using tezo::msl::log; using tezo::msl::sqrt; using tezo::msl::rsqrt; using tezo::msl::sin;
using tezo::msl::cos; using tezo::msl::tanh; using tezo::msl::pow; using tezo::msl::exp2; using tezo::msl::log2;
}
namespace fast {
using tezo::msl::exp; using tezo::msl::log; using tezo::msl::sqrt; using tezo::msl::rsqrt; using tezo::msl::sin;
using tezo::msl::cos; using tezo::msl::tanh; using tezo::msl::pow; using tezo::msl::exp2; using tezo::msl::log2;
}

constexpr float M_PI_F = 3.14159265358979323846f;

// ---- barriers and SIMD groups ---------------------------------------------------------------

enum class mem_flags : int { mem_none = 0, mem_device = 1, mem_threadgroup = 2, mem_texture = 4 };
constexpr mem_flags operator|(mem_flags a, mem_flags b) { return (mem_flags) ((int) a | (int) b); }

inline void threadgroup_barrier(mem_flags, int line = __builtin_LINE()) {
    tezo::mtl::sim::threadgroup_barrier(line);
}
inline void simdgroup_barrier(mem_flags, int line = __builtin_LINE()) {
    tezo::mtl::sim::simdgroup_barrier(line);
}

namespace simd_detail {

using tezo::mtl::sim::lane;
using tezo::mtl::sim::lane_arg;
using tezo::mtl::sim::lane_in;
using tezo::mtl::sim::lane_index;
using tezo::mtl::sim::lane_out;
using tezo::mtl::sim::simd_width;

template <typename T> T in(const lane * l) { T v; memcpy(&v, lane_in(l), sizeof(T)); return v; }
template <typename T> void out(lane * l, const T & v) { memcpy(lane_out(l), &v, sizeof(T)); }

template <typename T, typename F>
void reduce(lane * const * l, uint32_t n, F f) {
    T acc = in<T>(l[0]);
    for (uint32_t i = 1; i < n; i++) acc = f(acc, in<T>(l[i]));
    for (uint32_t i = 0; i < n; i++) out(l[i], acc);
}

template <typename T> void sum(lane * const * l, uint32_t n) { reduce<T>(l, n, [](T a, T b) { return T(a + b); }); }
template <typename T> void prod(lane * const * l, uint32_t n) { reduce<T>(l, n, [](T a, T b) { return T(a * b); }); }
template <typename T> void maximum(lane * const * l, uint32_t n) { reduce<T>(l, n, [](T a, T b) { return max(a, b); }); }
template <typename T> void minimum(lane * const * l, uint32_t n) { reduce<T>(l, n, [](T a, T b) { return min(a, b); }); }
inline void any_of(lane * const * l, uint32_t n) { reduce<bool>(l, n, [](bool a, bool b) { return a || b; }); }
inline void all_of(lane * const * l, uint32_t n) { reduce<bool>(l, n, [](bool a, bool b) { return a && b; }); }

// Each lane reads the operand of the lane src(its index, its argument); a lane outside the
// group, or one that does not take part, leaves the reader its own operand.
template <typename T, uint32_t (*src)(uint32_t, uint32_t)>
void shuffle(lane * const * l, uint32_t n) {
    const lane * by_index[simd_width] = {};
    for (uint32_t i = 0; i < n; i++) by_index[lane_index(l[i])] = l[i];
    T got[simd_width];
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t s = src(lane_index(l[i]), lane_arg(l[i]));
        const lane * from = s < simd_width && by_index[s] != nullptr ? by_index[s] : l[i];
        got[i] = in<T>(from);
    }
    for (uint32_t i = 0; i < n; i++) out(l[i], got[i]);
}

inline uint32_t src_down(uint32_t i, uint32_t d) { return i + d; }
inline uint32_t src_up(uint32_t i, uint32_t d) { return i >= d ? i - d : UINT32_MAX; }
inline uint32_t src_xor(uint32_t i, uint32_t m) { return i ^ m; }
inline uint32_t src_lane(uint32_t, uint32_t s) { return s; }

template <typename T, bool inclusive>
void prefix_sum(lane * const * l, uint32_t n) {
    T acc = T(0);
    for (uint32_t i = 0; i < n; i++) {
        const T v = in<T>(l[i]);
        if (inclusive) acc = T(acc + v);
        out(l[i], acc);
        if (!inclusive) acc = T(acc + v);
    }
}

template <typename T>
void broadcast_first(lane * const * l, uint32_t n) {
    const T v = in<T>(l[0]);
    for (uint32_t i = 0; i < n; i++) out(l[i], v);
}

inline void first(lane * const * l, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) out(l[i], i == 0);
}

template <typename T>
T run(tezo::mtl::sim::resolve_fn fn, const T & x, uint32_t arg, int line) {
    static_assert(sizeof(T) <= tezo::mtl::sim::max_collective_bytes, "SIMD-group operand too large");
    T r;
    tezo::mtl::sim::collective(fn, &x, &r, (uint32_t) sizeof(T), arg, line);
    return r;
}

} // namespace simd_detail

#define TEZO_MSL_SITE int line = __builtin_LINE()

template <typename T> T simd_sum(T x, TEZO_MSL_SITE) { return simd_detail::run(&simd_detail::sum<T>, x, 0, line); }
template <typename T> T simd_product(T x, TEZO_MSL_SITE) { return simd_detail::run(&simd_detail::prod<T>, x, 0, line); }
template <typename T> T simd_max(T x, TEZO_MSL_SITE) { return simd_detail::run(&simd_detail::maximum<T>, x, 0, line); }
template <typename T> T simd_min(T x, TEZO_MSL_SITE) { return simd_detail::run(&simd_detail::minimum<T>, x, 0, line); }
inline bool simd_any(bool x, TEZO_MSL_SITE) { return simd_detail::run(&simd_detail::any_of, x, 0, line); }
inline bool simd_all(bool x, TEZO_MSL_SITE) { return simd_detail::run(&simd_detail::all_of, x, 0, line); }
inline bool simd_is_first(TEZO_MSL_SITE) { return simd_detail::run(&simd_detail::first, false, 0, line); }
template <typename T> T simd_shuffle(T x, ushort src, TEZO_MSL_SITE) {
    return simd_detail::run(&simd_detail::shuffle<T, simd_detail::src_lane>, x, src, line);
}
template <typename T> T simd_shuffle_down(T x, ushort delta, TEZO_MSL_SITE) {
    return simd_detail::run(&simd_detail::shuffle<T, simd_detail::src_down>, x, delta, line);
}
template <typename T> T simd_shuffle_up(T x, ushort delta, TEZO_MSL_SITE) {
    return simd_detail::run(&simd_detail::shuffle<T, simd_detail::src_up>, x, delta, line);
}
template <typename T> T simd_shuffle_xor(T x, ushort mask, TEZO_MSL_SITE) {
    return simd_detail::run(&simd_detail::shuffle<T, simd_detail::src_xor>, x, mask, line);
}
template <typename T> T simd_broadcast(T x, ushort src, TEZO_MSL_SITE) {
    return simd_detail::run(&simd_detail::shuffle<T, simd_detail::src_lane>, x, src, line);
}
template <typename T> T simd_broadcast_first(T x, TEZO_MSL_SITE) {
    return simd_detail::run(&simd_detail::broadcast_first<T>, x, 0, line);
}
template <typename T> T simd_prefix_exclusive_sum(T x, TEZO_MSL_SITE) {
    return simd_detail::run(&simd_detail::prefix_sum<T, false>, x, 0, line);
}
template <typename T> T simd_prefix_inclusive_sum(T x, TEZO_MSL_SITE) {
    return simd_detail::run(&simd_detail::prefix_sum<T, true>, x, 0, line);
}

#undef TEZO_MSL_SITE

// ---- SIMD-group matrices --------------------------------------------------------------------
//
// As on the GPU, the threads of a SIMD group hold a matrix together: element k (counted row by
// row) belongs to lane (k / 2) mod width, so in a full group each lane holds two neighbours of
// one row. A load or a filled matrix gives every lane all the values (it costs a copy, not a
// meeting); a product computes only the running lane's share, and a store writes only that
// share, so the 32 lanes of a group together do the work of one product once. A product whose
// operand is a share (the result of an earlier product) first gathers the whole operand from
// the other lanes of the group.

namespace simd_matrix_detail {

inline bool owns(int k, uint32_t lane, uint32_t width) { return (uint32_t) (k / 2) % width == lane; }

inline void position(uint32_t & lane, uint32_t & width) { tezo::mtl::sim::simd_position(&lane, &width); }

// The value v as the element type T keeps it.
template <typename T> float as_element(float v) { return (float) T(v); }

} // namespace simd_matrix_detail

template <typename T, int Cols, int Rows = Cols>
struct simdgroup_matrix {
    float e[Rows][Cols];  // each a value of T
    bool  whole;          // every element is set, else only the holding lane's share
};

typedef simdgroup_matrix<float, 8, 8> simdgroup_float8x8;
typedef simdgroup_matrix<half, 8, 8> simdgroup_half8x8;

template <typename T, int Cols, int Rows = Cols>
simdgroup_matrix<T, Cols, Rows> make_filled_simdgroup_matrix(T value) {
    simdgroup_matrix<T, Cols, Rows> m;
    const float v = (float) value;
    for (int r = 0; r < Rows; r++)
        for (int c = 0; c < Cols; c++) m.e[r][c] = v;
    m.whole = true;
    return m;
}

// Element (r, c) from src[(origin.y + r) * elements_per_row + origin.x + c], or with transpose
// from the element at (c, r).
template <typename T, int Cols, int Rows, typename U>
void simdgroup_load(simdgroup_matrix<T, Cols, Rows> & d, const U * src, ulong elements_per_row = Cols,
                    ulong2 origin = ulong2(0, 0), bool transpose = false) {
    for (int r = 0; r < Rows; r++) {
        for (int c = 0; c < Cols; c++) {
            const ulong row = origin.y + (ulong) (transpose ? c : r);
            const ulong col = origin.x + (ulong) (transpose ? r : c);
            d.e[r][c] = (float) T(src[row * elements_per_row + col]);
        }
    }
    d.whole = true;
}

// Writes the running lane's share; the lanes of the group together write the whole matrix.
template <typename T, int Cols, int Rows, typename U>
void simdgroup_store(const simdgroup_matrix<T, Cols, Rows> & a, U * dst, ulong elements_per_row = Cols,
                     ulong2 origin = ulong2(0, 0), bool transpose = false) {
    static_assert(Cols % 2 == 0, "elements are shared out in pairs of one row");
    uint32_t lane, width;
    simd_matrix_detail::position(lane, width);
    for (uint32_t p = lane; p < (uint32_t) (Rows * Cols / 2); p += width) {
        const int r = (int) (2 * p) / Cols;
        for (int c = (int) (2 * p) % Cols, e = c + 2; c < e; c++) {
            const ulong row = origin.y + (ulong) (transpose ? c : r);
            const ulong col = origin.x + (ulong) (transpose ? r : c);
            dst[row * elements_per_row + col] = U(a.e[r][c]);
        }
    }
}

namespace simd_matrix_detail {

// Every participant receives the matrix put together from each participant's share; the
// operation's argument is the width of the group.
template <typename M, int N>
void gather(tezo::mtl::sim::lane * const * l, uint32_t n) {
    using namespace tezo::mtl::sim;
    M m;
    memset(&m, 0, sizeof(m));
    const uint32_t width = lane_arg(l[0]);
    for (uint32_t i = 0; i < n; i++) {
        const M & part = *static_cast<const M *>(lane_in(l[i]));
        for (int k = 0; k < N; k++) {
            if (part.whole || owns(k, lane_index(l[i]), width)) (&m.e[0][0])[k] = (&part.e[0][0])[k];
        }
    }
    m.whole = true;
    for (uint32_t i = 0; i < n; i++) *static_cast<M *>(lane_out(l[i])) = m;
}

// a itself when it is whole, else the whole matrix gathered into scratch.
template <typename M>
const M & whole(const M & a, M & scratch, int site) {
    if (a.whole) return a;
    uint32_t lane, width;
    position(lane, width);
    constexpr int N = (int) (sizeof(a.e) / sizeof(a.e[0][0]));
    tezo::mtl::sim::collective(&gather<M, N>, &a, &scratch, (uint32_t) sizeof(M), width, site);
    return scratch;
}

} // namespace simd_matrix_detail

// d = a b + c, accumulated in float, for the running lane's share of d.
template <typename TD, typename TA, typename TB, typename TC, int M, int K, int N>
void simdgroup_multiply_accumulate(simdgroup_matrix<TD, N, M> & d, const simdgroup_matrix<TA, K, M> & a,
                                   const simdgroup_matrix<TB, N, K> & b, const simdgroup_matrix<TC, N, M> & c,
                                   int line = __builtin_LINE()) {
    static_assert(N % 2 == 0, "elements are shared out in pairs of one row");
    simdgroup_matrix<TA, K, M> wa;
    simdgroup_matrix<TB, N, K> wb;
    // Distinct sites for the two operands of one call; an operand that is also the result is
    // read from a copy.
    const simdgroup_matrix<TA, K, M> * A = &simd_matrix_detail::whole(a, wa, 2 * line);
    const simdgroup_matrix<TB, N, K> * B = &simd_matrix_detail::whole(b, wb, 2 * line + 1);
    if ((const void *) A == (const void *) &d) {
        wa = *A;
        A = &wa;
    }
    if ((const void *) B == (const void *) &d) {
        wb = *B;
        B = &wb;
    }
    uint32_t lane, width;
    simd_matrix_detail::position(lane, width);
    for (uint32_t p = lane; p < (uint32_t) (M * N / 2); p += width) {
        const int i = (int) (2 * p) / N;
        const int j = (int) (2 * p) % N;
        float s0 = 0.0f;
        float s1 = 0.0f;
        for (int k = 0; k < K; k++) {
            s0 += A->e[i][k] * B->e[k][j];
            s1 += A->e[i][k] * B->e[k][j + 1];
        }
        d.e[i][j] = simd_matrix_detail::as_element<TD>(s0 + c.e[i][j]);
        d.e[i][j + 1] = simd_matrix_detail::as_element<TD>(s1 + c.e[i][j + 1]);
    }
    d.whole = width == 1;
}

template <typename TD, typename TA, typename TB, int M, int K, int N>
void simdgroup_multiply(simdgroup_matrix<TD, N, M> & d, const simdgroup_matrix<TA, K, M> & a,
                        const simdgroup_matrix<TB, N, K> & b, int line = __builtin_LINE()) {
    simdgroup_multiply_accumulate(d, a, b, make_filled_simdgroup_matrix<TD, N, M>(TD(0.0f)), line);
}

} // namespace tezo::msl

// The shading language's own namespace for qualified calls (metal::precise::tanh).
namespace metal = tezo::msl;

// ---- the words of the shading language ------------------------------------------------------

// Address spaces: device and thread memory are ordinary memory here; constant memory is const.
#define kernel
#define device
#define constant const
#define thread
#define threadgroup

// Index attributes vanish in C++; the simulator reads them from the source text.
#define threadgroup_position_in_grid
#define thread_position_in_threadgroup
#define threads_per_threadgroup
#define thread_position_in_grid
#define thread_index_in_threadgroup
#define thread_index_in_simdgroup
#define simdgroup_index_in_threadgroup
#define threads_per_simdgroup
#define thread_execution_width
#define simdgroups_per_threadgroup
#define threadgroups_per_grid
#define threads_per_grid

// A kernel function under its host name: a constant pointer to the instantiation.
#define TEZO_HOST_NAME(name, type, ...)        \
    constexpr auto name = &__VA_ARGS__;       \
    static_assert(std::is_same_v<type *, std::remove_const_t<decltype(name)>>, #name " has the type it names");
// Input a kernel must not act on: the dispatch fails with the message (the kernel goes on and
// writes zeros in its place, as on the GPU).
#define TEZO_KERNEL_FAULT(message) ::tezo::mtl::sim::fail(message)
