/*
 * Turns the command line into two records, server_params for the HTTP side and gpt_params for the
 * model and engine. server_params_parse drives the work: parse_options walks argv left to right
 * and writes values straight into the records, to_int and to_float convert numbers, and a bad or
 * missing value travels up as invalid_value. The spelling of the current option is shared through
 * one string, which is empty after a complete parse and so doubles as the error flag. Checks
 * across options run after the walk, since options may come in any order.
 */
#include "http/server_params.h"

#include "base/server_log.h"
#include "log.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// A value that is not a number of the type's range, like a missing value, makes the option
// invalid.
struct invalid_value {};

// Reads the decimal number at the start of s. Text with no number there, such as "abc" or an empty
// string, leaves end at the start and throws. The value is held as long so that the 32-bit limits
// are tested before the cast: 2147483648 fails the comparison where long has 64 bits, and sets
// ERANGE where it has 32.
int32_t to_int(const std::string & s) {
    // strtol reports overflow through errno but does not clear it on success, so a leftover ERANGE
    // from an earlier call would reject a good number.
    errno = 0;
    char * end = nullptr;
    const long v = strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) throw invalid_value();
    return (int32_t) v;
}

// Same scheme as to_int, for strtof: text without a number throws, and so does a value too large
// for a float, such as 1e50.
float to_float(const std::string & s) {
    errno = 0;
    char * end = nullptr;
    const float v = strtof(s.c_str(), &end);
    if (end == s.c_str() || errno == ERANGE) throw invalid_value();
    return v;
}

const char * on_off(bool v) { return v ? "enabled" : "disabled"; }

} // namespace

// Tries the template on a one-message chat and looks at the return code alone. The model pointer
// is null because no model is loaded while options are read, and the output buffer is null with
// length 0 because the formatted text is not wanted. A negative result means the template is not
// supported.
bool verify_custom_template(const std::string & tmpl) {
    vemba_chat_message chat[] = { { "user", "test" } };
    return vemba_chat_apply_template(nullptr, tmpl.c_str(), chat, 1, true, nullptr, 0) >= 0;
}

// Prints to stdout. Where a default is filled in from the two records, it is whatever they hold at
// the time, so a caller that wants the real defaults must pass untouched records, as
// server_params_parse does. Other defaults are fixed text and must be edited by hand when the
// field changes.
void server_print_usage(const char * argv0, const gpt_params & params, const server_params & sparams) {
    printf("usage: %s [options]\n", argv0);
    printf("\n");
    printf("options:\n");
    printf("  -h, --help                show this help message and exit\n");
    printf("  -v, --verbose             verbose output (default: %s)\n", server_verbose ? "enabled" : "disabled");
    printf("  -t N, --threads N         number of threads to use during computation (default: %d)\n", params.n_threads);
    printf("  -tb N, --threads-batch N  number of threads to use during batch and prompt processing (default: same as --threads)\n");
    printf("  --threads-http N          number of threads in the http server pool to process requests (default: max(hardware concurrency - 1, --parallel N + 2))\n");
    printf("  -c N, --ctx-size N        size of the prompt context (default: %d)\n", params.n_ctx);
    printf("  --rope-scaling {none,linear,yarn}\n");
    printf("                            RoPE frequency scaling method, defaults to linear unless specified by the model\n");
    printf("  --rope-freq-base N        RoPE base frequency (default: loaded from model)\n");
    printf("  --rope-freq-scale N       RoPE frequency scaling factor, expands context by a factor of 1/N\n");
    printf("  --yarn-ext-factor N       YaRN: extrapolation mix factor (default: 1.0, 0.0 = full interpolation)\n");
    printf("  --yarn-attn-factor N      YaRN: scale sqrt(t) or attention magnitude (default: 1.0)\n");
    printf("  --yarn-beta-slow N        YaRN: high correction dim or alpha (default: %.1f)\n", params.yarn_beta_slow);
    printf("  --yarn-beta-fast N        YaRN: low correction dim or beta (default: %.1f)\n", params.yarn_beta_fast);
    printf("  --pooling {none,mean,cls} pooling type for embeddings, use model default if unspecified\n");
    printf("  -dt N, --defrag-thold N\n");
    printf("                            KV cache defragmentation threshold (default: %.1f, < 0 - disabled)\n", params.defrag_thold);
    printf("  -b N, --batch-size N      logical maximum batch size (default: %d)\n", params.n_batch);
    printf("  -ub N, --ubatch-size N    physical maximum batch size (default: %d)\n", params.n_ubatch);
    // The lines on memory locking, mapping and GPU offload depend on what the library reports at
    // run time. The parser accepts these options either way, so a line hidden here does not make
    // its option invalid.
    if (vemba_supports_mlock()) {
        printf("  --mlock                   force system to keep model in RAM rather than swapping or compressing\n");
    }
    if (vemba_supports_mmap()) {
        printf("  --no-mmap                 do not memory-map model (slower load but may reduce pageouts if not using mlock)\n");
    }
    printf("  --numa TYPE               attempt optimizations that help on some NUMA systems\n");
    printf("                              - distribute: spread execution evenly over all nodes\n");
    printf("                              - isolate: only spawn threads on CPUs on the node that execution started on\n");
    printf("                              - numactl: use the CPU map provided my numactl\n");
    if (vemba_supports_gpu_offload()) {
        printf("  -ngl N, --n-gpu-layers N\n");
        printf("                            number of layers to store in VRAM\n");
        printf("  -sm SPLIT_MODE, --split-mode SPLIT_MODE\n");
        printf("                            how to split the model across multiple GPUs, one of:\n");
        printf("                              - none: use one GPU only\n");
        printf("                              - layer (default): split layers and KV across GPUs\n");
        printf("                              - row: split rows across GPUs\n");
        printf("  -ts SPLIT --tensor-split SPLIT\n");
        printf("                            fraction of the model to offload to each GPU, comma-separated list of proportions, e.g. 3,1\n");
        printf("  -mg i, --main-gpu i       the GPU to use for the model (with split-mode = none),\n");
        printf("                            or for intermediate results and KV (with split-mode = row)\n");
        printf("  -nkvo, --no-kv-offload\n");
        printf("                            disable KV offload\n");
    }
    printf("  -m FNAME, --model FNAME\n");
    printf("                            model path (default: models/$filename with filename from --hf-file or --model-url if set, otherwise %s)\n", VEMBA_DEFAULT_MODEL);
    printf("  -mu MODEL_URL, --model-url MODEL_URL\n");
    printf("                            model download url (default: unused)\n");
    printf("  -hfr REPO, --hf-repo REPO\n");
    printf("                            Hugging Face model repository (default: unused)\n");
    printf("  -hff FILE, --hf-file FILE\n");
    printf("                            Hugging Face model file (default: unused)\n");
    printf("  -a ALIAS, --alias ALIAS\n");
    printf("                            set an alias for the model, will be added as `model` field in completion response\n");
    printf("  --lora FNAME              apply LoRA adapter (implies --no-mmap)\n");
    printf("  --lora-base FNAME         optional model to use as a base for the layers modified by the LoRA adapter\n");
    printf("  --host                    ip address to listen (default  (default: %s)\n", sparams.hostname.c_str());
    printf("  --port PORT               port to listen (default  (default: %d)\n", sparams.port);
    printf("  --rpc SERVERS             comma separated list of RPC servers\n");
    printf("  --path PUBLIC_PATH        path from which to serve static files (default: disabled)\n");
    printf("  --api-key API_KEY         optional api key to enhance server security. If set, requests must include this key for access.\n");
    printf("  --api-key-file FNAME      path to file containing api keys delimited by new lines. If set, requests must include one of the keys for access.\n");
    printf("  -to N, --timeout N        server read/write timeout in seconds (default: %d)\n", sparams.read_timeout);
    printf("  --embeddings              enable embedding vector output (default: %s)\n", on_off(params.embedding));
    printf("  -np N, --parallel N       number of slots for process requests (default: %d)\n", params.n_parallel);
    printf("  -cb, --cont-batching      enable continuous batching (a.k.a dynamic batching) (default: enabled)\n");
    printf("  -fa, --flash-attn         enable Flash Attention (default: %s)\n", on_off(params.flash_attn));
    printf("  -spf FNAME, --system-prompt-file FNAME\n");
    printf("                            set a file to load a system prompt (initial prompt of all slots), this is useful for chat applications.\n");
    printf("  -ctk TYPE, --cache-type-k TYPE\n");
    printf("                            KV cache data type for K (default: f16)\n");
    printf("  -ctv TYPE, --cache-type-v TYPE\n");
    printf("                            KV cache data type for V (default: f16)\n");
    printf("  --log-format              log output format: json or text (default: json)\n");
    printf("  --log-disable             disables logging to a file.\n");
    printf("  --slots-endpoint-disable  disables slots monitoring endpoint.\n");
    printf("  --metrics                 enable prometheus compatible metrics endpoint (default: %s).\n", on_off(sparams.metrics_endpoint));
    printf("  --slot-save-path PATH     path to save slot kv cache (default: disabled)\n");
    printf("\n");
    printf("  -n, --n-predict           maximum tokens to predict (default: %d)\n", params.n_predict);
    printf("  --override-kv KEY=TYPE:VALUE\n");
    printf("                            advanced option to override model metadata by key. may be specified multiple times.\n");
    printf("                            types: int, float, bool, str. example: --override-kv tokenizer.tezo.add_bos_token=bool:false\n");
    printf("  -gan N, --grp-attn-n N    set the group attention factor to extend context size through self-extend(default: 1=disabled), used together with group attention width `--grp-attn-w`\n");
    printf("  -gaw N, --grp-attn-w N    set the group attention width to extend context size through self-extend(default: 512), used together with group attention factor `--grp-attn-n`\n");
    printf("  --chat-template JINJA_TEMPLATE\n");
    printf("                            set custom jinja chat template (default: template taken from model's metadata)\n");
    printf("                            note: vembakit supports only its built-in chat templates\n");
    printf("\n");
}

namespace {

// The parse proper; throws invalid_value for an invalid option (the spelling is in `arg`).
void parse_options(int argc, char ** argv, server_params & sparams, gpt_params & params, std::string & arg,
                   const server_params & default_sparams, const gpt_params & default_params) {
    // Options are applied as they are met: for a single-valued option the last one wins, while
    // --api-key, --api-key-file, --lora and --lora-scaled append to their lists. -h or an unknown
    // option ends the process at its position, so nothing after it is read.
    for (int i = 1; i < argc; i++) {
        // Kept in the caller's string, so that the spelling survives a throw and can be named in
        // the error message.
        arg = argv[i];
        // Moves i onto the option's value, which the loop's own i++ then steps past. With argv = {
        // server, --port, 80 }, i goes from 1 to 2, "80" is returned and the loop ends at 3.
        // Without the 80, i reaches argc and the option is invalid.
        const auto next = [&]() -> std::string {
            if (++i >= argc) throw invalid_value();
            return argv[i];
        };
        // Compares whole spellings, so a joined form like --port=80 falls through to the
        // unknown-argument branch.
        const auto is = [&](std::initializer_list<const char *> names) {
            for (const char * n : names) {
                if (arg == n) return true;
            }
            return false;
        };

        if (is({ "--port" })) {
            sparams.port = to_int(next());
        } else if (is({ "--rpc" })) {
            params.rpc_servers = next();
        } else if (is({ "--host" })) {
            sparams.hostname = next();
        } else if (is({ "--path" })) {
            sparams.public_path = next();
        } else if (is({ "--api-key" })) {
            sparams.api_keys.push_back(next());
        } else if (is({ "--api-key-file" })) {
            const std::string name = next();
            std::ifstream key_file(name);
            if (!key_file) {
                fprintf(stderr, "error: failed to open file '%s'\n", name.c_str());
                throw invalid_value();
            }
            std::string key;
            while (std::getline(key_file, key)) {
                // One key per line, added to those already given with --api-key. A blank line
                // would otherwise enter the list as an empty key.
                if (!key.empty()) sparams.api_keys.push_back(key);
            }
        } else if (is({ "--timeout", "-to" })) {
            sparams.read_timeout = sparams.write_timeout = to_int(next());
        } else if (is({ "-m", "--model" })) {
            params.model = next();
        } else if (is({ "-mu", "--model-url" })) {
            params.model_url = next();
        } else if (is({ "-hfr", "--hf-repo" })) {
            params.hf_repo = next();
        } else if (is({ "-hff", "--hf-file" })) {
            params.hf_file = next();
        } else if (is({ "-a", "--alias" })) {
            params.model_alias = next();
        } else if (is({ "-h", "--help" })) {
            // Shows the defaults, not what earlier options have set. The process ends before the
            // model default and the slot count are checked, so -h works without them being valid.
            server_print_usage(argv[0], default_params, default_sparams);
            exit(0);
        } else if (is({ "-c", "--ctx-size", "--ctx_size" })) {
            params.n_ctx = to_int(next());
        } else if (is({ "--rope-scaling" })) {
            const std::string v = next();
            // The words map to the enum by number, so these casts must stay in step with the
            // values of vemba_rope_scaling_type. An unknown word throws and the field keeps what
            // it had. --pooling, --split-mode and --numa follow the same pattern.
            if (v == "none") params.rope_scaling_type = (vemba_rope_scaling_type) 0;
            else if (v == "linear") params.rope_scaling_type = (vemba_rope_scaling_type) 1;
            else if (v == "yarn") params.rope_scaling_type = (vemba_rope_scaling_type) 2;
            else throw invalid_value();
        } else if (is({ "--rope-freq-base" })) {
            params.rope_freq_base = to_float(next());
        } else if (is({ "--rope-freq-scale" })) {
            params.rope_freq_scale = to_float(next());
        } else if (is({ "--yarn-ext-factor" })) {
            params.yarn_ext_factor = to_float(next());
        } else if (is({ "--yarn-attn-factor" })) {
            params.yarn_attn_factor = to_float(next());
        } else if (is({ "--yarn-beta-fast" })) {
            params.yarn_beta_fast = to_float(next());
        } else if (is({ "--yarn-beta-slow" })) {
            params.yarn_beta_slow = to_float(next());
        } else if (is({ "--pooling" })) {
            const std::string v = next();
            if (v == "none") params.pooling_type = (enum vemba_pooling_type) 0;
            else if (v == "mean") params.pooling_type = (enum vemba_pooling_type) 1;
            else if (v == "cls") params.pooling_type = (enum vemba_pooling_type) 2;
            else throw invalid_value();
        } else if (is({ "--defrag-thold", "-dt" })) {
            params.defrag_thold = to_float(next());
        } else if (is({ "--threads", "-t" })) {
            params.n_threads = to_int(next());
        } else if (is({ "--grp-attn-n", "-gan" })) {
            params.grp_attn_n = to_int(next());
        } else if (is({ "--grp-attn-w", "-gaw" })) {
            params.grp_attn_w = to_int(next());
        } else if (is({ "--threads-batch", "-tb" })) {
            params.n_threads_batch = to_int(next());
        } else if (is({ "--threads-http" })) {
            sparams.n_threads_http = to_int(next());
        } else if (is({ "-b", "--batch-size" })) {
            params.n_batch = to_int(next());
        } else if (is({ "-ub", "--ubatch-size" })) {
            params.n_ubatch = to_int(next());
        } else if (is({ "--gpu-layers", "-ngl", "--n-gpu-layers" })) {
            // Taken before the support check, so that the value is consumed in both cases and not
            // mistaken for the next option. Without offload support the field stays as it was.
            const std::string v = next();
            if (vemba_supports_gpu_offload()) {
                params.n_gpu_layers = to_int(v);
            } else {
                LOG_WARNING("Not compiled with GPU offload support, --n-gpu-layers option will be ignored. "
                            "See main README.md for information on enabling GPU BLAS support",
                            { { "n_gpu_layers", params.n_gpu_layers } });
            }
        } else if (is({ "-nkvo", "--no-kv-offload" })) {
            params.no_kv_offload = true;
        } else if (is({ "--split-mode", "-sm" })) {
            const std::string v = next();
            if (v == "none") params.split_mode = (vemba_split_mode) 0;
            else if (v == "layer") params.split_mode = (vemba_split_mode) 1;
            else if (v == "row") params.split_mode = (vemba_split_mode) 2;
            else throw invalid_value();
            fprintf(stderr, "warning: vembakit was compiled without CUDA. Setting the split mode has no effect.\n");
        } else if (is({ "--tensor-split", "-ts" })) {
            // The value is read and dropped. Without this call the loop would take it for an
            // option: `-ts 3,1` would stop at "3,1" as an unknown argument.
            next();
            LOG_WARNING("vembakit was compiled without CUDA. It is not possible to set a tensor split.\n", {});
        } else if (is({ "--main-gpu", "-mg" })) {
            next();
            LOG_WARNING("vembakit was compiled without CUDA. It is not possible to set a main GPU.", {});
        } else if (is({ "--lora" })) {
            // Each use adds one adapter, here at scale 1.0. Memory mapping goes off with it, and
            // no option in this parser turns it on again.
            params.lora_adapter.emplace_back(next(), 1.0f);
            params.use_mmap = false;
        } else if (is({ "--lora-scaled" })) {
            // Takes two values in a fixed order: `--lora-scaled a.bin 0.5` stores a.bin with 0.5.
            // Reading them into locals fixes that order, which two next() calls as arguments of
            // one call would leave open, and a bad scale throws before the list is touched.
            const std::string name = next();
            const float scale = to_float(next());
            params.lora_adapter.emplace_back(name, scale);
            params.use_mmap = false;
        } else if (is({ "--lora-base" })) {
            params.lora_base = next();
        } else if (is({ "-v", "--verbose" })) {
            server_verbose = true;
        } else if (is({ "--mlock" })) {
            params.use_mlock = true;
        } else if (is({ "--no-mmap" })) {
            params.use_mmap = false;
        } else if (is({ "--numa" })) {
            const std::string v = next();
            // An empty value counts as distribute, but the value itself cannot be left out: a bare
            // --numa at the end of the line is invalid.
            if (v.empty() || v == "distribute") params.numa = (tezo_numa_strategy) 1;
            else if (v == "isolate") params.numa = (tezo_numa_strategy) 2;
            else if (v == "numactl") params.numa = (tezo_numa_strategy) 3;
            else throw invalid_value();
        } else if (is({ "--embedding", "--embeddings" })) {
            params.embedding = true;
        } else if (is({ "-cb", "--cont-batching" })) {
            params.cont_batching = true;
        } else if (is({ "-fa", "--flash-attn" })) {
            params.flash_attn = true;
        } else if (is({ "-np", "--parallel" })) {
            params.n_parallel = to_int(next());
        } else if (is({ "-n", "--n-predict" })) {
            params.n_predict = to_int(next());
        } else if (is({ "-spf", "--system-prompt-file" })) {
            const std::string name = next();
            std::ifstream file(name, std::ios::binary);
            if (!file) {
                fprintf(stderr, "error: failed to open file '%s'\n", name.c_str());
                throw invalid_value();
            }
            // Copied byte for byte, so line ends and a final newline stay part of the prompt. An
            // empty file leaves an empty string, which main treats as no system prompt.
            sparams.system_prompt.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } else if (is({ "-ctk", "--cache-type-k" })) {
            params.cache_type_k = next();
        } else if (is({ "-ctv", "--cache-type-v" })) {
            params.cache_type_v = next();
        } else if (is({ "--log-format" })) {
            const std::string v = next();
            if (v == "json") server_log_json = true;
            else if (v == "text") server_log_json = false;
            else throw invalid_value();
        } else if (is({ "--log-disable" })) {
            log_set_target_impl(stdout);
            LOG_INFO("logging to file is disabled.", {});
        } else if (is({ "--slots-endpoint-disable" })) {
            sparams.slots_endpoint = false;
        } else if (is({ "--metrics" })) {
            sparams.metrics_endpoint = true;
        } else if (is({ "--slot-save-path" })) {
            sparams.slot_save_path = next();
            // The slot route builds its path by joining folder and file name directly, so the
            // folder must end with a slash: "/tmp/slots" becomes "/tmp/slots/", which itself would
            // be left alone. An empty value must stay empty, because main registers the route for
            // any non-empty string and a lone "/" would name the root folder.
            if (!sparams.slot_save_path.empty() && sparams.slot_save_path.back() != '/') {
                sparams.slot_save_path += '/';
            }
        } else if (is({ "--chat-template" })) {
            const std::string v = next();
            // Checked while parsing, so an unsupported template stops the program before a model
            // is loaded. The field is assigned only once the check has passed.
            if (!verify_custom_template(v)) {
                fprintf(stderr, "error: the supplied chat template is not supported: %s\n", v.c_str());
                fprintf(stderr, "note: vembakit supports only its built-in chat templates\n");
                throw invalid_value();
            }
            sparams.chat_template = v;
        } else if (is({ "--override-kv" })) {
            const std::string v = next();
            if (!parse_kv_override(v.c_str(), params.kv_overrides)) {
                fprintf(stderr, "error: Invalid type for KV override: %s\n", v.c_str());
                throw invalid_value();
            }
        } else {
            fprintf(stderr, "error: unknown argument: %s\n", arg.c_str());
            server_print_usage(argv[0], default_params, default_sparams);
            exit(1);
        }
    }
    // Reached only when the whole line was read without a throw. The caller takes an empty string
    // as success, so without this line the last option would be reported as invalid.
    arg.clear();
}

} // namespace

void server_params_parse(int argc, char ** argv, server_params & sparams, gpt_params & params) {
    // Fresh records for the usage text: by the time an error is found, params and sparams may
    // already hold values from the command line.
    const gpt_params    default_params;
    const server_params default_sparams;
    std::string invalid_arg;
    try {
        parse_options(argc, argv, sparams, params, invalid_arg, default_sparams, default_params);
    } catch (const invalid_value &) {
        // invalid_arg holds the option's spelling.
    }

    try {
        // Runs after the walk, when the model options have their final values, and also after a
        // failed parse. If both go wrong, this error is the one printed, because the exit below
        // comes before the report on invalid_arg.
        gpt_params_handle_model_default(params);
    } catch (const std::invalid_argument & e) {
        fprintf(stderr, "%s", e.what());
        server_print_usage(argv[0], default_params, default_sparams);
        exit(1);
    }

    // Closes the override list with an entry whose key is empty, which marks its end, so two
    // overrides give three entries. This has to follow the walk, or later overrides would land
    // behind the mark. An empty list gets no mark.
    if (!params.kv_overrides.empty()) {
        params.kv_overrides.emplace_back();
        params.kv_overrides.back().key[0] = 0;
    }

    if (!invalid_arg.empty()) {
        fprintf(stderr, "error: invalid parameter for argument: %s\n", invalid_arg.c_str());
        server_print_usage(argv[0], default_params, default_sparams);
        exit(1);
    }

    // Every slot needs a sequence and a place in the one batch.
    if (params.n_parallel < 1 || params.n_parallel > params.n_batch) {
        // Tested after the walk because -np and -b may come in either order. With a batch size of
        // 512, 512 slots pass and 513 are refused. A batch size below 1 always ends here too,
        // since no slot count then meets both bounds.
        fprintf(stderr, "error: --parallel must be between 1 and the batch size (%d): %d\n", params.n_batch,
                params.n_parallel);
        server_print_usage(argv[0], default_params, default_sparams);
        exit(1);
    }
}
