// The head of the YAML run log: how the build and the processor look, and every user parameter
// of the run with a comment naming its customary default.
#include "common.h"

#include "tezo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace {

const char * flag(bool b) { return b ? "true" : "false"; }

} // namespace

// The stream must already be open for writing, and it is neither flushed nor closed here, so a
// caller can go on appending keys of its own. ctx and model_desc may be null. The tokens come as a
// separate argument because params holds the prompt as text.
void dump_non_result_info_yaml(FILE * stream, const gpt_params & params, const vemba_context * ctx,
                               const std::string & timestamp, const std::vector<int> & prompt_tokens,
                               const char * model_desc) {
    const vemba_sampling_params & sparams = params.sparams;
    // Without a context there is no model to ask. Each later use of model tests for null and falls
    // back to a vocabulary size of 0 or an end token of -1.
    const vemba_model * model = ctx ? vemba_get_model(ctx) : nullptr;

    fprintf(stream, "build_commit: %s\n", VEMBA_COMMIT);
    fprintf(stream, "build_number: %d\n", VEMBA_BUILD_NUMBER);
    // The results of these probes convert to bool on the way into flag, so a nonzero answer prints
    // as true and zero as false.
    fprintf(stream, "cpu_has_arm_fma: %s\n", flag(tezo_cpu_has_arm_fma()));
    fprintf(stream, "cpu_has_avx: %s\n", flag(tezo_cpu_has_avx()));
    fprintf(stream, "cpu_has_avx_vnni: %s\n", flag(tezo_cpu_has_avx_vnni()));
    fprintf(stream, "cpu_has_avx2: %s\n", flag(tezo_cpu_has_avx2()));
    fprintf(stream, "cpu_has_avx512: %s\n", flag(tezo_cpu_has_avx512()));
    fprintf(stream, "cpu_has_avx512_vbmi: %s\n", flag(tezo_cpu_has_avx512_vbmi()));
    fprintf(stream, "cpu_has_avx512_vnni: %s\n", flag(tezo_cpu_has_avx512_vnni()));
    fprintf(stream, "cpu_has_cuda: %s\n", flag(tezo_cpu_has_cuda()));
    fprintf(stream, "cpu_has_vulkan: %s\n", flag(tezo_cpu_has_vulkan()));
    fprintf(stream, "cpu_has_clblast: %s\n", flag(tezo_cpu_has_clblast()));
    fprintf(stream, "cpu_has_kompute: %s\n", flag(tezo_cpu_has_kompute()));
    fprintf(stream, "cpu_has_fma: %s\n", flag(tezo_cpu_has_fma()));
    fprintf(stream, "cpu_has_gpublas: %s\n", flag(tezo_cpu_has_gpublas()));
    fprintf(stream, "cpu_has_neon: %s\n", flag(tezo_cpu_has_neon()));
    fprintf(stream, "cpu_has_f16c: %s\n", flag(tezo_cpu_has_f16c()));
    fprintf(stream, "cpu_has_fp16_va: %s\n", flag(tezo_cpu_has_fp16_va()));
    fprintf(stream, "cpu_has_wasm_simd: %s\n", flag(tezo_cpu_has_wasm_simd()));
    fprintf(stream, "cpu_has_blas: %s\n", flag(tezo_cpu_has_blas()));
    fprintf(stream, "cpu_has_sse3: %s\n", flag(tezo_cpu_has_sse3()));
    fprintf(stream, "cpu_has_vsx: %s\n", flag(tezo_cpu_has_vsx()));
    fprintf(stream, "cpu_has_matmul_int8: %s\n", flag(tezo_cpu_has_matmul_int8()));

    fprintf(stream, "debug: false\n");
    // A null description is replaced by an empty string before it can be turned into a
    // std::string, which must not be built from a null pointer.
    fprintf(stream, "model_desc: %s\n", yaml_scalar(model_desc ? model_desc : "").c_str());
    fprintf(stream, "n_vocab: %d  # output size of the final layer, 32001 for some models\n",
            model ? vemba_n_vocab(model) : 0);
    fprintf(stream, "optimize: true\n");
    fprintf(stream, "time: %s\n", yaml_scalar(timestamp).c_str());

    fprintf(stream, "\n");
    // The banner lines start with '#', so a YAML parser skips them and the keys below stay at the
    // top level, beside the build keys.
    fprintf(stream, "###############\n");
    fprintf(stream, "# User Inputs #\n");
    fprintf(stream, "###############\n");
    fprintf(stream, "\n");

    // The text after " #" is a YAML comment, for the reader of the log alone. These defaults are
    // typed into the format strings, so a changed default in the parameters has to be changed here
    // too.
    fprintf(stream, "alias: %s # default: unknown\n", yaml_scalar(params.model_alias).c_str());
    fprintf(stream, "batch_size: %d # default: 512\n", params.n_batch);
    dump_string_yaml_multiline(stream, "cfg_negative_prompt", sparams.cfg_negative_prompt);
    fprintf(stream, "cfg_scale: %f # default: 1.0\n", sparams.cfg_scale);
    fprintf(stream, "chunks: %d # default: -1 (unlimited)\n", params.n_chunks);
    fprintf(stream, "color: %s # default: false\n", flag(params.use_color));
    fprintf(stream, "ctx_size: %d # default: 512\n", params.n_ctx);
    fprintf(stream, "escape: %s # default: false\n", flag(params.escape));
    // The key is written without a value, which YAML reads as null. The text itself is logged
    // under prompt further down.
    fprintf(stream, "file: # never logged, see prompt instead. Can still be specified for input.\n");
    fprintf(stream, "frequency_penalty: %f # default: 0.0 \n", sparams.frequency_penalty);
    dump_string_yaml_multiline(stream, "grammar", sparams.grammar);
    fprintf(stream, "grammar-file: # never logged, see grammar instead. Can still be specified for input.\n");
    fprintf(stream, "hellaswag: %s # default: false\n", flag(params.hellaswag));
    fprintf(stream, "hellaswag_tasks: %zu # default: 400\n", params.hellaswag_tasks);

    const vemba_token eos = model ? vemba_token_eos(model) : -1;
    // Ignoring the end token has no field of its own here: it is recognised by a bias of negative
    // infinity on that token. A bias of -100 on it is still an ordinary entry, giving ignore_eos:
    // false and a line under logit_bias, and positive infinity does not count either.
    const auto eos_bias = sparams.logit_bias.find(eos);
    const bool ignore_eos = eos_bias != sparams.logit_bias.end() && std::isinf(eos_bias->second) &&
                            eos_bias->second < 0;
    fprintf(stream, "ignore_eos: %s # default: false\n", flag(ignore_eos));

    dump_string_yaml_multiline(stream, "in_prefix", params.input_prefix);
    fprintf(stream, "in_prefix_bos: %s # default: false\n", flag(params.input_prefix_bos));
    dump_string_yaml_multiline(stream, "in_suffix", params.input_suffix);
    fprintf(stream, "instruct: %s # default: false\n", flag(params.instruct));
    fprintf(stream, "interactive: %s # default: false\n", flag(params.interactive));
    fprintf(stream, "interactive_specials: %s # default: false\n", flag(params.interactive_specials));
    fprintf(stream, "interactive_first: %s # default: false\n", flag(params.interactive_first));
    fprintf(stream, "keep: %d # default: 0\n", params.n_keep);
    fprintf(stream, "logdir: %s # default: unset (no logging)\n", yaml_scalar(params.logdir).c_str());

    fprintf(stream, "logit_bias:\n");
    for (const auto & [token, bias] : sparams.logit_bias) {
        // This entry has already been reported as ignore_eos: true, so listing it again would
        // state the same setting twice. Infinite biases on other tokens are not skipped.
        if (ignore_eos && token == eos) {
            continue;
        }
        fprintf(stream, "  %d: %f\n", token, bias);
    }

    fprintf(stream, "lora:\n");
    for (const auto & [path, scale] : params.lora_adapter) {
        // The two loops split one list by an exact comparison with 1.0, so an adapter lands under
        // exactly one key. With a at 1.0 and b at 0.5, lora lists "- a" and lora_scaled lists "-
        // b: 0.500000". The two conditions must stay opposites, or an adapter would be lost or
        // listed twice.
        if (scale == 1.0f) {
            fprintf(stream, "  - %s\n", yaml_scalar(path).c_str());
        }
    }
    fprintf(stream, "lora_scaled:\n");
    for (const auto & [path, scale] : params.lora_adapter) {
        if (scale != 1.0f) {
            fprintf(stream, "  - %s: %f\n", yaml_scalar(path).c_str(), scale);
        }
    }
    fprintf(stream, "lora_base: %s\n", yaml_scalar(params.lora_base).c_str());
    fprintf(stream, "main_gpu: %d # default: 0\n", params.main_gpu);
    fprintf(stream, "min_keep: %d # default: 0 (disabled)\n", sparams.min_keep);
    fprintf(stream, "mirostat: %d # default: 0 (disabled)\n", sparams.mirostat);
    // The key and the field differ in name: mirostat_ent prints mirostat_tau, and mirostat_lr on
    // the next line prints mirostat_eta.
    fprintf(stream, "mirostat_ent: %f # default: 5.0\n", sparams.mirostat_tau);
    fprintf(stream, "mirostat_lr: %f # default: 0.1\n", sparams.mirostat_eta);
    fprintf(stream, "mlock: %s # default: false\n", flag(params.use_mlock));
    fprintf(stream, "model: %s # default: %s\n", yaml_scalar(params.model).c_str(), VEMBA_DEFAULT_MODEL);
    fprintf(stream, "model_draft: %s # default:\n", yaml_scalar(params.model_draft).c_str());
    fprintf(stream, "multiline_input: %s # default: false\n", flag(params.multiline_input));
    fprintf(stream, "n_gpu_layers: %d # default: -1\n", params.n_gpu_layers);
    fprintf(stream, "n_predict: %d # default: -1 (unlimited)\n", params.n_predict);
    fprintf(stream, "n_probs: %d # only used by server binary, default: 0\n", sparams.n_probs);
    // The key is the negation of the field: use_mmap true is logged as no_mmap: false.
    fprintf(stream, "no_mmap: %s # default: false\n", flag(!params.use_mmap));
    fprintf(stream, "penalize_nl: %s # default: false\n", flag(sparams.penalize_nl));
    fprintf(stream, "ppl_output_type: %d # default: 0\n", params.ppl_output_type);
    fprintf(stream, "ppl_stride: %d # default: 0\n", params.ppl_stride);
    fprintf(stream, "presence_penalty: %f # default: 0.0\n", sparams.presence_penalty);
    dump_string_yaml_multiline(stream, "prompt", params.prompt);
    fprintf(stream, "prompt_cache: %s\n", yaml_scalar(params.path_prompt_cache).c_str());
    fprintf(stream, "prompt_cache_all: %s # default: false\n", flag(params.prompt_cache_all));
    fprintf(stream, "prompt_cache_ro: %s # default: false\n", flag(params.prompt_cache_ro));
    dump_vector_int_yaml(stream, "prompt_tokens", prompt_tokens);
    fprintf(stream, "random_prompt: %s # default: false\n", flag(params.random_prompt));
    fprintf(stream, "repeat_penalty: %f # default: 1.1\n", sparams.repeat_penalty);

    // Newlines inside a reverse prompt come out as the escape \n of the quoted form.
    fprintf(stream, "reverse_prompt:\n");
    for (const std::string & ap : params.antiprompt) {
        fprintf(stream, "  - %s\n", yaml_scalar(ap).c_str());
    }

    fprintf(stream, "rope_freq_base: %f # default: 10000.0\n", params.rope_freq_base);
    fprintf(stream, "rope_freq_scale: %f # default: 1.0\n", params.rope_freq_scale);
    // Printed as unsigned, so a seed of -1 held in 32 bits shows up as 4294967295, the value that
    // asks for a random seed.
    fprintf(stream, "seed: %u # default: -1 (random seed)\n", params.seed);
    fprintf(stream, "simple_io: %s # default: false\n", flag(params.simple_io));
    fprintf(stream, "cont_batching: %s # default: false\n", flag(params.cont_batching));
    fprintf(stream, "flash_attn: %s # default: false\n", flag(params.flash_attn));
    fprintf(stream, "temp: %f # default: 0.8\n", sparams.temp);

    // The smaller of the device limit and the array's length, so the copy below cannot run past
    // the array. With 4 devices and an array of 16 floats, four values are logged. The sizeof
    // division counts elements only while tensor_split is a true array; for a pointer it would be
    // wrong.
    const size_t n_split = std::min<size_t>(vemba_max_devices(), sizeof(params.tensor_split) / sizeof(float));
    const std::vector<float> tensor_split(params.tensor_split, params.tensor_split + n_split);
    dump_vector_float_yaml(stream, "tensor_split", tensor_split);

    fprintf(stream, "tfs: %f # default: 1.0\n", sparams.tfs_z);
    // The default shown is that of the machine running this code, and it is 0 when the library
    // cannot tell the number of hardware threads.
    fprintf(stream, "threads: %d # default: %u\n", params.n_threads, std::thread::hardware_concurrency());
    fprintf(stream, "top_k: %d # default: 40\n", sparams.top_k);
    fprintf(stream, "top_p: %f # default: 0.95\n", sparams.top_p);
    fprintf(stream, "min_p: %f # default: 0.0\n", sparams.min_p);
    fprintf(stream, "typical_p: %f # default: 1.0\n", sparams.typical_p);
    fprintf(stream, "verbose_prompt: %s # default: false\n", flag(params.verbose_prompt));
    fprintf(stream, "display_prompt: %s # default: true\n", flag(params.display_prompt));
}
