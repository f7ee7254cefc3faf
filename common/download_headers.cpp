// The transfer callbacks of the model download and the masking of credentials in URLs.
#include "download.h"

#include <cstdio>
#include <regex>
#include <strings.h>

size_t vemba_download_header_callback(char * buffer, size_t size, size_t n_items, void * userdata) {
    const size_t n = size * n_items;
    auto * headers = static_cast<vemba_load_model_from_url_headers *>(userdata);
    const std::string line(buffer, n);

    // Every response of a redirect chain starts with its status line; what an earlier response
    // said about its own body says nothing about the final one.
    if (line.compare(0, 5, "HTTP/") == 0) {
        headers->etag.clear();
        headers->last_modified.clear();
        return n;
    }

    // Built once; a const regex may be matched from several threads.
    static const std::regex header_line("([^:]+): (.*)\r\n");
    std::smatch m;
    if (std::regex_match(line, m, header_line)) {
        const std::string name = m[1].str();
        if (strcasecmp(name.c_str(), "ETag") == 0) {
            headers->etag = m[2].str();
        } else if (strcasecmp(name.c_str(), "Last-Modified") == 0) {
            headers->last_modified = m[2].str();
        }
    }
    return n;
}

size_t vemba_download_write_callback(void * data, size_t size, size_t n_items, void * userdata) {
    return fwrite(data, size, n_items, static_cast<FILE *>(userdata));
}

std::string vemba_download_mask_url(const std::string & url) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) {
        return url;
    }
    const size_t start = sep + 3;
    const size_t authority_end = url.find_first_of("/?#", start);
    const std::string authority = url.substr(start, authority_end == std::string::npos ? std::string::npos
                                                                                       : authority_end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        at += start;
    } else {
        // A password holding a raw '/', '?' or '#' ends the authority early; hide everything up
        // to the '@' rather than show part of it.
        at = url.find('@', start);
        if (at == std::string::npos) {
            return url;
        }
    }
    return url.substr(0, start) + "********" + url.substr(at);
}

bool vemba_download_scheme_allowed(const std::string & url) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) {
        return false;
    }
    const std::string scheme = url.substr(0, sep);
    return strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0;
}
