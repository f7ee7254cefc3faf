// A small HTTP file server on 127.0.0.1 for the download tests: it serves bodies from memory with
// entity tags and modification times, counts the requests it sees, and misbehaves on request
// (405 for HEAD, redirects, bodies cut halfway or stalled, answers that never come).
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vk_test {

class file_server {
public:
    struct file {
        std::string body;
        std::string etag;           // sent as ETag when not empty
        std::string last_modified;  // sent as Last-Modified when not empty
        int  status        = 200;    // of both methods; a body is served only with 200
        bool head_405      = false;  // HEAD is answered with 405
        bool cut_half      = false;  // a GET announces the whole body, sends half and closes
        bool stall_body    = false;  // a GET sends half the body, then nothing until the server stops
        bool stall_head    = false;  // a HEAD gets no answer until the server stops
        bool meet          = false;  // a GET waits (up to 5 s) until another such GET is in flight
        std::string redirect_to;     // answered with 302 to this URL, or to this path of the server
        // Runs in the handler of every GET, before the body is sent.
        std::function<void()> on_get;
    };

    // Binds a free port of 127.0.0.1 and serves on its own thread.
    file_server();
    // Releases stalled answers, stops and joins.
    ~file_server();

    file_server(const file_server &) = delete;
    file_server & operator=(const file_server &) = delete;

    // Serves f at path (which begins with '/').
    void put(const std::string & path, file f);

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path, with "<userinfo>@" before the host when it is given.
    std::string url(const std::string & path, const std::string & userinfo = std::string()) const;

    // Requests seen for a method ("HEAD", "GET") and path, and in all.
    int requests(const std::string & method, const std::string & path) const;
    int requests() const;
    void reset_counts();
    // The most GETs of "meet" files that were in flight at once.
    int max_meeting() const;

private:
    void handle(const httplib::Request & req, httplib::Response & res);

    httplib::Server svr_;
    std::thread     thread_;
    int             port_ = -1;

    // Guarded by mutex_.
    mutable std::mutex      mutex_;
    std::condition_variable changed_;
    std::map<std::string, file> files_;
    std::map<std::pair<std::string, std::string>, int> counts_;
    int  total_    = 0;
    int  meeting_  = 0;
    int  max_meeting_ = 0;
    bool stopping_ = false;
};

// A port of 127.0.0.1 that nothing listens on (bound once, then released).
int closed_port();

} // namespace vk_test
