// The kinds of request failure and the error object {"code", "message", "type"} that every
// failure of the HTTP interface carries, in engine error results and in error responses.
#pragma once

#include "http/server_log.h"

#include <string>

enum error_type {
    ERROR_INVALID_REQUEST = 0,  // 400
    ERROR_AUTHENTICATION  = 1,  // 401
    ERROR_SERVER          = 2,  // 500
    ERROR_NOT_FOUND       = 3,  // 404
    ERROR_PERMISSION      = 4,  // 403
    ERROR_UNAVAILABLE     = 5,  // 503
    ERROR_NOT_SUPPORTED   = 6,  // 501
};

// The HTTP status and the "type" text of a kind.
int         error_type_status(error_type type);
const char * error_type_name(error_type type);

// {"code": status, "message": message, "type": type name}.
json format_error_response(const std::string & message, error_type type);
