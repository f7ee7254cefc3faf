// The common toolkit: the parameter record both programs fill from their command line, its option
// parser and help text, the small text and file helpers used around the model library, model
// download by URL or hub repository, and control-vector loading.
//
// Threading: the parser and the helpers keep no state of their own and may be called from any
// thread; the parser writes to standard output and standard error and may end the process (help,
// version, bad options). The log facility is in log.h.
#pragma once

#include "tezo-backend.h"
#include "vemba.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

// The model a run loads when no path, URL or hub file names another: the shipped default model.
#define VEMBA_DEFAULT_MODEL "models/kjv-7m-q8_0.zekt"

// ---------------------------------------------------------------------------------------------
// Build information, fixed when the toolkit is configured

extern const int    VEMBA_BUILD_NUMBER;  // commits on the built branch, 0 when unknown
extern const char * VEMBA_COMMIT;        // short commit identifier, "unknown" when unknown
extern const char * VEMBA_COMPILER;      // compiler name and version
extern const char * VEMBA_BUILD_TARGET;  // target triple of the build

// ---------------------------------------------------------------------------------------------
// Sampling settings

// One sampler of a chain, stored as the letter of its one-letter form.
enum vemba_sampler_type : char {
    VEMBA_SAMPLER_TYPE_TOP_K       = 'k',
    VEMBA_SAMPLER_TYPE_TFS_Z       = 'f',
    VEMBA_SAMPLER_TYPE_TYPICAL_P   = 'y',
    VEMBA_SAMPLER_TYPE_TOP_P       = 'p',
    VEMBA_SAMPLER_TYPE_MIN_P       = 'm',
    VEMBA_SAMPLER_TYPE_TEMPERATURE = 't',
};

// The sampling settings of one sequence. A plain value: copies are deep and independent.
struct vemba_sampling_params {
    int32_t n_prev            = 64;     // previous tokens the sampling context remembers
    int32_t n_probs           = 0;      // top probabilities reported per token
    int32_t min_keep          = 0;      // least candidates each sampler keeps; 0 = off
    int32_t top_k             = 40;     // 0 = off
    float   top_p             = 0.95f;  // 1.0 = off
    float   min_p             = 0.05f;  // 0.0 = off
    float   tfs_z             = 1.00f;  // 1.0 = off
    float   typical_p         = 1.00f;  // 1.0 = off
    float   temp              = 0.80f;
    float   dynatemp_range    = 0.00f;  // 0.0 = off
    float   dynatemp_exponent = 1.00f;
    int32_t repeat_last_n     = 64;     // 0 = off, -1 = context size
    float   repeat_penalty    = 1.00f;  // 1.0 = off
    float   frequency_penalty = 0.00f;
    float   presence_penalty  = 0.00f;
    int32_t mirostat          = 0;      // 0 off, 1 Mirostat, 2 Mirostat 2.0
    float   mirostat_tau      = 5.00f;  // target entropy
    float   mirostat_eta      = 0.10f;  // learning rate
    bool    penalize_nl       = false;
    uint32_t seed             = 0xFFFFFFFFu;  // all bits set: a random seed

    std::vector<vemba_sampler_type> samplers = {
        VEMBA_SAMPLER_TYPE_TOP_K,
        VEMBA_SAMPLER_TYPE_TFS_Z,
        VEMBA_SAMPLER_TYPE_TYPICAL_P,
        VEMBA_SAMPLER_TYPE_TOP_P,
        VEMBA_SAMPLER_TYPE_MIN_P,
        VEMBA_SAMPLER_TYPE_TEMPERATURE,
    };

    std::string grammar;              // grammar text; empty = none

    std::string cfg_negative_prompt;  // negative prompt of guidance
    float       cfg_scale = 1.0f;     // 1.0 = no guidance

    std::unordered_map<vemba_token, float> logit_bias;  // added to the logit; -inf forbids

    std::vector<vemba_token> penalty_prompt_tokens;
    bool                     use_penalty_prompt_tokens = false;
};

// One control-vector file and the strength it is applied with.
struct vemba_control_vector_load_info {
    float       strength = 1.0f;
    std::string fname;
};

// ---------------------------------------------------------------------------------------------
// The parameter record

// Physical cores from the kernel's CPU topology, else half the hardware threads above 4 (4 when
// the count is unknown). Both names give the same count.
int32_t get_num_physical_cores();
int32_t get_math_cpu_count();

// The two steps of that rule, open to tests. cpu_topology_physical_cores counts the distinct
// (package, core) pairs of the CPUs listed under cpu_root (the layout of
// /sys/devices/system/cpu), 0 when none can be read. cpu_count_from gives physical_cores when it
// is above 0, else the fallback from the hardware thread count.
int32_t cpu_topology_physical_cores(const std::string & cpu_root);
int32_t cpu_count_from(int32_t physical_cores, uint32_t hardware_threads);

// Everything a run is configured with. A plain value type: copies are deep and independent,
// except for the two evaluation-callback fields, which are borrowed.
struct gpt_params {
    uint32_t seed                  = 0xFFFFFFFFu;  // all bits set: a time-based seed

    int32_t n_threads              = get_math_cpu_count();
    int32_t n_threads_draft        = -1;
    int32_t n_threads_batch        = -1;    // -1 = same as n_threads
    int32_t n_threads_batch_draft  = -1;
    int32_t n_predict              = -1;    // -1 = no limit, -2 = until the context is full
    int32_t n_ctx                  = 512;   // 0 = the model's training context
    int32_t n_batch                = 2048;  // logical maximum batch size
    int32_t n_ubatch               = 512;   // physical maximum batch size
    int32_t n_keep                 = 0;     // -1 = all
    int32_t n_draft                = 5;
    int32_t n_chunks               = -1;    // -1 = all
    int32_t n_parallel             = 1;
    int32_t n_sequences            = 1;
    float   p_split                = 0.1f;

    int32_t n_gpu_layers           = -1;    // -1 = the model library's default
    int32_t n_gpu_layers_draft     = -1;
    vemba_split_mode split_mode    = VEMBA_SPLIT_MODE_LAYER;
    int32_t main_gpu               = 0;
    float   tensor_split[128]      = {0};

    int32_t grp_attn_n             = 1;     // 1 = self-extend off
    int32_t grp_attn_w             = 512;
    int32_t n_print                = -1;    // -1 = never
    float   rope_freq_base         = 0.0f;  // 0 = from the model
    float   rope_freq_scale        = 0.0f;  // 0 = from the model
    float   yarn_ext_factor        = -1.0f; // negative = from the model
    float   yarn_attn_factor       = 1.0f;
    float   yarn_beta_fast         = 32.0f;
    float   yarn_beta_slow         = 1.0f;
    int32_t yarn_orig_ctx          = 0;     // 0 = training context
    float   defrag_thold           = -1.0f; // below 0 = off

    std::string rpc_servers;

    tezo_backend_sched_eval_callback cb_eval = nullptr;  // borrowed; no option sets it
    void *  cb_eval_user_data      = nullptr;

    tezo_numa_strategy numa        = TEZO_NUMA_STRATEGY_DISABLED;

    vemba_rope_scaling_type rope_scaling_type = VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED;
    enum vemba_pooling_type pooling_type      = VEMBA_POOLING_TYPE_UNSPECIFIED;

    vemba_sampling_params sparams;

    std::string model;                 // filled after parsing when no option set it
    std::string model_draft;
    std::string model_alias            = "unknown";
    std::string model_url;
    std::string hf_repo;
    std::string hf_file;
    std::string prompt;
    std::string prompt_file;
    std::string path_prompt_cache;
    std::string input_prefix;
    std::string input_suffix;
    std::vector<std::string> antiprompt;
    std::string logdir;                // empty or ending with '/'
    std::string lookup_cache_static;
    std::string lookup_cache_dynamic;
    std::string logits_file;

    std::vector<vemba_model_kv_override> kv_overrides;  // ends with an empty-key record when set

    std::vector<std::pair<std::string, float>> lora_adapter;  // path and scale, in option order
    std::string lora_base;

    std::vector<vemba_control_vector_load_info> control_vectors;
    int32_t control_vector_layer_start = -1;  // <= 0 means 1
    int32_t control_vector_layer_end   = -1;  // <= 0 means the model's layer count

    int32_t ppl_stride             = 0;
    int32_t ppl_output_type        = 0;
    bool    hellaswag              = false;
    size_t  hellaswag_tasks        = 400;
    bool    winogrande             = false;
    size_t  winogrande_tasks       = 0;
    bool    multiple_choice        = false;
    size_t  multiple_choice_tasks  = 0;
    bool    kl_divergence          = false;

    bool random_prompt             = false;
    bool use_color                 = false;
    bool interactive               = false;
    bool interactive_specials      = false;
    bool conversation              = false;
    bool chatml                    = false;
    bool prompt_cache_all          = false;
    bool prompt_cache_ro           = false;
    bool embedding                 = false;
    bool escape                    = false;
    bool interactive_first         = false;
    bool multiline_input           = false;
    bool simple_io                 = false;
    bool cont_batching             = true;
    bool flash_attn                = false;
    bool input_prefix_bos          = false;
    bool ignore_eos                = false;
    bool instruct                  = false;
    bool logits_all                = false;
    bool use_mmap                  = true;
    bool use_mlock                 = false;
    bool verbose_prompt            = false;
    bool display_prompt            = true;
    bool infill                    = false;
    bool dump_kv_cache             = false;
    bool no_kv_offload             = false;
    bool warmup                    = true;  // no option sets it
    bool check_tensors             = false;

    std::string cache_type_k       = "f16";
    std::string cache_type_v       = "f16";

    std::string mmproj;
    std::vector<std::string> image;
};

// ---------------------------------------------------------------------------------------------
// The option parser

// Parses argv into params. On a bad command line writes the reason and the help text (with the
// built-in defaults) and ends the process with status 1; -h and --version end it with status 0.
// Returns true otherwise.
bool gpt_params_parse(int argc, char ** argv, gpt_params & params);

// The option loop and the checks after it. Throws std::invalid_argument with the message on a
// bad command line; returns true.
bool gpt_params_parse_ex(int argc, char ** argv, gpt_params & params);

// Handles the one option arg found at argv[i] (arg is argv[i] with '_' folded to '-' after a
// leading "--"), advancing i past the values it consumes. Returns false when arg is no option;
// sets invalid_param when a value is missing or bad.
bool gpt_params_find_arg(int argc, char ** argv, const std::string & arg, gpt_params & params,
                         int & i, bool & invalid_param);

// Writes the help text with the defaults of params to standard output; argv[0] names the program.
void gpt_print_usage(int argc, char ** argv, const gpt_params & params);

// Fills an empty model path from the hub file, the URL or the built-in default. Throws
// std::invalid_argument when a hub repository has neither a file nor a model path.
void gpt_params_handle_model_default(gpt_params & params);

// Rewrites \n \r \t \' \" \\ and \xHH in place; other backslashes stay as they are.
void process_escapes(std::string & input);

// Appends the override KEY=TYPE:VALUE (TYPE one of int, float, bool, str). Returns false after a
// message on standard error when the text is malformed; overrides is then unchanged.
bool parse_kv_override(const char * data, std::vector<vemba_model_kv_override> & overrides);

// Splits at every delimiter; the remainder after the last one is always a part (so "" gives one
// empty part).
std::vector<std::string> string_split(std::string input, char separator);

// Sampler names and letters. Unknown names and letters are skipped; order and repetitions stay.
std::vector<vemba_sampler_type> sampler_types_from_names(const std::vector<std::string> & names,
                                                         bool allow_alt_names);
std::vector<vemba_sampler_type> sampler_types_from_chars(const std::string & chars);
// The canonical name ("top_k", ...) of a kind; empty for any other value.
std::string sampler_type_to_name_string(vemba_sampler_type sampler_type);

// The element type of a key-value cache named "f32", "f16", "q8_0", "q4_0", "q4_1", "iq4_nl",
// "q5_0" or "q5_1". Throws std::runtime_error "Invalid cache type: <name>" for any other name.
tezo_type kv_cache_type_from_str(const std::string & s);

// ---------------------------------------------------------------------------------------------
// Model and context set-up

// The model library's load parameters from params: its defaults, with n_gpu_layers taken only
// when it is not -1. The result points into params (tensor split, remote servers, overrides),
// which must outlive the load. A non-empty kv_overrides must end with an empty-key record
// (the parser appends it); a missing one is a fatal assertion.
vemba_model_params vemba_model_params_from_gpt_params(const gpt_params & params);

// The context parameters from params; n_threads_batch -1 means n_threads. Throws
// std::runtime_error "Invalid cache type: <name>" when cache_type_k or cache_type_v names no
// cache type. The result borrows params.cb_eval_user_data.
vemba_context_params vemba_context_params_from_gpt_params(const gpt_params & params);

// Loads the model (from the hub when hf_repo and hf_file are set, else from model_url when set,
// else from the file at params.model), creates its context, applies the control vectors over
// their layer range and the adapters, bans the end-of-sequence token when ignore_eos is set and,
// with warmup, runs one short decode and clears what it left. Writes back into params: a
// control-vector layer range of 0 or less becomes 1 .. the model's layer count, and ignore_eos
// adds the end-of-sequence token to sparams.logit_bias at negative infinity (when the model has
// one). Returns (model, context), both owned by the caller: free the context (vemba_free) before
// the model (vemba_free_model). Any failing step returns (null, null) with nothing left
// allocated, after a message that begins with the reporting function's name (on standard error,
// or in the model library's log for what that library refused).
std::tuple<vemba_model *, vemba_context *> vemba_init_from_gpt_params(gpt_params & params);

// ---------------------------------------------------------------------------------------------
// Tokens and batches

// The tokens of text: add_special adds the vocabulary's begin and end tokens as it asks,
// parse_special reads the texts of special tokens as those tokens. Throws std::runtime_error
// when the model cannot tokenize the text (text its vocabulary cannot express, a model without a
// vocabulary, a text of 2^31 - 2 bytes or more); the model library has logged why.
std::vector<vemba_token> vemba_tokenize(const vemba_model * model, const std::string & text, bool add_special,
                                        bool parse_special = false);
// The same over ctx's model.
std::vector<vemba_token> vemba_tokenize(const vemba_context * ctx, const std::string & text, bool add_special,
                                        bool parse_special = false);

// The text of token over ctx's model (control tokens only when special is set), as a string.
std::string vemba_token_to_piece(const vemba_context * ctx, vemba_token token, bool special = true);

// The pieces of tokens joined, special tokens rendered. The SentencePiece form drops one leading
// space of the first text token (the one after a leading begin token), which the tokenizer put
// there; the byte-pair form keeps every byte.
std::string vemba_detokenize_spm(const vemba_context * ctx, const std::vector<vemba_token> & tokens);
std::string vemba_detokenize_bpe(const vemba_context * ctx, const std::vector<vemba_token> & tokens);

// Whether a tokenized prompt should begin with the begin token: the vocabulary's setting, or,
// when the file does not say, true for SentencePiece vocabularies only.
bool vemba_should_add_bos_token(const vemba_model * model);

// Empties the batch (its arrays stay).
void vemba_batch_clear(vemba_batch & batch);
// Appends one token at position pos to the sequences seq_ids, with an output when logits is set.
// Nothing is checked: the batch (from vemba_batch_init) must have room for one more token and for
// seq_ids.size() sequence ids per token.
void vemba_batch_add(vemba_batch & batch, vemba_token id, int32_t pos, const std::vector<int32_t> & seq_ids,
                     bool logits);

// ---------------------------------------------------------------------------------------------
// Text, embedding and file helpers

// "system_info: n_threads = ... / <hardware threads> | <the library's feature line>".
std::string get_system_info(const gpt_params & params);

// True when name is safe as one file name inside a folder: 1 to 255 bytes of well-formed UTF-8
// (no overlong forms, surrogates or cut sequences), no control characters, no path separators or
// characters that file systems reserve, no leading space, no trailing space or dot, no "..", not
// ".".
bool validate_file_name(const std::string & filename);

// Creates the folders of path before its last '/' (mode 0755) that are missing. True when path is
// an existing folder or every folder could be made; false when path or one of its prefixes exists
// as something other than a folder or a folder cannot be made.
bool create_directory_with_parents(const std::string & path);

// text without the leading and trailing characters that isspace accepts.
std::string string_strip(const std::string & str);

// One of ten opening words, chosen by one draw of rng.
std::string gpt_random_prompt(std::mt19937 & rng);

// out = inp / |inp| (zeros for a zero vector); n floats each.
void vemba_embd_normalize(const float * inp, float * out, int n);
// The cosine of the angle between a and b; not-a-number when either is zero or n is 0.
float vemba_embd_similarity_cos(const float * embd1, const float * embd2, int n);

// ---------------------------------------------------------------------------------------------
// Model download
//
// Messages go to standard error and begin with the reporting function's name. A URL's user name
// and password never appear in them, nor in the metadata file: both show "********" in their
// place. Only http and https URLs are fetched, and redirects stay within those two schemes.

// The environment variable that holds the model hub's base address (ending in '/'). There is no
// built-in default: the hub functions fail, naming it, when it is not set.
#define VEMBA_HUB_BASE_ENV "VEMBA_HUB_BASE"

// Makes path a current copy of url. A HEAD request decides whether a copy already at path (with
// its metadata file path + ".json", which records the URL, entity tag and modification time) is
// current; otherwise the body is fetched into path + ".downloadInProgress", which replaces path
// only after a complete 2xx transfer of a file that reads as a model file. A failed transfer
// leaves path and its metadata as they were. When the server cannot be reached, or answers the
// HEAD request with another status than 200 and the download then fails, an existing copy is
// used after a warning. Returns true when path holds the copy to use; false after a message.
// Safe to call from several threads for different paths.
bool vemba_download_file(const std::string & url, const std::string & path);

// Downloads model_url to path_model with vemba_download_file and, for a split model, the other
// splits beside it (one thread each, named like the first with their own split numbers), then
// loads the model from path_model. Returns an owned model (vemba_free_model), or null after a
// message.
vemba_model * vemba_load_model_from_url(const char * model_url, const char * path_model,
                                        const vemba_model_params & params);

// vemba_load_model_from_url with the URL <hub base><repo>/resolve/main/<file>, the hub base
// taken from the environment variable VEMBA_HUB_BASE_ENV names. Null after a message when it is
// unset, empty or does not end in '/'.
vemba_model * vemba_load_model_from_hf(const char * repo, const char * file, const char * path_model,
                                       const vemba_model_params & params);

// ---------------------------------------------------------------------------------------------
// Control vectors

// Directions for layers 1 .. (data.size() / n_embd): layer N at offset n_embd * (N - 1). n_embd
// is -1 when loading failed or nothing was loaded; data is then empty.
struct vemba_control_vector_directions {
    int32_t            n_embd = -1;
    std::vector<float> data;
};

// Reads one control-vector file: every tensor must be a one-dimensional F32 vector of one width;
// tensors named "direction.N" (N from 1 to 65536) give layer N's direction, times the strength.
// Failure (with a message on standard error) gives n_embd -1.
vemba_control_vector_directions vemba_control_vector_load_one(const vemba_control_vector_load_info & info);

// Reads every file and sums their directions; all must agree in width and highest layer. Any
// failure, or an empty list, gives n_embd -1 after a message.
vemba_control_vector_directions vemba_control_vector_load(const std::vector<vemba_control_vector_load_info> & load_infos);
