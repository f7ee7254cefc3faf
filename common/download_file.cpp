// One model file fetched over HTTP(S) into a local path, with a metadata file beside it that
// records where it came from and the server's entity tag and modification time. A HEAD request
// per run decides whether the local copy is still current. A good local copy is never lost: the
// body goes to a temporary file that replaces the model file only once it is complete and reads
// as a model file, and the metadata follows only after that.
#include "common.h"
#include "download.h"
#include "zekt.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

using json = nlohmann::json;

namespace {

const char * const FN = "vemba_download_file";

using curl_ptr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

curl_ptr new_easy_handle() {
    // The library's global set-up is not safe to race; split downloads start handles on
    // several threads at once.
    static std::once_flag once;
    static CURLcode       global_rc = CURLE_OK;
    std::call_once(once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_ptr(global_rc == CURLE_OK ? curl_easy_init() : nullptr, &curl_easy_cleanup);
}

// The settings both transfers share: the URL, redirects within http and https, the connect
// limit and the header record.
void set_common_options(CURL * curl, const std::string & url, const vemba_download_limits & limits,
                        vemba_load_model_from_url_headers * headers) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, (long) (CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, (long) (CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &vemba_download_header_callback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, headers);
}

// The metadata in compact form with its URL masked: files written before masking, or by hand,
// may still hold credentials.
std::string metadata_for_log(json metadata) {
    auto url = metadata.find("url");
    if (url != metadata.end() && url->is_string()) {
        *url = vemba_download_mask_url(url->get<std::string>());
    }
    return metadata.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes the metadata to a temporary beside path and renames it into place, so a failed write
// leaves the previous metadata whole.
bool write_metadata(const std::string & path, const json & metadata) {
    const std::string tmp  = path + ".downloadInProgress";
    const std::string text = metadata.dump(4, ' ', false, json::error_handler_t::replace);
    FILE * out = fopen(tmp.c_str(), "wb");
    if (!out) {
        return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
    const bool closed  = fclose(out) == 0;
    if (!written || !closed || rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        remove(tmp.c_str());
        errno = err;
        return false;
    }
    return true;
}

// GETs the body into tmp and checks it: a 2xx answer, every announced byte, and a file that
// reads as a model file. On any failure the message is written, tmp is removed and false
// returned.
bool fetch_body(CURL * curl, const std::string & shown_url, const std::string & path, const std::string & tmp,
                const vemba_load_model_from_url_headers & headers, const vemba_download_limits & limits) {
    FILE * out = fopen(tmp.c_str(), "wb");
    if (!out) {
        fprintf(stderr, "%s: error opening local file for writing: %s\n", FN, path.c_str());
        return false;
    }

    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &vemba_download_write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_time_s);

    fprintf(stderr, "%s: downloading from %s to %s (server_etag:%s, server_last_modified:%s)...\n", FN,
            shown_url.c_str(), path.c_str(), headers.etag.c_str(), headers.last_modified.c_str());

    bool ok = true;
    const CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    if (rc != CURLE_OK) {
        fprintf(stderr, "%s: curl_easy_perform() failed: %s\n", FN, curl_easy_strerror(rc));
        ok = false;
    } else if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code), code < 200 || code > 299) {
        fprintf(stderr, "%s: invalid http status code received: %ld\n", FN, code);
        ok = false;
    }
    if (fclose(out) != 0 && ok) {
        fprintf(stderr, "%s: error writing local file %s: %s\n", FN, tmp.c_str(), strerror(errno));
        ok = false;
    }

    if (ok) {
        curl_off_t announced = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        struct stat st;
        const long long received = stat(tmp.c_str(), &st) == 0 ? (long long) st.st_size : -1;
        if (announced >= 0 && received != (long long) announced) {
            fprintf(stderr, "%s: received %lld bytes but the server announced %lld\n", FN, received,
                    (long long) announced);
            ok = false;
        }
    }
    if (ok) {
        zekt_context * meta = zekt_init_from_file(tmp.c_str(), zekt_init_params{ true, nullptr });
        if (!meta) {
            fprintf(stderr, "%s: the downloaded file is not a valid model file: %s\n", FN, shown_url.c_str());
            ok = false;
        }
        zekt_free(meta);
    }

    if (!ok) {
        remove(tmp.c_str());
    }
    return ok;
}

} // namespace

bool vemba_download_file(const std::string & url, const std::string & path) {
    return vemba_download_file_limited(url, path, vemba_download_limits());
}

bool vemba_download_file_limited(const std::string & url, const std::string & path,
                                 const vemba_download_limits & limits) {
    const std::string shown_url = vemba_download_mask_url(url);
    if (!vemba_download_scheme_allowed(url)) {
        fprintf(stderr, "%s: unsupported URL, only http and https are accepted: %s\n", FN, shown_url.c_str());
        return false;
    }

    curl_ptr curl = new_easy_handle();
    if (!curl) {
        fprintf(stderr, "%s: error initializing libcurl\n", FN);
        return false;
    }

    struct stat st;
    const bool file_exists = stat(path.c_str(), &st) == 0;

    const std::string metadata_path = path + ".json";
    json        metadata = json::object();
    std::string stored_etag;
    std::string stored_last_modified;

    if (!file_exists) {
        fprintf(stderr, "%s: no previous model file found %s\n", FN, path.c_str());
    } else {
        std::ifstream in(metadata_path, std::ios::binary);
        if (in) {
            try {
                json parsed = json::parse(in);
                if (!parsed.is_object()) {
                    throw std::runtime_error("the metadata is not a JSON object");
                }
                metadata = std::move(parsed);
            } catch (const std::exception & e) {
                fprintf(stderr, "%s: error reading metadata file %s: %s\n", FN, metadata_path.c_str(), e.what());
                return false;
            }
            fprintf(stderr, "%s: previous metadata file found %s: %s\n", FN, metadata_path.c_str(),
                    metadata_for_log(metadata).c_str());

            const auto stored_url = metadata.find("url");
            if (stored_url != metadata.end() && stored_url->is_string()) {
                // Stored URLs are masked; compare like with like.
                const std::string shown_stored = vemba_download_mask_url(stored_url->get<std::string>());
                if (shown_stored != shown_url) {
                    fprintf(stderr, "%s: Model URL mismatch: %s != %s\n", FN, shown_url.c_str(), shown_stored.c_str());
                    return false;
                }
            }
            const auto etag = metadata.find("etag");
            if (etag != metadata.end() && etag->is_string()) {
                stored_etag = etag->get<std::string>();
            }
            const auto last_modified = metadata.find("lastModified");
            if (last_modified != metadata.end() && last_modified->is_string()) {
                stored_last_modified = last_modified->get<std::string>();
            }
        }
    }

    vemba_load_model_from_url_headers headers;
    set_common_options(curl.get(), url, limits, &headers);
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, limits.head_timeout_ms);

    const CURLcode head_rc = curl_easy_perform(curl.get());
    if (head_rc != CURLE_OK) {
        if (file_exists) {
            fprintf(stderr, "%s: warning: could not check whether %s is current (%s); using the local copy\n", FN,
                    path.c_str(), curl_easy_strerror(head_rc));
            return true;
        }
        fprintf(stderr, "%s: curl_easy_perform() failed: %s\n", FN, curl_easy_strerror(head_rc));
        return false;
    }

    long head_code = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &head_code);
    // When the server would not answer the HEAD request, nobody knows whether the local copy is
    // stale: it stays usable if the download fails. When the server said it is stale, it is not.
    bool local_copy_usable = false;
    if (head_code != 200) {
        fprintf(stderr, "%s: HEAD invalid http status code received: %ld\n", FN, head_code);
        local_copy_usable = file_exists;
    } else if (!file_exists) {
        // nothing to compare with
    } else if (!stored_etag.empty() && stored_etag != headers.etag) {
        fprintf(stderr, "%s: ETag header is different (%s != %s): triggering a new download\n", FN,
                stored_etag.c_str(), headers.etag.c_str());
    } else if (!stored_last_modified.empty() && stored_last_modified != headers.last_modified) {
        fprintf(stderr, "%s: Last-Modified header is different (%s != %s): triggering a new download\n", FN,
                stored_last_modified.c_str(), headers.last_modified.c_str());
    } else {
        return true;  // the local copy is current
    }

    const std::string tmp = path + ".downloadInProgress";
    bool ok = fetch_body(curl.get(), shown_url, path, tmp, headers, limits);
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "%s: unable to rename file: %s to %s\n", FN, tmp.c_str(), path.c_str());
        remove(tmp.c_str());
        ok = false;
    }
    if (!ok) {
        if (local_copy_usable) {
            fprintf(stderr, "%s: warning: the server answered HEAD with status %ld and the download failed; "
                            "using the local copy %s\n", FN, head_code, path.c_str());
            return true;
        }
        return false;
    }

    // The header record now holds the GET's final response, which describes the bytes we have.
    metadata["url"]          = shown_url;
    metadata["etag"]         = headers.etag;
    metadata["lastModified"] = headers.last_modified;
    if (!write_metadata(metadata_path, metadata)) {
        // The model file is in place, but without its metadata a later run could not tell that
        // it went stale.
        fprintf(stderr, "%s: unable to save file metadata %s: %s\n", FN, metadata_path.c_str(), strerror(errno));
        return false;
    }
    fprintf(stderr, "%s: file metadata saved: %s\n", FN, metadata_path.c_str());
    return true;
}
