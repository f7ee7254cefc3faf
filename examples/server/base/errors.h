// The kinds of request failure and the error object {"code", "message", "type"} that every
// failure of the HTTP interface carries, in engine error results and in error responses.
#pragma once

#include "base/server_log.h"

#include <stdexcept>
#include <string>

enum error_type {
    ERROR_INVALID_REQUEST = 0,  // 400
    ERROR_AUTHENTICATION  = 1,  // 401
    ERROR_SERVER          = 2,  // 500
    ERROR_NOT_FOUND       = 3,  // 404
    ERROR_PERMISSION      = 4,  // 403
    ERROR_UNAVAILABLE     = 5,  // 503
    ERROR_NOT_SUPPORTED   = 6,  // 501
    ERROR_TOO_LARGE       = 7,  // 413, a request body over the limit
    ERROR_MEDIA_TYPE      = 8,  // 415, a body of a content type the route does not take
};

// The HTTP status and the "type" text of a kind.
int         error_type_status(error_type type);
const char * error_type_name(error_type type);

// {"code": status, "message": message, "type": type name}. A message longer than
// ERROR_MESSAGE_LIMIT bytes is cut there (on a character boundary) and ends in "...": a message
// that quotes a request never grows with it.
json format_error_response(const std::string & message, error_type type);

constexpr size_t ERROR_MESSAGE_LIMIT = 512;

// A request refused for what it holds, thrown where the refusal is found and answered with its
// kind by the exception handler.
class request_refusal : public std::runtime_error {
public:
    request_refusal(const std::string & message, error_type type) : std::runtime_error(message), type_(type) {}
    error_type type() const { return type_; }

private:
    error_type type_;
};
