// Log helpers of `main`.
#include "log_helpers.h"

#include "common.h"
#include "download.h"
#include "log.h"

#include <cctype>
#include <fstream>
#include <sstream>

void vemba_log_callback_logTee(tezo_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    // The text goes through "%s" so that a percent sign in it is printed as it stands and not read
    // as a conversion.
    LOG_TEE("%s", text);
}

std::string tokens_to_str_pretty(const vemba_context * ctx, const std::vector<vemba_token> & tokens) {
    std::ostringstream buf;
    buf << "[ ";
    bool first = true;
    for (const vemba_token token : tokens) {
        if (!first) {
            buf << ", ";
        }
        first = false;
        std::string piece = vemba_token_to_piece(ctx, token, true);
        std::string printable;
        for (const char c : piece) {
            // isprint is undefined for negative values other than EOF, hence the cast; a piece
            // with no printable bytes shows as '' but keeps its id.
            if (isprint(static_cast<unsigned char>(c))) {
                printable += c;
            }
        }
        buf << "'" << printable << "'"
            << ":" << token;
    }
    buf << " ]";
    return buf.str();
}

bool file_is_empty(const std::string & path) {
    std::ifstream f;
    // Set before open, so that a failed open throws too; ate then leaves the position at the end,
    // where tellg gives the size.
    f.exceptions(std::ifstream::failbit | std::ifstream::badbit);
    f.open(path, std::ios::in | std::ios::binary | std::ios::ate);
    return f.tellg() == 0;
}

std::string cmdline_text(int argc, char ** argv) {
    std::string text;
    for (int i = 0; i < argc; ++i) {
        // A URL may carry a user name and password; the log never shows them.
        const std::string arg = vemba_download_mask_url(argv[i]);
        if (arg.find(' ') != std::string::npos) {
            text += " \"" + arg + "\"";
        } else {
            // Each argument brings its own leading blank, which is why the "Cmd:%s" format has
            // none.
            text += " " + arg;
        }
    }
    return text;
}

void log_dump_cmdline_impl(int argc, char ** argv) {
    LOG("Cmd:%s\n", cmdline_text(argc, argv).c_str());
}
