// tezo: the tensor library. Tensors of up to four dimensions live in memory contexts, operation
// constructors link them into computation graphs, and the CPU engine computes those graphs.
//
// Threading: a context and everything created in it is used by one thread at a time. Creating
// and freeing contexts is safe from any thread. Pure queries (type traits, names, conversions)
// may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#define TEZO_MAX_DIMS 4
#define TEZO_MAX_SRC 10
#define TEZO_MAX_OP_PARAMS 64
#define TEZO_MAX_NAME 64
#define TEZO_MEM_ALIGN 16
#define TEZO_MAX_CONTEXTS 64
#define TEZO_DEFAULT_GRAPH_SIZE 2048

#define TEZO_HASHTABLE_FULL ((size_t) -1)
#define TEZO_HASHTABLE_ALREADY_EXISTS ((size_t) -2)

// A broken precondition: flushes standard output, prints "TEZO_ASSERT: file:line: condition" to
// standard error and aborts. Always on, whatever the build type.
[[noreturn]] void tezo_abort(const char * file, int line, const char * expr);

#define TEZO_ASSERT(x)                                              \
    do {                                                            \
        if (!(x)) { tezo_abort(__FILE__, __LINE__, #x); }           \
    } while (0)

#define TEZO_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

// ---------------------------------------------------------------------------------------------
// Element types

typedef uint16_t tezo_fp16_t;               // IEEE 754 binary16 bits
struct tezo_bf16_t { uint16_t bits; };      // upper half of an IEEE 754 binary32

// The values are stored in model and graph files: never renumber them.
enum tezo_type : int32_t {
    TEZO_TYPE_F32     = 0,
    TEZO_TYPE_F16     = 1,
    TEZO_TYPE_Q4_0    = 2,
    TEZO_TYPE_Q4_1    = 3,
    // 4 and 5 are retired slots
    TEZO_TYPE_Q5_0    = 6,
    TEZO_TYPE_Q5_1    = 7,
    TEZO_TYPE_Q8_0    = 8,
    TEZO_TYPE_Q8_1    = 9,
    TEZO_TYPE_Q2_K    = 10,
    TEZO_TYPE_Q3_K    = 11,
    TEZO_TYPE_Q4_K    = 12,
    TEZO_TYPE_Q5_K    = 13,
    TEZO_TYPE_Q6_K    = 14,
    TEZO_TYPE_Q8_K    = 15,
    TEZO_TYPE_IQ2_XXS = 16,
    TEZO_TYPE_IQ2_XS  = 17,
    TEZO_TYPE_IQ3_XXS = 18,
    TEZO_TYPE_IQ1_S   = 19,
    TEZO_TYPE_IQ4_NL  = 20,
    TEZO_TYPE_IQ3_S   = 21,
    TEZO_TYPE_IQ2_S   = 22,
    TEZO_TYPE_IQ4_XS  = 23,
    TEZO_TYPE_I8      = 24,
    TEZO_TYPE_I16     = 25,
    TEZO_TYPE_I32     = 26,
    TEZO_TYPE_I64     = 27,
    TEZO_TYPE_F64     = 28,
    TEZO_TYPE_IQ1_M   = 29,
    TEZO_TYPE_BF16    = 30,
    TEZO_TYPE_COUNT   = 31,
};

// A whole model's storage kind; see tezo_ftype_to_tezo_type.
typedef int32_t tezo_ftype;

enum tezo_op : int32_t {
    TEZO_OP_NONE = 0,
    TEZO_OP_DUP,
    TEZO_OP_ADD,
    TEZO_OP_ADD1,
    TEZO_OP_ACC,
    TEZO_OP_SUB,
    TEZO_OP_MUL,
    TEZO_OP_DIV,
    TEZO_OP_SQR,
    TEZO_OP_SQRT,
    TEZO_OP_LOG,
    TEZO_OP_SUM,
    TEZO_OP_SUM_ROWS,
    TEZO_OP_MEAN,
    TEZO_OP_ARGMAX,
    TEZO_OP_REPEAT,
    TEZO_OP_REPEAT_BACK,
    TEZO_OP_CONCAT,
    TEZO_OP_SILU_BACK,
    TEZO_OP_NORM,
    TEZO_OP_RMS_NORM,
    TEZO_OP_RMS_NORM_BACK,
    TEZO_OP_GROUP_NORM,
    TEZO_OP_MUL_MAT,
    TEZO_OP_MUL_MAT_ID,
    TEZO_OP_OUT_PROD,
    TEZO_OP_SCALE,
    TEZO_OP_SET,
    TEZO_OP_CPY,
    TEZO_OP_CONT,
    TEZO_OP_RESHAPE,
    TEZO_OP_VIEW,
    TEZO_OP_PERMUTE,
    TEZO_OP_TRANSPOSE,
    TEZO_OP_GET_ROWS,
    TEZO_OP_GET_ROWS_BACK,
    TEZO_OP_DIAG,
    TEZO_OP_DIAG_MASK_INF,
    TEZO_OP_DIAG_MASK_ZERO,
    TEZO_OP_SOFT_MAX,
    TEZO_OP_SOFT_MAX_BACK,
    TEZO_OP_ROPE,
    TEZO_OP_ROPE_BACK,
    TEZO_OP_CLAMP,
    TEZO_OP_CONV_TRANSPOSE_1D,
    TEZO_OP_IM2COL,
    TEZO_OP_CONV_TRANSPOSE_2D,
    TEZO_OP_POOL_1D,
    TEZO_OP_POOL_2D,
    TEZO_OP_UPSCALE,
    TEZO_OP_PAD,
    TEZO_OP_ARANGE,
    TEZO_OP_TIMESTEP_EMBEDDING,
    TEZO_OP_ARGSORT,
    TEZO_OP_LEAKY_RELU,
    TEZO_OP_FLASH_ATTN,
    TEZO_OP_FLASH_ATTN_EXT,
    TEZO_OP_FLASH_FF,
    TEZO_OP_FLASH_ATTN_BACK,
    TEZO_OP_SSM_CONV,
    TEZO_OP_SSM_SCAN,
    TEZO_OP_WIN_PART,
    TEZO_OP_WIN_UNPART,
    TEZO_OP_GET_REL_POS,
    TEZO_OP_ADD_REL_POS,
    TEZO_OP_UNARY,
    TEZO_OP_MAP_UNARY,
    TEZO_OP_MAP_BINARY,
    TEZO_OP_MAP_CUSTOM1_F32,
    TEZO_OP_MAP_CUSTOM2_F32,
    TEZO_OP_MAP_CUSTOM3_F32,
    TEZO_OP_MAP_CUSTOM1,
    TEZO_OP_MAP_CUSTOM2,
    TEZO_OP_MAP_CUSTOM3,
    TEZO_OP_CROSS_ENTROPY_LOSS,
    TEZO_OP_CROSS_ENTROPY_LOSS_BACK,
    TEZO_OP_COUNT,
};

enum tezo_unary_op : int32_t {
    TEZO_UNARY_OP_ABS,
    TEZO_UNARY_OP_SGN,
    TEZO_UNARY_OP_NEG,
    TEZO_UNARY_OP_STEP,
    TEZO_UNARY_OP_TANH,
    TEZO_UNARY_OP_ELU,
    TEZO_UNARY_OP_RELU,
    TEZO_UNARY_OP_SIGMOID,
    TEZO_UNARY_OP_GELU,
    TEZO_UNARY_OP_GELU_QUICK,
    TEZO_UNARY_OP_SILU,
    TEZO_UNARY_OP_HARDSWISH,
    TEZO_UNARY_OP_HARDSIGMOID,
    TEZO_UNARY_OP_COUNT,
};

enum tezo_object_type : int32_t {
    TEZO_OBJECT_TYPE_TENSOR = 0,
    TEZO_OBJECT_TYPE_GRAPH = 1,
    TEZO_OBJECT_TYPE_WORK_BUFFER = 2,
};

enum tezo_status : int32_t {
    TEZO_STATUS_ALLOC_FAILED = -2,
    TEZO_STATUS_FAILED = -1,
    TEZO_STATUS_SUCCESS = 0,
    TEZO_STATUS_ABORTED = 1,
};

enum tezo_tensor_flag : int32_t {
    TEZO_TENSOR_FLAG_INPUT = 1,
    TEZO_TENSOR_FLAG_OUTPUT = 2,
    TEZO_TENSOR_FLAG_PARAM = 4,
};

enum tezo_cgraph_eval_order : int32_t {
    TEZO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    TEZO_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT = 1,
    TEZO_CGRAPH_EVAL_ORDER_COUNT,
};

// Row converters and the dot product of the type-traits table.
typedef void (*tezo_to_float_t)(const void * x, float * y, int64_t k);
typedef void (*tezo_from_float_t)(const float * x, void * y, int64_t k);
// Writes to s the dot products of n elements of a type at x with n elements of its vec_dot_type
// at y. bs, bx and by are byte strides between results and rows; nrc is the number of rows
// (the type's nrows). With nrc == 1 the strides are not read.
typedef void (*tezo_vec_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx,
                               const void * y, size_t by, int nrc);

struct tezo_type_traits {
    const char *      type_name;
    int               blck_size;
    size_t            type_size;
    bool              is_quantized;
    tezo_to_float_t   to_float;
    tezo_from_float_t from_float;
    tezo_from_float_t from_float_reference;
    tezo_vec_dot_t    vec_dot;
    tezo_type         vec_dot_type;
    int64_t           nrows;
};

struct tezo_guid { uint64_t w[2]; };

// ---------------------------------------------------------------------------------------------
// Records

struct tezo_backend_buffer;

struct tezo_init_params {
    size_t mem_size;   // bytes of the pool; 0 is taken as 16
    void * mem_buffer; // caller memory for the pool (16-byte aligned), or null to allocate
    bool   no_alloc;   // tensors get no data memory
};

struct tezo_scratch {
    size_t offs;
    size_t size;
    void * data;       // null: no scratch area
};

struct tezo_object {
    size_t offs;                // payload offset from the pool start
    size_t size;                // payload bytes, a multiple of 16
    tezo_object * next;
    tezo_object_type type;
    char padding[4];
};

struct tezo_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;
    bool   no_alloc_save;
    int    n_objects;
    tezo_object * objects_begin;
    tezo_object * objects_end;
    tezo_scratch  scratch;
    tezo_scratch  scratch_save;
};

struct tezo_tensor {
    tezo_type type;
    tezo_backend_buffer * buffer;

    int64_t ne[TEZO_MAX_DIMS];  // extents, innermost first
    size_t  nb[TEZO_MAX_DIMS];  // byte strides

    tezo_op op;
    int32_t op_params[TEZO_MAX_OP_PARAMS / sizeof(int32_t)];
    int32_t flags;

    tezo_tensor * grad;
    tezo_tensor * src[TEZO_MAX_SRC];

    int32_t perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    tezo_tensor * view_src;
    size_t        view_offs;

    void * data;
    char   name[TEZO_MAX_NAME];
    void * extra;

    char padding[8];
};

static_assert(sizeof(tezo_object) % TEZO_MEM_ALIGN == 0, "object header must be 16-byte sized");
static_assert(sizeof(tezo_tensor) % TEZO_MEM_ALIGN == 0, "tensor record must be 16-byte sized");

struct tezo_hash_set {
    size_t size;
    tezo_tensor ** keys;
};

struct tezo_cgraph {
    int32_t size;
    int32_t n_nodes;
    int32_t n_leafs;
    tezo_tensor ** nodes;
    tezo_tensor ** grads;
    tezo_tensor ** leafs;
    tezo_hash_set visited_hash_table;
    tezo_cgraph_eval_order order;
    int32_t perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

// ---------------------------------------------------------------------------------------------
// Types, sizes and names

// Checks the type ("type < TEZO_TYPE_COUNT"); the other queries do not.
tezo_type_traits tezo_internal_get_type_traits(tezo_type type);
const char * tezo_type_name(tezo_type type);
int          tezo_blck_size(tezo_type type);
size_t       tezo_type_size(tezo_type type);
double       tezo_type_sizef(tezo_type type);
size_t       tezo_row_size(tezo_type type, int64_t ne);
bool         tezo_is_quantized(tezo_type type);
tezo_type    tezo_ftype_to_tezo_type(tezo_ftype ftype);

int64_t tezo_nelements(const tezo_tensor * t);
int64_t tezo_nrows(const tezo_tensor * t);
size_t  tezo_nbytes(const tezo_tensor * t);      // byte span, first to one past the last element
size_t  tezo_nbytes_pad(const tezo_tensor * t);
size_t  tezo_element_size(const tezo_tensor * t);

const char * tezo_op_name(tezo_op op);
const char * tezo_op_symbol(tezo_op op);
const char * tezo_unary_op_name(tezo_unary_op op);
const char * tezo_op_desc(const tezo_tensor * t);
tezo_unary_op tezo_get_unary_op(const tezo_tensor * t);
const char * tezo_status_to_string(tezo_status status);

// ---------------------------------------------------------------------------------------------
// 16-bit floating point

float       tezo_fp16_to_fp32(tezo_fp16_t h);
tezo_fp16_t tezo_fp32_to_fp16(float f);
float       tezo_bf16_to_fp32(tezo_bf16_t h);
tezo_bf16_t tezo_fp32_to_bf16(float f);

// Element-by-element conversion with exactly the scalar rules; n <= 0 does nothing.
void tezo_fp16_to_fp32_row(const tezo_fp16_t * x, float * y, int64_t n);
void tezo_fp32_to_fp16_row(const float * x, tezo_fp16_t * y, int64_t n);
void tezo_bf16_to_fp32_row(const tezo_bf16_t * x, float * y, int64_t n);
void tezo_fp32_to_bf16_row(const float * x, tezo_bf16_t * y, int64_t n);

// ---------------------------------------------------------------------------------------------
// Platform helpers

void    tezo_time_init(void);
int64_t tezo_time_ms(void);       // monotonic clock
int64_t tezo_time_us(void);
int64_t tezo_cycles(void);        // processor-time clock
int64_t tezo_cycles_per_ms(void);
bool    tezo_guid_matches(tezo_guid a, tezo_guid b);
FILE *  tezo_fopen(const char * path, const char * mode);
void    tezo_print_backtrace(void);

// ---------------------------------------------------------------------------------------------
// Contexts

// Returns null when all 64 context slots are in use. The first call also builds the
// process-wide lookup tables. Pair with tezo_free.
tezo_context * tezo_init(tezo_init_params params);
// Releases the slot and an owned pool. Null and unknown pointers are ignored.
void   tezo_free(tezo_context * ctx);

size_t tezo_used_mem(const tezo_context * ctx);
void * tezo_get_mem_buffer(const tezo_context * ctx);
size_t tezo_get_mem_size(const tezo_context * ctx);
bool   tezo_get_no_alloc(tezo_context * ctx);
void   tezo_set_no_alloc(tezo_context * ctx, bool no_alloc);
size_t tezo_set_scratch(tezo_context * ctx, tezo_scratch scratch);
size_t tezo_get_max_tensor_size(const tezo_context * ctx);

// Appends an object to the pool; null (with a message on standard output) when it does not fit.
tezo_object * tezo_new_object(tezo_context * ctx, tezo_object_type type, size_t size);

tezo_tensor * tezo_get_first_tensor(const tezo_context * ctx);
tezo_tensor * tezo_get_next_tensor(const tezo_context * ctx, tezo_tensor * tensor);

void tezo_print_object(const tezo_object * obj);
void tezo_print_objects(const tezo_context * ctx);

// ---------------------------------------------------------------------------------------------
// Tensors

// Bytes one tensor record without data costs in a pool.
size_t tezo_tensor_overhead(void);

// The creators never return null: a pool without room stops the process after its message.
// tezo_new_tensor_impl returns null only when a scratch area has no room.
tezo_tensor * tezo_new_tensor_impl(tezo_context * ctx, tezo_type type, int n_dims, const int64_t * ne,
                                   tezo_tensor * view_src, size_t view_offs);
tezo_tensor * tezo_new_tensor(tezo_context * ctx, tezo_type type, int n_dims, const int64_t * ne);
tezo_tensor * tezo_new_tensor_1d(tezo_context * ctx, tezo_type type, int64_t ne0);
tezo_tensor * tezo_new_tensor_2d(tezo_context * ctx, tezo_type type, int64_t ne0, int64_t ne1);
tezo_tensor * tezo_new_tensor_3d(tezo_context * ctx, tezo_type type, int64_t ne0, int64_t ne1, int64_t ne2);
tezo_tensor * tezo_new_tensor_4d(tezo_context * ctx, tezo_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
tezo_tensor * tezo_dup_tensor(tezo_context * ctx, const tezo_tensor * a);
tezo_tensor * tezo_view_tensor(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_new_i32(tezo_context * ctx, int32_t value);
tezo_tensor * tezo_new_f32(tezo_context * ctx, float value);

tezo_tensor * tezo_set_i32(tezo_tensor * t, int32_t value);
tezo_tensor * tezo_set_f32(tezo_tensor * t, float value);
tezo_tensor * tezo_set_zero(tezo_tensor * t);

void    tezo_unravel_index(const tezo_tensor * t, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);
int32_t tezo_get_i32_1d(const tezo_tensor * t, int i);
void    tezo_set_i32_1d(const tezo_tensor * t, int i, int32_t value);
float   tezo_get_f32_1d(const tezo_tensor * t, int i);
void    tezo_set_f32_1d(const tezo_tensor * t, int i, float value);
int32_t tezo_get_i32_nd(const tezo_tensor * t, int i0, int i1, int i2, int i3);
void    tezo_set_i32_nd(const tezo_tensor * t, int i0, int i1, int i2, int i3, int32_t value);
float   tezo_get_f32_nd(const tezo_tensor * t, int i0, int i1, int i2, int i3);
void    tezo_set_f32_nd(const tezo_tensor * t, int i0, int i1, int i2, int i3, float value);
void *  tezo_get_data(const tezo_tensor * t);
float * tezo_get_data_f32(const tezo_tensor * t);

const char *  tezo_get_name(const tezo_tensor * t);
tezo_tensor * tezo_set_name(tezo_tensor * t, const char * name);
tezo_tensor * tezo_format_name(tezo_tensor * t, const char * fmt, ...) __attribute__((format(printf, 2, 3)));
tezo_tensor * tezo_get_tensor(tezo_context * ctx, const char * name);
// Mark a graph's inputs and outputs (TEZO_TENSOR_FLAG_INPUT, TEZO_TENSOR_FLAG_OUTPUT).
void tezo_set_input(tezo_tensor * t);
void tezo_set_output(tezo_tensor * t);

// ---------------------------------------------------------------------------------------------
// Quantization entry

// Builds the lookup tables that quantizing into type needs (the grid i-quant types; nothing for
// the others, nor when the tables exist), under the process-wide lock. Any thread may call it;
// a set of tables is built once and never seen half-built.
void tezo_quantize_init(tezo_type type);
// Frees every table tezo_quantize_init can build. Waits until no quantization that holds the
// tables is running, so it is safe at any time; quantizing afterwards builds them again.
void tezo_quantize_free(void);
// True for the types that cannot be quantized without importance weights (iq2_xxs, iq2_xs,
// iq1_s).
bool tezo_quantize_requires_imatrix(tezo_type type);
// Quantizes the rows [start / n_per_row, start / n_per_row + nrows) of the f32 tensor src (row
// length n_per_row) into the same rows of dst, a buffer of rows of type; imatrix holds n_per_row
// importance weights shared by every row, or is null. Builds the type's tables first. Returns
// the bytes written, nrows * tezo_row_size(type, n_per_row). Any number of threads may quantize
// disjoint chunks at once. Fatal assertions: a type that requires importance weights without
// them ("imatrix != NULL"), a start that is not at a block and a row boundary, and a type that
// cannot be quantized into (no row fills).
size_t tezo_quantize_chunk(tezo_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float * imatrix);

bool tezo_is_empty(const tezo_tensor * t);
bool tezo_is_scalar(const tezo_tensor * t);
bool tezo_is_vector(const tezo_tensor * t);
bool tezo_is_matrix(const tezo_tensor * t);
bool tezo_is_3d(const tezo_tensor * t);
int  tezo_n_dims(const tezo_tensor * t);
bool tezo_is_transposed(const tezo_tensor * t);
bool tezo_is_permuted(const tezo_tensor * t);
bool tezo_is_contiguous(const tezo_tensor * t);
bool tezo_are_same_shape(const tezo_tensor * a, const tezo_tensor * b);
bool tezo_are_same_stride(const tezo_tensor * a, const tezo_tensor * b);
// Same element type, extents and strides: the bytes of one can stand for the other's.
bool tezo_are_same_layout(const tezo_tensor * a, const tezo_tensor * b);
bool tezo_is_padded_1d(const tezo_tensor * t);
bool tezo_can_repeat(const tezo_tensor * t0, const tezo_tensor * t1);
bool tezo_can_repeat_rows(const tezo_tensor * t0, const tezo_tensor * t1);
bool tezo_can_mul_mat(const tezo_tensor * t0, const tezo_tensor * t1);
bool tezo_can_out_prod(const tezo_tensor * t0, const tezo_tensor * t1);

// ---------------------------------------------------------------------------------------------
// Pointer hash set and computation graphs

size_t        tezo_hash_size(size_t n);
// Keys come from the heap; the caller frees them with free().
tezo_hash_set tezo_hash_set_new(size_t n);
size_t        tezo_hash_find(const tezo_hash_set hash_set, const tezo_tensor * key);
bool          tezo_hash_contains(const tezo_hash_set hash_set, const tezo_tensor * key);
size_t        tezo_hash_insert(tezo_hash_set hash_set, tezo_tensor * key);
size_t        tezo_hash_find_or_insert(tezo_hash_set hash_set, tezo_tensor * key);

size_t        tezo_graph_overhead(void);
size_t        tezo_graph_overhead_custom(size_t size, bool grads);
tezo_cgraph * tezo_new_graph(tezo_context * ctx);
tezo_cgraph * tezo_new_graph_custom(tezo_context * ctx, size_t size, bool grads);
void          tezo_build_forward_expand(tezo_cgraph * cgraph, tezo_tensor * tensor);
void          tezo_visit_parents(tezo_cgraph * cgraph, tezo_tensor * node);
tezo_cgraph   tezo_graph_view(tezo_cgraph * cgraph, int i0, int i1);
void          tezo_graph_cpy(tezo_cgraph * src, tezo_cgraph * dst);
tezo_cgraph * tezo_graph_dup(tezo_context * ctx, tezo_cgraph * cgraph);
void          tezo_graph_reset(tezo_cgraph * cgraph);
void          tezo_graph_clear(tezo_cgraph * cgraph);
tezo_tensor * tezo_graph_get_tensor(tezo_cgraph * cgraph, const char * name);

// ---------------------------------------------------------------------------------------------
// Operation constructors
//
// Each constructor records an operation, its parameters and its sources in a new result tensor
// of ctx and computes nothing; the result is computed when a graph that holds it runs. A broken
// precondition is a fatal assertion; nothing here fails recoverably, and no result is null
// (a full pool stops the process). The result lives in ctx until ctx is freed. Like every
// creation in a context, call them from one thread at a time per context.
//
// An _inplace variant returns a view of its first operand, so computing it writes that
// operand's data. A result takes part in differentiation (gets a grad tensor) when a listed
// operand has one; operations without a backward rule refuse such operands with "false".

#define TEZO_KQ_MASK_PAD 32   // rows of a fused-attention mask are padded to a multiple of this
#define TEZO_N_TASKS_MAX (-1) // a custom operation runs on every thread of the computation

// Precision a matrix product or fused attention accumulates in (op_params).
enum tezo_prec : int32_t {
    TEZO_PREC_DEFAULT = 0,
    TEZO_PREC_F32 = 1,
};

enum tezo_op_pool : int32_t {
    TEZO_OP_POOL_MAX = 0,
    TEZO_OP_POOL_AVG = 1,
    TEZO_OP_POOL_COUNT = 2,
};

enum tezo_sort_order : int32_t {
    TEZO_SORT_ORDER_ASC = 0,
    TEZO_SORT_ORDER_DESC = 1,
};

// Functions of the custom operations, called later from the executor's worker threads (possibly
// several at once, each with its own ith of nth): they must be safe for that.
typedef void (*tezo_map_unary_fn)(int n, float * dst, const float * src);
typedef void (*tezo_map_binary_fn)(int n, float * dst, const float * src0, const float * src1);
typedef void (*tezo_map_custom1_f32_fn)(tezo_tensor * dst, const tezo_tensor * a);
typedef void (*tezo_map_custom2_f32_fn)(tezo_tensor * dst, const tezo_tensor * a, const tezo_tensor * b);
typedef void (*tezo_map_custom3_f32_fn)(tezo_tensor * dst, const tezo_tensor * a, const tezo_tensor * b,
                                        const tezo_tensor * c);
typedef void (*tezo_map_custom1_fn)(tezo_tensor * dst, const tezo_tensor * a, int ith, int nth, void * userdata);
typedef void (*tezo_map_custom2_fn)(tezo_tensor * dst, const tezo_tensor * a, const tezo_tensor * b, int ith,
                                    int nth, void * userdata);
typedef void (*tezo_map_custom3_fn)(tezo_tensor * dst, const tezo_tensor * a, const tezo_tensor * b,
                                    const tezo_tensor * c, int ith, int nth, void * userdata);

// op_params of MAP_CUSTOM1..3 (24 bytes). fun holds the tezo_map_customN_fn of the node's op;
// void (*)(void) is the generic function pointer that converts back without loss.
struct tezo_map_custom_op_params {
    void (*fun)(void);
    int32_t n_tasks;   // TEZO_N_TASKS_MAX or a positive task count
    int32_t reserved;  // 0
    void * userdata;
};
static_assert(sizeof(tezo_map_custom_op_params) == 24, "custom op record is stored in op_params");

// Element-wise binary operations. ADD, MUL and DIV broadcast b across a (each extent of b
// divides a's).
tezo_tensor * tezo_add(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_add_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_sub(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_sub_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_mul(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_mul_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_div(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_div_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
// a (quantized, F16 or BF16) + b, stored as type.
tezo_tensor * tezo_add_cast(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_type type);
// Adds the single value of b to every element of a.
tezo_tensor * tezo_add1(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_add1_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
// Adds b into the view of (a copy of) a given by row strides and a byte offset. The strides and
// the offset are stored as 32-bit integers: larger values are refused.
tezo_tensor * tezo_acc(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset);
tezo_tensor * tezo_acc_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2,
                               size_t nb3, size_t offset);

// Operations of one operand with their own op.
tezo_tensor * tezo_dup(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_dup_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_sqr(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_sqr_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_sqrt(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_sqrt_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_log(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_log_inplace(tezo_context * ctx, tezo_tensor * a);

// The UNARY family: one op, the kind in op_params slot 0.
tezo_tensor * tezo_unary(tezo_context * ctx, tezo_tensor * a, tezo_unary_op op);
tezo_tensor * tezo_unary_inplace(tezo_context * ctx, tezo_tensor * a, tezo_unary_op op);
tezo_tensor * tezo_abs(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_abs_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_sgn(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_sgn_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_neg(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_neg_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_step(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_step_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_tanh(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_tanh_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_elu(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_elu_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_relu(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_relu_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_sigmoid(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_sigmoid_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_gelu(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_gelu_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_gelu_quick(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_gelu_quick_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_silu(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_silu_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_hardswish(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_hardsigmoid(tezo_context * ctx, tezo_tensor * a);

tezo_tensor * tezo_leaky_relu(tezo_context * ctx, tezo_tensor * a, float negative_slope, bool inplace);
// Gradient of SiLU: a is the forward input, b the incoming gradient.
tezo_tensor * tezo_silu_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);

// Reductions and broadcasts.
tezo_tensor * tezo_sum(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_sum_rows(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_mean(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_argmax(tezo_context * ctx, tezo_tensor * a);
// Repeats a to b's extents; b only gives the shape.
tezo_tensor * tezo_repeat(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
// Sums a down to b's extents. Returns a itself when the shapes match and a has no gradient.
tezo_tensor * tezo_repeat_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
// Joins a and b along dimension 2.
tezo_tensor * tezo_concat(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);

// Normalisation, scale and clamp.
tezo_tensor * tezo_norm(tezo_context * ctx, tezo_tensor * a, float eps);
tezo_tensor * tezo_norm_inplace(tezo_context * ctx, tezo_tensor * a, float eps);
tezo_tensor * tezo_rms_norm(tezo_context * ctx, tezo_tensor * a, float eps);
tezo_tensor * tezo_rms_norm_inplace(tezo_context * ctx, tezo_tensor * a, float eps);
tezo_tensor * tezo_rms_norm_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, float eps);
tezo_tensor * tezo_group_norm(tezo_context * ctx, tezo_tensor * a, int n_groups);
tezo_tensor * tezo_group_norm_inplace(tezo_context * ctx, tezo_tensor * a, int n_groups);
tezo_tensor * tezo_scale(tezo_context * ctx, tezo_tensor * a, float s);
tezo_tensor * tezo_scale_inplace(tezo_context * ctx, tezo_tensor * a, float s);
// Always writes into a's data: the result is a view of a.
tezo_tensor * tezo_clamp(tezo_context * ctx, tezo_tensor * a, float min, float max);

// Matrix products (F32 results). MUL_MAT: element (i, j) of each slice is row i of a times row
// j of b; a's slices are shared by b's (a.ne2 and a.ne3 divide b's).
tezo_tensor * tezo_mul_mat(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
void          tezo_mul_mat_set_prec(tezo_tensor * a, tezo_prec prec);
// as: as.ne2 expert matrices; ids: I32 [n_used, n_tokens]; result [as.ne1, n_used, n_tokens].
tezo_tensor * tezo_mul_mat_id(tezo_context * ctx, tezo_tensor * as, tezo_tensor * b, tezo_tensor * ids);
tezo_tensor * tezo_out_prod(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);

// Copies b into the view of (a copy of) a given by row strides and a byte offset. The strides
// and the offset are stored as 32-bit integers: larger values are refused.
tezo_tensor * tezo_set(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset);
tezo_tensor * tezo_set_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2,
                               size_t nb3, size_t offset);
tezo_tensor * tezo_set_1d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t offset);
tezo_tensor * tezo_set_1d_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t offset);
tezo_tensor * tezo_set_2d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t offset);
tezo_tensor * tezo_set_2d_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t offset);

// Copies and conversions. tezo_cpy writes a's elements into b (its result is a view of b).
tezo_tensor * tezo_cpy(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_cast(tezo_context * ctx, tezo_tensor * a, tezo_type type);
tezo_tensor * tezo_cont(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_cont_1d(tezo_context * ctx, tezo_tensor * a, int64_t ne0);
tezo_tensor * tezo_cont_2d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1);
tezo_tensor * tezo_cont_3d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
tezo_tensor * tezo_cont_4d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// Reshapes: views of a contiguous a with the dense strides of the new shape.
tezo_tensor * tezo_reshape(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_reshape_1d(tezo_context * ctx, tezo_tensor * a, int64_t ne0);
tezo_tensor * tezo_reshape_2d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1);
tezo_tensor * tezo_reshape_3d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
tezo_tensor * tezo_reshape_4d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// Strided views at a byte offset of a. A view whose bytes would reach past a's base is refused.
tezo_tensor * tezo_view_1d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, size_t offset);
tezo_tensor * tezo_view_2d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
tezo_tensor * tezo_view_3d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                           size_t nb2, size_t offset);
tezo_tensor * tezo_view_4d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           size_t nb1, size_t nb2, size_t nb3, size_t offset);

// Axis changes: dimension i of a becomes dimension axis_i of the result.
tezo_tensor * tezo_permute(tezo_context * ctx, tezo_tensor * a, int axis0, int axis1, int axis2, int axis3);
tezo_tensor * tezo_transpose(tezo_context * ctx, tezo_tensor * a);

// Rows and diagonals. GET_ROWS gathers the rows of a named by the I32 indices in b.
tezo_tensor * tezo_get_rows(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_get_rows_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c);
tezo_tensor * tezo_diag(tezo_context * ctx, tezo_tensor * a);

// Masks and soft-max. mask may be null; max_bias > 0 turns on per-head linear position biases
// and needs a mask.
tezo_tensor * tezo_diag_mask_inf(tezo_context * ctx, tezo_tensor * a, int n_past);
tezo_tensor * tezo_diag_mask_inf_inplace(tezo_context * ctx, tezo_tensor * a, int n_past);
tezo_tensor * tezo_diag_mask_zero(tezo_context * ctx, tezo_tensor * a, int n_past);
tezo_tensor * tezo_diag_mask_zero_inplace(tezo_context * ctx, tezo_tensor * a, int n_past);
tezo_tensor * tezo_soft_max(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_soft_max_inplace(tezo_context * ctx, tezo_tensor * a);
tezo_tensor * tezo_soft_max_ext(tezo_context * ctx, tezo_tensor * a, tezo_tensor * mask, float scale, float max_bias);
tezo_tensor * tezo_soft_max_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_soft_max_back_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);

// Rotary position embedding: b holds one I32 position per index of a's dimension 2.
tezo_tensor * tezo_rope(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, int mode, int n_ctx);
tezo_tensor * tezo_rope_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, int mode, int n_ctx);
tezo_tensor * tezo_rope_custom(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, int mode, int n_ctx,
                               int n_orig_ctx, float freq_base, float freq_scale, float ext_factor,
                               float attn_factor, float beta_fast, float beta_slow);
tezo_tensor * tezo_rope_custom_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, int mode,
                                       int n_ctx, int n_orig_ctx, float freq_base, float freq_scale,
                                       float ext_factor, float attn_factor, float beta_fast, float beta_slow);
tezo_tensor * tezo_rope_xpos_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, float base,
                                     bool down);
tezo_tensor * tezo_rope_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int n_dims, int mode, int n_ctx,
                             int n_orig_ctx, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                             float beta_fast, float beta_slow, float xpos_base, bool xpos_down);
// The rotary dimensions [dims[0], dims[1]] in which YaRN blends interpolation and extrapolation.
// Pure; any thread.
void tezo_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                              float dims[2]);

// Image to columns and convolutions: a is the kernel, b the input.
tezo_tensor * tezo_im2col(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s0, int s1, int p0, int p1,
                          int d0, int d1, bool is_2D, tezo_type dst_type);
tezo_tensor * tezo_conv_transpose_1d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s0, int p0, int d0);
tezo_tensor * tezo_conv_transpose_2d_p0(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int stride);
// Composites: they build several nodes and return the last.
tezo_tensor * tezo_conv_1d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s0, int p0, int d0);
tezo_tensor * tezo_conv_1d_ph(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s, int d);
tezo_tensor * tezo_conv_2d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s0, int s1, int p0, int p1,
                           int d0, int d1);
tezo_tensor * tezo_conv_2d_sk_p0(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_conv_2d_s1_ph(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_conv_depthwise_2d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s0, int s1, int p0,
                                     int p1, int d0, int d1);

// Pooling, upscaling and padding.
tezo_tensor * tezo_pool_1d(tezo_context * ctx, tezo_tensor * a, tezo_op_pool op, int k0, int s0, int p0);
tezo_tensor * tezo_pool_2d(tezo_context * ctx, tezo_tensor * a, tezo_op_pool op, int k0, int k1, int s0, int s1,
                           float p0, float p1);
tezo_tensor * tezo_upscale(tezo_context * ctx, tezo_tensor * a, int scale_factor);
tezo_tensor * tezo_upscale_ext(tezo_context * ctx, tezo_tensor * a, int ne0, int ne1, int ne2, int ne3);
tezo_tensor * tezo_pad(tezo_context * ctx, tezo_tensor * a, int p0, int p1, int p2, int p3);

// Sequence operations.
tezo_tensor * tezo_arange(tezo_context * ctx, float start, float stop, float step);
tezo_tensor * tezo_timestep_embedding(tezo_context * ctx, tezo_tensor * timesteps, int dim, int max_period);
tezo_tensor * tezo_argsort(tezo_context * ctx, tezo_tensor * a, tezo_sort_order order);
// The indices of the k largest values of each row, largest first (a view of an ARGSORT node).
tezo_tensor * tezo_top_k(tezo_context * ctx, tezo_tensor * a, int k);

// Fused attention (F32 results). q [head size, n_queries, n_heads, batch], k and v
// [head size, n_kv, n_kv_heads, batch]; the extended form's result is
// [head size, n_heads, n_queries, batch] and its mask needs at least
// TEZO_PAD(n_queries, TEZO_KQ_MASK_PAD) rows.
tezo_tensor * tezo_flash_attn(tezo_context * ctx, tezo_tensor * q, tezo_tensor * k, tezo_tensor * v, bool masked);
tezo_tensor * tezo_flash_attn_ext(tezo_context * ctx, tezo_tensor * q, tezo_tensor * k, tezo_tensor * v,
                                  tezo_tensor * mask, float scale, float max_bias);
void          tezo_flash_attn_ext_set_prec(tezo_tensor * a, tezo_prec prec);
tezo_tensor * tezo_flash_ff(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b0, tezo_tensor * b1,
                            tezo_tensor * c0, tezo_tensor * c1);
// One F32 vector holding the gradients of q, k and v, each region padded to 16 bytes.
tezo_tensor * tezo_flash_attn_back(tezo_context * ctx, tezo_tensor * q, tezo_tensor * k, tezo_tensor * v,
                                   tezo_tensor * d, bool masked);

// State-space operations: F32 vectors that pack the output and the updated states.
tezo_tensor * tezo_ssm_conv(tezo_context * ctx, tezo_tensor * s, tezo_tensor * x, tezo_tensor * c, tezo_tensor * sq);
tezo_tensor * tezo_ssm_scan(tezo_context * ctx, tezo_tensor * s, tezo_tensor * x, tezo_tensor * dt, tezo_tensor * A,
                            tezo_tensor * B, tezo_tensor * C, tezo_tensor * sq);

// Windows and relative positions of vision encoders.
tezo_tensor * tezo_win_part(tezo_context * ctx, tezo_tensor * a, int w);
tezo_tensor * tezo_win_unpart(tezo_context * ctx, tezo_tensor * a, int w0, int h0, int w);
tezo_tensor * tezo_get_rel_pos(tezo_context * ctx, tezo_tensor * a, int qh, int kh);
tezo_tensor * tezo_add_rel_pos(tezo_context * ctx, tezo_tensor * a, tezo_tensor * pw, tezo_tensor * ph);
tezo_tensor * tezo_add_rel_pos_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * pw, tezo_tensor * ph);

// Custom operations: the caller's function runs when the graph is computed, never here.
tezo_tensor * tezo_map_unary_f32(tezo_context * ctx, tezo_tensor * a, tezo_map_unary_fn fun);
tezo_tensor * tezo_map_unary_inplace_f32(tezo_context * ctx, tezo_tensor * a, tezo_map_unary_fn fun);
tezo_tensor * tezo_map_binary_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_map_binary_fn fun);
tezo_tensor * tezo_map_binary_inplace_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b,
                                          tezo_map_binary_fn fun);
tezo_tensor * tezo_map_custom1_f32(tezo_context * ctx, tezo_tensor * a, tezo_map_custom1_f32_fn fun);
tezo_tensor * tezo_map_custom1_inplace_f32(tezo_context * ctx, tezo_tensor * a, tezo_map_custom1_f32_fn fun);
tezo_tensor * tezo_map_custom2_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_map_custom2_f32_fn fun);
tezo_tensor * tezo_map_custom2_inplace_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b,
                                           tezo_map_custom2_f32_fn fun);
tezo_tensor * tezo_map_custom3_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c,
                                   tezo_map_custom3_f32_fn fun);
tezo_tensor * tezo_map_custom3_inplace_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c,
                                           tezo_map_custom3_f32_fn fun);
// n_tasks: TEZO_N_TASKS_MAX or a positive number of threads for the node.
tezo_tensor * tezo_map_custom1(tezo_context * ctx, tezo_tensor * a, tezo_map_custom1_fn fun, int n_tasks,
                               void * userdata);
tezo_tensor * tezo_map_custom1_inplace(tezo_context * ctx, tezo_tensor * a, tezo_map_custom1_fn fun, int n_tasks,
                                       void * userdata);
tezo_tensor * tezo_map_custom2(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_map_custom2_fn fun,
                               int n_tasks, void * userdata);
tezo_tensor * tezo_map_custom2_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b,
                                       tezo_map_custom2_fn fun, int n_tasks, void * userdata);
tezo_tensor * tezo_map_custom3(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c,
                               tezo_map_custom3_fn fun, int n_tasks, void * userdata);
tezo_tensor * tezo_map_custom3_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c,
                                       tezo_map_custom3_fn fun, int n_tasks, void * userdata);

// Loss and parameters.
tezo_tensor * tezo_cross_entropy_loss(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b);
tezo_tensor * tezo_cross_entropy_loss_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c);
// Makes tensor a trainable parameter: sets TEZO_TENSOR_FLAG_PARAM and gives it a gradient
// tensor named "<name> (grad)" in ctx. A tensor that already has a gradient is refused.
void tezo_set_param(tezo_context * ctx, tezo_tensor * tensor);

// ---------------------------------------------------------------------------------------------
// Automatic differentiation
//
// Both builders add nodes to graphs and compute nothing; the gradients are evaluated when gb is
// computed with the result's gradient set to the seed value (1 for a loss). They change the
// gradient fields of the tensors they differentiate through, and make every new tensor in ctx.
// A graph operation without a gradient rule, or a rule's shape or type condition broken, is a
// fatal assertion.

// Appends to gb (normally a copy of gf) the nodes that compute, for every parameter of gf
// (TEZO_TENSOR_FLAG_PARAM), the gradient of gf's result; each parameter's grad field then names
// the node that holds its gradient. gf has at least one node and a gradient array. keep gives
// every differentiated node of gf a fresh zeroed gradient first (also stored in gf->grads), so
// that the gradient tensors gf held before are not written by gb.
void tezo_build_backward_expand(tezo_context * ctx, tezo_cgraph * gf, tezo_cgraph * gb, bool keep);
// The same gradients, with the forward values between the n_checkpoints tensors of checkpoints
// recomputed by clones for the gradient nodes instead of being read from the forward pass.
// gb_tmp is scratch graph space of gf's capacity. No checkpoints give the plain builder's gb.
void tezo_build_backward_gradient_checkpointing(tezo_context * ctx, tezo_cgraph * gf, tezo_cgraph * gb,
                                                tezo_cgraph * gb_tmp, tezo_tensor ** checkpoints, int n_checkpoints);

// ---------------------------------------------------------------------------------------------
// Optimizers
//
// Minimise a scalar tensor f over the parameters of its graph (the tensors marked by
// tezo_set_param) by computing the forward and backward graph on the CPU and updating the
// parameters' values in place: Adam (with decoupled weight decay, a schedule multiplier and
// gradient clipping) or L-BFGS with a backtracking line search. The state lives in a
// tezo_opt_context so that a run can be resumed. One thread at a time per context.

#define TEZO_MAX_PARAMS 2048   // parameter tensors of one graph

enum tezo_opt_type : int32_t {
    TEZO_OPT_TYPE_ADAM = 0,
    TEZO_OPT_TYPE_LBFGS = 1,
};

enum tezo_linesearch : int32_t {
    TEZO_LINESEARCH_DEFAULT = 1,
    TEZO_LINESEARCH_BACKTRACKING_ARMIJO = 0,
    TEZO_LINESEARCH_BACKTRACKING_WOLFE = 1,
    TEZO_LINESEARCH_BACKTRACKING_STRONG_WOLFE = 2,
};

enum tezo_opt_result : int32_t {
    TEZO_OPT_RESULT_OK = 0,                // converged by one of the tests, or nothing to do
    TEZO_OPT_RESULT_DID_NOT_CONVERGE = 1,  // iteration limit reached
    TEZO_OPT_RESULT_NO_CONTEXT = 2,        // tezo_opt could not make its own context
    TEZO_OPT_RESULT_INVALID_WOLFE = 3,     // a Wolfe line search with wolfe <= ftol or wolfe >= 1
    TEZO_OPT_RESULT_CANCEL = 5,            // the callback set its cancel flag
    TEZO_OPT_RESULT_COMPUTE_FAILED = -1,   // a graph computation failed (or had no work buffer)

    TEZO_LINESEARCH_FAIL = -128,                 // the search direction does not descend
    TEZO_LINESEARCH_MINIMUM_STEP = -127,         // the step fell below min_step
    TEZO_LINESEARCH_MAXIMUM_STEP = -126,         // the step rose above max_step
    TEZO_LINESEARCH_MAXIMUM_ITERATIONS = -125,   // max_linesearch evaluations without success
    TEZO_LINESEARCH_INVALID_PARAMETERS = -124,   // the step was not positive
};

// Called before each forward-and-backward evaluation with the accumulation step, the schedule
// multiplier (Adam scales its learning rate and decay by it; the callback may change it) and a
// cancel flag (set to true: the optimizer returns TEZO_OPT_RESULT_CANCEL before computing).
typedef void (*tezo_opt_callback)(void * data, int accum_step, float * sched, bool * cancel);

struct tezo_opt_params {
    tezo_opt_type type;
    size_t graph_size;          // node capacity of the graphs tezo_opt_resume makes
    int n_threads;
    int past;                   // window of the delta-based convergence test; 0 disables it
    float delta;                // tolerance of that test
    int max_no_improvement;     // iterations without a new best loss before stopping; 0 disables
    bool print_forward_graph;   // print the graph and write "opt-forward.dot" after a run
    bool print_backward_graph;  // print the graph and write "opt-backward.dot" after a run
    int n_gradient_accumulation;  // evaluations averaged per step (below 1 counts as 1)

    struct {
        int n_iter;
        float sched;            // schedule multiplier of learning rate and decay
        float decay;            // decoupled weight decay; 0 disables it
        int decay_min_ndim;     // parameters of fewer dimensions get no decay
        float alpha;            // learning rate
        float beta1;
        float beta2;
        float eps;              // added to the root of the second moment
        float eps_f;            // relative loss-change tolerance
        float gclip;            // gradient-norm clip; 0 disables it
    } adam;

    struct {
        int m;                  // stored corrections
        int n_iter;             // 0: no limit
        int max_linesearch;     // evaluations per line search
        float eps;              // gradient-norm tolerance
        float ftol;             // sufficient-decrease coefficient
        float wolfe;            // curvature coefficient
        float min_step;
        float max_step;
        tezo_linesearch linesearch;
    } lbfgs;
};

struct tezo_opt_context {
    tezo_context * ctx;         // holds the state's tensors
    tezo_opt_params params;
    int iter;                   // iterations done over all resumes
    int64_t nx;                 // parameter elements the state was made for
    bool just_initialized;
    float loss_before;          // the loss at the start and at the end of the last call
    float loss_after;

    struct {
        tezo_tensor * g;        // accumulated gradient
        tezo_tensor * m;        // first moment
        tezo_tensor * v;        // second moment
        tezo_tensor * pf;       // past losses, or null
        float fx_best;
        float fx_prev;
        int n_no_improvement;
    } adam;

    struct {
        tezo_tensor * x;        // parameters, previous parameters, gradient, previous gradient
        tezo_tensor * xp;
        tezo_tensor * g;
        tezo_tensor * gp;
        tezo_tensor * d;        // search direction
        tezo_tensor * pf;       // past losses, or null
        tezo_tensor * lmal;     // the alphas and the y.s products of the corrections
        tezo_tensor * lmys;
        tezo_tensor * lms;      // the stored s and y vectors, nx x m
        tezo_tensor * lmy;
        float fx_best;
        float step;
        int j;
        int k;
        int end;
        int n_no_improvement;
    } lbfgs;
};

// The default record of type (the other method's fields zero); for another type the record is
// zeroed.
tezo_opt_params tezo_opt_default_params(tezo_opt_type type);
// Fills opt for params and nx parameter elements and makes the method's state tensors in ctx,
// or, when ctx is null, in a new context of just their size that opt->ctx then owns (the caller
// frees it with tezo_free). The moments and memory start at zero.
void tezo_opt_init(tezo_context * ctx, tezo_opt_context * opt, tezo_opt_params params, int64_t nx);
// Minimises f from scratch: the state and graphs are made in ctx, or in a context of 16 MiB that
// the call makes and frees when ctx is null (TEZO_OPT_RESULT_NO_CONTEXT when it cannot).
tezo_opt_result tezo_opt(tezo_context * ctx, tezo_opt_params params, tezo_tensor * f);
// Continues the run of opt on f: builds f's forward and backward graphs in ctx and calls
// tezo_opt_resume_g.
tezo_opt_result tezo_opt_resume(tezo_context * ctx, tezo_opt_context * opt, tezo_tensor * f);
// Continues the run of opt on given graphs: gb must be the backward graph of gf and f must
// depend on a parameter. The parameters end at their last accepted values on every return (for
// Adam every step is accepted once made; for L-BFGS a line search's trial points are not).
// callback may be null.
tezo_opt_result tezo_opt_resume_g(tezo_context * ctx, tezo_opt_context * opt, tezo_tensor * f, tezo_cgraph * gf,
                                  tezo_cgraph * gb, tezo_opt_callback callback, void * callback_data);

// ---------------------------------------------------------------------------------------------
// CPU engine: plans and computes graphs
//
// tezo_graph_plan sizes a computation; the caller points work_data at work_size bytes that it
// owns and calls tezo_graph_compute, which runs the graph on the calling thread plus
// n_threads - 1 worker threads created and joined within the call. One graph is computed by one
// caller at a time; separate graphs may be computed from different threads at once.

// Asked by every worker thread between nodes, possibly from several threads at once; true stops
// the computation (tezo_graph_compute then returns TEZO_STATUS_ABORTED).
typedef bool (*tezo_abort_callback)(void * data);

enum tezo_task_type : int32_t {
    TEZO_TASK_TYPE_INIT = 0,
    TEZO_TASK_TYPE_COMPUTE = 1,
    TEZO_TASK_TYPE_FINALIZE = 2,
};

// What a kernel receives with its node: the phase, its task ith of nth and the shared work buffer.
struct tezo_compute_params {
    tezo_task_type type;
    int32_t ith;
    int32_t nth;
    size_t  wsize;
    void *  wdata;
};

struct tezo_cplan {
    size_t    work_size;   // bytes of work buffer the graph needs; 0 when none
    uint8_t * work_data;   // the caller's buffer of work_size bytes; left null by the planner
    int32_t   n_threads;   // threads to run, at least 1
    tezo_abort_callback abort_callback;  // may be null
    void *    abort_callback_data;
};

enum tezo_numa_strategy : int32_t {
    TEZO_NUMA_STRATEGY_DISABLED = 0,
    TEZO_NUMA_STRATEGY_DISTRIBUTE = 1,
    TEZO_NUMA_STRATEGY_ISOLATE = 2,
    TEZO_NUMA_STRATEGY_NUMACTL = 3,
    TEZO_NUMA_STRATEGY_COUNT,
};

// Thread count and work-buffer size for cgraph; n_threads <= 0 plans for 4. Never fails.
tezo_cplan  tezo_graph_plan(const tezo_cgraph * cgraph, int n_threads);
// Computes every node in order. Returns TEZO_STATUS_SUCCESS, TEZO_STATUS_ABORTED when the abort
// callback stopped it, or TEZO_STATUS_FAILED (after a message on standard error) when a node's
// operation has no CPU kernel; nodes after the stop are not computed. Returns only after every
// thread it started has been joined. A null plan, n_threads < 1 or a missing work buffer are
// fatal assertions.
tezo_status tezo_graph_compute(tezo_cgraph * cgraph, tezo_cplan * cplan);
// Plans with n_threads, takes the work buffer from ctx and computes. When ctx has no room for the
// buffer it prints the pool message and returns TEZO_STATUS_ALLOC_FAILED.
tezo_status tezo_graph_compute_with_ctx(tezo_context * ctx, tezo_cgraph * cgraph, int n_threads);
// The number of tasks node is split into; n_cur_threads caps GET_ROWS (see tezo_graph_plan).
int         tezo_get_n_tasks(const tezo_tensor * node, int n_threads, int n_cur_threads);
// Whether the CPU engine hands a product of the dense matrix `weights` by n_rows dense rows of
// f32 activations to the platform BLAS, which runs it on threads of its own: false without a
// BLAS, below 32 rows or weight rows or values per row, and for the weight types its own tiles
// take. A rule of the shapes and types; any thread may ask.
bool        tezo_cpu_mul_mat_uses_blas(const tezo_tensor * weights, int64_t n_rows);

// NUMA: no node detection or thread pinning on this platform; both are inert.
void tezo_numa_init(tezo_numa_strategy strategy);
bool tezo_is_numa(void);

// Features of the processor the program runs on (fixed after the first call); 1 or 0.
int tezo_cpu_has_avx(void);
int tezo_cpu_has_avx_vnni(void);
int tezo_cpu_has_avx2(void);
int tezo_cpu_has_avx512(void);
int tezo_cpu_has_avx512_vbmi(void);
int tezo_cpu_has_avx512_vnni(void);
int tezo_cpu_has_avx512_bf16(void);
int tezo_cpu_has_fma(void);
int tezo_cpu_has_neon(void);
int tezo_cpu_has_arm_fma(void);
int tezo_cpu_has_metal(void);
int tezo_cpu_has_f16c(void);
int tezo_cpu_has_fp16_va(void);
int tezo_cpu_has_wasm_simd(void);
int tezo_cpu_has_blas(void);
int tezo_cpu_has_cuda(void);
int tezo_cpu_has_clblast(void);
int tezo_cpu_has_vulkan(void);
int tezo_cpu_has_kompute(void);
int tezo_cpu_has_gpublas(void);
int tezo_cpu_has_sse3(void);
int tezo_cpu_has_ssse3(void);
int tezo_cpu_has_sycl(void);
int tezo_cpu_has_vsx(void);
int tezo_cpu_has_matmul_int8(void);

// ---------------------------------------------------------------------------------------------
// Log levels of the libraries' settable log callbacks (model library, GPU backend)

enum tezo_log_level : int32_t {
    TEZO_LOG_LEVEL_ERROR = 2,
    TEZO_LOG_LEVEL_WARN  = 3,
    TEZO_LOG_LEVEL_INFO  = 4,
    TEZO_LOG_LEVEL_DEBUG = 5,
};

// Receives one complete message (it carries its own line ends) and the user data it was
// installed with. Called on whichever thread logs.
typedef void (*tezo_log_callback)(tezo_log_level level, const char * text, void * user_data);

// ---------------------------------------------------------------------------------------------
// Graph files and printing
//
// Diagnostic tools over a finished graph. None of them changes the graph; all print or write on
// the calling thread.

// Prints a table of the graph to standard output, then writes the graph with its leafs' data to
// fname. On failure (a leaf without data, a source outside the graph, a file that cannot be
// opened or written) a message goes to standard error and no complete file is left.
void tezo_graph_export(const tezo_cgraph * cgraph, const char * fname);

// Reads a file written by tezo_graph_export into a new graph. *ctx_data receives a context that
// holds the whole file (the leafs' data points into it), *ctx_eval one that holds the graph, its
// tensors and the nodes' data. Returns null, with a message on standard error, when the file
// cannot be read or is not a valid graph file. The caller frees whichever contexts were made
// (each is null otherwise), also after a failure, and keeps both alive while the graph is used.
tezo_cgraph * tezo_graph_import(const char * fname, tezo_context ** ctx_data, tezo_context ** ctx_eval);

// Prints the nodes, leafs and per-operation time totals to standard output.
void tezo_graph_print(const tezo_cgraph * cgraph);

// Writes gb as a Graphviz digraph to filename (created or truncated). gf, when not null, is the
// forward graph that gb's gradient nodes are drawn against. A file that cannot be opened is
// reported on standard error and nothing is written.
void tezo_graph_dump_dot(const tezo_cgraph * gb, const tezo_cgraph * gf, const char * filename);
