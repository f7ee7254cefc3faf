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
// (filled in by the operation-constructor work)

// ---------------------------------------------------------------------------------------------
// CPU engine: plans and computes graphs
// (filled in by the executor work)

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
