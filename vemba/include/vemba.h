// vemba: the model library. Loads models from zekt files, runs inference contexts over them and
// samples tokens.
//
// Threading: the set-up functions, the split-name helpers and the queries may be called from any
// thread. vemba_log_set replaces a process-wide callback without a lock: call it before other
// threads start logging. A model is used by one thread at a time while it loads or is freed.
#pragma once

#include "tezo.h"
#include "tezo-backend.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>

// ---------------------------------------------------------------------------------------------
// Shared types

// A token id; a special token a vocabulary lacks has the id -1.
typedef int32_t vemba_token;

// How a whole model file stores its weights. The values are stored in model files
// ("general.file_type"): never renumber them. 5 and 6 are retired.
enum vemba_ftype : int32_t {
    VEMBA_FTYPE_ALL_F32              = 0,
    VEMBA_FTYPE_MOSTLY_F16           = 1,
    VEMBA_FTYPE_MOSTLY_Q4_0          = 2,
    VEMBA_FTYPE_MOSTLY_Q4_1          = 3,
    VEMBA_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    VEMBA_FTYPE_MOSTLY_Q8_0          = 7,
    VEMBA_FTYPE_MOSTLY_Q5_0          = 8,
    VEMBA_FTYPE_MOSTLY_Q5_1          = 9,
    VEMBA_FTYPE_MOSTLY_Q2_K          = 10,
    VEMBA_FTYPE_MOSTLY_Q3_K_S        = 11,
    VEMBA_FTYPE_MOSTLY_Q3_K_M        = 12,
    VEMBA_FTYPE_MOSTLY_Q3_K_L        = 13,
    VEMBA_FTYPE_MOSTLY_Q4_K_S        = 14,
    VEMBA_FTYPE_MOSTLY_Q4_K_M        = 15,
    VEMBA_FTYPE_MOSTLY_Q5_K_S        = 16,
    VEMBA_FTYPE_MOSTLY_Q5_K_M        = 17,
    VEMBA_FTYPE_MOSTLY_Q6_K          = 18,
    VEMBA_FTYPE_MOSTLY_IQ2_XXS       = 19,
    VEMBA_FTYPE_MOSTLY_IQ2_XS        = 20,
    VEMBA_FTYPE_MOSTLY_Q2_K_S        = 21,
    VEMBA_FTYPE_MOSTLY_IQ3_XS        = 22,
    VEMBA_FTYPE_MOSTLY_IQ3_XXS       = 23,
    VEMBA_FTYPE_MOSTLY_IQ1_S         = 24,
    VEMBA_FTYPE_MOSTLY_IQ4_NL        = 25,
    VEMBA_FTYPE_MOSTLY_IQ3_S         = 26,
    VEMBA_FTYPE_MOSTLY_IQ3_M         = 27,
    VEMBA_FTYPE_MOSTLY_IQ2_S         = 28,
    VEMBA_FTYPE_MOSTLY_IQ2_M         = 29,
    VEMBA_FTYPE_MOSTLY_IQ4_XS        = 30,
    VEMBA_FTYPE_MOSTLY_IQ1_M         = 31,
    VEMBA_FTYPE_MOSTLY_BF16          = 32,

    // Set on a file type the loader guessed from the tensors because the file did not say.
    VEMBA_FTYPE_GUESSED = 1024,
};

// How the weights are spread over several devices.
enum vemba_split_mode : int32_t {
    VEMBA_SPLIT_MODE_NONE  = 0,
    VEMBA_SPLIT_MODE_LAYER = 1,
    VEMBA_SPLIT_MODE_ROW   = 2,
};

enum vemba_vocab_type : int32_t {
    VEMBA_VOCAB_TYPE_NONE = 0,  // no vocabulary
    VEMBA_VOCAB_TYPE_SPM  = 1,  // SentencePiece-style
    VEMBA_VOCAB_TYPE_BPE  = 2,  // byte-pair
    VEMBA_VOCAB_TYPE_WPM  = 3,  // word-piece
};

// How a byte-pair vocabulary cuts text into words before merging, named by the model file's
// "tokenizer.tezo.pre". Other vocabulary types use the default.
enum vemba_pre_tokenizer_type : int32_t {
    VEMBA_VOCAB_PRE_TYPE_DEFAULT        = 0,
    VEMBA_VOCAB_PRE_TYPE_VEMBA3         = 1,
    VEMBA_VOCAB_PRE_TYPE_DEEPSEEK_LLM   = 2,
    VEMBA_VOCAB_PRE_TYPE_DEEPSEEK_CODER = 3,
    VEMBA_VOCAB_PRE_TYPE_FALCON         = 4,
    VEMBA_VOCAB_PRE_TYPE_MPT            = 5,
    VEMBA_VOCAB_PRE_TYPE_STARCODER      = 6,
    VEMBA_VOCAB_PRE_TYPE_GPT2           = 7,
    VEMBA_VOCAB_PRE_TYPE_REFACT         = 8,
    VEMBA_VOCAB_PRE_TYPE_COMMAND_R      = 9,
    VEMBA_VOCAB_PRE_TYPE_STABLELM2      = 10,
    VEMBA_VOCAB_PRE_TYPE_QWEN2          = 11,
    VEMBA_VOCAB_PRE_TYPE_OLMO           = 12,
    VEMBA_VOCAB_PRE_TYPE_DBRX           = 13,
};

// The kind of one vocabulary entry, as model files store it ("tokenizer.tezo.token_type").
// Undefined and unused entries render as nothing.
enum vemba_token_kind : int32_t {
    VEMBA_TOKEN_KIND_UNDEFINED    = 0,
    VEMBA_TOKEN_KIND_NORMAL       = 1,
    VEMBA_TOKEN_KIND_UNKNOWN      = 2,
    VEMBA_TOKEN_KIND_CONTROL      = 3,
    VEMBA_TOKEN_KIND_USER_DEFINED = 4,
    VEMBA_TOKEN_KIND_UNUSED       = 5,
    VEMBA_TOKEN_KIND_BYTE         = 6,
};

enum vemba_rope_type : int32_t {
    VEMBA_ROPE_TYPE_NONE = -1,
    VEMBA_ROPE_TYPE_NORM = 0,
    VEMBA_ROPE_TYPE_NEOX = 2,
};

enum vemba_rope_scaling_type : int32_t {
    VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED = -1,
    VEMBA_ROPE_SCALING_TYPE_NONE        = 0,
    VEMBA_ROPE_SCALING_TYPE_LINEAR      = 1,
    VEMBA_ROPE_SCALING_TYPE_YARN        = 2,
};

enum vemba_pooling_type : int32_t {
    VEMBA_POOLING_TYPE_UNSPECIFIED = -1,
    VEMBA_POOLING_TYPE_NONE        = 0,
    VEMBA_POOLING_TYPE_MEAN        = 1,
    VEMBA_POOLING_TYPE_CLS         = 2,
};

// ---------------------------------------------------------------------------------------------
// Models

// A loaded model. Created by vemba_load_model_from_file, released by vemba_free_model.
struct vemba_model;

// The value kinds a metadata override can carry. Their names in messages are "int", "float",
// "bool" and "str".
enum vemba_model_kv_override_type : int32_t {
    VEMBA_KV_OVERRIDE_TYPE_INT   = 0,
    VEMBA_KV_OVERRIDE_TYPE_FLOAT = 1,
    VEMBA_KV_OVERRIDE_TYPE_BOOL  = 2,
    VEMBA_KV_OVERRIDE_TYPE_STR   = 3,
};

// One metadata override: the loader answers reads of key with this value instead of the file's,
// when value_type matches the kind being read (a mismatch is a warning and the file decides).
// Plain record owned by the caller; an array of them ends at an entry whose key is empty. Integer
// values are narrowed to the width being read without a range check.
struct vemba_model_kv_override {
    vemba_model_kv_override_type value_type;
    char key[128];  // NUL-terminated
    union {
        int64_t int_value;
        double  float_value;
        bool    bool_value;
        char    str_value[128];  // NUL-terminated
    };
};

// Called while the weights load with the progress from 0 to 1; returning false cancels the load.
// Runs on the loading thread.
typedef bool (*vemba_progress_callback)(float progress, void * user_data);

// Passed by value; the caller owns the record and everything it points to, and the load only
// reads it.
struct vemba_model_params {
    int32_t          n_gpu_layers;   // layers to place on the GPU
    vemba_split_mode split_mode;     // how weights are split over devices
    int32_t          main_gpu;       // device of the main GPU
    const float *    tensor_split;   // per-device fractions, or null

    const char *     rpc_servers;    // comma-separated remote servers, or null

    vemba_progress_callback progress_callback;  // may be null
    void *           progress_callback_user_data;

    const vemba_model_kv_override * kv_overrides;  // ends at an empty key; may be null

    bool vocab_only;     // metadata and vocabulary only, no weights
    bool use_mmap;       // map the model files instead of reading them
    bool use_mlock;      // keep the weights resident
    bool check_tensors;  // validate every tensor's data while loading
};

// n_gpu_layers 999, split by layer, main GPU 0, no tensor split, no remote servers, no progress
// callback, no overrides, mapping on, everything else off.
vemba_model_params vemba_model_default_params(void);

// Releases the model with its weight contexts, buffers, mappings and locks. Null does nothing.
// Every context made over the model must be freed first.
void vemba_free_model(vemba_model * model);

// Loads the model at path_model (the first file of a split model) on the calling thread: its
// metadata, hyper-parameters and vocabulary, then, unless params.vocab_only is set, every weight,
// placed and loaded as params say. Progress goes to params.progress_callback, or to a line of
// dots in the log when it is null. Returns an owned model (free with vemba_free_model), or null
// when the file cannot be loaded (the reason is logged) or the callback cancelled the load.
vemba_model * vemba_load_model_from_file(const char * path_model, vemba_model_params params);

// ---------------------------------------------------------------------------------------------
// Model quantization

// Plain record owned by the caller; the run only reads it and what it points to.
struct vemba_model_quantize_params {
    int32_t     thread_count;     // threads for conversion and quantization; below 1: all cores
    vemba_ftype target_ftype;     // the file type to write
    tezo_type   output_type;      // forced type of "output.weight"; TEZO_TYPE_COUNT and up: none
    tezo_type   embedding_type;   // forced type of "token_embd.weight"; TEZO_TYPE_COUNT and up: none
    bool        requantize_ok;    // block-quantized sources may be converted again
    bool        quantize_output;  // "output.weight" may be quantized
    bool        copy_only;        // every tensor as it is; the input's file type is written
    bool        uniform_type;     // every quantized tensor gets the file type's default type
    bool        split_output;     // one output file per input file
    // Importance data, or null: a const std::unordered_map<std::string, std::vector<float>> *
    // from tensor name to one value per column of each expert matrix (extent 0 x extent 2).
    void *      imatrix;
    // Metadata overrides, or null: a const std::vector<vemba_model_kv_override> *, read up to
    // the first record with an empty key. Applied after the file type is set, so they win.
    void *      kv_overrides;
};

// 0 threads (all cores), target Q5_1, no forced types, quantize_output on, everything else off.
vemba_model_quantize_params vemba_model_quantize_default_params(void);

// Reads the model at fname_inp (the first file of a split model) and writes it to fname_out in
// the file type params asks for (with split_output, as fname_out-%05d-of-%05d.zekt files). Runs
// on the calling thread with params->thread_count workers. Every output is written under a
// temporary name beside it and renamed into place only when all are complete, so on failure no
// output is left behind and a file already at an output path is unchanged. Returns 0 on
// success, 1 on any failure (logged with the reason).
uint32_t vemba_model_quantize(const char * fname_inp, const char * fname_out,
                              const vemba_model_quantize_params * params);

// ---------------------------------------------------------------------------------------------
// Model queries. The model must be loaded; none checks its argument. All only read the model.

int32_t vemba_n_embd(const vemba_model * model);
int32_t vemba_n_layer(const vemba_model * model);
float   vemba_rope_freq_scale_train(const vemba_model * model);
// The rope type of the model's architecture (VEMBA_ROPE_TYPE_NONE for those without rotary
// positions).
enum vemba_rope_type vemba_rope_type(const vemba_model * model);

// Bytes and elements of every weight tensor; a tied output projection counts twice.
uint64_t vemba_model_size(const vemba_model * model);
uint64_t vemba_model_n_params(const vemba_model * model);
// The weight tensor named exactly name, or null. The model keeps owning it.
tezo_tensor * vemba_get_model_tensor(vemba_model * model, const char * name);

// The model's scalar metadata as text. The text functions write at most buf_size - 1 characters
// and a terminating zero and return the text's full length (a result of buf_size or more means it
// was cut). A missing key or an index outside [0, count) returns -1 and leaves buf empty (nothing
// is written when buf_size is 0). Index i names the same entry in both by-index functions.
int32_t vemba_model_meta_count(const vemba_model * model);
int32_t vemba_model_meta_val_str(const vemba_model * model, const char * key, char * buf, size_t buf_size);
int32_t vemba_model_meta_key_by_index(const vemba_model * model, int32_t i, char * buf, size_t buf_size);
int32_t vemba_model_meta_val_str_by_index(const vemba_model * model, int32_t i, char * buf, size_t buf_size);

// "<architecture> <size class> <file type>", e.g. "vemba 7B Q4_0", with the same rules as above.
int32_t vemba_model_desc(const vemba_model * model, char * buf, size_t buf_size);

// The CPU features this build uses, as "AVX = 0 | ... | VEMBAFILE = 1 | ". The text is rebuilt on
// every call and stays valid until the next one; calls must not overlap.
const char * vemba_print_system_info(void);

// ---------------------------------------------------------------------------------------------
// Inference contexts

// The evaluation state over one model: effective parameters, key-value cache, backends and
// scheduler, output buffers, random generator and timings. Created by
// vemba_new_context_with_model, released by vemba_free, used by one thread at a time.
struct vemba_context;

// The caller's creation record, passed by value. Callers build it from
// vemba_context_default_params, so the order and widths of the fields are part of the interface.
struct vemba_context_params {
    uint32_t seed;             // of the context's random generator; 0xFFFFFFFF: the current time
    uint32_t n_ctx;            // context length in tokens; 0: the model's training length
    uint32_t n_batch;          // most tokens one decode call accepts
    uint32_t n_ubatch;         // most tokens one graph computation processes; 0: n_batch
    uint32_t n_seq_max;        // distinct sequences (state cells of a recurrent model)
    uint32_t n_threads;        // CPU threads for single-token evaluation
    uint32_t n_threads_batch;  // CPU threads for multi-token evaluation

    enum vemba_rope_scaling_type rope_scaling_type;  // unspecified: the model's
    enum vemba_pooling_type      pooling_type;       // unspecified: the model's

    float    rope_freq_base;    // 0: the model's trained value
    float    rope_freq_scale;   // 0: the model's trained value
    float    yarn_ext_factor;   // negative: from the scaling type
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;
    uint32_t yarn_orig_ctx;     // 0: the model's value
    float    defrag_thold;      // fragmentation above which the cache defragments; negative: never

    tezo_backend_sched_eval_callback cb_eval;  // per-node observer of computations, or null
    void *                           cb_eval_user_data;

    enum tezo_type type_k;  // element type of the K cache
    enum tezo_type type_v;  // element type of the V cache

    bool logits_all;   // every token of every batch produces logits
    bool embeddings;   // decoding extracts embeddings
    bool offload_kqv;  // cache layers live with their model layer (else in host memory)
    bool flash_attn;   // the fused attention operation

    // Asked between graph nodes on the CPU; true aborts the computation. Called from the
    // computing threads.
    tezo_abort_callback abort_callback;
    void *              abort_callback_data;
};

// The caller's input of one decode; the caller owns it and its arrays. Exactly one of token and
// embd is set.
struct vemba_batch {
    int32_t       n_tokens;
    vemba_token * token;     // token ids, or null
    float *       embd;      // n_embd floats per token, or null
    int32_t *     pos;       // position of each token, or null: all_pos_0 + i * all_pos_1
    int32_t *     n_seq_id;  // sequence count of each token, or null
    int32_t **    seq_id;    // sequence ids of each token, or null: all_seq_id
    int8_t *      logits;    // non-zero: produce an output for this token; or null
    int32_t       all_pos_0;
    int32_t       all_pos_1;
    int32_t       all_seq_id;
};

// Seed 0xFFFFFFFF, n_ctx 512, n_batch 2048, n_ubatch 512, one sequence, 4 and 4 threads, scaling
// and pooling unspecified, RoPE base and scale 0, YaRN -1, 1, 32, 1 and 0, defragmentation off,
// no observer, F16 caches, offload_kqv on, every other flag off, no abort callback.
vemba_context_params vemba_context_default_params(void);

// A new context over model, or null (the reason is logged; nothing is left allocated). The model
// must outlive the context. When the model placed layers on the GPU (only possible with a GPU
// device: here the stand-in, see tezo-metal.h) the context computes on the GPU backend too, and
// the scheduler keeps on the CPU what the GPU cannot run; otherwise everything runs on the CPU.
vemba_context * vemba_new_context_with_model(vemba_model * model, vemba_context_params params);

// Releases the context with its cache, backends, scheduler and buffers. Null does nothing.
void vemba_free(vemba_context * ctx);

// The effective parameters.
uint32_t vemba_n_ctx(const vemba_context * ctx);
uint32_t vemba_n_batch(const vemba_context * ctx);
uint32_t vemba_n_ubatch(const vemba_context * ctx);
// The cache's cell count: the padded context length for attention models, the number of state
// cells for recurrent models (0 for a context over a vocabulary-only model).
uint32_t vemba_n_seq_max(const vemba_context * ctx);
enum vemba_pooling_type vemba_pooling_type(const vemba_context * ctx);

int32_t vemba_n_ctx_train(const vemba_model * model);
// The model the context was created from.
const vemba_model * vemba_get_model(const vemba_context * ctx);

// ---------------------------------------------------------------------------------------------
// Batches and decoding. One thread per context; decoding starts its computations and returns,
// and every reader of results below waits for them first.

// A batch with room for n_tokens_alloc tokens: embd x n_tokens_alloc floats when embd is
// non-zero, else n_tokens_alloc token ids; positions, sequence counts, n_seq_max sequence ids per
// token and output flags. n_tokens is 0 and every array uninitialised. Memory comes from the C
// allocator; release it with vemba_batch_free. When memory runs out (or a size is negative)
// every array is null.
vemba_batch vemba_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max);
// Frees the arrays of a batch made by vemba_batch_init.
void vemba_batch_free(vemba_batch batch);
// A view over the caller's tokens: n_tokens ids at positions pos_0, pos_0 + 1, ... of one
// sequence, the last token producing the output. Nothing is allocated; the tokens must outlive
// the decode.
vemba_batch vemba_batch_get_one(vemba_token * tokens, int32_t n_tokens, int32_t pos_0, int32_t seq_id);

// Evaluates the batch: its tokens enter the key-value cache and the outputs it asks for (the
// flagged tokens; without flags the last one, or every token with logits_all or pooled
// embeddings) become readable through the getters below. Returns
//    0 success;
//    1 the cache has no room for the batch: nothing was stored (the cache is as before the call),
//      the caller may free cells or retry with a smaller batch;
//   -1 the batch is empty or malformed (the reason is logged);
//   -2 the output buffer could not be sized;
//   -3 a computation could not be allocated or failed (the reason is logged); nothing was stored.
// Outputs stay valid until the next decode.
int32_t vemba_decode(vemba_context * ctx, vemba_batch batch);

// Waits for every pending computation and books its time in the timings.
void vemba_synchronize(vemba_context * ctx);

// The logits of the last decode's outputs, n_vocab floats per output in batch order; null when
// the context produces none. Owned by the context, valid until the next decode.
float * vemba_get_logits(vemba_context * ctx);
// The logits of batch token i (a negative i counts back from the last output), or null with the
// reason logged when token i produced none.
float * vemba_get_logits_ith(vemba_context * ctx, int32_t i);
// The same for the token embeddings (n_embd floats per output), present when the context was
// made with embeddings.
float * vemba_get_embeddings(vemba_context * ctx);
float * vemba_get_embeddings_ith(vemba_context * ctx, int32_t i);
// The pooled embedding (n_embd floats) of a sequence of the last decode, or null.
float * vemba_get_embeddings_seq(vemba_context * ctx, int32_t seq_id);

// Thread counts of single-token and of larger evaluations.
void vemba_set_n_threads(vemba_context * ctx, uint32_t n_threads, uint32_t n_threads_batch);
// The callback the CPU asks between graph nodes of later computations; true stops one early.
void vemba_set_abort_callback(vemba_context * ctx, tezo_abort_callback abort_callback, void * abort_callback_data);
// Whether later decodes attend causally (the mask, whether logits exist, whether the graph may
// stop at the last hidden state).
void vemba_set_causal_attn(vemba_context * ctx, bool causal_attn);

// ---------------------------------------------------------------------------------------------
// Timings

struct vemba_timings {
    double t_start_ms;
    double t_end_ms;
    double t_load_ms;
    double t_sample_ms;
    double t_p_eval_ms;
    double t_eval_ms;

    int32_t n_sample;  // at least 1
    int32_t n_p_eval;  // tokens evaluated in batches of more than one token
    int32_t n_eval;    // single-token evaluations, at least 1
};

vemba_timings vemba_get_timings(vemba_context * ctx);
// Six lines at information level: load, sample, prompt eval, eval and total times.
void vemba_print_timings(vemba_context * ctx);
// Restarts the clock and zeroes the sample and evaluation counts; the load time stays.
void vemba_reset_timings(vemba_context * ctx);
// Writes the timings as a YAML block to an open stream, from the raw counters.
void vemba_dump_timing_info_yaml(FILE * stream, const vemba_context * ctx);

// ---------------------------------------------------------------------------------------------
// Key-value cache. Positions p0, p1 bound every sequence operation to [p0, p1): p0 below 0 means
// 0, p1 below 0 means no upper bound. A negative sequence id means every sequence where the
// operation allows it.

// One cell of a view: the position the cell will hold after pending shifts, -1 when empty.
struct vemba_kv_cache_view_cell {
    int32_t pos;
};

// A caller-owned snapshot of the cache for displays. Made by vemba_kv_cache_view_init, refreshed
// by vemba_kv_cache_view_update, released by vemba_kv_cache_view_free.
struct vemba_kv_cache_view {
    int32_t n_cells;             // capacity of the arrays
    int32_t n_seq_max;           // sequence ids kept per cell
    int32_t token_count;         // sum of the cells' sequence counts
    int32_t used_cells;
    int32_t max_contiguous;      // longest run of empty cells
    int32_t max_contiguous_idx;  // its first cell, -1 when none
    vemba_kv_cache_view_cell * cells;
    int32_t *                  cells_sequences;  // n_cells x n_seq_max ids, ascending, -1 padded
};

struct vemba_kv_cache_view vemba_kv_cache_view_init(const vemba_context * ctx, int32_t n_seq_max);
void vemba_kv_cache_view_free(struct vemba_kv_cache_view * view);
void vemba_kv_cache_view_update(const vemba_context * ctx, struct vemba_kv_cache_view * view);

// Sum over all cells of their sequence counts (a cell shared by two sequences counts twice).
int32_t vemba_get_kv_cache_token_count(const vemba_context * ctx);
// Cells holding a token.
int32_t vemba_get_kv_cache_used_cells(const vemba_context * ctx);

// Empties every cell and zeroes the cache memory.
void vemba_kv_cache_clear(vemba_context * ctx);
// Removes the sequence from the cells in range. False, with nothing changed, when a recurrent
// state would be cut in part.
bool vemba_kv_cache_seq_rm(vemba_context * ctx, int32_t seq_id, int32_t p0, int32_t p1);
// Adds seq_id_dst to the cells of seq_id_src in range.
void vemba_kv_cache_seq_cp(vemba_context * ctx, int32_t seq_id_src, int32_t seq_id_dst, int32_t p0, int32_t p1);
// Drops every cell and every sequence but seq_id.
void vemba_kv_cache_seq_keep(vemba_context * ctx, int32_t seq_id);
// Adds delta to the positions of the sequence in range; cells moved below 0 are freed. The keys
// are re-rotated by the next maintenance pass.
void vemba_kv_cache_seq_add(vemba_context * ctx, int32_t seq_id, int32_t p0, int32_t p1, int32_t delta);
// Divides the positions of the sequence in range by d (truncating). A d below 1 is refused with an
// error message and changes nothing.
void vemba_kv_cache_seq_div(vemba_context * ctx, int32_t seq_id, int32_t p0, int32_t p1, int d);
// The largest position of the sequence, 0 when it has no cell.
int32_t vemba_kv_cache_seq_pos_max(vemba_context * ctx, int32_t seq_id);
// Asks the next maintenance pass to defragment the cache.
void vemba_kv_cache_defrag(vemba_context * ctx);
// Runs the maintenance pass now: pending key shifts, recurrent state copies and defragmentation.
// The work is queued on the backends; readers of results synchronise.
void vemba_kv_cache_update(vemba_context * ctx);

// ---------------------------------------------------------------------------------------------
// State and session files. The whole state of a context (its generator, the outputs of the last
// decode and the occupied cells of the cache) as a blob or a session file, and the cells of one
// sequence as a blob or a sequence file. Blobs do not describe themselves: they restore only into
// a context over the same model with the same cache element types and attention layout. Every
// function synchronises the context first; readers take the length of what they are given and
// never read past it. Failures are logged.

// An upper bound of the whole state's size; a block of this size holds what
// vemba_state_get_data writes.
size_t vemba_state_get_size(vemba_context * ctx);
// Writes the whole state into dst, which must hold vemba_state_get_size(ctx) bytes; returns the
// bytes written.
size_t vemba_state_get_data(vemba_context * ctx, uint8_t * dst);
// Restores the whole state from the size bytes at src; returns the bytes consumed (bytes after
// the state are left alone). A state that does not fit this context, or ends early, returns 0
// with the context as it was.
size_t vemba_state_set_data(vemba_context * ctx, const uint8_t * src, size_t size);

// Reads a session file: its tokens into tokens_out (capacity n_token_capacity) with their number
// in *n_token_count_out, then the state, which must fill the rest of the file and fit the
// context. False on any failure; the context is then as it was, and the tokens may have been
// delivered.
bool vemba_state_load_file(vemba_context * ctx, const char * path_session, vemba_token * tokens_out,
                           size_t n_token_capacity, size_t * n_token_count_out);
// Writes a session file: the model's hyper-parameters, the tokens and the state. False when the
// file cannot be written.
bool vemba_state_save_file(vemba_context * ctx, const char * path_session, const vemba_token * tokens,
                           size_t n_token_count);

// Older names of the same functions.
size_t vemba_get_state_size(vemba_context * ctx);
size_t vemba_copy_state_data(vemba_context * ctx, uint8_t * dst);
size_t vemba_set_state_data(vemba_context * ctx, const uint8_t * src, size_t size);
bool   vemba_load_session_file(vemba_context * ctx, const char * path_session, vemba_token * tokens_out,
                               size_t n_token_capacity, size_t * n_token_count_out);
bool   vemba_save_session_file(vemba_context * ctx, const char * path_session, const vemba_token * tokens,
                               size_t n_token_count);

// The size of seq_id's state (exact, or larger for a block-quantized V cache).
size_t vemba_state_seq_get_size(vemba_context * ctx, int32_t seq_id);
// Writes seq_id's state into dst, which must hold vemba_state_seq_get_size bytes; returns the
// bytes written, 0 for a recurrent cache or a negative id.
size_t vemba_state_seq_get_data(vemba_context * ctx, uint8_t * dst, int32_t seq_id);
// Restores a sequence state from the size bytes at src into dest_seq_id, as one run of free
// cells; other sequences keep their cells. Returns the bytes consumed, 0 when the state does not
// fit (dest_seq_id then holds no cells).
size_t vemba_state_seq_set_data(vemba_context * ctx, const uint8_t * src, size_t size, int32_t dest_seq_id);
// Writes a sequence file of seq_id's state with the tokens; returns its length, 0 on failure.
size_t vemba_state_seq_save_file(vemba_context * ctx, const char * filepath, int32_t seq_id,
                                 const vemba_token * tokens, size_t n_token_count);
// Reads a sequence file into dest_seq_id and delivers its tokens; the state must fill the rest of
// the file. Returns the file's length, 0 on failure (dest_seq_id then holds no cells).
size_t vemba_state_seq_load_file(vemba_context * ctx, const char * filepath, int32_t dest_seq_id,
                                 vemba_token * tokens_out, size_t n_token_capacity, size_t * n_token_count_out);

// ---------------------------------------------------------------------------------------------
// Adapters and control vectors

// Merges the low-rank adapter at path_lora into the model's weights: W += scale * alpha / r * A.B,
// taken over the same weight of the base model file at path_base_model instead when it is not
// null, on n_threads CPU threads. The model must be loaded without memory mapping. The whole file
// and every weight it touches are checked first: a fault returns 1, logged, with the model
// untouched. 0 on success. Every context over the model sees the new weights.
int32_t vemba_model_apply_lora_from_file(vemba_model * model, const char * path_lora, float scale,
                                         const char * path_base_model, int32_t n_threads);

// Adds directions to the outputs of layers il_start to il_end (inclusive) in the builders that
// steer: data holds n_embd floats per layer from layer 1, len floats in all (layers whose slice
// does not fit keep their previous direction, zero at first). Null data switches the vector off.
// Returns 1 after a message when n_embd is not the model's or the tensors cannot be made, else 0.
int32_t vemba_control_vector_apply(vemba_context * ctx, const float * data, size_t len, int32_t n_embd,
                                   int32_t il_start, int32_t il_end);

// ---------------------------------------------------------------------------------------------
// Library set-up

// Prepares the tensor library's clock and its process-wide tables. Call once before loading.
void    vemba_backend_init(void);
// Hands a NUMA strategy (1 distribute, 2 isolate, 3 numactl) to the tensor library; 0 does nothing.
void    vemba_numa_init(int32_t numa);
// Releases the quantization lookup tables; nothing may quantize while it runs.
void    vemba_backend_free(void);
// Microseconds of the tensor library's monotonic clock.
int64_t vemba_time_us(void);

size_t vemba_max_devices(void);           // 1
bool   vemba_supports_mmap(void);         // true
bool   vemba_supports_mlock(void);        // true
bool   vemba_supports_gpu_offload(void);  // true only when the process has a GPU device

// ---------------------------------------------------------------------------------------------
// Log

// Installs the callback (null restores vemba_log_callback_default) and its user data for every
// later message of the model library and of the GPU backend. Null user data is kept as given.
void vemba_log_set(tezo_log_callback callback, void * user_data);

// Writes the text unchanged to standard error and flushes it; level and user data are ignored.
void vemba_log_callback_default(tezo_log_level level, const char * text, void * user_data);

// ---------------------------------------------------------------------------------------------
// Split model files

// Writes the name of split split_no (from 0) of split_count, "<prefix>-%05d-of-%05d.zekt" with
// split_no + 1, into split_path, cut to maxlen - 1 characters and zero-terminated (nothing is
// written when maxlen is 0). Returns the number of characters written, without the zero.
int vemba_split_path(char * split_path, size_t maxlen, const char * path_prefix, int split_no,
                     int split_count);

// When split_path is the name of split split_no of split_count with a non-empty prefix, copies
// that prefix into dest (cut to maxlen - 1 characters, zero-terminated) and returns its full
// length. Otherwise returns 0 and leaves dest untouched.
int vemba_split_prefix(char * dest, size_t maxlen, const char * split_path, int split_no,
                       int split_count);

// ---------------------------------------------------------------------------------------------
// Vocabulary and tokens. The model must be loaded (a vocabulary-only load is enough). Nothing
// here changes the model, so any number of threads may call these at once on one model.

// The hyper-parameter n_vocab (the token count of every model with a vocabulary).
int32_t               vemba_n_vocab(const vemba_model * model);
enum vemba_vocab_type vemba_vocab_type(const vemba_model * model);

// The token's text (owned by the model), score and kind. The model must have a vocabulary and
// token must lie in [0, vemba_n_vocab); either fault is fatal.
const char *          vemba_token_get_text(const vemba_model * model, vemba_token token);
float                 vemba_token_get_score(const vemba_model * model, vemba_token token);
enum vemba_token_kind vemba_token_get_type(const vemba_model * model, vemba_token token);

// Special tokens; -1 when the vocabulary has none.
vemba_token vemba_token_bos(const vemba_model * model);     // beginning of sequence
vemba_token vemba_token_eos(const vemba_model * model);     // end of sequence
vemba_token vemba_token_eot(const vemba_model * model);     // end of turn
vemba_token vemba_token_cls(const vemba_model * model);     // classification
vemba_token vemba_token_sep(const vemba_model * model);     // separator
vemba_token vemba_token_nl(const vemba_model * model);      // line feed
vemba_token vemba_token_prefix(const vemba_model * model);  // fill-in-the-middle prefix
vemba_token vemba_token_middle(const vemba_model * model);  // fill-in-the-middle middle
vemba_token vemba_token_suffix(const vemba_model * model);  // fill-in-the-middle suffix

// Whether the model wants BOS (EOS) added to a tokenized text: 1 yes, 0 no, -1 the file does
// not say (BOS is then added).
int32_t vemba_add_bos_token(const vemba_model * model);
int32_t vemba_add_eos_token(const vemba_model * model);

// Whether token ends generation: it is the EOS or the end-of-turn token (never -1).
bool vemba_token_is_eog(const vemba_model * model, vemba_token token);

// Returned by vemba_tokenize when the text cannot be tokenized at all; the reason is logged.
inline constexpr int32_t VEMBA_TOKENIZE_FAILED = INT32_MIN;

// Tokenizes text_len bytes of text (a zero byte is ordinary text) into tokens, an array of
// n_tokens_max entries. add_special adds BOS/EOS (or CLS/SEP) as the vocabulary asks;
// parse_special cuts the texts of special tokens out as those tokens, otherwise they are
// ordinary text. Returns the number of tokens written; when there are more than n_tokens_max,
// writes nothing and returns minus their number (call again with that much room). Text the
// vocabulary cannot express (bytes without a byte token, a model without a vocabulary) and bad
// arguments return VEMBA_TOKENIZE_FAILED, which callers must test before taking a negative
// result for a count.
int32_t vemba_tokenize(const vemba_model * model, const char * text, int32_t text_len, vemba_token * tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special);

// Writes the bytes token stands for into buf (no terminating zero) and returns their number;
// when length is smaller, writes nothing and returns minus their number. Control tokens render
// their text only when special is set. Ids outside [0, vemba_n_vocab) and tokens that render as
// nothing return 0. A null buf counts as length 0.
int32_t vemba_token_to_piece(const vemba_model * model, vemba_token token, char * buf, int32_t length,
                             bool special);

// One chat message: role and content are zero-terminated strings owned by the caller. Roles are
// free text; the formats know "system", "user" and "assistant".
struct vemba_chat_message {
    const char * role;
    const char * content;
};

// Renders the n_msg messages of chat in the format of a chat-template family: chatml, vemba2,
// zephyr, monarch, gemma, orion, openchat, vicuna (and vicuna-orca), deepseek, command-r, vemba3
// or phi3. The family is the one tmpl names or whose marker texts tmpl contains; with tmpl null,
// the model's "tokenizer.chat_template" value is read whole and tested the same way ("chatml" when
// the model has none; model must not be null then, a fatal fault otherwise). add_ass ends the text
// with the family's assistant prefix where it has one. Returns the length in bytes of the whole
// text, or -1 when no family is recognised (buf is then untouched). When buf is not null and
// length > 0, the first length bytes of the text are copied into buf, a shorter text padded with
// zeros (so a text of length bytes or more has no terminating zero); a result above length asks
// for a larger buffer. Any number of threads may call this at once.
int32_t vemba_chat_apply_template(const vemba_model * model, const char * tmpl, const vemba_chat_message * chat,
                                  size_t n_msg, bool add_ass, char * buf, int32_t length);

// ---------------------------------------------------------------------------------------------
// Sampling

// An inference context: its sampling time and count, its generator and its model's vocabulary
// size are what the sampling functions use of it.
struct vemba_context;

// One candidate for the next token. p is meaningful only after vemba_sample_softmax (or a
// function that runs it) has run on the list.
struct vemba_token_data {
    vemba_token id;
    float       logit;
    float       p;
};

// The candidate list every sampling function rewrites in place. The caller owns data; filters
// only lower size (entries from size on are left as they are) and state what they leave in
// sorted (true: the live entries are ordered by logit, largest first).
struct vemba_token_data_array {
    vemba_token_data * data;
    size_t             size;
    bool               sorted;
};

// Every sampling function runs on the caller's thread; ctx is used by one thread at a time. When
// ctx is not null the function adds its running time to the context's sampling time, and the
// pickers add one to its sample count; where null is allowed nothing is recorded. Ties between
// equal logits are broken in no particular order. A logit that is not a number sorts below every
// other one and otherwise passes through the arithmetic unchanged.

// Sorts an unsorted list by logit and sets p to the softmax of the logits. An empty list is a
// fatal assertion.
void vemba_sample_softmax(vemba_context * ctx, vemba_token_data_array * candidates);

// Keeps the k largest (k <= 0: all, at least min_keep), sorted. Above 128 without a sorted list
// it gathers them through a 128-bucket histogram of the logits instead of sorting the list.
void vemba_sample_top_k(vemba_context * ctx, vemba_token_data_array * candidates, int32_t k, size_t min_keep);

// Keeps the smallest head of the sorted list whose probabilities reach p (at least min_keep).
// p >= 1 does nothing.
void vemba_sample_top_p(vemba_context * ctx, vemba_token_data_array * candidates, float p, size_t min_keep);

// Keeps the candidates whose probability is at least p times the largest one (at least min_keep,
// and never none). An unsorted list stays unsorted when enough candidates survive. p <= 0 does
// nothing.
void vemba_sample_min_p(vemba_context * ctx, vemba_token_data_array * candidates, float p, size_t min_keep);

// Tail-free sampling: cuts where the normalised second differences of the sorted probabilities
// add up past z (at least min_keep, and never none). z >= 1 or fewer than three candidates does
// nothing.
void vemba_sample_tail_free(vemba_context * ctx, vemba_token_data_array * candidates, float z, size_t min_keep);

// Locally typical sampling: keeps the candidates whose surprise is closest to the entropy until
// their probabilities pass p (at least min_keep); leaves them in that order, unsorted. p >= 1
// does nothing.
void vemba_sample_typical(vemba_context * ctx, vemba_token_data_array * candidates, float p, size_t min_keep);

// Dynamic temperature: divides the logits by a temperature between min_temp and max_temp chosen
// from the list's normalised entropy raised to exponent, and recomputes p. Fewer than two
// candidates does nothing.
void vemba_sample_entropy(vemba_context * ctx, vemba_token_data_array * candidates, float min_temp,
                          float max_temp, float exponent);

// Divides every live logit by temp.
void vemba_sample_temp(vemba_context * ctx, vemba_token_data_array * candidates, float temp);

// For each candidate among the penalty_last_n tokens at last_tokens: a logit <= 0 is multiplied
// by penalty_repeat, a positive one divided by it, then count * penalty_freq + penalty_present is
// subtracted. Clears sorted. A count of 0, or penalties 1, 0 and 0, does nothing.
void vemba_sample_repetition_penalties(vemba_context * ctx, vemba_token_data_array * candidates,
                                       const vemba_token * last_tokens, size_t penalty_last_n,
                                       float penalty_repeat, float penalty_freq, float penalty_present);

// Classifier-free guidance over two logit rows of the context's vocabulary size: both become
// log-probabilities, then logits = scale * (logits - guidance) + guidance. ctx must not be null.
void vemba_sample_apply_guidance(vemba_context * ctx, float * logits, float * logits_guidance, float scale);

// Mirostat (version 1, from the m most probable candidates; m <= 0 takes all) and version 2:
// picks a token aiming at the surprise tau with learning rate eta, and updates *mu, which the
// caller keeps between calls. ctx must not be null: its generator draws the token.
vemba_token vemba_sample_token_mirostat(vemba_context * ctx, vemba_token_data_array * candidates, float tau,
                                        float eta, int32_t m, float * mu);
vemba_token vemba_sample_token_mirostat_v2(vemba_context * ctx, vemba_token_data_array * candidates,
                                           float tau, float eta, float * mu);

// The first candidate with the largest logit; the list is not changed. The list must not be
// empty.
vemba_token vemba_sample_token_greedy(vemba_context * ctx, vemba_token_data_array * candidates);

// Draws a candidate by its softmax probability with the caller's generator (two outputs per
// draw), or with the context's own one. ctx must not be null.
vemba_token vemba_sample_token_with_rng(vemba_context * ctx, vemba_token_data_array * candidates,
                                        std::mt19937 & rng);
vemba_token vemba_sample_token(vemba_context * ctx, vemba_token_data_array * candidates);

// Reseeds the context's generator; 0xFFFFFFFF means the current time in seconds. Null does
// nothing.
void vemba_set_rng_seed(vemba_context * ctx, uint32_t seed);

// ---------------------------------------------------------------------------------------------
// Grammars

// The element types of a compiled grammar. Stored in this order by the grammar text parser:
// never renumber them.
enum vemba_gretype : uint32_t {
    VEMBA_GRETYPE_END            = 0,  // end of a rule
    VEMBA_GRETYPE_ALT            = 1,  // start of the rule's next alternative
    VEMBA_GRETYPE_RULE_REF       = 2,  // reference to the rule whose id is value
    VEMBA_GRETYPE_CHAR           = 3,  // first item of a character class
    VEMBA_GRETYPE_CHAR_NOT       = 4,  // first item of a negated character class
    VEMBA_GRETYPE_CHAR_RNG_UPPER = 5,  // inclusive upper bound of a range begun by the item before
    VEMBA_GRETYPE_CHAR_ALT       = 6,  // a further item of the class begun before
};

// One element: a code point for the character types, a rule id for RULE_REF, 0 for END and ALT.
// A rule is its alternatives one after the other, separated by ALT and closed by END.
struct vemba_grammar_element {
    vemba_gretype type;
    uint32_t      value;
};

// A compiled grammar in use: the parse positions still possible after the text accepted so far.
// Owned by its creator; used by one thread at a time.
struct vemba_grammar;

// What the per-token grammar functions report.
enum vemba_grammar_status : int32_t {
    VEMBA_GRAMMAR_OK       = 0,
    // vemba_sample_grammar: no candidate of the list can continue the grammar.
    VEMBA_GRAMMAR_DEAD_END = 1,
    // vemba_grammar_accept_token: the token cannot continue the grammar; the grammar is unchanged.
    VEMBA_GRAMMAR_REJECTED = 2,
    // vemba_sample_grammar: no candidate survives, and some were rejected only because following
    // them would pass the engine's bounds on ambiguity (see vemba_grammar_init) or its work per
    // call: the grammar may admit them, but is too ambiguous to follow there.
    // vemba_grammar_accept_token: following the token would pass those bounds; the grammar is
    // unchanged. (The filter follows each parse position on its own, so it can admit a token
    // whose positions together pass them.)
    VEMBA_GRAMMAR_TOO_AMBIGUOUS = 3,
};

// Copies n_rules rules (rules[i] points to rule i, read up to its first END) and starts at rule
// start_rule_index. Throws std::runtime_error for a grammar it cannot run: left recursion, also
// through rules that may match nothing ("unsupported grammar, left recursion detected for
// nonterminal at index %zu", the index the search started from), no rules, a start index or a
// reference outside the rules, a malformed rule, or an ambiguity it does not follow (more than
// 4,096 parse positions, or 65,536 rule expansions in one step).
// Returns an owned grammar; free it with vemba_grammar_free.
vemba_grammar * vemba_grammar_init(const vemba_grammar_element * const * rules, size_t n_rules,
                                   size_t start_rule_index);

// Null does nothing.
void vemba_grammar_free(vemba_grammar * grammar);

// An independent deep copy; free it with vemba_grammar_free.
vemba_grammar * vemba_grammar_copy(const vemba_grammar * grammar);

// Sets the logit of every candidate whose text cannot continue the grammar to minus infinity
// (end-of-generation tokens unless the grammar may end here, which is never inside a character;
// tokens that render as nothing; text that is not well-formed UTF-8, counting a character begun
// by an earlier token). The order, size and probabilities of the list are untouched and the
// grammar is not changed.
// Returns VEMBA_GRAMMAR_DEAD_END, with a warning in the log, when no candidate survives. The work
// per call is bounded: a grammar too ambiguous to test every candidate in that bound rejects the
// untested ones, with a warning; when that leaves no candidate the result is
// VEMBA_GRAMMAR_TOO_AMBIGUOUS. ctx must not be null: its model's vocabulary gives the token
// texts, decoded on the first call over that model and kept with it for every later grammar.
vemba_grammar_status vemba_sample_grammar(vemba_context * ctx, vemba_token_data_array * candidates,
                                          const vemba_grammar * grammar);

// Advances the grammar over the token's text (an incomplete character is carried to the next
// token). A token the grammar does not admit (an end-of-generation token while it may not end,
// text no parse position survives, text that is not UTF-8 or ends inside a character that cannot
// complete there) leaves the grammar unchanged and returns VEMBA_GRAMMAR_REJECTED with an error
// in the log; text past the ambiguity vemba_grammar_init names does the same with
// VEMBA_GRAMMAR_TOO_AMBIGUOUS. ctx must not be null.
vemba_grammar_status vemba_grammar_accept_token(vemba_context * ctx, vemba_grammar * grammar, vemba_token token);

// ---------------------------------------------------------------------------------------------
// Beam search

// What the callback sees of one beam.
struct vemba_beam_view {
    const vemba_token * tokens;  // valid during the callback only
    size_t              n_tokens;
    float               p;    // cumulative probability, renormalised over the beams; may be changed
    bool                eob;  // end of beam; set it to end the beam
};

// The callback's argument.
struct vemba_beams_state {
    vemba_beam_view * beam_views;
    size_t            n_beams;               // current beams (1 on the first and on the last call)
    size_t            common_prefix_length;  // leading tokens every beam shares
    bool              last_call;             // true only on the final call
};

// Called on the searching thread once per step with last_call false, and once at the end with
// last_call true and the best beam alone.
typedef void (*vemba_beam_search_callback_fn_t)(void * callback_data, vemba_beams_state state);

// Generates up to n_predict tokens for sequence 0 by keeping the n_beams most probable
// continuations (n_beams above the vocabulary size counts as the vocabulary size). The caller has
// decoded the text so far into sequence 0, so that the last decode's last output holds the logits
// after it, and n_past is the position after it. At every step, before anything of the step is
// decoded, the callback sees the beams; their first common_prefix_length tokens are then decoded
// into the cache for good (so the callback takes them over during that call) and the rest of each
// beam is decoded and removed again. The final call's beam holds the best beam's tokens, which
// are not decoded. The cache then holds sequence 0 only below the committed position.
// Returns 0; -1 for bad arguments (null callback, n_beams 0, n_past below 0) or when no logits can
// be read, and a failing decode's result (after removing this search's uncommitted tokens from
// the cache again); these end the search with an error in the log and without the final call.
// The whole search counts as one sample in the context's timings.
int32_t vemba_beam_search(vemba_context * ctx, vemba_beam_search_callback_fn_t callback, void * callback_data,
                          size_t n_beams, int32_t n_past, int32_t n_predict);
