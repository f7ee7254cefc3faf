// `main`: an interactive terminal generator. This file is the start-up: the command line, the
// log and the console, the model and contexts, the session file, the prompt and the report of
// what the run will do. The generation loop is in generate.cpp.
#include "console.h"
#include "interrupt.h"
#include "log_helpers.h"
#include "loop_rules.h"
#include "main_run.h"

#include "common.h"
#include "log.h"
#include "sampling.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>

namespace {

// A broken precondition of the run, reported like the libraries' assertions.
#define MAIN_ASSERT(x)                                                                              \
    do {                                                                                            \
        if (!(x)) {                                                                                 \
            fflush(stdout);                                                                         \
            fprintf(stderr, "TEZO_ASSERT: %s:%d: %s\n", "examples/main/main", __LINE__, #x);        \
            abort();                                                                                \
        }                                                                                           \
    } while (0)

// atexit takes a plain function with no arguments. It runs when main returns or exit is called, so
// every early return from the start-up still reaches console::cleanup once it is registered.
void console_exit_hook() { console::cleanup(); }

// An abort (a failed assertion here or in the libraries, an unhandled exception) skips the exit
// hooks: the terminal settings are put back here, then the abort goes on with its default action.
void console_abort_hook(int signo) {
    // A handler may interrupt the program at any point, so it uses the console call meant for
    // signals and not console::cleanup, which the exit hook runs.
    console::restore_terminal_from_signal();
    // SIGABRT is blocked while its handler runs, so the raised signal stays pending until the
    // handler returns. By then the default action is back in place and ends the process.
    raise(signo);
}

// SA_RESETHAND removes the handler as it is entered. The raise in console_abort_hook relies on
// this: with the handler still installed, the second SIGABRT would enter it again instead of
// ending the process.
void install_abort_hook() {
    struct sigaction action {};
    action.sa_handler = console_abort_hook;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGABRT, &action, nullptr);
}

// Prints straight to stdout with printf, not through the log macros. It only reports: the caller
// must return by itself, and does so with 0.
void refuse(const char * what) {
    printf("\n");
    printf("************\n");
    printf("%s: %s calculations are not supported by this program\n", "main", what);
    printf("************\n\n");
}

// Prints one line per token, with the id right-aligned in six columns and then its text, so id 29
// comes out with four spaces before it. An empty list prints nothing.
void report_token_lines(const vemba_context * ctx, const std::vector<vemba_token> & tokens) {
    for (const vemba_token t : tokens) {
        LOG_TEE("%6d -> '%s'\n", t, vemba_token_to_piece(ctx, t).c_str());
    }
}

// Runs the set-up in an order its steps depend on: the log target is set before the first message,
// the contexts exist before text is tokenized, and embd_inp is final before the session is matched
// and n_keep is resolved. It gives -1 to go on to the loop, 0 for a mode it refuses and 1 for an
// error.
int start(main_run & run, int argc, char ** argv) {
    gpt_params & params = run.params;
    if (!gpt_params_parse(argc, argv, params)) {
        return 1;
    }
    // A reference into run.params, not a copy, so the loop sees the same sampling settings.
    vemba_sampling_params & sparams = params.sparams;

    log_set_target_impl(log_filename_generator_impl(LogTriStateSame, "main", "log"));
    LOG_TEE("Log start\n");
    log_dump_cmdline_impl(argc, argv);
    // Sends the library's own messages through the program's log callback. It is set before the
    // backend starts and the model loads, so their output is covered too.
    vemba_log_set(vemba_log_callback_logTee, nullptr);

    console::init(params.simple_io, params.use_color);
    // Registered only after console::init, so cleanup never runs on a console that was not set up.
    // A command line that fails to parse returns earlier and leaves no hook behind.
    atexit(console_exit_hook);
    install_abort_hook();
    // From here on the terminal is changed: a Ctrl+C during the start-up must put it back.
    install_sigint_handler();

    // Checked before the model is loaded, so a refused mode costs no load. The status 0 is not
    // negative, so main returns it without entering the loop.
    if (params.logits_all) {
        refuse("perplexity");
        return 0;
    }
    if (params.embedding) {
        refuse("embedding");
        return 0;
    }

    // main_min_ctx is compared with its own input, so a size it leaves alone passes without a
    // warning. The corrected value must be stored before the contexts are created from params.
    if (params.n_ctx != main_min_ctx(params.n_ctx)) {
        LOG_TEE("%s: warning: minimum context size is 8, using minimum size.\n", "main");
        params.n_ctx = main_min_ctx(params.n_ctx);
    }
    if (params.rope_freq_base != 0.0f) {
        LOG_TEE("%s: warning: changing RoPE frequency base to %g.\n", "main", params.rope_freq_base);
    }
    if (params.rope_freq_scale != 0.0f) {
        LOG_TEE("%s: warning: scaling RoPE frequency by %g.\n", "main", params.rope_freq_scale);
    }

    LOG_TEE("%s: build = %d (%s)\n", "main", VEMBA_BUILD_NUMBER, VEMBA_COMMIT);
    LOG_TEE("%s: built with %s for %s\n", "main", VEMBA_COMPILER, VEMBA_BUILD_TARGET);

    // The value with all 32 bits set, which is what -1 becomes as an unsigned number, asks for a
    // seed from the clock. The resolved seed is written back and logged, so the same value can be
    // given again later.
    if (params.seed == 0xFFFFFFFFu) {
        params.seed = (uint32_t) time(nullptr);
    }
    LOG_TEE("%s: seed  = %u\n", "main", params.seed);
    // Built after the seed is resolved, so a random prompt follows from the logged seed. That
    // prompt replaces whatever prompt the command line gave.
    std::mt19937 rng(params.seed);
    if (params.random_prompt) {
        params.prompt = gpt_random_prompt(rng);
    }

    LOG_TEE("%s: vemba backend init\n", "main");
    vemba_backend_init();
    vemba_numa_init(params.numa);

    // Registered before the model load, so the interrupt code already has the run while the slow
    // part of the start-up goes on. It keeps a pointer to this object, which therefore must not
    // move.
    interrupt_set_run(&run);

    LOG_TEE("%s: load the model and apply lora adapter, if any\n", "main");
    std::tie(run.model, run.ctx) = vemba_init_from_gpt_params(params);
    // The guidance context is a second context on the same model, created from the same params. A
    // scale of exactly 1 creates none, and ctx_guidance staying null is what later steps test to
    // skip guidance.
    if (run.model != nullptr && sparams.cfg_scale > 1.f) {
        run.ctx_guidance = vemba_new_context_with_model(run.model, vemba_context_params_from_gpt_params(params));
    }
    if (run.model == nullptr) {
        LOG_TEE("%s: error: unable to load model\n", "main");
        return 1;
    }

    vemba_context * ctx = run.ctx;
    const vemba_model * model = run.model;
    run.n_ctx_train = vemba_n_ctx_train(model);
    // The size is read back from the context rather than taken from params, and this is the value
    // the prompt check and the session buffer use.
    run.n_ctx = (int32_t) vemba_n_ctx(ctx);
    LOG("n_ctx: %d\n", run.n_ctx);
    // Only a warning: a context longer than the one used in training is still run.
    if (run.n_ctx > run.n_ctx_train) {
        LOG_TEE("%s: warning: model was trained on only %d context tokens (%d specified)\n", "main",
                run.n_ctx_train, run.n_ctx);
    }
    LOG_TEE("\n");
    LOG_TEE("%s\n", get_system_info(params).c_str());

    run.path_session = params.path_prompt_cache;
    if (!run.path_session.empty()) {
        LOG_TEE("%s: attempting to load saved session from '%s'\n", "main", run.path_session.c_str());
        // Opened only to learn whether the file exists. After fclose the pointer serves as a flag
        // and is not read through again. A missing file is no error, while one whose size cannot
        // be read ends the start-up with 1.
        FILE * fp = fopen(run.path_session.c_str(), "rb");
        bool empty = false;
        if (fp != nullptr) {
            fclose(fp);
            try {
                empty = file_is_empty(run.path_session);
            } catch (const std::exception &) {
                LOG_TEE("%s: error: failed to load session file '%s'\n", "main", run.path_session.c_str());
                return 1;
            }
        }
        if (fp == nullptr) {
            LOG_TEE("%s: session file does not exist, will create.\n", "main");
        } else if (empty) {
            LOG_TEE("%s: The session file is empty. A new session will be initialized.\n", "main");
        } else {
            // The vector is the load's output buffer, so it first needs room for as many tokens as
            // the context holds. Once the load reports its count, the vector shrinks to it: with
            // n_ctx 4096 and 120 saved tokens, the size goes from 4096 to 120.
            run.session_tokens.resize((size_t) run.n_ctx);
            size_t n_token_count_out = 0;
            if (!vemba_state_load_file(ctx, run.path_session.c_str(), run.session_tokens.data(),
                                       run.session_tokens.capacity(), &n_token_count_out)) {
                LOG_TEE("%s: error: failed to load session file '%s'\n", "main", run.path_session.c_str());
                return 1;
            }
            run.session_tokens.resize(n_token_count_out);
            LOG_TEE("%s: loaded a session with prompt size of %d tokens\n", "main", (int) run.session_tokens.size());
        }
    }

    run.add_bos = vemba_should_add_bos_token(model);
    // A model that asks for an end token after its text is refused here, before any prompt is
    // tokenized.
    if (vemba_add_eos_token(model) == 1) {
        LOG_TEE("%s: error: %s\n", "main", "vemba_add_eos_token(model) != 1");
        return 1;
    }
    LOG("add_bos: %d\n", run.add_bos);

    std::vector<vemba_token> & embd_inp = run.embd_inp;
    // The saved tokens stand in for the prompt only when no prompt is given, none of the listed
    // modes is on and a session was loaded. With no session the prompt is tokenized even if it is
    // empty.
    if (params.interactive_first || params.instruct || params.chatml || !params.prompt.empty() ||
        run.session_tokens.empty()) {
        LOG("tokenize the prompt\n");
        if (params.chatml) {
            // Wraps the prompt as the system turn, so "Be brief" becomes "<|im_start|>system", a
            // newline and "Be brief<|im_end|>". params.prompt itself changes, so the guidance
            // length and the verbose report below see the wrapped text, and it is no longer empty.
            params.prompt = "<|im_start|>system\n" + params.prompt + "<|im_end|>";
        }
        embd_inp = vemba_tokenize(ctx, params.prompt, true, true);
    } else {
        LOG("use session tokens\n");
        embd_inp = run.session_tokens;
    }
    LOG("prompt: \"%s\"\n", params.prompt.c_str());
    LOG("tokens: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, embd_inp));

    // Guarantees at least one token from here on, which the later embd_inp.size() - 1 depends on
    // to stay above zero or at it.
    if (embd_inp.empty()) {
        embd_inp.push_back(vemba_token_bos(model));
        LOG("embd_inp was considered empty and bos was added: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, embd_inp));
    }

    if (run.ctx_guidance != nullptr) {
        LOG("cfg_negative_prompt: \"%s\"\n", sparams.cfg_negative_prompt.c_str());
        run.guidance_inp = vemba_tokenize(run.ctx_guidance, sparams.cfg_negative_prompt, true, true);
        LOG("guidance_inp tokenized: %s\n", LOG_TOKENS_TOSTR_PRETTY(run.ctx_guidance, run.guidance_inp));
        // The prompt is tokenized anew because embd_inp may hold session tokens or the added BOS
        // instead.
        const std::vector<vemba_token> original_inp = vemba_tokenize(ctx, params.prompt, true, true);
        LOG("original_inp tokenized: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, original_inp));
        run.original_prompt_len = (int32_t) original_inp.size();
        // The offset is signed, hence the casts before subtracting: a negative prompt of 5 tokens
        // against a prompt of 12 gives -7.
        run.guidance_offset = (int32_t) run.guidance_inp.size() - run.original_prompt_len;
        LOG("original_prompt_len: %d\n", run.original_prompt_len);
        LOG("guidance_offset:     %d\n", run.guidance_offset);
    }

    // Checked after the BOS and session cases, so it measures the tokens that will really be
    // evaluated.
    if (!main_prompt_fits(embd_inp.size(), run.n_ctx)) {
        LOG_TEE("%s: error: prompt is too long (%d tokens, max %d)\n", "main", (int) embd_inp.size(),
                run.n_ctx - MAIN_INPUT_MARGIN);
        return 1;
    }

    if (!run.session_tokens.empty()) {
        run.n_matching_session_tokens = main_count_session_match(run.session_tokens, embd_inp);
        const size_t n = run.n_matching_session_tokens;
        // The class only selects the message. What is reused depends on n alone.
        switch (main_classify_session_match(n, embd_inp.size(), params.prompt.empty())) {
            case main_session_match::full_prompt_from_session:
                LOG_TEE("%s: using full prompt from session file\n", "main");
                break;
            case main_session_match::exact:
                LOG_TEE("%s: session file has exact match for prompt!\n", "main");
                break;
            case main_session_match::low_similarity:
                LOG_TEE("%s: warning: session file has low similarity to prompt (%zu / %zu tokens); will mostly be reevaluated\n",
                        "main", n, embd_inp.size());
                break;
            case main_session_match::partial:
                LOG_TEE("%s: session file matches %zu / %zu tokens of prompt\n", "main", n, embd_inp.size());
                break;
        }
        // Drops the cached entries from position n on, so what the session holds past the common
        // prefix cannot influence the new prompt. With 80 matching tokens, positions 0 to 79 stay.
        vemba_kv_cache_seq_rm(ctx, -1, (int32_t) n, -1);
    }

    LOG("recalculate the cached logits (check): embd_inp.empty() %s, n_matching_session_tokens %zu, embd_inp.size() %zu, session_tokens.size() %zu, embd_inp.size() %zu\n",
        embd_inp.empty() ? "true" : "false", run.n_matching_session_tokens, embd_inp.size(),
        run.session_tokens.size(), embd_inp.size());
    // When the whole prompt is cached but the session runs on past it, the saved logits belong to
    // the session's end, not the prompt's. Shortening the session by one token makes the last
    // prompt token be evaluated again: a prompt of 10 tokens inside a session of 15 leaves 9.
    // Equal lengths need no such step.
    if (!embd_inp.empty() && run.n_matching_session_tokens == embd_inp.size() &&
        run.session_tokens.size() > embd_inp.size()) {
        LOG("recalculate the cached logits (do): session_tokens.resize( %zu )\n", embd_inp.size() - 1);
        run.session_tokens.resize(embd_inp.size() - 1);
    }

    // Resolved only now because it depends on the final prompt length. The report and the loop
    // read the stored result.
    params.n_keep = main_keep_count(params.n_keep, embd_inp.size(), params.instruct || params.chatml, run.add_bos);

    // The prefixes that open a user's turn are tokenized with the third argument true, the
    // suffixes that follow the user's text with false, since those continue a sequence already
    // begun.
    run.inp_pfx = vemba_tokenize(ctx, "\n\n### Instruction:\n\n", true, true);
    run.inp_sfx = vemba_tokenize(ctx, "\n\n### Response:\n\n", false, true);
    LOG("inp_pfx: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, run.inp_pfx));
    LOG("inp_sfx: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, run.inp_sfx));
    run.cml_pfx = vemba_tokenize(ctx, "\n<|im_start|>user\n", true, true);
    run.cml_sfx = vemba_tokenize(ctx, "<|im_end|>\n<|im_start|>assistant\n", false, true);
    LOG("cml_pfx: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, run.cml_pfx));
    LOG("cml_sfx: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, run.cml_sfx));

    // If both modes are set, instruct wins and only its reverse prompt is added. That text is the
    // opening of the next user turn, so generating it marks the point where the model has finished
    // its answer.
    if (params.instruct) {
        params.interactive_first = true;
        params.antiprompt.emplace_back("### Instruction:\n\n");
    } else if (params.chatml) {
        params.interactive_first = true;
        params.antiprompt.emplace_back("<|im_start|>user\n");
    } else if (params.conversation) {
        params.interactive_first = true;
    }
    // Must follow the mode block above, which may have just set interactive_first. The code below
    // tests only params.interactive.
    if (params.interactive_first) {
        params.interactive = true;
    }

    if (params.verbose_prompt) {
        LOG_TEE("\n");
        LOG_TEE("%s: prompt: '%s'\n", "main", params.prompt.c_str());
        LOG_TEE("%s: number of tokens in prompt = %zu\n", "main", embd_inp.size());
        report_token_lines(ctx, embd_inp);
        if (run.ctx_guidance != nullptr) {
            LOG_TEE("\n");
            LOG_TEE("%s: negative prompt: '%s'\n", "main", sparams.cfg_negative_prompt.c_str());
            LOG_TEE("%s: number of tokens in negative prompt = %zu\n", "main", run.guidance_inp.size());
            report_token_lines(ctx, run.guidance_inp);
        }
        // add_bos counts as 0 or 1 here, so a kept part consisting of the BOS alone is not
        // reported as a static prompt.
        if (params.n_keep > (int32_t) run.add_bos) {
            LOG_TEE("%s: static prompt based on n_keep: '", "main");
            for (int i = 0; i < params.n_keep && i < (int) embd_inp.size(); i++) {
                LOG_TEE("%s", vemba_token_to_piece(ctx, embd_inp[(size_t) i]).c_str());
            }
            LOG_TEE("'\n");
        }
        LOG_TEE("\n");
    }

    interrupt_set_run(&run);
    interrupt_arm();

    if (params.interactive) {
        LOG_TEE("%s: interactive mode on.\n", "main");
        for (const std::string & antiprompt : params.antiprompt) {
            LOG_TEE("Reverse prompt: '%s'\n", antiprompt.c_str());
            if (params.verbose_prompt) {
                report_token_lines(ctx, vemba_tokenize(ctx, antiprompt, false, true));
            }
        }
        if (params.input_prefix_bos) {
            LOG_TEE("Input prefix with BOS\n");
        }
        if (!params.input_prefix.empty()) {
            LOG_TEE("Input prefix: '%s'\n", params.input_prefix.c_str());
            if (params.verbose_prompt) {
                report_token_lines(ctx, vemba_tokenize(ctx, params.input_prefix, true, true));
            }
        }
        if (!params.input_suffix.empty()) {
            LOG_TEE("Input suffix: '%s'\n", params.input_suffix.c_str());
            if (params.verbose_prompt) {
                report_token_lines(ctx, vemba_tokenize(ctx, params.input_suffix, false, true));
            }
        }
    }

    LOG_TEE("sampling: \n%s\n", vemba_sampling_print(sparams).c_str());
    LOG_TEE("sampling order: \n%s\n", vemba_sampling_order_print(sparams).c_str());
    LOG_TEE("generate: n_ctx = %d, n_batch = %d, n_predict = %d, n_keep = %d\n", run.n_ctx, params.n_batch,
            params.n_predict, params.n_keep);

    // A factor of 1 means no grouping and skips the checks. The positive test must come first, as
    // it keeps the modulo from dividing by zero. A width of 2048 with a factor of 4 passes, while
    // 2050 leaves a remainder of 2 and aborts.
    if (params.grp_attn_n != 1) {
        MAIN_ASSERT(params.grp_attn_n > 0 && "grp_attn_n must be positive");
        MAIN_ASSERT(params.grp_attn_w % params.grp_attn_n == 0 && "grp_attn_w must be a multiple of grp_attn_n");
        LOG_TEE("self-extend: n_ctx_train = %d, grp_attn_n = %d, grp_attn_w = %d\n", run.n_ctx_train,
                params.grp_attn_n, params.grp_attn_w);
    }
    LOG_TEE("\n\n");

    if (params.interactive) {
        const char * control_message;
        // The backslash has opposite meanings in the two modes: it ends the input in multiline
        // mode and continues it otherwise.
        if (params.multiline_input) {
            control_message = " - To return control to Vemba, end your input with '\\'.\n"
                              " - To return control without starting a new line, end your input with '/'.\n";
        } else {
            control_message = " - Press Return to return control to Vemba.\n"
                              " - To return control without starting a new line, end your input with '/'.\n"
                              " - If you want to submit another line, end your input with '\\'.\n";
        }
        LOG_TEE("== Running in interactive mode. ==\n");
        LOG_TEE(" - Press Ctrl+C to interject at any time.\n");
        LOG_TEE("%s\n", control_message);
        // Decides whether the loop starts by waiting for the user or by generating.
        is_interacting = params.interactive_first;
    }
    return -1;
}

} // namespace

// Turns any std::exception from the start-up into status 1. A failed MAIN_ASSERT does not pass
// through here: it aborts, and the abort hook restores the terminal.
int main_start(main_run & run, int argc, char ** argv) {
    try {
        return start(run, argc, argv);
    } catch (const std::exception & e) {
        // The tokenizer and the set-up throw on text or settings they cannot handle.
        LOG_TEE("%s: error: %s\n", "main", e.what());
        return 1;
    }
}

int main(int argc, char ** argv) {
    static main_run run;  // reachable from the interrupt report for the whole process
    const int status = main_start(run, argc, argv);
    // 0 is a valid exit status, so only a negative value may lead on to the loop.
    if (status >= 0) {
        return status;
    }
    return main_generate(run);
}
