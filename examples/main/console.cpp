// The console: colours, raw mode and the line editor.
#include "console.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace console {

namespace {

const char * const ANSI_COLOR_RESET  = "\x1b[0m";
const char * const ANSI_COLOR_YELLOW = "\x1b[33m";
const char * const ANSI_BOLD         = "\x1b[1m";
const char * const ANSI_COLOR_GREEN  = "\x1b[32m";
const char * const ANSI_COLOR_RED    = "\x1b[31m";

bool           simple_io        = true;
bool           advanced_display = false;
display_t      current_display  = reset;
FILE *         out              = stdout;
FILE *         tty              = nullptr;
termios        initial_state{};
bool           state_saved      = false;

// Set by interrupt_input. The byte it writes into the pipe wakes a wait for input that began
// before the flag was set; the flag covers a pipe that could not be made.
volatile std::sig_atomic_t interrupted = 0;
int                        wake_pipe[2] = {-1, -1};

// Standard input is read here rather than through stdio: bytes that stdio had read ahead would
// be invisible to the wait below, which then could block with a whole key sequence pending.
struct input_bytes {
    unsigned char data[4096];
    size_t        pos = 0;
    size_t        end = 0;
} input;

void open_wake_pipe() {
    if (wake_pipe[0] >= 0 || pipe(wake_pipe) != 0) {
        return;
    }
    for (const int fd : wake_pipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

// Waits until standard input can be read without blocking; false once interrupted.
bool wait_for_input() {
    while (!interrupted) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        const int n = poll(fds, wake_pipe[0] >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;  // the read reports the failure
        }
        if (fds[1].revents != 0) {
            return false;
        }
        if (fds[0].revents != 0) {
            return true;
        }
    }
    return false;
}

// The next byte of standard input; -1 at end of input, on a read error or once interrupted.
int next_byte() {
    if (interrupted) {
        return -1;
    }
    if (input.pos == input.end) {
        if (!wait_for_input()) {
            return -1;
        }
        ssize_t n;
        do {
            n = read(STDIN_FILENO, input.data, sizeof(input.data));
        } while (n < 0 && errno == EINTR && !interrupted);
        if (n <= 0) {
            return -1;
        }
        input.pos = 0;
        input.end = (size_t) n;
    }
    return input.data[input.pos++];
}

// One character of standard input decoded by the locale; WEOF at end of input, once interrupted
// or for bytes the locale cannot decode.
wint_t next_wchar() {
    mbstate_t state{};
    while (true) {
        const int byte = next_byte();
        if (byte < 0) {
            return WEOF;
        }
        const char c = (char) byte;
        wchar_t wc = 0;
        const size_t r = mbrtowc(&wc, &c, 1, &state);
        if (r == (size_t) -2) {
            continue;  // more bytes of the same character follow
        }
        if (r == (size_t) -1) {
            return WEOF;
        }
        return (wint_t) wc;
    }
}

// Columns the character takes; measured on the terminal when the library does not know it.
int estimate_width(char32_t ch) {
    const int w = wcwidth(static_cast<wchar_t>(ch));
    return w;
}

int put_codepoint(const char * utf8, size_t length, int expected_width) {
    if (expected_width >= 0 || tty == nullptr) {
        fwrite(utf8, 1, length, out);
        return expected_width;
    }
    fputs("\x1b[6n", tty);
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    int results = fscanf(tty, "\x1b[%d;%dR", &y1, &x1);
    fwrite(utf8, 1, length, tty);
    fputs("\x1b[6n", tty);
    results += fscanf(tty, "\x1b[%d;%dR", &y2, &x2);
    if (results != 4) {
        return expected_width;
    }
    int width = x2 - x1;
    if (width < 0) {
        // The line wrapped: the cursor went back to the next line's start.
        winsize w{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0) {
            width += w.ws_col;
        }
    }
    return width;
}

void replace_last(char ch) {
    fprintf(out, "\b%c", ch);
}

bool readline_simple(std::string & line, bool multiline_input) {
    line.clear();
    bool got = false;
    for (int byte = next_byte(); byte >= 0; byte = next_byte()) {
        got = true;
        if (byte == '\n') {
            break;
        }
        line.push_back((char) byte);
    }
    return simple_line_result(line, got, multiline_input);
}

bool readline_advanced(std::string & line, bool multiline_input) {
    if (out != stdout) {
        fflush(stdout);
    }
    line.clear();
    std::vector<int> widths;
    bool is_special_char = false;
    bool end_of_stream = false;

    wint_t input_char;
    while (true) {
        fflush(out);
        input_char = next_wchar();
        if (input_char == WEOF) {
            // An interrupt or the end of input: the caller decides what comes next.
            end_of_stream = true;
            break;
        }
        if (input_char == '\r' || input_char == '\n') {
            break;
        }
        if (input_char == 4) {  // Ctrl+D
            end_of_stream = true;
            break;
        }

        if (is_special_char) {
            set_display(user_input);
            replace_last(line.back());
            is_special_char = false;
        }

        if (input_char == 27) {  // an escape sequence: swallowed whole
            wint_t code = next_wchar();
            if (code == '[' || code == 27) {
                while (code != WEOF && !((code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z') || code == '~')) {
                    code = next_wchar();
                }
            }
        } else if (input_char == 8 || input_char == 127) {  // backspace, delete
            while (!widths.empty()) {
                const int count = widths.back();
                widths.pop_back();
                for (int i = 0; i < count; i++) {
                    fputs("\b \b", out);
                }
                pop_back_utf8_char(line);
                if (count != 0) {
                    break;
                }
            }
        } else {
            const size_t offset = line.size();
            append_utf8(static_cast<char32_t>(input_char), line);
            int width = put_codepoint(line.c_str() + offset, line.size() - offset,
                                      estimate_width(static_cast<char32_t>(input_char)));
            widths.push_back(width < 0 ? 0 : width);
        }

        if (!line.empty() && (line.back() == '\\' || line.back() == '/')) {
            set_display(prompt);
            replace_last(line.back());
            is_special_char = true;
        }
    }

    bool has_more = multiline_input;
    if (is_special_char) {
        fputs("\b \b", out);
        const char last = line.back();
        line.pop_back();
        if (last == '\\') {
            line += '\n';
            fputc('\n', out);
            has_more = !has_more;
        } else {
            // "/" submits without a newline; a lone blank before it means an empty input.
            if (line.length() == 1 && line[0] == ' ') {
                line.clear();
                fputc('\b', out);
            }
            has_more = false;
        }
    } else if (end_of_stream) {
        has_more = false;
    } else {
        line += '\n';
        fputc('\n', out);
    }

    fflush(out);
    return has_more;
}

// The module's static state starts with out at standard output.
struct out_initialiser {
    out_initialiser() { out = stdout; }
} out_init;

} // namespace

void init(bool use_simple_io, bool use_advanced_display) {
    advanced_display = use_advanced_display;
    simple_io = use_simple_io;
    open_wake_pipe();
    if (!simple_io) {
        if (tcgetattr(STDIN_FILENO, &initial_state) == 0) {
            state_saved = true;
            termios new_termios = initial_state;
            new_termios.c_lflag &= ~(ICANON | ECHO);
            new_termios.c_cc[VMIN] = 1;
            new_termios.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &new_termios);
        }
        tty = fopen("/dev/tty", "w+");
        if (tty != nullptr) {
            out = tty;
        }
    }
    setlocale(LC_ALL, "");
}

void cleanup() {
    set_display(reset);
    if (!simple_io) {
        if (tty != nullptr) {
            out = stdout;
            fclose(tty);
            tty = nullptr;
        }
        if (state_saved) {
            tcsetattr(STDIN_FILENO, TCSANOW, &initial_state);
        }
    }
}

void restore_terminal_from_signal() {
    if (!simple_io && state_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &initial_state);
    }
}

void interrupt_input() {
    interrupted = 1;
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        const ssize_t ignored = write(wake_pipe[1], &byte, 1);
        (void) ignored;
    }
}

void set_display(display_t display) {
    if (!advanced_display || current_display == display) {
        return;
    }
    fflush(stdout);
    switch (display) {
        case reset:      fprintf(out, "%s", ANSI_COLOR_RESET); break;
        case prompt:     fprintf(out, "%s", ANSI_COLOR_YELLOW); break;
        case user_input: fprintf(out, "%s%s", ANSI_BOLD, ANSI_COLOR_GREEN); break;
        case error:      fprintf(out, "%s%s", ANSI_BOLD, ANSI_COLOR_RED); break;
    }
    current_display = display;
    fflush(out);
}

bool readline(std::string & line, bool multiline_input) {
    set_display(user_input);
    if (simple_io) {
        return readline_simple(line, multiline_input);
    }
    return readline_advanced(line, multiline_input);
}

void pop_back_utf8_char(std::string & line) {
    if (line.empty()) {
        return;
    }
    size_t pos = line.length() - 1;
    for (size_t i = 0; i < 3 && pos > 0; ++i) {
        if ((static_cast<unsigned char>(line[pos]) & 0xC0) != 0x80) {
            break;
        }
        pos--;
    }
    line.erase(pos);
}

void append_utf8(char32_t ch, std::string & out_text) {
    if (ch <= 0x7F) {
        out_text.push_back(static_cast<char>(ch));
    } else if (ch <= 0x7FF) {
        out_text.push_back(static_cast<char>(0xC0 | ((ch >> 6) & 0x1F)));
        out_text.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else if (ch <= 0xFFFF) {
        out_text.push_back(static_cast<char>(0xE0 | ((ch >> 12) & 0x0F)));
        out_text.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out_text.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else if (ch <= 0x10FFFF) {
        out_text.push_back(static_cast<char>(0xF0 | ((ch >> 18) & 0x07)));
        out_text.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
        out_text.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out_text.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
}

bool simple_line_result(std::string & line, bool got_line, bool multiline_input) {
    if (!got_line) {
        line.clear();
        return false;
    }
    if (!line.empty() && line.back() == '/') {
        line.pop_back();
        return false;
    }
    if (!line.empty() && line.back() == '\\') {
        line.pop_back();
        multiline_input = !multiline_input;
    }
    line += '\n';
    return multiline_input;
}

} // namespace console
