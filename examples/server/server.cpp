// The server program: parses its command line, binds the socket, loads the model, serves the
// HTTP routes from a worker pool and runs the engine loop on the main thread until a signal.
#include "engine/server_context.h"
#include "http/http_front.h"
#include "http/http_hooks.h"
#include "http/monitoring_routes.h"
#include "http/native_routes.h"
#include "http/oai_protocol.h"
#include "http/oai_routes.h"
#include "http/server_state.h"
#include "http/slot_routes.h"
#include "http/server_params.h"
#include "web_page_files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace {

// Atomic because the main thread and the listener thread write it while the monitoring routes may
// read it on HTTP threads.
std::atomic<int32_t> state{ SERVER_STATE_LOADING_MODEL };
std::atomic_flag     is_terminating = ATOMIC_FLAG_INIT;
int                  signal_pipe[2] = { -1, -1 };

// Only async-signal-safe work here: a flag, a byte into the pipe, or the second signal's exit.
void signal_handler(int) {
    // test_and_set returns the old value: the first signal sees false and goes on to the pipe, a
    // second one sees true and ends the process.
    if (is_terminating.test_and_set()) {
        static const char msg[] = "Received second interrupt, terminating immediately.\n";
        ssize_t n = write(STDERR_FILENO, msg, sizeof(msg) - 1);
        (void) n;
        // _exit skips exit handlers and static destructors, which may not run inside a signal
        // handler.
        _exit(1);
    }
    const char byte = 1;
    ssize_t n = write(signal_pipe[1], &byte, 1);
    (void) n;
}

// "api_key: ****" and nothing of the key: not even its last characters reach the log.
std::string api_key_line(const std::vector<std::string> & keys) {
    // Gives just the count: three keys are logged as "api_key: 3 keys loaded".
    return "api_key: " + std::to_string(keys.size()) + " keys loaded";
}

bool is_directory(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int main(int argc, char ** argv) {
    gpt_params     params;
    server_params  sparams;
    server_context engine;

    // Returns only with a usable command line; help and errors end the process inside.
    server_params_parse(argc, argv, sparams, params);

    if (!sparams.system_prompt.empty()) {
        engine.system_prompt_set(sparams.system_prompt);
    }
    // "unknown" is the mark for an alias that was not given, and the model path then takes its
    // place.
    if (params.model_alias == "unknown") {
        params.model_alias = params.model;
    }

    vemba_backend_init();
    vemba_numa_init(params.numa);

    LOG_INFO("build info", { { "build", VEMBA_BUILD_NUMBER }, { "commit", VEMBA_COMMIT } });
    LOG_INFO("system info", {
        { "n_threads",       params.n_threads },
        { "n_threads_batch", params.n_threads_batch },
        { "total_threads",   std::thread::hardware_concurrency() },
        { "system_info",     vemba_print_system_info() },
    });

    http_server svr;
    http_front  front(svr);
    state = SERVER_STATE_LOADING_MODEL;
    svr.set_default_headers({ { "Server", "vembakit" } });
    svr.Options(".*", handle_cors_preflight);
    svr.set_logger(log_server_request);
    svr.set_exception_handler(handle_exception);
    svr.set_error_handler(handle_error_status);
    svr.set_read_timeout(sparams.read_timeout);
    svr.set_write_timeout(sparams.write_timeout);
    http_front::options front_options;
    svr.set_payload_max_length(front_options.body_limit);

    // Bound before the model is loaded, so an address that is already taken ends the program at
    // once and not after a long load.
    if (!front.bind(sparams.hostname, sparams.port)) {
        fprintf(stderr, "\ncouldn't bind to server socket: hostname=%s port=%d\n\n", sparams.hostname.c_str(), sparams.port);
        return 1;
    }

    json log_data = {
        { "hostname", sparams.hostname },
        { "port",     std::to_string(sparams.port) },
    };
    if (!sparams.api_keys.empty()) {
        log_data["api_key"] = api_key_line(sparams.api_keys);
    }

    if (!engine.load_model(params)) {
        state = SERVER_STATE_ERROR;
        return 1;
    }
    if (!engine.init()) {
        state = SERVER_STATE_ERROR;
        return 1;
    }
    state = SERVER_STATE_READY;
    LOG_INFO("model loaded", {});

    // No template was given, so the model's own is tried: the null template selects it, and the
    // null buffer means that only the result code counts. A template from the command line was
    // already checked during parsing.
    if (sparams.chat_template.empty()) {
        vemba_chat_message chat[] = { { "user", "test" } };
        if (vemba_chat_apply_template(engine.model, nullptr, chat, 1, true, nullptr, 0) <= 0) {
            LOG_ERROR("The chat template that comes with this model is not yet supported, falling back to chatml. "
                      "This may cause the model to output suboptimal responses", {});
            sparams.chat_template = "chatml";
        }
    }
    {
        const std::vector<json> example = {
            { { "role", "system" },    { "content", "You are a helpful assistant" } },
            { { "role", "user" },      { "content", "Hello" } },
            { { "role", "assistant" }, { "content", "Hi there" } },
            { { "role", "user" },      { "content", "How are you?" } },
        };
        LOG_INFO("chat template", {
            { "chat_example", format_chat(engine.model, sparams.chat_template, example) },
            { "built_in",     sparams.chat_template.empty() },
        });
    }

    const std::vector<std::string> api_keys = sparams.api_keys;
    // The keys are captured by value, so each handler owns its copy. Both this check and the
    // 100-continue answer below need them, the latter before a request body is sent.
    svr.set_pre_routing_handler([api_keys](const httplib::Request & req, httplib::Response & res) {
        return check_before_routing(api_keys, req, res);
    });
    svr.set_expect_100_continue_handler([api_keys](const httplib::Request & req, httplib::Response & res) {
        return answer_expect_continue(api_keys, req, res);
    });

    // A path that is missing or not a folder is passed over without an error, and the embedded
    // pages below still serve "/".
    if (!sparams.public_path.empty() && is_directory(sparams.public_path)) {
        svr.set_mount_point("/", sparams.public_path);
    }

    svr.Get("/", embedded_file_handler(index_html, index_html_len, "text/html; charset=utf-8"));
    svr.Get("/index.js", embedded_file_handler(index_js, index_js_len, "text/javascript; charset=utf-8"));
    svr.Get("/completion.js", embedded_file_handler(completion_js, completion_js_len, "text/javascript; charset=utf-8"));
    svr.Get("/json-schema-to-grammar.mjs",
            embedded_file_handler(json_schema_to_grammar_mjs, json_schema_to_grammar_mjs_len, "text/javascript; charset=utf-8"));
    register_monitoring_routes(svr, engine, sparams, state);
    register_oai_routes(svr, engine, sparams.chat_template);
    register_native_routes(svr, engine);
    if (!sparams.slot_save_path.empty()) {
        register_slot_routes(svr, engine, sparams.slot_save_path);
    }

    if (sparams.n_threads_http < 1) {
        // With 8 hardware threads and 4 slots this gives max(7, 6) = 7; with 2 and 4 it gives 6,
        // so there are more workers than slots. hardware_concurrency() may return 0, and the cast
        // before the subtraction makes that -1 instead of a huge unsigned number.
        sparams.n_threads_http = std::max((int32_t) std::thread::hardware_concurrency() - 1, params.n_parallel + 2);
    }
    log_data["n_threads_http"] = std::to_string(sparams.n_threads_http);
    // Twice the workers may wait; past that a request is answered 503 at once.
    front_options.n_threads   = (size_t) sparams.n_threads_http;
    // With 7 workers, 14 connections may wait.
    front_options.max_waiting = 2 * front_options.n_threads;
    front.set_options(front_options);

    LOG_INFO("HTTP server listening", log_data);
    fprintf(stdout, "\nvembakit server listening at http://%s:%d/\n\n", sparams.hostname.c_str(), sparams.port);
    fflush(stdout);

    // The HTTP server gets a thread of its own, because the engine loop below occupies the main
    // thread.
    std::thread listener([&front] {
        if (!front.run()) {
            state = SERVER_STATE_ERROR;
        }
    });

    engine.bind_callbacks();

    if (pipe(signal_pipe) != 0) {
        fprintf(stderr, "error: cannot create the signal pipe: %s\n", strerror(errno));
        return 1;
    }
    // The stop request leaves the handler for a normal thread: terminate takes the task lock,
    // which the interrupted thread may hold.
    std::thread signal_watcher([&engine] {
        char byte;
        // A signal may interrupt the read, which then fails with EINTR and is simply tried again.
        while (read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // 1 comes from the signal handler and stops the engine loop. 0 comes from the end of main,
        // when the loop has already ended, and just lets this thread finish.
        if (byte == 1) {
            engine.task_queue.terminate();
        }
    });

    // Installed after the pipe and the watcher exist, since the handler writes into the pipe.
    struct sigaction sigint_action;
    memset(&sigint_action, 0, sizeof(sigint_action));
    sigint_action.sa_handler = signal_handler;
    sigemptyset(&sigint_action.sa_mask);
    sigint_action.sa_flags = 0;
    sigaction(SIGINT, &sigint_action, nullptr);
    sigaction(SIGTERM, &sigint_action, nullptr);

    // Blocks until terminate() is called; what follows is the shutdown.
    engine.task_queue.start_loop();

    // Every request still waiting gets an answer, and so does any that comes in while the HTTP
    // server stops: nothing would ever answer it now.
    std::atomic<bool> stopped{ false };
    std::thread answer_waiting([&engine, &stopped] {
        while (!stopped.load()) {
            std::vector<int32_t> waiting;
            {
                // The ids are copied under the lock and answered after it is released. The round
                // repeats every 20 ms, because a request may register its id after the copy was
                // made.
                std::unique_lock<std::mutex> lock(engine.result_channel.mutex_results);
                waiting.assign(engine.result_channel.waiting_task_ids.begin(), engine.result_channel.waiting_task_ids.end());
            }
            for (const int32_t id : waiting) {
                engine.send_error(id, -1, "the server is shutting down", ERROR_UNAVAILABLE);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // The order matters: HTTP threads blocked on a result can finish only while answer_waiting is
    // running, so it is stopped after the listener has been joined.
    front.stop();
    listener.join();
    stopped = true;
    answer_waiting.join();
    const char stop_byte = 0;
    // If a signal did come, the watcher has already ended and this byte stays unread in the pipe.
    ssize_t n = write(signal_pipe[1], &stop_byte, 1);  // ends the watcher when no signal came
    (void) n;
    signal_watcher.join();
    vemba_backend_free();
    return 0;
}
