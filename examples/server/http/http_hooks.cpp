#include "http/http_hooks.h"

#include "http/json_value.h"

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
    } catch (const json::parse_error & e) {
        error = format_error_response(e.what(), ERROR_INVALID_REQUEST);
    } catch (const std::exception & e) {
        // A wrong type or text that is not UTF-8 surfaces here as a conversion failure: 500.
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
        params[p.first] = p.second;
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
        { "request",  req.body },
        { "response", res.body },
    });
}
