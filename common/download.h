// The pieces of the model download that the toolkit's own sources and tests share: the transfer
// limits, the header record a HEAD request fills, the two transfer callbacks and URL masking.
// The public entry points (vemba_download_file, vemba_load_model_from_url,
// vemba_load_model_from_hf) are declared in common.h.
//
// Threading: everything here may be called from several threads at once; the callbacks touch
// only the record or file they are given.
#pragma once

#include <cstddef>
#include <string>

// How long a transfer may take. Model files are large and links slow, so a body transfer has no
// total limit: it is aborted only when it stalls.
struct vemba_download_limits {
    long connect_timeout_ms = 30000;  // to open the connection
    long head_timeout_ms    = 60000;  // a HEAD request in all
    long low_speed_bytes    = 1024;   // a body transfer slower than this many bytes per second ...
    long low_speed_time_s   = 60;     // ... for this many seconds in a row is aborted
};

// The two header values of the last response seen, empty until a header sets them.
struct vemba_load_model_from_url_headers {
    std::string etag;
    std::string last_modified;
};

// Header callback: one header line as the transfer library passes it (size * n_items bytes,
// with its "\r\n"). A status line ("HTTP/...") starts a new response and clears both values, so
// after redirects the values are those of the final response; "Name: value\r\n" lines named
// ETag or Last-Modified (any case) set them; other lines are ignored. userdata is a
// vemba_load_model_from_url_headers. Returns size * n_items.
size_t vemba_download_header_callback(char * buffer, size_t size, size_t n_items, void * userdata);

// Write callback: appends the body bytes to the FILE * in userdata; returns fwrite's count, so a
// short write aborts the transfer.
size_t vemba_download_write_callback(void * data, size_t size, size_t n_items, void * userdata);

// The URL as it may appear in messages and files: user name and password hidden. When the text
// after "://" holds an '@' in its authority (up to the first '/', '?' or '#'), everything from
// "://" to the last such '@' becomes "********"; otherwise, when an '@' follows "://" anywhere,
// everything up to the first one does. Other URLs are returned unchanged.
std::string vemba_download_mask_url(const std::string & url);

// True when the URL's scheme is http or https (any case).
bool vemba_download_scheme_allowed(const std::string & url);

// vemba_download_file with other limits; the public form uses the defaults.
bool vemba_download_file_limited(const std::string & url, const std::string & path,
                                 const vemba_download_limits & limits);
