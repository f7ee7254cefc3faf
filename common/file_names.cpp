// File names chosen by clients, and folder creation.
#include "common.h"

#include <sys/stat.h>

#include <cerrno>

namespace {

// Decodes one code point of well-formed UTF-8 at s[i], advancing i. Refuses what does not
// convert back to the same bytes: stray continuation bytes, overlong forms, encoded surrogates,
// values above U+10FFFF and sequences cut short.
bool next_code_point(const std::string & s, size_t & i, char32_t & cp) {
    const unsigned char lead = (unsigned char) s[i];
    size_t   extra;
    char32_t min;
    if (lead < 0x80) {
        cp = lead;
        i += 1;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1; min = 0x80;    cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2; min = 0x800;   cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3; min = 0x10000; cp = lead & 0x07;
    } else {
        return false;  // a continuation byte, C0/C1 (always overlong) or F5 and above
    }
    if (s.size() - i <= extra) {
        return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
        const unsigned char c = (unsigned char) s[i + k];
        if ((c & 0xC0) != 0x80) {
            return false;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
    }
    i += extra + 1;
    return true;
}

bool forbidden_code_point(char32_t c) {
    return c <= 0x1F                    // control characters
        || c == 0x7F
        || (c >= 0x80 && c <= 0x9F)
        || c == 0xFF0E                  // full-width full stop
        || c == 0x2215 || c == 0x2216   // division slash, set minus: look like path separators
        || (c >= 0xD800 && c <= 0xDFFF) // surrogates
        || c == 0xFFFD                  // replacement character
        || c == 0xFEFF                  // byte order mark
        || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>'
        || c == '|';
}

} // namespace

bool validate_file_name(const std::string & filename) {
    if (filename.empty() || filename.size() > 255) {
        return false;
    }
    for (size_t i = 0; i < filename.size();) {
        char32_t c;
        if (!next_code_point(filename, i, c) || forbidden_code_point(c)) {
            return false;
        }
    }
    if (filename.front() == ' ' || filename.back() == ' ' || filename.back() == '.') {
        return false;
    }
    if (filename.find("..") != std::string::npos || filename == ".") {
        return false;
    }
    return true;
}

bool create_directory_with_parents(const std::string & path) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    // Create each missing folder before a '/', outermost first; the part after the last '/' is
    // left alone.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string prefix = path.substr(0, pos);
        if (stat(prefix.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                return false;
            }
            continue;
        }
        if (mkdir(prefix.c_str(), 0755) != 0) {
            // Someone else may have made it meanwhile; only a folder will do.
            if (errno != EEXIST || stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                return false;
            }
        }
    }
    return true;
}
