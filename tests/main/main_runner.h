// Runs the `main` program for the tests: as a child process with a given standard input, or
// inside a detached tmux session on its own socket, where keys are typed and the screen is read.
#pragma once

#include <string>
#include <vector>

namespace vk_main_test {

// The built program and the shipped default model (absolute paths).
std::string main_program();
std::string default_model();

struct run_result {
    int         status = -1;  // exit status; 128 + signal when killed by a signal
    std::string out;
    std::string err;
};

// Runs main with args (program name not included) in cwd, with input on standard input. Killed
// after timeout_s seconds (status then 128 + SIGKILL).
run_result run_main(const std::vector<std::string> & args, const std::string & cwd, const std::string & input = "",
                    int timeout_s = 60);

// The common arguments of a quick run: the shipped model, two threads, a fixed seed.
std::vector<std::string> quick_args(std::vector<std::string> extra);

// A whole file's bytes ("" when it cannot be read).
std::string read_file(const std::string & path);

// The names in a folder, without the hidden ones; empty when it cannot be read.
std::vector<std::string> files_in(const std::string & dir);

// Sends sig to pid and waits up to timeout_s until the process has taken it (it is no longer
// pending); false when it is still pending then or cannot be sent.
bool signal_and_wait_taken(int pid, int sig, double timeout_s = 10);

// Quotes text for a POSIX shell command line.
std::string shell_quote(const std::string & text);

// A tmux server on a socket of its own running one 120 x 40 window whose pane stays after its
// command ends. The server is ended when the object goes away.
class tmux_session {
public:
    // command is run by sh in the pane, with SIGINT ignored by that shell (main installs its own
    // handler), followed by "stty -a" on the same terminal; env_lang is the LANG of the pane.
    tmux_session(const std::string & dir, const std::string & command, const std::string & env_lang = "C.UTF-8");
    ~tmux_session();
    tmux_session(const tmux_session &) = delete;
    tmux_session & operator=(const tmux_session &) = delete;

    void send_keys(const std::vector<std::string> & keys, bool literal = false) const;
    // The screen with the history, escape sequences kept when with_escapes is set.
    std::string capture(bool with_escapes = false) const;
    // Waits up to timeout_s for needle to be on the screen (at least min_count times).
    bool wait_for(const std::string & needle, double timeout_s = 30, int min_count = 1, bool with_escapes = false) const;
    // Waits for the pane's command to end; its exit status, or -1 on time-out.
    int wait_exit(double timeout_s = 30) const;
    // The process id of the command the pane's shell runs; -1 when there is none.
    int command_pid() const;

private:
    std::string tmux(const std::string & args) const;
    std::string socket_;
    std::string status_file_;
};

// The token counts of the "eval: [ ... ]" lines of a run's log, in order.
std::vector<int> eval_sizes(const std::string & log);

// Occurrences of needle in text.
int count_of(const std::string & text, const std::string & needle);

} // namespace vk_main_test
