// The tiled matrix kernel: one 2-D product into f32, C(i, j) = dot(A row i, B row j), for the
// operand pairs f32/f32, f16/f16, q4_0/q8_0 and q8_0/q8_0. Internal to the tensor library: the
// CPU matrix multiply offers every 2-D slice of a product to it and falls back to its own path
// when the answer is false.
#pragma once

#include <cstddef>
#include <cstdint>

// m A rows and n B rows of k units each (units are elements for f32 and f16, 32-value blocks for
// q4_0 and q8_0); lda and ldb are the row strides in units, ldc the C row stride in f32 elements;
// C(i, j) lies at C + ldc*j + i and is overwritten.
//
// Answers false, touching nothing, unless Ctype is f32 and (Atype, Btype) is f32/f32 with k a
// multiple of 4 and n >= 4, f16/f16 with k a multiple of 8 and n >= 8, or q4_0 or q8_0 against
// q8_0. The answer depends only on the types and shapes. When true and task (a tezo_task_type)
// is TEZO_TASK_TYPE_COMPUTE, this caller computes its fixed share of the output tiles; in the
// other phases nothing is read or written.
// C is complete once all nth callers (ith = 0 .. nth-1, same arguments otherwise) have returned.
// Any number of threads may call at once; no lock, no allocation. Not checked (caller's duty):
// 0 <= ith < nth, m, n >= 0, readable rows, writable C, C not overlapping A or B.
bool vembafile_sgemm(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B,
                     int64_t ldb, void * C, int64_t ldc, int ith, int nth, int task, int Atype,
                     int Btype, int Ctype);

// The same products cut into chunks that callers take in any order, so that no caller's slowness
// holds up the others: the number of chunks of a product accepted by the rules above (0 when it
// is refused), for nth callers sharing it. Depends only on the shapes, the types and nth.
int64_t vembafile_sgemm_chunks(int64_t m, int64_t n, int64_t k, int nth, int Atype, int Btype, int Ctype);

// Computes chunk `chunk` (0 <= chunk < vembafile_sgemm_chunks(m, n, k, nth, ...)) of an accepted
// product: it writes only the C elements of its tiles, with the same arithmetic per element as
// vembafile_sgemm. C is complete once every chunk has been computed once, by any callers, in any
// order and at once. Same arguments and duties as vembafile_sgemm otherwise.
void vembafile_sgemm_chunk(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B,
                           int64_t ldb, void * C, int64_t ldc, int64_t chunk, int nth, int Atype, int Btype,
                           int Ctype);

// The packed form for products of many activation rows (prompts). The activations, n rows of k
// f32 values, are converted once per product into a layout that the panel routines read with
// whole-register loads (sgemm_panels.h), and the product is cut into chunks of weight rows by
// blocks of activation rows that the callers take in any order. Each C element gets the bits
// vembafile_sgemm gives it for the activations in the weights' partner type (f32 for f32, f16
// for f16, q8_0 for q8_0 and q4_0): the same lanes, products and sums; q4_K weights, which the
// tiles do not take, get the bits of their dot product with q8_K activations.
//
// Whether the packed form takes weights of Atype with k values per row: f32 with k a multiple of
// 4, f16 of 8, q8_0 and q4_0 of 32, q4_K of 256, and this machine's panel routines are vector
// ones.
bool vembafile_sgemm_packed_takes(int64_t k, int Atype);

// Whether weights of types A and B, both taken with k values per row, read the same packed
// activations (q8_0 and q4_0 weights share theirs), so that one packing serves both products.
bool vembafile_sgemm_packed_alike(int64_t k, int Atype, int Btype);

// Bytes of the packed activations of n rows of k values (0 for a refused type).
size_t vembafile_sgemm_packed_size(int64_t n, int64_t k, int Atype);

// Packs caller ith's share of the n rows of B (row j at B + ldb * j) into `packed`; the whole is
// packed once all nth callers have returned. Any number may call at once.
void vembafile_sgemm_pack(int64_t n, int64_t k, const float * B, int64_t ldb, void * packed, int ith, int nth,
                          int Atype);

// The chunks of an m x n product of weights with lda bytes between rows; the count depends only
// on the shapes, the type and nth.
int64_t vembafile_sgemm_packed_chunks(int64_t m, int64_t n, int64_t k, int nth, int Atype);

// Computes chunk `chunk` of the product: C(i, j) at C + ldc * j + i for its weight rows i and
// activation rows j, overwritten. C is complete once every chunk has been computed once, by any
// callers, in any order and at once.
void vembafile_sgemm_packed_chunk(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * packed,
                                  float * C, int64_t ldc, int64_t chunk, int nth, int Atype);
