// The pieces every route shares on the HTTP server: error responses, the exception and error
// handlers, the cross-origin pre-flight answer, the API-key check before routing, the handler of
// an embedded file and the request log.
//
// Threading: all of them run on the HTTP worker threads; they keep no state but the protected
// path set, built once on first use, and the key list, read-only after start-up.
#pragma once

#include "base/errors.h"

#include <httplib.h>

#include <exception>
#include <string>
#include <vector>

// Sets the body to {"error": error} (invalid UTF-8 replaced by U+FFFD) as
// "application/json; charset=utf-8" and the status to the error's "code" (500 when it has none).
void res_error(httplib::Response & res, const json & error);

// The exception handler: a body that is not JSON, or a request value of a type its reading
// refuses (the JSON library's parse and type errors), is the client's fault: 400
// invalid_request_error. Any other exception is 500 server_error with its message.
void handle_exception(const httplib::Request & req, httplib::Response & res, std::exception_ptr ep);

// The error handler, run for every response of status 400 or more: a 404 gets the error body of
// "File Not Found"; a body refused for its size (413, or a chunked body that passed the limit as
// it came) gets 413 and its error object, and ends the connection; other statuses stay as their
// handler made them.
void handle_error_status(const httplib::Request & req, httplib::Response & res);

// The OPTIONS answer on every path: the request's Origin is echoed; methods POST, any header.
// No credentials header is sent: a page of any origin may call, but never with the browser's
// credentials.
void handle_cors_preflight(const httplib::Request & req, httplib::Response & res);

// Whether a path needs a key when keys are set.
bool api_key_protected_path(const std::string & path);

// The check before routing. Without keys, for an OPTIONS request (pre-flights carry no
// credentials) and for an unprotected path it lets the request through; otherwise the
// "Authorization" header must be "Bearer " and one of the keys, compared in constant time. A
// refusal answers 401 "Invalid API Key" and logs a WARN line that never holds the key.
httplib::Server::HandlerResponse check_api_key(const std::vector<std::string> & api_keys,
                                               const httplib::Request & req, httplib::Response & res);

// Whether given equals one of keys, in time that depends only on the lengths involved.
bool api_key_matches(const std::string & given, const std::vector<std::string> & keys);

// Whether a browser may send a body of this content type from any page without asking first
// (text/plain, form data, or no type at all); case and parameters do not matter.
bool simple_request_content_type(const std::string & content_type);

// The check before routing that a page of another origin cannot reach a route with a request the
// browser sends without a pre-flight: a POST with an "Origin" header (every browser's) whose body
// has such a type is answered 415 invalid_request_error. Clients that are no web page send no
// Origin and may name any type.
httplib::Server::HandlerResponse check_content_type(const httplib::Request & req, httplib::Response & res);

// The checks before routing, in order: the API key, then the content type. A refused request's
// body is never read, so its answer also ends the connection ("Connection: close").
httplib::Server::HandlerResponse check_before_routing(const std::vector<std::string> & api_keys,
                                                      const httplib::Request & req, httplib::Response & res);

// The answer to "Expect: 100-continue": 100 when the body is wanted, otherwise the refusal itself
// (a wrong key, a wrong content type, a body over the limit), so that the client never sends it.
int answer_expect_continue(const std::vector<std::string> & api_keys, const httplib::Request & req,
                           httplib::Response & res);

// The largest request body the server reads.
constexpr uint64_t REQUEST_BODY_LIMIT = 32u << 20;

// A handler that answers every request with len bytes at data (which must outlive it) as type.
httplib::Server::Handler embedded_file_handler(const unsigned char * data, size_t len, const char * content_type);

// The request logger: one INFO line per answered request (none for /v1/health and
// /v1/completions), and with verbose logging the bodies. A parameter named "api_key" is logged
// as "****".
void log_server_request(const httplib::Request & req, const httplib::Response & res);

// The request's Origin header, empty when it has none.
std::string request_origin(const httplib::Request & req);
