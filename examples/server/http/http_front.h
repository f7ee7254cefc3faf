// The server's connections, from the listening socket to the worker threads. The HTTP library
// parses requests, routes them and writes the answers; how connections are accepted, wait and are
// handed to threads is ours, because the library's own model gives every connection a worker
// thread from its first byte to its last, with no deadline for a request's head and a listen
// queue of 5:
// - one front thread accepts (listen queue SOMAXCONN) and, polling every connection that waits,
//   gathers each request's line and headers, for at most head_timeout_s; only a request whose
//   head has come whole takes a worker, so connections that trickle their headers hold none;
// - n_threads workers serve one request each time; between requests a kept-alive connection
//   waits at the front again (up to the keep-alive time for its next request's first byte);
// - at most max_waiting complete requests wait for a worker; past that, and past max_connections
//   open connections, a request is answered 503 "unavailable_error" with "Retry-After: 1" and
//   "Connection: close" at once, and the connection is closed;
// - a connection closed while its client may still be sending is first shut for writing and
//   drained for a moment, so that the answer is not lost to a reset.
//
// Threading: bind, run and the destructor on one thread (run blocks); stop from any thread.
#pragma once

#include "http/connection_stream.h"
#include "http/http_hooks.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The HTTP library's server with its request processing opened to the front.
class http_server : public httplib::Server {
public:
    // Reads, routes and answers one request on strm; close_connection asks the answer to end the
    // connection, connection_closed tells that the request asked for it. False when the
    // connection failed.
    bool serve_request(httplib::Stream & strm, bool close_connection, bool & connection_closed);
    size_t keep_alive_max_count() const { return keep_alive_max_count_; }
    time_t keep_alive_timeout() const { return keep_alive_timeout_sec_; }
    time_t read_timeout() const { return read_timeout_sec_; }
    time_t write_timeout() const { return write_timeout_sec_; }
    // While the socket is set, the library's streamed answers go on; cleared, they end.
    void set_listening_socket(int fd) { svr_sock_ = fd; }
};

class http_front {
public:
    struct options {
        size_t   n_threads       = 1;
        size_t   max_waiting     = 2;    // complete requests waiting for a worker
        size_t   max_connections = 800;  // the library refuses descriptors past FD_SETSIZE (1024)
        int      head_timeout_s  = 30;   // a request's line and headers, whatever read_timeout
        uint64_t body_limit      = REQUEST_BODY_LIMIT;
    };

    explicit http_front(http_server & svr);
    ~http_front();

    // Binds and listens on host:port; false (with errno set) when it cannot.
    bool bind(const std::string & host, int port);
    // Before run.
    void set_options(const options & opts) { opts_ = opts; }
    // Accepts and serves until stop(); returns false when the front could not run.
    bool run();
    void stop();
    bool is_running() const { return running_.load(); }

private:
    enum class after { keep, drain, close };

    void worker();
    void serve(http_connection conn);
    void hand_back(http_connection conn, after what);
    bool try_dispatch(http_connection & conn);  // false when the workers' queue is full
    void wake();

    http_server &  svr_;
    options        opts_;
    int            listen_fd_ = -1;
    int            wake_fds_[2] = { -1, -1 };  // a pipe: a hand-back or stop waits for the front
    std::atomic<bool> running_{ false };
    std::atomic<bool> stopping_{ false };

    std::mutex                   mutex_;  // guards the members below
    std::condition_variable      work_cond_;
    std::deque<http_connection>  work_;       // complete requests waiting for a worker
    std::vector<std::pair<http_connection, after>> returned_;  // from the workers to the front
    std::vector<int>             serving_;    // sockets the workers serve now
    bool                         front_done_ = false;  // the front has ended: workers close

    std::vector<std::thread> threads_;

    friend class front_loop;
};
