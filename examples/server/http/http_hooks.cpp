#include "http/http_hooks.h"

#include "http/connection_stream.h"
#include "base/json_value.h"
#include "http/request_json.h"

#include <cctype>
#include <unordered_set>

std::string request_origin(const httplib::Request & req) {
    return req.get_header_value("Origin");
}

void res_error(httplib::Response & res, const json & error) {
    const json body = { { "error", error } };
    res.set_content(dump_replacing(body), "application/json; charset=utf-8");
    res.status = json_value(error, "code", 500);
}

void handle_exception(const httplib::Request & /*req*/, httplib::Response & res, std::exception_ptr ep) {
    json error;
    try {
        std::rethrow_exception(ep);
    } catch (const request_refusal & e) {
        error = format_error_response(e.what(), e.type());
    } catch (const json::exception & e) {
        // The JSON library refuses what a request holds: a value of the wrong type where one is
        // converted, or a number out of range. Detokenized text that is not UTF-8 is the one
        // failure of our own answer that surfaces as the library's type error.
        const bool ours = e.id == 316;  // invalid UTF-8 met by the strict serialisation
        error = format_error_response(limit_quoted_input(e.what()), ours ? ERROR_SERVER : ERROR_INVALID_REQUEST);
    } catch (const std::exception & e) {
        error = format_error_response(e.what(), ERROR_SERVER);
    } catch (...) {
        error = format_error_response("Unknown Exception", ERROR_SERVER);
    }
    LOG_VERBOSE("Got exception", error);
    res_error(res, error);
}

void handle_error_status(const httplib::Request & /*req*/, httplib::Response & res) {
    if (res.status == 404) {
        res_error(res, format_error_response("File Not Found", ERROR_NOT_FOUND));
    } else if (res.status == 413 || http_body_over_limit()) {
        // Refused by its length (the answer already ends the connection), or as its chunks passed
        // the limit, which the library saw as a failed read.
        const bool by_length = res.status == 413;
        res_error(res, format_error_response("the request body is larger than " +
                                                 std::to_string(REQUEST_BODY_LIMIT >> 20) + " MiB",
                                             ERROR_TOO_LARGE));
        if (!by_length) {
            res.set_header("Connection", "close");
        }
    }
}

void handle_cors_preflight(const httplib::Request & req, httplib::Response & res) {
    res.set_header("Access-Control-Allow-Origin", request_origin(req));
    res.set_header("Access-Control-Allow-Methods", "POST");
    res.set_header("Access-Control-Allow-Headers", "*");
    res.set_content("", "application/json; charset=utf-8");
}

bool api_key_protected_path(const std::string & path) {
    static const std::unordered_set<std::string> protected_paths = {
        "/props", "/completion", "/completions", "/v1/completions", "/chat/completions",
        "/v1/chat/completions", "/infill", "/tokenize", "/detokenize", "/embedding", "/embeddings",
        "/v1/embeddings", "/slots",
    };
    return protected_paths.count(path) > 0 || path.rfind("/slots/", 0) == 0;
}

bool api_key_matches(const std::string & given, const std::vector<std::string> & keys) {
    // Every key is compared over the longer of the two lengths, and no comparison stops early,
    // so the time tells nothing about how much of a key was right.
    unsigned match = 0;
    for (const std::string & key : keys) {
        const size_t n = given.size() > key.size() ? given.size() : key.size();
        unsigned diff = given.size() == key.size() ? 0u : 1u;
        for (size_t i = 0; i < n; i++) {
            const unsigned char a = i < given.size() ? (unsigned char) given[i] : 0;
            const unsigned char b = i < key.size() ? (unsigned char) key[i] : 0;
            diff |= (unsigned) (a ^ b);
        }
        match |= diff == 0 ? 1u : 0u;
    }
    return match != 0;
}

httplib::Server::HandlerResponse check_api_key(const std::vector<std::string> & api_keys,
                                               const httplib::Request & req, httplib::Response & res) {
    // The slot states that "include_slots" adds to the health answer are as private as "/slots";
    // the plain answer stays open for load balancers.
    const bool protected_request = api_key_protected_path(req.path) ||
                                   (req.path == "/health" && req.has_param("include_slots"));
    if (api_keys.empty() || req.method == "OPTIONS" || !protected_request) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    static const std::string prefix = "Bearer ";
    const std::string auth = req.get_header_value("Authorization");
    if (auth.size() >= prefix.size() && auth.compare(0, prefix.size(), prefix) == 0 &&
        api_key_matches(auth.substr(prefix.size()), api_keys)) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    res.set_header("Access-Control-Allow-Origin", request_origin(req));
    res_error(res, format_error_response("Invalid API Key", ERROR_AUTHENTICATION));
    LOG_WARNING("Unauthorized: Invalid API Key", json());
    return httplib::Server::HandlerResponse::Handled;
}

bool simple_request_content_type(const std::string & content_type) {
    std::string media = content_type.substr(0, content_type.find(';'));
    const size_t first = media.find_first_not_of(" \t");
    const size_t last = media.find_last_not_of(" \t");
    media = first == std::string::npos ? std::string() : media.substr(first, last - first + 1);
    for (char & c : media) {
        c = (char) std::tolower((unsigned char) c);
    }
    return media.empty() || media == "text/plain" || media == "application/x-www-form-urlencoded" ||
           media == "multipart/form-data";
}

httplib::Server::HandlerResponse check_content_type(const httplib::Request & req, httplib::Response & res) {
    if (req.method != "POST" || !req.has_header("Origin") || !simple_request_content_type(req.get_header_value("Content-Type"))) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    res.set_header("Access-Control-Allow-Origin", request_origin(req));
    res_error(res, format_error_response("a request from a web page must send its body as application/json",
                                         ERROR_MEDIA_TYPE));
    return httplib::Server::HandlerResponse::Handled;
}

httplib::Server::HandlerResponse check_before_routing(const std::vector<std::string> & api_keys,
                                                      const httplib::Request & req, httplib::Response & res) {
    httplib::Server::HandlerResponse r = check_api_key(api_keys, req, res);
    if (r == httplib::Server::HandlerResponse::Unhandled) {
        r = check_content_type(req, res);
    }
    const bool has_body = (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
                          req.has_header("Transfer-Encoding");
    if (r == httplib::Server::HandlerResponse::Handled && has_body) {
        // The body of a refused request is not read: the connection cannot serve another.
        res.set_header("Connection", "close");
    }
    return r;
}

int answer_expect_continue(const std::vector<std::string> & api_keys, const httplib::Request & req,
                           httplib::Response & res) {
    if (check_before_routing(api_keys, req, res) == httplib::Server::HandlerResponse::Handled) {
        return res.status;
    }
    if (http_body_over_limit()) {
        res.status = 413;  // the error handler gives it its body
        return 413;
    }
    return 100;
}

httplib::Server::Handler embedded_file_handler(const unsigned char * data, size_t len, const char * content_type) {
    return [data, len, content_type](const httplib::Request &, httplib::Response & res) {
        res.set_content(reinterpret_cast<const char *>(data), len, content_type);
    };
}

void log_server_request(const httplib::Request & req, const httplib::Response & res) {
    if (req.path == "/v1/health" || req.path == "/v1/completions") {
        return;
    }
    json params = json::object();
    for (const auto & p : req.params) {
        // A key sent in the query string is as secret as one in the header.
        params[p.first] = p.first == "api_key" ? json("****") : log_quote(p.second);
    }
    LOG_INFO("request", {
        { "remote_addr", req.remote_addr },
        { "remote_port", req.remote_port },
        { "status",      res.status },
        { "method",      req.method },
        { "path",        req.path },
        { "params",      params },
    });
    LOG_VERBOSE("request", {
        { "request",  log_quote(req.body) },
        { "response", log_quote(res.body) },
    });
}
