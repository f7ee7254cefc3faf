// The head of an HTTP request (its request line and headers) found in the bytes received so far,
// with what the connection needs to know before the HTTP library reads the request: where the
// head ends and how the body's length is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct request_head {
    size_t                  length = 0;      // bytes of the head, its empty last line included
    bool                    chunked = false;  // "Transfer-Encoding" names chunked
    std::optional<uint64_t> content_length;   // "Content-Length", when it is a plain decimal number
};

// The head at the start of data once its empty line ("\r\n" after a line's end) has come;
// nullopt while it is incomplete.
std::optional<request_head> find_request_head(std::string_view data);
