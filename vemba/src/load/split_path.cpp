#include "vemba.h"

#include <cstdio>
#include <cstring>

// Split numbers count from 0, file names from 1; the number is widened so INT_MAX + 1 prints.

int vemba_split_path(char * split_path, size_t maxlen, const char * path_prefix, int split_no,
                     int split_count) {
    if (maxlen == 0) {
        return 0;
    }
    const int len = snprintf(split_path, maxlen, "%s-%05lld-of-%05d.zekt", path_prefix,
                             (long long) split_no + 1, split_count);
    if (len < 0) {
        split_path[0] = '\0';
        return 0;
    }
    // What is in the buffer, not what would have been: callers index into it.
    return (size_t) len < maxlen ? len : (int) (maxlen - 1);
}

int vemba_split_prefix(char * dest, size_t maxlen, const char * split_path, int split_no,
                       int split_count) {
    char suffix[32];
    snprintf(suffix, sizeof(suffix), "-%05lld-of-%05d.zekt", (long long) split_no + 1, split_count);
    const size_t path_len   = strlen(split_path);
    const size_t suffix_len = strlen(suffix);
    if (path_len <= suffix_len) {
        return 0;  // no room for a prefix
    }
    const size_t prefix_len = path_len - suffix_len;
    if (strcmp(split_path + prefix_len, suffix) != 0) {
        return 0;
    }
    snprintf(dest, maxlen, "%.*s", (int) prefix_len, split_path);
    return (int) prefix_len;
}
