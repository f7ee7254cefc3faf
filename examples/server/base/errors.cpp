/*
 * Maps an error kind to its HTTP status and type text, and joins both with a shortened message in
 * one JSON object. The two switches are separate, so a new kind needs a case in each; a value with
 * no case falls through to 500 and "server_error", which still agree.
 */
#include "base/errors.h"

int error_type_status(error_type type) {
    switch (type) {
        case ERROR_INVALID_REQUEST: return 400;
        case ERROR_AUTHENTICATION:  return 401;
        case ERROR_SERVER:          return 500;
        case ERROR_NOT_FOUND:       return 404;
        case ERROR_PERMISSION:      return 403;
        case ERROR_UNAVAILABLE:     return 503;
        case ERROR_NOT_SUPPORTED:   return 501;
        case ERROR_TOO_LARGE:       return 413;
        case ERROR_MEDIA_TYPE:      return 415;
    }
    return 500;
}

const char * error_type_name(error_type type) {
    switch (type) {
        case ERROR_INVALID_REQUEST: return "invalid_request_error";
        case ERROR_AUTHENTICATION:  return "authentication_error";
        case ERROR_SERVER:          return "server_error";
        case ERROR_NOT_FOUND:       return "not_found_error";
        case ERROR_PERMISSION:      return "permission_error";
        case ERROR_UNAVAILABLE:     return "unavailable_error";
        case ERROR_NOT_SUPPORTED:   return "not_supported_error";
        // Both share the text of a plain invalid request, so a client can tell 413 and 415 from
        // 400 only by the code.
        case ERROR_TOO_LARGE:
        case ERROR_MEDIA_TYPE:      return "invalid_request_error";
    }
    return "server_error";
}

json format_error_response(const std::string & message, error_type type) {
    return json{
        { "code",    error_type_status(type) },
        { "message", cut_text(message, ERROR_MESSAGE_LIMIT) },
        { "type",    error_type_name(type) },
    };
}
