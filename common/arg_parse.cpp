// The common command line: the option loop, one handler per group of options, and the checks
// after the loop.
#include "common.h"
#include "json_schema_to_grammar.h"
#include "log.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// The option at argv[i] and the values after it.
struct arg_reader {
    // i and invalid_param refer to the caller's variables: moving i here is what makes the loop in
    // gpt_params_parse_ex skip the values an option has used.
    int     argc;
    char ** argv;
    int &   i;
    bool &  invalid_param;

    // Moves to the next argument; a missing one marks the option invalid.
    bool next() {
        // With no argument left, i ends up equal to argc, so value() may be called only after
        // next() has returned true.
        if (++i >= argc) {
            invalid_param = true;
            return false;
        }
        return true;
    }
    const char * value() const { return argv[i]; }
    // Returns true because a handler's result means "this option is mine", not "it was correct".
    // That lets a handler end with "return r.invalid()"; false would send the argument on to the
    // other handlers and finally report it as unknown.
    bool invalid() {
        invalid_param = true;
        return true;
    }
};

// A number read as int but stored in a count: a negative one is out of range, like any other.
size_t to_count(const char * text) {
    // The sign has to be tested while the value is still an int; after the conversion, -1 would be
    // a huge valid size_t.
    const int value = std::stoi(text);
    if (value < 0) {
        throw std::out_of_range("negative count");
    }
    return (size_t) value;
}

// A seed is 32 bits; -1 and the other negative forms stand for their two's complement.
uint32_t to_seed(const char * text) {
    // A 64-bit read holds both the signed and the unsigned 32-bit range. "-1" and "4294967295"
    // give the same seed, while "4294967296" is refused.
    const long long value = std::stoll(text);
    if (value < INT32_MIN || value > (long long) UINT32_MAX) {
        throw std::out_of_range("seed");
    }
    return (uint32_t) value;
}

// Zero or a negative number asks for as many threads as the hardware reports, a figure the
// standard allows to be 0 when it is not known.
int32_t to_thread_count(const char * text) {
    const int value = std::stoi(text);
    return value > 0 ? value : (int32_t) std::thread::hardware_concurrency();
}

// The whole content of a file. A missing or unreadable file (or a folder) gives the failure
// message; the option then fails.
bool read_file(const char * name, std::string & content) {
    struct stat info;
    std::ifstream file;
    // A folder has to be ruled out before opening, because on Linux opening one as a stream can
    // succeed and fail only at the read. Leaving the stream closed sends a missing file and a
    // folder to the same message.
    if (stat(name, &info) == 0 && !S_ISDIR(info.st_mode)) {
        file.open(name, std::ios::in | std::ios::binary);
    }
    if (!file.is_open()) {
        fprintf(stderr, "error: failed to open file '%s'\n", name);
        return false;
    }
    // Copies raw bytes, white space included. An empty file gives an empty string and counts as
    // success.
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // Catches a read that broke off after a good open. The content may be partial then, so callers
    // use it only when the result is true.
    if (file.bad()) {
        fprintf(stderr, "error: failed to open file '%s'\n", name);
        return false;
    }
    return true;
}

// Removes the newline an editor puts at the end of a file, and just that one: "a\n\n" becomes
// "a\n".
void drop_one_trailing_newline(std::string & text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
}

// These compare with C strings and must not be given a null pointer. Tables whose second spelling
// may be null therefore test for it themselves before comparing.
bool is(const std::string & arg, const char * a) { return arg == a; }
bool is(const std::string & arg, const char * a, const char * b) { return arg == a || arg == b; }
bool is(const std::string & arg, const char * a, const char * b, const char * c) {
    return arg == a || arg == b || arg == c;
}

// Counts, sizes, threads and the seed.
bool parse_count_option(const std::string & arg, arg_reader & r, gpt_params & params) {
    // Each row ties the spellings of an option to the field it fills through a member pointer, so
    // a new plain integer option needs one row and no code.
    struct int_option {
        const char * a;
        const char * b;
        int32_t gpt_params::* field;
    };
    static const int_option k_int_options[] = {
        { "-n",            "--n-predict",   &gpt_params::n_predict     },
        { "-c",            "--ctx-size",    &gpt_params::n_ctx         },
        { "--grp-attn-n",  "-gan",          &gpt_params::grp_attn_n    },
        { "--grp-attn-w",  "-gaw",          &gpt_params::grp_attn_w    },
        { "--yarn-orig-ctx", nullptr,       &gpt_params::yarn_orig_ctx },
        { "-b",            "--batch-size",  &gpt_params::n_batch       },
        { "-ub",           "--ubatch-size", &gpt_params::n_ubatch      },
        { "--keep",        nullptr,         &gpt_params::n_keep        },
        { "--draft",       nullptr,         &gpt_params::n_draft       },
        { "--chunks",      nullptr,         &gpt_params::n_chunks      },
        { "-np",           "--parallel",    &gpt_params::n_parallel    },
        { "-ns",           "--sequences",   &gpt_params::n_sequences   },
        { "--ppl-stride",  nullptr,         &gpt_params::ppl_stride    },
        { "-ptc",          "--print-token-count", &gpt_params::n_print },
        { "--ppl-output-type", nullptr,     &gpt_params::ppl_output_type },
    };
    for (const int_option & o : k_int_options) {
        // The null test comes first, since comparing a std::string with a null pointer is
        // undefined.
        if (arg == o.a || (o.b != nullptr && arg == o.b)) {
            // The result is true even if the value is missing: the option was recognised, and
            // invalid_param carries the failure to gpt_params_parse_ex.
            if (r.next()) {
                // A number too large for int throws out_of_range, which gpt_params_parse_ex turns
                // into an invalid parameter. Text with no number throws invalid_argument, which
                // passes through to gpt_params_parse.
                params.*o.field = std::stoi(r.value());
            }
            return true;
        }
    }

    // A table of its own, because these fields are size_t and have to go through to_count to
    // refuse negative numbers.
    struct count_option {
        const char * a;
        size_t gpt_params::* field;
    };
    static const count_option k_count_options[] = {
        { "--hellaswag-tasks",       &gpt_params::hellaswag_tasks       },
        { "--winogrande-tasks",      &gpt_params::winogrande_tasks      },
        { "--multiple-choice-tasks", &gpt_params::multiple_choice_tasks },
    };
    for (const count_option & o : k_count_options) {
        if (arg == o.a) {
            if (r.next()) {
                params.*o.field = to_count(r.value());
            }
            return true;
        }
    }

    struct thread_option {
        const char * a;
        const char * b;
        int32_t gpt_params::* field;
    };
    static const thread_option k_thread_options[] = {
        { "-t",   "--threads",             &gpt_params::n_threads             },
        { "-tb",  "--threads-batch",       &gpt_params::n_threads_batch       },
        { "-td",  "--threads-draft",       &gpt_params::n_threads_draft       },
        { "-tbd", "--threads-batch-draft", &gpt_params::n_threads_batch_draft },
    };
    for (const thread_option & o : k_thread_options) {
        // Each row of this table has both spellings, so is() can be used without a null test.
        if (is(arg, o.a, o.b)) {
            if (r.next()) {
                params.*o.field = to_thread_count(r.value());
            }
            return true;
        }
    }

    if (is(arg, "-s", "--seed")) {
        if (r.next()) {
            // The seed is kept in two places, the general and the sampling parameters, and both
            // must get the same value.
            params.seed = params.sparams.seed = to_seed(r.value());
        }
        return true;
    }
    if (is(arg, "--p-split", "-ps")) {
        if (r.next()) {
            params.p_split = std::stof(r.value());
        }
        return true;
    }
    return false;
}

// RoPE, YaRN, pooling and the cache.
bool parse_context_option(const std::string & arg, arg_reader & r, gpt_params & params) {
    struct float_option {
        const char * a;
        const char * b;
        float gpt_params::* field;
    };
    // The values are stored as read, without a range check here.
    static const float_option k_float_options[] = {
        { "--rope-freq-base",   nullptr, &gpt_params::rope_freq_base   },
        { "--rope-freq-scale",  nullptr, &gpt_params::rope_freq_scale  },
        { "--yarn-ext-factor",  nullptr, &gpt_params::yarn_ext_factor  },
        { "--yarn-attn-factor", nullptr, &gpt_params::yarn_attn_factor },
        { "--yarn-beta-fast",   nullptr, &gpt_params::yarn_beta_fast   },
        { "--yarn-beta-slow",   nullptr, &gpt_params::yarn_beta_slow   },
        { "--defrag-thold",     "-dt",   &gpt_params::defrag_thold     },
    };
    for (const float_option & o : k_float_options) {
        if (arg == o.a || (o.b != nullptr && arg == o.b)) {
            if (r.next()) {
                params.*o.field = std::stof(r.value());
            }
            return true;
        }
    }

    if (is(arg, "--rope-scale")) {
        if (r.next()) {
            // The inverse of --rope-freq-scale: a scale of 4 stores 0.25. Both options write the
            // same field, so the later one on the command line wins.
            params.rope_freq_scale = 1.0f / std::stof(r.value());
        }
        return true;
    }
    if (is(arg, "--rope-scaling")) {
        if (r.next()) {
            const std::string value = r.value();
            if (value == "none") {
                params.rope_scaling_type = VEMBA_ROPE_SCALING_TYPE_NONE;
            } else if (value == "linear") {
                params.rope_scaling_type = VEMBA_ROPE_SCALING_TYPE_LINEAR;
            } else if (value == "yarn") {
                params.rope_scaling_type = VEMBA_ROPE_SCALING_TYPE_YARN;
            } else {
                // An unknown name leaves the earlier setting alone and marks the option invalid,
                // which ends the parse.
                r.invalid();
            }
        }
        return true;
    }
    if (is(arg, "--pooling")) {
        if (r.next()) {
            const std::string value = r.value();
            if (value == "none") {
                // The names are matched exactly, including case; anything outside these three is
                // invalid.
                params.pooling_type = VEMBA_POOLING_TYPE_NONE;
            } else if (value == "mean") {
                params.pooling_type = VEMBA_POOLING_TYPE_MEAN;
            } else if (value == "cls") {
                params.pooling_type = VEMBA_POOLING_TYPE_CLS;
            } else {
                r.invalid();
            }
        }
        return true;
    }
    return false;
}

// The sampling settings, the logit bias, grammars and guidance.
bool parse_sampling_option(const std::string & arg, arg_reader & r, gpt_params & params) {
    vemba_sampling_params & sparams = params.sparams;

    // The same kind of table as for the context options, but its member pointers lead into the
    // sampling parameters.
    struct float_option {
        const char * a;
        float vemba_sampling_params::* field;
    };
    static const float_option k_float_options[] = {
        { "--top-p",             &vemba_sampling_params::top_p             },
        { "--min-p",             &vemba_sampling_params::min_p             },
        { "--tfs",               &vemba_sampling_params::tfs_z             },
        { "--typical",           &vemba_sampling_params::typical_p         },
        { "--repeat-penalty",    &vemba_sampling_params::repeat_penalty    },
        { "--frequency-penalty", &vemba_sampling_params::frequency_penalty },
        { "--presence-penalty",  &vemba_sampling_params::presence_penalty  },
        { "--dynatemp-range",    &vemba_sampling_params::dynatemp_range    },
        { "--dynatemp-exp",      &vemba_sampling_params::dynatemp_exponent },
        { "--mirostat-lr",       &vemba_sampling_params::mirostat_eta      },
        { "--mirostat-ent",      &vemba_sampling_params::mirostat_tau      },
        { "--cfg-scale",         &vemba_sampling_params::cfg_scale         },
    };
    for (const float_option & o : k_float_options) {
        if (arg == o.a) {
            if (r.next()) {
                sparams.*o.field = std::stof(r.value());
            }
            return true;
        }
    }

    if (is(arg, "--top-k")) {
        if (r.next()) {
            sparams.top_k = std::stoi(r.value());
        }
        return true;
    }
    if (is(arg, "--mirostat")) {
        if (r.next()) {
            sparams.mirostat = std::stoi(r.value());
        }
        return true;
    }
    if (is(arg, "--repeat-last-n")) {
        if (r.next()) {
            sparams.repeat_last_n = std::stoi(r.value());
            // The history of earlier tokens must be at least as long as the window the penalties
            // look at. It can only grow here: a window of 256 raises an n_prev of 64 to 256, while
            // a window of 16 leaves it at 64.
            sparams.n_prev        = std::max(sparams.n_prev, sparams.repeat_last_n);
        }
        return true;
    }
    if (is(arg, "--temp")) {
        if (r.next()) {
            // Negative temperatures are stored as 0, so -0.5 and 0 mean the same from here on.
            sparams.temp = std::max(std::stof(r.value()), 0.0f);
        }
        return true;
    }
    if (is(arg, "--samplers")) {
        if (r.next()) {
            // The names are separated by ';'. This option and --sampling-seq both replace the
            // whole list, so the last one given counts.
            sparams.samplers = sampler_types_from_names(string_split(r.value(), ';'), true);
        }
        return true;
    }
    if (is(arg, "--sampling-seq")) {
        if (r.next()) {
            sparams.samplers = sampler_types_from_chars(r.value());
        }
        return true;
    }
    if (is(arg, "-l", "--logit-bias")) {
        if (r.next()) {
            // Expects a token id, a sign and a number in one argument: "15043+1.5" stores 1.5 for
            // token 15043, and "15043-1" stores -1.
            std::stringstream ss(r.value());
            vemba_token key  = 0;
            char        sign = 0;
            std::string value;
            try {
                // Each step runs only if the one before it worked, so a missing sign or an empty
                // number, as in "15043+", ends in the invalid branch.
                if (ss >> key && ss >> sign && std::getline(ss, value) && (sign == '+' || sign == '-')) {
                    // Giving the same token again replaces its bias; the values are not added up.
                    sparams.logit_bias[key] = std::stof(value) * (sign == '-' ? -1.0f : 1.0f);
                } else {
                    r.invalid();
                }
            } catch (const std::exception &) {
                // A bias with no number in it or one too large for a float ends here, so
                // out_of_range does not travel to the handler in gpt_params_parse_ex.
                r.invalid();
            }
        }
        return true;
    }
    if (is(arg, "--grammar")) {
        if (r.next()) {
            // Replaces the grammar, whereas --grammar-file adds to it. The order therefore
            // matters: this option first and the file second joins the two, while the reverse
            // keeps this text alone.
            sparams.grammar = r.value();
        }
        return true;
    }
    if (is(arg, "--grammar-file")) {
        std::string content;
        if (r.next()) {
            if (read_file(r.value(), content)) {
                sparams.grammar += content;
            } else {
                r.invalid();
            }
        }
        return true;
    }
    if (is(arg, "-j", "--json-schema")) {
        if (r.next()) {
            // A value that is not JSON, or a schema the converter refuses, fails the option with
            // the reason.
            try {
                // The ordered JSON type keeps the properties in the order they were written, so
                // the converter sees them that way. The result replaces any grammar given earlier.
                sparams.grammar = json_schema_to_grammar(nlohmann::ordered_json::parse(r.value()));
            } catch (const std::exception & e) {
                fprintf(stderr, "error: %s\n", e.what());
                r.invalid();
            }
        }
        return true;
    }
    if (is(arg, "--cfg-negative-prompt")) {
        if (r.next()) {
            sparams.cfg_negative_prompt = r.value();
        }
        return true;
    }
    if (is(arg, "--cfg-negative-prompt-file")) {
        std::string content;
        if (r.next()) {
            if (read_file(r.value(), content)) {
                // Added to the text already there, and the newline is then taken off the joined
                // text.
                sparams.cfg_negative_prompt += content;
                drop_one_trailing_newline(sparams.cfg_negative_prompt);
            } else {
                r.invalid();
            }
        }
        return true;
    }
    if (is(arg, "--penalize-nl")) {
        sparams.penalize_nl = true;
        return true;
    }
    return false;
}

// Texts, files, models, adapters, control vectors and overrides.
bool parse_source_option(const std::string & arg, arg_reader & r, gpt_params & params) {
    struct text_option {
        const char * a;
        const char * b;
        std::string gpt_params::* field;
    };
    // These values are stored as text without a check, so a wrong path or name is not noticed
    // during parsing. Repeating an option replaces its earlier value.
    static const text_option k_text_options[] = {
        { "-p",           "--prompt",               &gpt_params::prompt               },
        { "--prompt-cache", nullptr,                &gpt_params::path_prompt_cache    },
        { "-m",           "--model",                &gpt_params::model                },
        { "-md",          "--model-draft",          &gpt_params::model_draft          },
        { "-a",           "--alias",                &gpt_params::model_alias          },
        { "-mu",          "--model-url",            &gpt_params::model_url            },
        { "-hfr",         "--hf-repo",              &gpt_params::hf_repo              },
        { "-hff",         "--hf-file",              &gpt_params::hf_file              },
        { "--lora-base",  nullptr,                  &gpt_params::lora_base            },
        { "--mmproj",     nullptr,                  &gpt_params::mmproj               },
        { "--rpc",        nullptr,                  &gpt_params::rpc_servers          },
        { "-lcs",         "--lookup-cache-static",  &gpt_params::lookup_cache_static  },
        { "-lcd",         "--lookup-cache-dynamic", &gpt_params::lookup_cache_dynamic },
        { "--save-all-logits", "--kl-divergence-base", &gpt_params::logits_file       },
        { "--in-prefix",  nullptr,                  &gpt_params::input_prefix         },
        { "--in-suffix",  nullptr,                  &gpt_params::input_suffix         },
        // Cache type names are checked when the context is made.
        { "-ctk",         "--cache-type-k",         &gpt_params::cache_type_k         },
        { "-ctv",         "--cache-type-v",         &gpt_params::cache_type_v         },
    };
    for (const text_option & o : k_text_options) {
        if (arg == o.a || (o.b != nullptr && arg == o.b)) {
            if (r.next()) {
                params.*o.field = r.value();
            }
            return true;
        }
    }

    if (is(arg, "-r", "--reverse-prompt")) {
        if (r.next()) {
            // Can be given several times; each use adds one more entry.
            params.antiprompt.emplace_back(r.value());
        }
        return true;
    }
    if (is(arg, "--image")) {
        if (r.next()) {
            params.image.emplace_back(r.value());
        }
        return true;
    }
    if (is(arg, "-ld", "--logdir")) {
        if (r.next()) {
            params.logdir = r.value();
            // The folder gets a closing slash so that a file name can be put straight after it:
            // "logs" becomes "logs/". An empty value stays empty, as a slash alone would mean the
            // root folder.
            if (!params.logdir.empty() && params.logdir.back() != '/') {
                params.logdir += '/';
            }
        }
        return true;
    }
    if (is(arg, "-f", "--file")) {
        std::string content;
        if (r.next()) {
            if (read_file(r.value(), content)) {
                params.prompt_file = r.value();
                // The file's text goes after any prompt given so far, so "-p" followed by "-f"
                // joins the two. A later "-p" replaces the whole prompt.
                params.prompt += content;
                drop_one_trailing_newline(params.prompt);
            } else {
                r.invalid();
            }
        }
        return true;
    }
    if (is(arg, "-bf", "--binary-file")) {
        std::string content;
        if (r.next()) {
            if (read_file(r.value(), content)) {
                params.prompt_file = r.value();
                // Unlike --file, this replaces the prompt and keeps every byte, including a
                // closing newline that may belong to the data.
                params.prompt      = content;
                fprintf(stderr, "Read %zu bytes from binary file %s\n", content.size(), r.value());
            } else {
                r.invalid();
            }
        }
        return true;
    }
    if (is(arg, "--lora")) {
        if (r.next()) {
            params.lora_adapter.emplace_back(r.value(), 1.0f);
            // An adapter switches mapping off, as --no-mmap does. No option switches it back on,
            // so the order of the arguments makes no difference.
            params.use_mmap = false;
        }
        return true;
    }
    if (is(arg, "--lora-scaled")) {
        if (r.next()) {
            // Points into argv, so it stays good when next() moves on to the scale.
            const char * path = r.value();
            if (r.next()) {
                // The adapter is added only once both values are present; with the scale missing,
                // the list and the mapping setting remain as they were.
                params.lora_adapter.emplace_back(path, std::stof(r.value()));
                params.use_mmap = false;
            }
        }
        return true;
    }
    if (is(arg, "--control-vector")) {
        if (r.next()) {
            params.control_vectors.push_back({ 1.0f, r.value() });
        }
        return true;
    }
    if (is(arg, "--control-vector-scaled")) {
        if (r.next()) {
            const char * path = r.value();
            if (r.next()) {
                // The strength comes first in this structure and the path second, the reverse of
                // the order on the command line.
                params.control_vectors.push_back({ std::stof(r.value()), path });
            }
        }
        return true;
    }
    if (is(arg, "--control-vector-layer-range")) {
        if (r.next()) {
            // Held in a local until the end of the range is known to be there, so a missing second
            // value leaves both fields untouched.
            const int start = std::stoi(r.value());
            if (r.next()) {
                params.control_vector_layer_start = start;
                params.control_vector_layer_end   = std::stoi(r.value());
            }
        }
        return true;
    }
    if (is(arg, "--override-kv")) {
        if (r.next()) {
            // The list is filled here without an end marker; gpt_params_parse_ex adds that after
            // the loop.
            if (!parse_kv_override(r.value(), params.kv_overrides)) {
                fprintf(stderr, "error: Invalid type for KV override: %s\n", r.value());
                r.invalid();
            }
        }
        return true;
    }
    return false;
}

// GPU placement and NUMA. This build offers no multi-GPU placement, so those settings only warn.
bool parse_device_option(const std::string & arg, arg_reader & r, gpt_params & params) {
    if (is(arg, "--gpu-layers", "-ngl", "--n-gpu-layers")) {
        if (r.next()) {
            // The number is stored even in a build without GPU support; the user gets a warning,
            // and the parse goes on.
            params.n_gpu_layers = std::stoi(r.value());
            if (!vemba_supports_gpu_offload()) {
                fprintf(stderr, "warning: not compiled with GPU offload support, "
                                "--n-gpu-layers option will be ignored\n");
            }
        }
        return true;
    }
    if (is(arg, "--gpu-layers-draft", "-ngld", "--n-gpu-layers-draft")) {
        if (r.next()) {
            params.n_gpu_layers_draft = std::stoi(r.value());
            if (!vemba_supports_gpu_offload()) {
                fprintf(stderr, "warning: not compiled with GPU offload support, "
                                "--n-gpu-layers-draft option will be ignored\n");
            }
        }
        return true;
    }
    if (is(arg, "--main-gpu", "-mg")) {
        if (r.next()) {
            // Stored as given, with no check against the number of devices.
            params.main_gpu = std::stoi(r.value());
            fprintf(stderr, "warning: vembakit was compiled without multi-GPU support. "
                            "Setting the main GPU has no effect.\n");
        }
        return true;
    }
    if (is(arg, "--split-mode", "-sm")) {
        if (r.next()) {
            const std::string value = r.value();
            if (value == "none") {
                params.split_mode = VEMBA_SPLIT_MODE_NONE;
            } else if (value == "layer") {
                params.split_mode = VEMBA_SPLIT_MODE_LAYER;
            } else if (value == "row") {
                params.split_mode = VEMBA_SPLIT_MODE_ROW;
            } else {
                // Returns before the warning below, so an unknown mode is reported as an invalid
                // parameter and not as a setting without effect.
                return r.invalid();
            }
            fprintf(stderr, "warning: vembakit was compiled without multi-GPU support. "
                            "Setting the split mode has no effect.\n");
        }
        return true;
    }
    if (is(arg, "--tensor-split", "-ts")) {
        if (r.next()) {
            const std::string value = r.value();
            // A run of commas or slashes counts as one separator, so "3,1" and "3/1" both give the
            // parts "3" and "1". The -1 below asks for the text between the matches, not for the
            // matches.
            const std::regex separators{ "[,/]+" };
            const std::vector<std::string> parts{
                std::sregex_token_iterator(value.begin(), value.end(), separators, -1), std::sregex_token_iterator() };
            // The smaller of the device limit and the array's length, so the loop below cannot
            // write past the end of tensor_split.
            const size_t n_devices = std::min(vemba_max_devices(), std::size(params.tensor_split));
            // More shares than devices is an error and none are dropped: with a limit of one
            // device, "3,1" is invalid.
            if (parts.size() > n_devices) {
                return r.invalid();
            }
            for (size_t d = 0; d < n_devices; ++d) {
                // Devices without a share are set to 0, which also clears what an earlier
                // --tensor-split left there.
                params.tensor_split[d] = d < parts.size() ? std::stof(parts[d]) : 0.0f;
            }
            fprintf(stderr, "warning: vembakit was compiled without multi-GPU support. "
                            "Setting a tensor split has no effect.\n");
        }
        return true;
    }
    if (is(arg, "--numa")) {
        if (r.next()) {
            const std::string value = r.value();
            // An empty argument, as in --numa "", counts as "distribute"; leaving the argument out
            // altogether is still an error.
            if (value == "distribute" || value.empty()) {
                params.numa = TEZO_NUMA_STRATEGY_DISTRIBUTE;
            } else if (value == "isolate") {
                params.numa = TEZO_NUMA_STRATEGY_ISOLATE;
            } else if (value == "numactl") {
                params.numa = TEZO_NUMA_STRATEGY_NUMACTL;
            } else {
                r.invalid();
            }
        }
        return true;
    }
    return false;
}

// The options without a value.
bool parse_flag_option(const std::string & arg, gpt_params & params) {
    // The value column is there because some options switch a setting off: --no-mmap and
    // --no-display-prompt store false.
    struct flag_option {
        const char * a;
        const char * b;
        bool gpt_params::* field;
        bool value;
    };
    static const flag_option k_flags[] = {
        { "-e",    "--escape",               &gpt_params::escape,               true  },
        { "--prompt-cache-all", nullptr,     &gpt_params::prompt_cache_all,     true  },
        { "--prompt-cache-ro",  nullptr,     &gpt_params::prompt_cache_ro,      true  },
        { "-i",    "--interactive",          &gpt_params::interactive,          true  },
        { "--interactive-specials", nullptr, &gpt_params::interactive_specials, true  },
        { "--embedding",        nullptr,     &gpt_params::embedding,            true  },
        { "--interactive-first", nullptr,    &gpt_params::interactive_first,    true  },
        { "-ins",  "--instruct",             &gpt_params::instruct,             true  },
        { "-cnv",  "--conversation",         &gpt_params::conversation,         true  },
        { "-cml",  "--chatml",               &gpt_params::chatml,               true  },
        { "--infill",           nullptr,     &gpt_params::infill,               true  },
        { "-dkvc", "--dump-kv-cache",        &gpt_params::dump_kv_cache,        true  },
        { "-nkvo", "--no-kv-offload",        &gpt_params::no_kv_offload,        true  },
        { "--multiline-input",  nullptr,     &gpt_params::multiline_input,      true  },
        { "--simple-io",        nullptr,     &gpt_params::simple_io,            true  },
        { "-cb",   "--cont-batching",        &gpt_params::cont_batching,        true  },
        { "-fa",   "--flash-attn",           &gpt_params::flash_attn,           true  },
        { "--color",            nullptr,     &gpt_params::use_color,            true  },
        { "--mlock",            nullptr,     &gpt_params::use_mlock,            true  },
        { "--no-mmap",          nullptr,     &gpt_params::use_mmap,             false },
        { "--verbose-prompt",   nullptr,     &gpt_params::verbose_prompt,       true  },
        { "--no-display-prompt", nullptr,    &gpt_params::display_prompt,       false },
        { "--perplexity", "--all-logits",    &gpt_params::logits_all,           true  },
        { "--check-tensors",    nullptr,     &gpt_params::check_tensors,        true  },
        { "--hellaswag",        nullptr,     &gpt_params::hellaswag,            true  },
        { "--winogrande",       nullptr,     &gpt_params::winogrande,           true  },
        { "--multiple-choice",  nullptr,     &gpt_params::multiple_choice,      true  },
        { "--kl-divergence",    nullptr,     &gpt_params::kl_divergence,        true  },
        { "--ignore-eos",       nullptr,     &gpt_params::ignore_eos,           true  },
        { "--random-prompt",    nullptr,     &gpt_params::random_prompt,        true  },
        { "--in-prefix-bos",    nullptr,     &gpt_params::input_prefix_bos,     true  },
    };
    for (const flag_option & o : k_flags) {
        if (arg == o.a || (o.b != nullptr && arg == o.b)) {
            // Sets a fixed value and does not toggle, so repeating a flag changes nothing. No
            // value is read, which is why this handler needs no arg_reader.
            params.*o.field = o.value;
            return true;
        }
    }
    return false;
}

// Help, version and the log options; the log options match the argument as given.
bool parse_program_option(const std::string & arg, arg_reader & r) {
    if (is(arg, "-h", "--help")) {
        // A fresh gpt_params makes the help show the built-in defaults and not what earlier
        // arguments have set. The program ends here, so arguments after this one are not looked
        // at.
        gpt_print_usage(r.argc, r.argv, gpt_params());
        exit(0);
    }
    if (is(arg, "--version")) {
        fprintf(stderr, "version: %d (%s)\n", VEMBA_BUILD_NUMBER, VEMBA_COMMIT);
        fprintf(stderr, "built with %s for %s\n", VEMBA_COMPILER, VEMBA_BUILD_TARGET);
        exit(0);
    }
    // Read from argv again because gpt_params_parse_ex has turned the underscores in arg into
    // dashes.
    const std::string given = r.argv[r.i];
    if (log_param_single_parse(given)) {
        return true;
    }
    // Called twice: with true it asks whether the option is known, and with false it applies the
    // value. The split is needed because i may move on only once the option is known to take a
    // value.
    if (log_param_pair_parse(true, given)) {
        if (r.next()) {
            log_param_pair_parse(false, given, r.value());
        }
        return true;
    }
    return false;
}

} // namespace

// Returns whether some handler knew the argument; whether its value was good is reported in
// invalid_param. That flag is only ever set here, never cleared, so the caller has to pass it in
// as false. On return i stands on the last argument used.
bool gpt_params_find_arg(int argc, char ** argv, const std::string & arg, gpt_params & params, int & i,
                         bool & invalid_param) {
    arg_reader r{ argc, argv, i, invalid_param };
    // The first handler that knows the argument ends the chain, so the later ones neither see it
    // nor move i. The program options come last, since they work from the raw argument and may end
    // the process.
    return parse_count_option(arg, r, params)
        || parse_context_option(arg, r, params)
        || parse_sampling_option(arg, r, params)
        || parse_source_option(arg, r, params)
        || parse_device_option(arg, r, params)
        || parse_flag_option(arg, params)
        || parse_program_option(arg, r);
}

// Reads the arguments from left to right into params and then applies the steps that need the full
// set. An unknown option, a bad value or a forbidden combination throws invalid_argument, and
// params then keeps whatever was set before it.
bool gpt_params_parse_ex(int argc, char ** argv, gpt_params & params) {
    // i also moves inside the handlers: for "-c 512" at position 1 the reader leaves it at 2, and
    // the increment goes on to 3.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Lets "--ctx_size" match "--ctx-size". Only this copy of the name changes; values are
        // read from argv, so underscores in paths and texts survive.
        if (arg.compare(0, 2, "--") == 0) {
            std::replace(arg.begin(), arg.end(), '_', '-');
        }
        bool invalid_param = false;
        bool found;
        try {
            found = gpt_params_find_arg(argc, argv, arg, params, i, invalid_param);
        } catch (const std::out_of_range &) {
            // A number the target field cannot hold.
            fprintf(stderr, "error: value out of range: %s\n", argv[std::min(i, argc - 1)]);
            // Treated as a known option with a bad value, so it leaves through the same throw as
            // the other invalid parameters, after the message naming the value.
            found         = true;
            invalid_param = true;
        }
        if (!found) {
            // The first unknown argument ends the parse; the ones after it are not checked.
            throw std::invalid_argument("error: unknown argument: " + arg);
        }
        if (invalid_param) {
            // Uses arg, which still holds the option's name; argv[i] may already be at its value
            // or past the end.
            throw std::invalid_argument("error: invalid parameter for argument: " + arg);
        }
    }

    // Checked after the loop because the options may come in either order.
    if (params.prompt_cache_all && (params.interactive || params.interactive_first || params.instruct)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }

    // Has to wait for the loop to finish, since any of the arguments may still set the model.
    gpt_params_handle_model_default(params);

    // Done after the loop so that --escape also reaches texts given before it. Text taken from a
    // prompt file is part of params.prompt by now and is processed along with the rest.
    if (params.escape) {
        process_escapes(params.prompt);
        process_escapes(params.input_prefix);
        process_escapes(params.input_suffix);
        process_escapes(params.sparams.cfg_negative_prompt);
        for (std::string & antiprompt : params.antiprompt) {
            process_escapes(antiprompt);
        }
    }

    // Readers of the list stop at an entry with an empty key, so a non-empty list has to end with
    // one. Looking at the last key avoids a second end marker when the same params are parsed
    // again.
    if (!params.kv_overrides.empty() && params.kv_overrides.back().key[0] != '\0') {
        vemba_model_kv_override terminator;
        // Zeroing the whole structure is what makes the key empty and leaves no field of the
        // marker undefined.
        memset(&terminator, 0, sizeof(terminator));
        params.kv_overrides.push_back(terminator);
    }
    return true;
}

// For programs that want to stop on a bad command line: it prints the reason and the usage and
// exits with status 1. It never returns false, so a caller that gets control back has complete
// parameters. Callers that want to handle the error themselves use gpt_params_parse_ex.
bool gpt_params_parse(int argc, char ** argv, gpt_params & params) {
    try {
        gpt_params_parse_ex(argc, argv, params);
    } catch (const std::invalid_argument & ex) {
        fprintf(stderr, "%s\n", ex.what());
        // The usage is printed from a fresh gpt_params, because params may hold values from the
        // part of the command line that was read before the error.
        gpt_print_usage(argc, argv, gpt_params());
        exit(1);
    }
    return true;
}
