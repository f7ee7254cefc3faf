// The header callback of the download, URL masking and the accepted schemes, as tables.
#include "download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(DownloadHeaders, CallbackTable) {
    struct row {
        const char *             name;
        std::vector<std::string> lines;  // fed in order
        std::string              etag;
        std::string              last_modified;
    };
    const row rows[] = {
        { "ETag", { "ETag: \"abc\"\r\n" }, "\"abc\"", "" },
        { "lower-case etag", { "etag: abc\r\n" }, "abc", "" },
        { "upper-case ETAG", { "ETAG: abc\r\n" }, "abc", "" },
        { "Last-Modified with colons in the value", { "Last-Modified: Tue, 01 Jan 2030 10:20:30 GMT\r\n" }, "",
          "Tue, 01 Jan 2030 10:20:30 GMT" },
        { "lower-case last-modified", { "last-modified: x\r\n" }, "", "x" },
        { "no space after the colon is ignored", { "ETag:abc\r\n", "Last-Modified:x\r\n" }, "", "" },
        { "a line without its carriage return is ignored", { "ETag: abc\n" }, "", "" },
        { "only the whole name counts", { "X-ETag: a\r\n", "ETagged: b\r\n", "Last-Modified-By: c\r\n" }, "", "" },
        { "later lines overwrite earlier ones", { "ETag: a\r\n", "ETag: b\r\n" }, "b", "" },
        { "other headers and the blank line change nothing",
          { "Content-Length: 10\r\n", "ETag: a\r\n", "Server: x\r\n", "\r\n" }, "a", "" },
        { "the last response's headers win after a redirect",
          { "HTTP/1.1 302 Found\r\n", "ETag: redirect\r\n", "Last-Modified: R\r\n", "Location: /b\r\n", "\r\n",
            "HTTP/1.1 200 OK\r\n", "ETag: final\r\n", "\r\n" },
          "final", "" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        vemba_load_model_from_url_headers headers;
        for (const std::string & line : r.lines) {
            std::string copy = line;
            EXPECT_EQ(vemba_download_header_callback(copy.data(), 1, copy.size(), &headers), copy.size());
        }
        EXPECT_EQ(headers.etag, r.etag);
        EXPECT_EQ(headers.last_modified, r.last_modified);
    }
}

TEST(DownloadHeaders, CallbackCountsSizeTimesItems) {
    vemba_load_model_from_url_headers headers;
    std::string line = "ETag: ab\r\n";  // 10 bytes, passed as 5 items of 2
    EXPECT_EQ(vemba_download_header_callback(line.data(), 2, 5, &headers), 10u);
    EXPECT_EQ(headers.etag, "ab");
}

TEST(DownloadHeaders, MaskTable) {
    struct row {
        const char * url;
        const char * shown;
    };
    const row rows[] = {
        { "https://user:pass@example.org/m.zekt", "https://********@example.org/m.zekt" },
        { "http://user@example.org:8080/m.zekt?x=1", "http://********@example.org:8080/m.zekt?x=1" },
        { "https://example.org/m.zekt", "https://example.org/m.zekt" },
        { "example.org/u:p@m.zekt", "example.org/u:p@m.zekt" },
        { "https://u:p@ss@example.org/m.zekt", "https://********@example.org/m.zekt" },
        { "https://u:pa/ss@example.org/m.zekt", "https://********@example.org/m.zekt" },
        { "https://u:p?ss@example.org/m.zekt", "https://********@example.org/m.zekt" },
        { "https://example.org/a@b", "https://********@b" },
        { "https://u:p@example.org/a@b", "https://********@example.org/a@b" },
        { "", "" },
    };
    for (const row & r : rows) {
        EXPECT_EQ(vemba_download_mask_url(r.url), r.shown) << r.url;
        EXPECT_EQ(vemba_download_mask_url(vemba_download_mask_url(r.url)), r.shown) << "masking twice: " << r.url;
    }
}

TEST(DownloadHeaders, SchemeTable) {
    struct row {
        const char * url;
        bool         allowed;
    };
    const row rows[] = {
        { "http://example.org/m.zekt", true },   { "https://example.org/m.zekt", true },
        { "HTTPS://example.org/m.zekt", true },  { "ftp://example.org/m.zekt", false },
        { "file:///etc/passwd", false },         { "httpx://example.org/", false },
        { "example.org/m.zekt", false },         { "", false },
        { "://example.org", false },
    };
    for (const row & r : rows) {
        EXPECT_EQ(vemba_download_scheme_allowed(r.url), r.allowed) << r.url;
    }
}
