// vemba: the model library. Loads models from zekt files, runs inference contexts over them and
// samples tokens.
//
// Threading: the set-up functions, the split-name helpers and the queries may be called from any
// thread. vemba_log_set replaces a process-wide callback without a lock: call it before other
// threads start logging. A model is used by one thread at a time while it loads or is freed.
#pragma once

#include "tezo.h"

#include <cstddef>
#include <cstdint>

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
bool   vemba_supports_gpu_offload(void);  // true only when a GPU backend is present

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
