// The memory-read baseline of the benchmarks: the sum of the 64-bit words of [p, p + n) (and of
// the bytes after the last whole group) with the machine's wide plain loads, so that reading is
// nearly all it does. AVX2 loads on x86-64, Advanced SIMD loads on arm64.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>

__attribute__((target("avx2"))) inline uint64_t read_sum(const uint8_t * p, size_t n) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        a0 = _mm256_add_epi64(a0, _mm256_loadu_si256((const __m256i *) (p + i)));
        a1 = _mm256_add_epi64(a1, _mm256_loadu_si256((const __m256i *) (p + i + 32)));
        a2 = _mm256_add_epi64(a2, _mm256_loadu_si256((const __m256i *) (p + i + 64)));
        a3 = _mm256_add_epi64(a3, _mm256_loadu_si256((const __m256i *) (p + i + 96)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    alignas(32) uint64_t t[4];
    _mm256_store_si256((__m256i *) t, s);
    uint64_t r = t[0] + t[1] + t[2] + t[3];
    for (; i < n; i++) r += p[i];
    return r;
}

// One turn of a busy wait.
inline void spin_pause() { _mm_pause(); }

#elif defined(__aarch64__)
#include <arm_neon.h>

inline uint64_t read_sum(const uint8_t * p, size_t n) {
    uint64x2_t a0 = vdupq_n_u64(0), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        a0 = vaddq_u64(a0, vreinterpretq_u64_u8(vld1q_u8(p + i)));
        a1 = vaddq_u64(a1, vreinterpretq_u64_u8(vld1q_u8(p + i + 16)));
        a2 = vaddq_u64(a2, vreinterpretq_u64_u8(vld1q_u8(p + i + 32)));
        a3 = vaddq_u64(a3, vreinterpretq_u64_u8(vld1q_u8(p + i + 48)));
    }
    uint64_t r = vaddvq_u64(vaddq_u64(vaddq_u64(a0, a1), vaddq_u64(a2, a3)));
    for (; i < n; i++) r += p[i];
    return r;
}

inline void spin_pause() { __asm__ volatile("yield"); }

#else
inline uint64_t read_sum(const uint8_t * p, size_t n) {
    uint64_t r = 0;
    for (size_t i = 0; i < n; i++) r += p[i];
    return r;
}

inline void spin_pause() {}
#endif
