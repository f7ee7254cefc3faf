// Ctrl+C and the YAML run log.
#include "interrupt.h"

#include "console.h"

#include <cstdio>
#include <unistd.h>

volatile std::sig_atomic_t is_interacting     = 0;
volatile std::sig_atomic_t interrupt_received = 0;

namespace {

main_run * g_run = nullptr;
volatile std::sig_atomic_t g_interactive = 0;
volatile std::sig_atomic_t g_armed = 0;

} // namespace

void sigint_handler(int signo) {
    if (signo != SIGINT) {
        return;
    }
    if (!g_armed) {
        // Still starting up (loading the model): nothing to report yet, but the terminal must
        // not stay without echo.
        console::restore_terminal_from_signal();
        _exit(130);
    }
    // Only flags change here: the interrupted code may be inside allocation, output or the
    // model library, so the report waits for the main thread.
    if (!is_interacting && g_interactive) {
        is_interacting = 1;
    } else {
        interrupt_received = 1;
        // The main thread may be waiting for input, or about to: that wait ends now.
        console::interrupt_input();
    }
}

void interrupt_set_run(main_run * run) {
    g_run = run;
    g_interactive = run != nullptr && run->params.interactive;
}

void install_sigint_handler() {
    struct sigaction sigint_action {};
    sigint_action.sa_handler = sigint_handler;
    sigemptyset(&sigint_action.sa_mask);
    sigint_action.sa_flags = 0;
    sigaction(SIGINT, &sigint_action, nullptr);
}

void interrupt_arm() { g_armed = 1; }

void finish_interrupted_run() {
    console::cleanup();
    printf("\n");
    fflush(stdout);
    if (g_run != nullptr && g_run->ctx != nullptr) {
        vemba_print_timings(g_run->ctx);
        write_logfile(g_run->ctx, g_run->params, g_run->model, g_run->input_tokens, g_run->output_ss.str(),
                      g_run->output_tokens);
    }
    fflush(stdout);
    fflush(stderr);
    _exit(130);
}

void write_logfile(const vemba_context * ctx, const gpt_params & params, const vemba_model * model,
                   const std::vector<vemba_token> & input_tokens, const std::string & output,
                   const std::vector<vemba_token> & output_tokens) {
    if (params.logdir.empty()) {
        return;
    }
    const std::string timestamp = get_sortable_timestamp();
    if (!create_directory_with_parents(params.logdir)) {
        fprintf(stderr, "%s: warning: failed to create logdir %s, cannot write logfile\n", __func__,
                params.logdir.c_str());
        return;
    }
    const std::string logfile_path = params.logdir + timestamp + ".yml";
    FILE * logfile = fopen(logfile_path.c_str(), "w");
    if (logfile == nullptr) {
        fprintf(stderr, "%s: failed to open logfile %s\n", __func__, logfile_path.c_str());
        return;
    }

    fprintf(logfile, "binary: main\n");
    char model_desc[128];
    model_desc[0] = '\0';
    if (model != nullptr) {
        vemba_model_desc(model, model_desc, sizeof(model_desc));
    }
    dump_non_result_info_yaml(logfile, params, ctx, timestamp, input_tokens, model_desc);

    fprintf(logfile, "\n");
    fprintf(logfile, "######################\n");
    fprintf(logfile, "# Generation Results #\n");
    fprintf(logfile, "######################\n");
    fprintf(logfile, "\n");

    dump_string_yaml_multiline(logfile, "output", output);
    dump_vector_int_yaml(logfile, "output_tokens", output_tokens);

    vemba_dump_timing_info_yaml(logfile, ctx);
    fclose(logfile);
}
