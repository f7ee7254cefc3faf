// Child processes and tmux sessions for the tests of `main`.
#include "main_runner.h"

#include "support/run_command.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vk_main_test {

// Runs a program for the tests in two ways. run_main() forks it with pipes on its three standard
// streams and collects the output until both output streams close or the time is up. A
// tmux_session runs a command in a detached terminal instead, where a test sends keys, polls the
// screen with wait_for() and then asks wait_exit() for the status. The session's socket and status
// file live in the directory it is given. The last functions read /proc to find the command's
// process and to tell when a signal has been taken.
std::string main_program() { return VK_MAIN_PROGRAM; }
std::string default_model() { return VK_DEFAULT_MODEL_PATH; }

std::vector<std::string> quick_args(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-m", default_model(), "-t", "2", "-s", "42"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// A file that cannot be opened reads as an empty string; wait_exit() and signal_pending() rely on
// this.
std::string read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string shell_quote(const std::string & text) {
    std::string q = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so the string is closed, an
            // escaped quote added and the string reopened: it's becomes 'it'\''s'.
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

// Counts matches that do not overlap, so "aa" occurs twice in "aaaa". The needle must not be
// empty, because the search advances by its length.
int count_of(const std::string & text, const std::string & needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) {
        n++;
    }
    return n;
}

std::vector<int> eval_sizes(const std::string & log) {
    std::vector<int> sizes;
    const std::regex eval_line(R"(\] eval: \[ (.*) \]\n)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), eval_line); it != std::sregex_iterator(); ++it) {
        const std::string body = (*it)[1];
        // Entries are counted by the separators between them: a body with two ", '" marks holds
        // three entries.
        sizes.push_back(body.empty() ? 0 : 1 + count_of(body, ", '"));
    }
    return sizes;
}

// The status is the exit code, or 128 plus the signal number if a signal ended the child, so a run
// killed at the deadline gives 128 + 9 = 137. Output read before the deadline is kept.
run_result run_main(const std::vector<std::string> & args, const std::string & cwd, const std::string & input,
                    int timeout_s) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string program = main_program();
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string & a : argv_s) {
        // These pointers refer to the strings in argv_s, which must stay unchanged until execv().
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must not keep its own copy of the input pipe's write end, or it would never
        // see the end of its input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            // _exit() leaves without running the exit handlers or flushing the stdio buffers
            // copied from the parent.
            _exit(126);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // If the parent kept the write ends of the output pipes, read() would never report their end
    // and the loop would last until the deadline.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A child may exit without reading its input; write() then fails with an error, handled below,
    // rather than killing the test process.
    signal(SIGPIPE, SIG_IGN);

    run_result result;
    size_t written = 0;
    if (input.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // The list is rebuilt each round because streams drop out as they close, so entries are
        // told apart by descriptor, not by index.
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_pipe[1] >= 0) fds[n++] = {in_pipe[1], POLLOUT, 0};
        const int left_ms = (int) std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()).count();
        if (left_ms <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // After an interrupted or timed-out poll() the revents fields are still 0, so the loop
        // below skips every entry and the deadline is checked again.
        if (poll(fds, n, left_ms) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < n; i++) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_pipe[1]) {
                const ssize_t w = write(in_pipe[1], input.data() + written, input.size() - written);
                if (w > 0) written += (size_t) w;
                if (w < 0 || written >= input.size()) {
                    close(in_pipe[1]);
                    in_pipe[1] = -1;
                }
                continue;
            }
            char buf[8192];
            const ssize_t r = read(fds[i].fd, buf, sizeof(buf));
            std::string & dst = fds[i].fd == out_pipe[0] ? result.out : result.err;
            if (r > 0) {
                dst.append(buf, (size_t) r);
            } else {
                (fds[i].fd == out_pipe[0] ? out_open : err_open) = false;
            }
        }
    }
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

namespace {

// The command's standard output; tmux's exit status does not matter here.
std::string run_shell(const std::string & command) {
    std::string out;
    vk_test::run_command(command, out);
    return out;
}

} // namespace

// Names come in directory order, unsorted, without those that start with a dot. A directory that
// cannot be opened gives an empty list.
std::vector<std::string> files_in(const std::string & dir) {
    std::vector<std::string> names;
    if (DIR * d = opendir(dir.c_str())) {
        while (dirent * e = readdir(d)) {
            if (e->d_name[0] != '.') {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

tmux_session::tmux_session(const std::string & dir, const std::string & command, const std::string & env_lang) {
    socket_ = dir + "/tmux.sock";
    status_file_ = dir + "/exit-status";
    const std::string conf = dir + "/tmux.conf";
    // Set before the session starts, so the pane stays however fast its command ends.
    std::ofstream(conf) << "set -g remain-on-exit on\nset -g history-limit 5000\n";
    // The shell ignores SIGINT so that Ctrl-C in the pane cannot end it before it records the
    // status. $? is saved first because stty would overwrite it; stty leaves the terminal settings
    // on the screen for capture().
    const std::string inner = "cd " + shell_quote(dir) + " && trap '' INT; LANG=" + env_lang + " " + command +
                              "; s=$?; stty -a; echo $s > exit-status; exit $s";
    // The script is quoted twice because two shells unpack it: the one running this tmux command
    // line and the one tmux starts in the pane.
    run_shell("tmux -S " + shell_quote(socket_) + " -f " + shell_quote(conf) +
              " new-session -d -s t -x 120 -y 40 " + shell_quote("sh -c " + shell_quote(inner)) + " 2>&1");
}

tmux_session::~tmux_session() { tmux("kill-server"); }

// The arguments go to the shell as they are, so callers quote what needs it. Errors are discarded,
// and a server that is gone gives empty text.
std::string tmux_session::tmux(const std::string & args) const {
    return run_shell("tmux -S " + shell_quote(socket_) + " " + args + " 2>/dev/null");
}

// With literal set, each key is typed as plain characters; otherwise tmux looks up names such as
// Enter.
void tmux_session::send_keys(const std::vector<std::string> & keys, bool literal) const {
    std::string args = std::string("send-keys -t t") + (literal ? " -l" : "");
    for (const std::string & k : keys) {
        args += " " + shell_quote(k);
    }
    tmux(args);
}

// Takes the whole history, not just the visible rows, and joins wrapped lines so that text broken
// at column 120 can still be found.
std::string tmux_session::capture(bool with_escapes) const {
    return tmux(std::string("capture-pane -p -J -S - -t t") + (with_escapes ? " -e" : ""));
}

// Counts over the whole history, so text from before the call counts too; to await a second
// prompt, pass a min_count of 2.
bool tmux_session::wait_for(const std::string & needle, double timeout_s, int min_count, bool with_escapes) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds((long) (timeout_s * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
        if (count_of(capture(with_escapes), needle) >= min_count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int tmux_session::wait_exit(double timeout_s) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds((long) (timeout_s * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
        // The pane can read as dead a moment before its status is recorded.
        const std::string s = tmux("display -p -t t '#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}'");
        int dead = 0, status = -1, sig = -1;
        // "1:0:" fills two fields and returns 0. "1::9" stops after the first, so the second
        // pattern reads the signal and gives 137. "1::" matches neither and falls through to the
        // status file.
        if (sscanf(s.c_str(), "%d:%d:%d", &dead, &status, &sig) >= 2 && dead == 1) {
            return status;
        }
        if (dead == 1 && sscanf(s.c_str(), "%d::%d", &dead, &sig) == 2) {
            return 128 + sig;
        }
        // tmux now and then records a dead pane without its status; the shell wrote it too.
        const std::string written = read_file(status_file_);
        if (dead == 1 && !written.empty()) {
            return atoi(written.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

} // namespace vk_main_test

namespace vk_main_test {

// Returns the first direct child found of the pane's process, or -1 if there is none.
int tmux_session::command_pid() const {
    const int shell = atoi(tmux("display -p -t t '#{pane_pid}'").c_str());
    if (shell <= 0) {
        return -1;
    }
    int found = -1;
    if (DIR * d = opendir("/proc")) {
        while (dirent * e = readdir(d)) {
            const int pid = atoi(e->d_name);
            if (pid <= 0) {
                continue;
            }
            // The fourth field of stat is the parent; the name before it is in parentheses and
            // may hold spaces.
            const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            // The name may itself contain a closing parenthesis, so the last one is sought: "12
            // (a) b) S 7" gives parent 7.
            const size_t close = stat.rfind(')');
            int ppid = 0;
            if (close != std::string::npos && sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 &&
                ppid == shell) {
                found = pid;
                break;
            }
        }
        closedir(d);
    }
    return found;
}

namespace {

// Whether sig is pending for the process, shared or for its main thread.
bool signal_pending(int pid, int sig) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    // The masks are hexadecimal with signal 1 in the lowest bit, so SIGINT, number 2, is mask 0x2.
    const unsigned long long bit = 1ULL << (sig - 1);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
            if (std::stoull(line.substr(7), nullptr, 16) & bit) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// Taken means no longer pending, not that a handler has finished. A process that has vanished also
// counts, since its status reads as empty. Pids of 0 and below are refused because kill() would
// address process groups.
bool signal_and_wait_taken(int pid, int sig, double timeout_s) {
    if (pid <= 0 || kill(pid, sig) != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds((long) (timeout_s * 1000));
    while (signal_pending(pid, sig)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace vk_main_test
