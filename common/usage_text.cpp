/*
 * Builds the command-line help as one string and prints it to standard output. usage_text formats
 * values of the parameter record it is given as the defaults, so the record should still hold its
 * defaults when help is asked for. It hands the options one by one to a usage_writer, which lays
 * them out in two columns and keeps them in call order. Options that depend on the build are
 * listed only when the feature flags allow it; gpt_print_usage gets those flags from the model
 * library and passes them in.
 */
#include "usage_text.h"

#include "text_format.h"

#include <cstdio>

namespace {

// Descriptions start in this column (counted from 0); longer spellings push them to the next line.
constexpr size_t k_description_column = 24;

// Collects the entries: two spaces and the spellings, then the description in its column; each
// further line of a description is indented to that column too.
class usage_writer {
public:
    // Adds the text from column 0, outside the two-column layout, which suits headings; an empty
    // text gives a blank line.
    void line(const std::string & text) { out_ += text + "\n"; }

    void entry(const std::string & spellings, const std::string & description) {
        std::string head = "  " + spellings;
        // The comparison is strict so that at least one space separates the columns.
        // "--frequency-penalty N" makes a head of 23 characters and gets one space;
        // "--interactive-specials" makes 24, so its description starts on the next line, behind 24
        // spaces.
        if (head.size() < k_description_column) {
            head.append(k_description_column - head.size(), ' ');
        } else {
            head += "\n" + std::string(k_description_column, ' ');
        }
        out_ += head;
        // Only the newlines inside a description are followed by the indent, and the one that ends
        // the entry is added after the loop. A description that itself ended in a newline would
        // therefore leave a line of 24 spaces behind. Spaces after a newline are kept, so a list
        // item written as "  - none" starts in column 26.
        for (const char c : description) {
            out_ += c;
            if (c == '\n') {
                out_.append(k_description_column, ' ');
            }
        }
        out_ += "\n";
    }

    // The reference points into the writer and is valid only as long as the writer lives; a caller
    // that needs the text longer has to copy it.
    const std::string & text() const { return out_; }

private:
    // Grows with each call and is never cleared, so one writer makes one text.
    std::string out_;
};

} // namespace

// The three answers fill usage_features by position, so their order has to follow the order of its
// fields. Asking the library here, outside usage_text, lets the text be made for any combination
// of features, whatever this build supports.
usage_features usage_features_of_build() {
    return { vemba_supports_mlock(), vemba_supports_mmap(), vemba_supports_gpu_offload() };
}

// Changes nothing and prints nothing; the whole result is in the returned string. To list a new
// option, add an entry call at the place where it should appear. A description with a value in it
// goes through text_format, where a literal percent sign must be doubled; a fixed description goes
// in as it is.
std::string usage_text(const char * program, const gpt_params & params, const usage_features & features) {
    const vemba_sampling_params & sparams = params.sparams;

    std::string sampler_names;
    std::string sampler_letters;
    // Both spellings of the chain come from one pass over the same list, so the defaults shown for
    // --samplers and --sampling-seq describe the same samplers in the same order. An empty chain
    // leaves both strings empty.
    for (const vemba_sampler_type type : sparams.samplers) {
        // The separator goes in front of every name but the first, so three samplers give "a;b;c"
        // with no semicolon at the end, in the form that --samplers describes.
        if (!sampler_names.empty()) {
            sampler_names += ";";
        }
        sampler_names += sampler_type_to_name_string(type);
        // The numeric value of a sampler type is itself the character code of its letter, so no
        // table is needed. A type whose value is not a printable character would spoil the default
        // shown for --sampling-seq.
        sampler_letters += (char) type;
    }

    usage_writer u;
    u.line("");
    // The program name is an argument and not part of the format, so a percent sign in it is
    // printed as it stands.
    u.line(text_format("usage: %s [options]", program));
    u.line("");
    u.line("options:");
    u.entry("-h, --help", "print this help text and exit");
    u.entry("--version", "print the version and the build and exit");
    u.entry("-i, --interactive", "run in interactive mode");
    u.entry("--interactive-specials", "allow special tokens in user text, in interactive mode");
    u.entry("--interactive-first", "run in interactive mode and wait for input right away");
    u.entry("-cnv, --conversation",
            "run in conversation mode (special tokens and the input prefix and suffix are not printed)");
    u.entry("-ins, --instruct", "run in instruction mode");
    u.entry("-cml, --chatml", "run in chat mode with the chatml prompt format");
    u.entry("--multiline-input", "write or paste several lines without ending each with '\\'");
    u.entry("-r PROMPT, --reverse-prompt PROMPT",
            "stop generating at PROMPT and return control in interactive mode\n"
            "(can be given more than once for several prompts)");
    u.entry("--color", "colour the output to tell the prompt and user input from generated text");
    // The default is fixed text rather than the record's seed. As an unsigned 32-bit number -1 is
    // 0xFFFFFFFF, the value for which vemba_sampling_set_rng_seed draws a seed from the random
    // device.
    u.entry("-s SEED, --seed SEED", "random number seed (default: -1, a new seed for every run)");
    u.entry("-t N, --threads N", text_format("threads to use during generation (default: %d)", params.n_threads));
    // The default is given in words because the record holds -1 for "same as --threads", a number
    // that would tell the reader nothing.
    u.entry("-tb N, --threads-batch N",
            "threads to use during batch and prompt processing (default: same as --threads)");
    u.entry("-td N, --threads-draft N",
            "threads to use during generation with the draft model (default: same as --threads)");
    u.entry("-tbd N, --threads-batch-draft N",
            "threads to use during batch and prompt processing with the draft model\n"
            "(default: same as --threads-draft)");
    u.entry("-p PROMPT, --prompt PROMPT", "prompt to start generation with (default: empty)");
    u.entry("-e, --escape", "process the escapes \\n, \\r, \\t, \\', \\\", \\\\ and \\xHH in the prompt texts");
    u.entry("--prompt-cache FNAME", "file to keep the prompt's state in, for a faster start (default: none)");
    u.entry("--prompt-cache-all",
            "also keep user input and generations in the prompt cache\n"
            "(not supported with --interactive or the other interactive modes)");
    u.entry("--prompt-cache-ro", "use the prompt cache without updating it");
    u.entry("--random-prompt", "start with one of a few randomly chosen opening words");
    u.entry("--in-prefix-bos", "put a begin-of-text token before user input, ahead of --in-prefix");
    u.entry("--in-prefix STRING", "text to put before user input (default: empty)");
    u.entry("--in-suffix STRING", "text to put after user input (default: empty)");
    u.entry("-f FNAME, --file FNAME", "file holding the prompt to start generation with");
    u.entry("-bf FNAME, --binary-file FNAME", "file whose bytes are the prompt (default: none)");
    u.entry("-n N, --n-predict N",
            text_format("tokens to predict (default: %d, -1 = infinity, -2 = until context filled)", params.n_predict));
    u.entry("-c N, --ctx-size N",
            text_format("size of the context (default: %d, 0 = loaded from model)", params.n_ctx));
    u.entry("-b N, --batch-size N", text_format("logical maximum batch size (default: %d)", params.n_batch));
    u.entry("-ub N, --ubatch-size N", text_format("physical maximum batch size (default: %d)", params.n_ubatch));
    // %s takes a C string, and a std::string cannot be passed through the variable arguments,
    // hence c_str(). The pointer stays valid because sampler_names is not changed after the loop
    // above. The newline in the format puts the default on a line of its own, since a chain of
    // names can be long.
    u.entry("--samplers",
            text_format("samplers of the chain, in order, separated by ';'\n(default: %s)", sampler_names.c_str()));
    u.entry("--sampling-seq",
            text_format("the sampler chain as one letter per sampler (default: %s)", sampler_letters.c_str()));
    u.entry("--top-k N", text_format("top-k sampling (default: %d, 0 = disabled)", sparams.top_k));
    // A float passed through variable arguments becomes a double, which is what %f expects; the
    // cast only makes that visible. One decimal is printed, so a value with more digits appears
    // rounded.
    u.entry("--top-p N", text_format("top-p sampling (default: %.1f, 1.0 = disabled)", (double) sparams.top_p));
    u.entry("--min-p N", text_format("min-p sampling (default: %.1f, 0.0 = disabled)", (double) sparams.min_p));
    u.entry("--tfs N",
            text_format("tail-free sampling, parameter z (default: %.1f, 1.0 = disabled)", (double) sparams.tfs_z));
    u.entry("--typical N",
            text_format("locally typical sampling, parameter p (default: %.1f, 1.0 = disabled)",
                        (double) sparams.typical_p));
    u.entry("--repeat-last-n N",
            text_format("last tokens the repetition penalties look at (default: %d, 0 = disabled, -1 = ctx_size)",
                        sparams.repeat_last_n));
    u.entry("--repeat-penalty N",
            text_format("penalty for repeated tokens (default: %.1f, 1.0 = disabled)",
                        (double) sparams.repeat_penalty));
    u.entry("--presence-penalty N",
            text_format("presence penalty (default: %.1f, 0.0 = disabled)", (double) sparams.presence_penalty));
    u.entry("--frequency-penalty N",
            text_format("frequency penalty (default: %.1f, 0.0 = disabled)", (double) sparams.frequency_penalty));
    u.entry("--dynatemp-range N",
            text_format("dynamic temperature range (default: %.1f, 0.0 = disabled)", (double) sparams.dynatemp_range));
    u.entry("--dynatemp-exp N",
            text_format("dynamic temperature exponent (default: %.1f)", (double) sparams.dynatemp_exponent));
    u.entry("--mirostat N",
            text_format("use Mirostat sampling; the top-k, top-p, tail-free and typical samplers are then skipped\n"
                        "(default: %d, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)", sparams.mirostat));
    u.entry("--mirostat-lr N",
            text_format("Mirostat learning rate, parameter eta (default: %.1f)", (double) sparams.mirostat_eta));
    u.entry("--mirostat-ent N",
            text_format("Mirostat target entropy, parameter tau (default: %.1f)", (double) sparams.mirostat_tau));
    // The sign doubles as the separator between the token id and the bias. A bias of minus
    // infinity leaves the token no probability, whatever its logit.
    u.entry("-l TOKEN_ID(+/-)BIAS, --logit-bias TOKEN_ID(+/-)BIAS",
            "raise or lower the likelihood of a token,\n"
            "e.g. '--logit-bias 15043+1' makes token 15043 likelier, '--logit-bias 15043-inf' forbids it");
    u.entry("--grammar GRAMMAR", "grammar text that generation must follow (default: none)");
    u.entry("--grammar-file FNAME", "file to read the grammar from");
    u.entry("-j SCHEMA, --json-schema SCHEMA",
            "JSON Schema that generated JSON must follow, e.g. '{}' for any JSON object\n"
            "(references to other documents are not fetched; turn such a schema into a grammar first)");
    u.entry("--cfg-negative-prompt PROMPT", "negative prompt for guidance (default: empty)");
    u.entry("--cfg-negative-prompt-file FNAME", "file holding the negative prompt for guidance (default: empty)");
    // %f without a precision prints six decimals, so a scale of 1 appears as 1.000000.
    u.entry("--cfg-scale N",
            text_format("strength of guidance (default: %f, 1.0 = disabled)", (double) sparams.cfg_scale));
    u.entry("--rope-scaling {none,linear,yarn}",
            "RoPE frequency scaling method (default: from the model, else linear)");
    // This option and --rope-freq-scale express the same growth as reciprocals: 4 here corresponds
    // to 0.25 there, and both make the context four times as long.
    u.entry("--rope-scale N", "RoPE context scaling factor: the context grows by a factor of N");
    u.entry("--rope-freq-base N", "RoPE base frequency (default: loaded from model)");
    u.entry("--rope-freq-scale N", "RoPE frequency scaling factor: the context grows by a factor of 1/N");
    u.entry("--yarn-orig-ctx N", "YaRN: original context size of the model (default: 0 = model training context size)");
    u.entry("--yarn-ext-factor N",
            "YaRN: extrapolation mix factor (default: from the model, 0.0 = full interpolation)");
    u.entry("--yarn-attn-factor N",
            text_format("YaRN: attention magnitude scale (default: %.1f)", (double) params.yarn_attn_factor));
    u.entry("--yarn-beta-slow N",
            text_format("YaRN: high correction dimension (default: %.1f)", (double) params.yarn_beta_slow));
    u.entry("--yarn-beta-fast N",
            text_format("YaRN: low correction dimension (default: %.1f)", (double) params.yarn_beta_fast));
    u.entry("--pooling {none,mean,cls}", "pooling of embeddings (default: from the model)");
    u.entry("-dt N, --defrag-thold N",
            text_format("KV cache defragmentation threshold (default: %.1f, < 0 - disabled)",
                        (double) params.defrag_thold));
    // The ban takes effect in vemba_init_from_gpt_params, which sets the token's logit bias to
    // minus infinity once the model is loaded and its end-of-sequence id is known; a vocabulary
    // without such a token gets no entry.
    u.entry("--ignore-eos", "ignore the end-of-text token and go on generating (implies --logit-bias EOS-inf)");
    u.entry("--penalize-nl", "let the repetition penalties apply to newline tokens");
    u.entry("--temp N", text_format("temperature (default: %.1f)", (double) sparams.temp));
    u.entry("--all-logits", "return the logits of every token of a batch (default: disabled)");
    u.entry("--hellaswag", "compute the HellaSwag score over random tasks of the data given with -f");
    // The task counts are of type size_t and need %zu, as %d would read an argument of the wrong
    // size on 64-bit systems. The format attribute on text_format lets the compiler check such
    // pairs, so keep the format a literal.
    u.entry("--hellaswag-tasks N", text_format("tasks for the HellaSwag score (default: %zu)", params.hellaswag_tasks));
    u.entry("--winogrande", "compute the Winogrande score over random tasks of the data given with -f");
    u.entry("--winogrande-tasks N",
            text_format("tasks for the Winogrande score (default: %zu)", params.winogrande_tasks));
    u.entry("--multiple-choice", "compute a multiple-choice score over random tasks of the data given with -f");
    u.entry("--multiple-choice-tasks N",
            text_format("tasks for the multiple-choice score (default: %zu)", params.multiple_choice_tasks));
    u.entry("--kl-divergence", "compute the KL divergence against the logits saved with --kl-divergence-base");
    u.entry("--keep N", text_format("tokens of the initial prompt to keep (default: %d, -1 = all)", params.n_keep));
    u.entry("--draft N", text_format("tokens to draft per step of speculative decoding (default: %d)", params.n_draft));
    u.entry("--chunks N", text_format("most chunks to process (default: %d, -1 = all)", params.n_chunks));
    u.entry("-np N, --parallel N", text_format("parallel sequences to decode (default: %d)", params.n_parallel));
    u.entry("-ns N, --sequences N", text_format("sequences to decode (default: %d)", params.n_sequences));
    u.entry("-ps N, --p-split N",
            text_format("speculative decoding split probability (default: %.1f)", (double) params.p_split));
    u.entry("-cb, --cont-batching", "enable continuous (dynamic) batching");
    u.entry("-fa, --flash-attn",
            text_format("enable flash attention (default: %s)", params.flash_attn ? "enabled" : "disabled"));
    u.entry("--mmproj MMPROJ_FILE", "multimodal projector file");
    u.entry("--image IMAGE_FILE", "image file for a multimodal model; may be given more than once");
    // The flags decide only what the help lists: an option is left out where the build cannot
    // carry it out. Whether the option is accepted on the command line is not settled here.
    if (features.mlock) {
        u.entry("--mlock", "keep the model resident in memory instead of letting the system page it out");
    }
    if (features.mmap) {
        u.entry("--no-mmap",
                "read the model instead of mapping it (slower to load, but fewer page faults without --mlock)");
    }
    // Listed for every build, with no feature flag. The two spaces before each dash are added to
    // the writer's indent, which sets the choices in from the sentence above them.
    u.entry("--numa TYPE",
            "optimise for some NUMA systems:\n"
            "  - distribute: spread execution evenly over all nodes\n"
            "  - isolate: start threads only on the CPUs of the node execution began on\n"
            "  - numactl: use the CPU map that numactl provides\n"
            "after a run without this option, drop the system page cache first");
    // One flag covers all five options for placing the model on GPUs. --no-kv-offload further down
    // is outside this block and is listed even when the flag is clear.
    if (features.gpu_offload) {
        u.entry("-ngl N, --n-gpu-layers N", "layers to keep in GPU memory");
        u.entry("-ngld N, --n-gpu-layers-draft N", "layers of the draft model to keep in GPU memory");
        u.entry("-sm SPLIT_MODE, --split-mode SPLIT_MODE",
                "how to split the model over several GPUs, one of:\n"
                "  - none: use one GPU only\n"
                "  - layer (default): split layers and KV cache over the GPUs\n"
                "  - row: split rows over the GPUs");
        // The numbers are proportions and need not add up to 1: 3,1 puts three quarters of the
        // model on the first GPU and one quarter on the second.
        u.entry("-ts SPLIT, --tensor-split SPLIT",
                "fraction of the model for each GPU, a comma-separated list of proportions, e.g. 3,1");
        u.entry("-mg i, --main-gpu i",
                text_format("the GPU for the whole model (split mode none),\n"
                            "or for intermediate results and the KV cache (split mode row) (default: %d)",
                            params.main_gpu));
    }
    u.entry("--rpc SERVERS", "comma-separated list of remote servers");
    u.entry("--verbose-prompt",
            text_format("print the prompt in detail before generation (default: %s)",
                        params.verbose_prompt ? "true" : "false"));
    // The option switches the display off while the field says that it is on, so the value is
    // negated: with display_prompt true, the default shown for --no-display-prompt is "false".
    u.entry("--no-display-prompt",
            text_format("do not print the prompt at generation (default: %s)",
                        !params.display_prompt ? "true" : "false"));
    u.entry("-gan N, --grp-attn-n N", text_format("group-attention factor (default: %d)", params.grp_attn_n));
    u.entry("-gaw N, --grp-attn-w N", text_format("group-attention width (default: %.1f)", (double) params.grp_attn_w));
    u.entry("-dkvc, --dump-kv-cache", "print the KV cache in detail");
    u.entry("-nkvo, --no-kv-offload", "keep the KV cache off the GPU");
    // The name is printed as the record holds it, without a check. It is turned into a type only
    // by vemba_context_params_from_gpt_params, and a name unknown there stops the set-up before a
    // model is loaded.
    u.entry("-ctk TYPE, --cache-type-k TYPE",
            text_format("element type of the K cache (default: %s)", params.cache_type_k.c_str()));
    u.entry("-ctv TYPE, --cache-type-v TYPE",
            text_format("element type of the V cache (default: %s)", params.cache_type_v.c_str()));
    u.entry("--simple-io", "plain input and output, for child processes and limited consoles");
    u.entry("--lora FNAME", "apply a LoRA adapter (implies --no-mmap)");
    u.entry("--lora-scaled FNAME S", "apply a LoRA adapter with the scale S (implies --no-mmap)");
    u.entry("--lora-base FNAME", "model to use as the base of the layers a LoRA adapter changes");
    u.entry("--control-vector FNAME", "add a control vector");
    u.entry("--control-vector-scaled FNAME S", "add a control vector with the scale S");
    u.entry("--control-vector-layer-range START END", "first and last layer (inclusive) the control vectors apply to");
    // The fallback comes from the constant and not from params.model, so the help names the same
    // path even when the record already holds another model. "$filename" is plain text for the
    // reader; nothing expands it.
    u.entry("-m FNAME, --model FNAME",
            text_format("model path (default: models/$filename with filename from --hf-file or --model-url if set, "
                        "otherwise %s)", VEMBA_DEFAULT_MODEL));
    u.entry("-md FNAME, --model-draft FNAME", "draft model for speculative decoding (default: unused)");
    u.entry("-mu MODEL_URL, --model-url MODEL_URL", "URL to download the model from (default: unused)");
    u.entry("-hfr REPO, --hf-repo REPO", "model hub repository (default: unused)");
    u.entry("-hff FILE, --hf-file FILE", "model file in the hub repository (default: unused)");
    u.entry("-ld LOGDIR, --logdir LOGDIR", "folder for the YAML run logs (default: no run log)");
    u.entry("-lcs FNAME, --lookup-cache-static FNAME",
            "static lookup cache for lookup decoding (not updated by generation)");
    u.entry("-lcd FNAME, --lookup-cache-dynamic FNAME",
            "dynamic lookup cache for lookup decoding (updated by generation)");
    u.entry("--override-kv KEY=TYPE:VALUE",
            "override a model metadata value by key; may be given more than once\n"
            "types: int, float, bool, str; e.g. --override-kv tokenizer.tezo.add_bos_token=bool:false");
    u.entry("-ptc N, --print-token-count N",
            text_format("print the token count every N tokens (default: %d)", params.n_print));
    u.entry("--check-tensors", "check the model's tensor data for invalid values");
    // The blank line and the heading at column 0 set the second group apart. Its entries are fixed
    // texts that take nothing from the record, so they show no current values.
    u.line("");
    u.line("log options:");
    u.entry("--log-test", "Run simple logging test");
    u.entry("--log-disable", "Disable trace logs");
    u.entry("--log-enable", "Enable trace logs");
    u.entry("--log-file", "Specify a log filename (without extension)");
    u.entry("--log-new", "give every log file a name of its own: \"<name>.<thread id>.log\"");
    u.entry("--log-append", "append to the log file instead of truncating it");
    u.line("");
    // The return type is a value, so the text is copied out of the writer before the writer is
    // destroyed.
    return u.text();
}

// The argument count is ignored, so argv must have a valid string in its first place: it becomes
// the program name of the usage line.
void gpt_print_usage(int /*argc*/, char ** argv, const gpt_params & params) {
    const std::string text = usage_text(argv[0], params, usage_features_of_build());
    // Writes exactly the bytes of the text. It is not used as a printf format, so percent signs
    // from the program name or the record have no effect, and no newline is added because the last
    // entry already ends with one.
    fwrite(text.data(), 1, text.size(), stdout);
}
