// The vector routines: dense rows go to the row kernels of the running machine, strided rows
// take the portable loops here.
#include "cpu/platform_vec.h"
#include "kernels/kernels.h"

#include <cmath>

namespace tezo::cpu {

namespace {

// The AVX2 loops take dense rows; the second operand may also be one repeated value.
bool dense(int64_t sa, int64_t sb, int64_t sc) { return sa == 1 && sc == 1 && (sb == 1 || sb == 0); }

// The new element is passed as x and the running value as m. Comparisons with NaN are false, so a
// NaN element leaves m unchanged.
float larger(float x, float m) { return x > m ? x : m; }

} // namespace

// Chooses the loop by stride, counted in elements rather than bytes. With sb = 0 every step reads
// b[0], so one value is added to the whole row on either path.
void vec_add(const float * a, int64_t sa, const float * b, int64_t sb, float * c, int64_t sc, int64_t n) {
    if (dense(sa, sb, sc)) {
        kernels().vec_add_dense(a, b, sb, c, n);
        return;
    }
    for (int64_t i = 0; i < n; i++) {
        c[i * sc] = a[i * sa] + b[i * sb];
    }
}

// The right-hand operand comes first, yet the result is a - b: b = {1} with sb = 0 and a = {5, 7}
// gives {4, 6}. Swapping the two pointers at a call still compiles and flips the sign.
void vec_sub(const float * b, int64_t sb, const float * a, int64_t sa, float * c, int64_t sc, int64_t n) {
    if (dense(sa, sb, sc)) {
        kernels().vec_sub_dense(b, sb, a, c, n);
        return;
    }
    for (int64_t i = 0; i < n; i++) {
        c[i * sc] = a[i * sa] - b[i * sb];
    }
}

void vec_mul(const float * a, int64_t sa, const float * b, int64_t sb, float * c, int64_t sc, int64_t n) {
    if (dense(sa, sb, sc)) {
        kernels().vec_mul_dense(a, b, sb, c, n);
        return;
    }
    for (int64_t i = 0; i < n; i++) {
        c[i * sc] = a[i * sa] * b[i * sb];
    }
}

// Operand order follows vec_sub: b, the first argument, is the divisor.
void vec_div(const float * b, int64_t sb, const float * a, int64_t sa, float * c, int64_t sc, int64_t n) {
    if (dense(sa, sb, sc)) {
        kernels().vec_div_dense(b, sb, a, c, n);
        return;
    }
    for (int64_t i = 0; i < n; i++) {
        c[i * sc] = a[i * sa] / b[i * sb];
    }
}

void vec_scale(const float * a, int64_t sa, const float * s, float * c, int64_t sc, int64_t n) {
    // The factor is read once before c is written, so it holds for the whole row even if c
    // overlaps s.
    const float v = *s;
    if (sa == 1 && sc == 1) {
        kernels().vec_scale_dense(a, v, c, n);
        return;
    }
    for (int64_t i = 0; i < n; i++) {
        c[i * sc] = a[i * sa] * v;
    }
}

namespace scalar {

void vec_add_dense(const float * a, const float * b, int64_t sb, float * c, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        c[i] = a[i] + b[i * sb];
    }
}

void vec_sub_dense(const float * b, int64_t sb, const float * a, float * c, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        c[i] = a[i] - b[i * sb];
    }
}

void vec_mul_dense(const float * a, const float * b, int64_t sb, float * c, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        c[i] = a[i] * b[i * sb];
    }
}

void vec_div_dense(const float * b, int64_t sb, const float * a, float * c, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        c[i] = a[i] / b[i * sb];
    }
}

void vec_scale_dense(const float * a, float s, float * c, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        c[i] = a[i] * s;
    }
}

// Stride 1 through the strided loop keeps one lane order for both forms, so they round alike.
void vec_sum_dense(const float * a, float * result, int64_t n) { vec_sum_strided(a, 1, result, n); }
void vec_max_dense(const float * a, float * result, int64_t n) { vec_max_strided(a, 1, result, n); }

// Adds in 16 separate lanes, folds the lanes together, then adds the tail in index order. Float
// addition is not associative, so another lane count or fold order can change the last bits. n = 0
// gives 0.
void vec_sum_strided(const float * a, int64_t sa, float * result, int64_t n) {
    float acc[16] = {};
    // Rounds n down to a multiple of 16: n = 35 gives np = 32 and leaves 3 elements for the tail.
    const int64_t np = n & ~(int64_t) 15;
    for (int64_t i = 0; i < np; i += 16) {
        for (int l = 0; l < 16; l++) {
            acc[l] += a[(i + l) * sa];
        }
    }
    // Lane l + 8 is added to lane l, then the same with 4, 2 and 1, until acc[0] holds the lane
    // total.
    for (int w = 8; w >= 1; w /= 2) {
        for (int l = 0; l < w; l++) {
            acc[l] = acc[l] + acc[l + w];
        }
    }
    float sum = acc[0];
    for (int64_t i = np; i < n; i++) {
        sum += a[i * sa];
    }
    *result = sum;
}

// Eight lanes start at -INFINITY, which is also the result for n = 0 or a row of NaN only.
void vec_max_strided(const float * a, int64_t sa, float * result, int64_t n) {
    float m[8];
    for (float & v : m) {
        v = -INFINITY;
    }
    const int64_t np = n & ~(int64_t) 7;
    for (int64_t i = 0; i < np; i += 8) {
        for (int l = 0; l < 8; l++) {
            m[l] = larger(a[(i + l) * sa], m[l]);
        }
    }
    for (int w = 4; w >= 1; w /= 2) {
        for (int l = 0; l < w; l++) {
            m[l] = larger(m[l + w], m[l]);
        }
    }
    float r = m[0];
    for (int64_t i = np; i < n; i++) {
        r = larger(a[i * sa], r);
    }
    *result = r;
}

} // namespace scalar

void vec_max(const float * a, int64_t sa, float * result, int64_t n) {
    if (sa == 1) {
        kernels().vec_max_dense(a, result, n);
    } else {
        scalar::vec_max_strided(a, sa, result, n);
    }
}

void vec_sum(const float * a, int64_t sa, float * result, int64_t n) {
    if (sa == 1) {
        kernels().vec_sum_dense(a, result, n);
    } else {
        scalar::vec_sum_strided(a, sa, result, n);
    }
}

} // namespace tezo::cpu
