// Models named by URL or by hub repository: the first file is fetched, the other files of a split
// model are fetched beside it on one thread each, and the model loads from the local path.
#include "common.h"
#include "download.h"
#include "zekt.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The buffers the split names are built in.
constexpr size_t LOCAL_PREFIX_MAX = 1024;
constexpr size_t URL_PREFIX_MAX   = 2084;
constexpr size_t SPLIT_SUFFIX_MAX = 32;  // "-%05d-of-%05d.zekt" and its terminator, with room

// The split count recorded in the first file: 0 when it has none, -1 (after a message) when the
// file cannot be read or records it with another type.
int read_split_count(const char * fn, const char * path) {
    zekt_context * meta = zekt_init_from_file(path, zekt_init_params{ true, nullptr });
    if (!meta) {
        fprintf(stderr, "\n%s:  failed to load input ZEKT from %s\n", fn, path);
        return -1;
    }
    int       n_split = 0;
    const int key     = zekt_find_key(meta, "split.count");
    if (key >= 0) {
        if (zekt_get_kv_type(meta, key) != ZEKT_TYPE_UINT16) {
            fprintf(stderr, "%s: split.count in %s is not an unsigned 16-bit value\n", fn, path);
            n_split = -1;
        } else {
            n_split = zekt_get_val_u16(meta, key);
        }
    }
    zekt_free(meta);
    return n_split;
}

// The name of split split_no of n_split after prefix.
std::string split_name(const std::string & prefix, int split_no, int n_split) {
    std::vector<char> buf(prefix.size() + SPLIT_SUFFIX_MAX);
    const int n = vemba_split_path(buf.data(), buf.size(), prefix.c_str(), split_no, n_split);
    return std::string(buf.data(), (size_t) n);
}

// Fetches splits 1 .. n_split-1, each on its own thread; true when all of them are current.
bool download_other_splits(const char * fn, const std::string & url_prefix, const std::string & path_prefix,
                           int n_split) {
    std::vector<std::future<bool>> results;
    bool started = true;
    for (int idx = 1; idx < n_split; idx++) {
        const std::string split_url  = split_name(url_prefix, idx, n_split);
        const std::string split_path = split_name(path_prefix, idx, n_split);
        try {
            results.push_back(std::async(std::launch::async, [split_url, split_path]() {
                return vemba_download_file(split_url, split_path);
            }));
        } catch (const std::system_error & e) {
            fprintf(stderr, "%s: unable to start the download of split %d of %d: %s\n", fn, idx + 1, n_split,
                    e.what());
            started = false;
            break;
        }
    }
    // Every started download is waited for, in split order, before the result is known.
    bool ok = started;
    for (auto & r : results) {
        ok = r.get() && ok;
    }
    return ok;
}

} // namespace

vemba_model * vemba_load_model_from_url(const char * model_url, const char * path_model,
                                        const vemba_model_params & params) {
    const char * const FN = "vemba_load_model_from_url";
    if (!model_url || model_url[0] == '\0') {
        fprintf(stderr, "%s: invalid model_url\n", FN);
        return nullptr;
    }
    if (!path_model || path_model[0] == '\0') {
        fprintf(stderr, "%s: invalid path_model\n", FN);
        return nullptr;
    }
    if (!vemba_download_file(model_url, path_model)) {
        return nullptr;
    }

    const int n_split = read_split_count(FN, path_model);
    if (n_split < 0) {
        return nullptr;
    }
    if (n_split > 1) {
        const std::string shown_url = vemba_download_mask_url(model_url);

        char path_prefix[LOCAL_PREFIX_MAX];
        const int path_len = vemba_split_prefix(path_prefix, sizeof(path_prefix), path_model, 0, n_split);
        if (path_len == 0) {
            fprintf(stderr, "\n%s: unexpected model file name: %s n_split=%d\n", FN, path_model, n_split);
            return nullptr;
        }
        if ((size_t) path_len >= sizeof(path_prefix)) {
            fprintf(stderr, "%s: model file name too long for a split model: %s\n", FN, path_model);
            return nullptr;
        }

        char url_prefix[URL_PREFIX_MAX];
        const int url_len = vemba_split_prefix(url_prefix, sizeof(url_prefix), model_url, 0, n_split);
        if (url_len == 0) {
            fprintf(stderr, "\n%s: unexpected model url: %s n_split=%d\n", FN, shown_url.c_str(), n_split);
            return nullptr;
        }
        if ((size_t) url_len + SPLIT_SUFFIX_MAX > sizeof(url_prefix)) {
            fprintf(stderr, "%s: model url too long for a split model: %s\n", FN, shown_url.c_str());
            return nullptr;
        }

        if (!download_other_splits(FN, url_prefix, path_prefix, n_split)) {
            return nullptr;
        }
    }

    // The loader finds the other splits by name beside the first.
    return vemba_load_model_from_file(path_model, params);
}

vemba_model * vemba_load_model_from_hf(const char * repo, const char * file, const char * path_model,
                                       const vemba_model_params & params) {
    const char * const FN = "vemba_load_model_from_hf";
    const char * base = getenv(VEMBA_HUB_BASE_ENV);
    if (!base || base[0] == '\0') {
        fprintf(stderr, "%s: no model hub address is set: set %s to the hub's base URL, ending in '/'\n", FN,
                VEMBA_HUB_BASE_ENV);
        return nullptr;
    }
    const std::string hub = base;
    if (hub.back() != '/') {
        fprintf(stderr, "%s: %s must end in '/': %s\n", FN, VEMBA_HUB_BASE_ENV, vemba_download_mask_url(hub).c_str());
        return nullptr;
    }
    if (!repo || repo[0] == '\0' || !file || file[0] == '\0') {
        fprintf(stderr, "%s: a hub repository and a file in it are needed\n", FN);
        return nullptr;
    }
    const std::string url = hub + repo + "/resolve/main/" + file;
    return vemba_load_model_from_url(url.c_str(), path_model, params);
}
