// One client connection as the HTTP library reads and writes it while one request is served: the
// bytes already received come first, then the socket, each wait bounded by the read or write
// timeout. A request may read its head and at most its body's allowance: a body over the limit is
// refused as it comes instead of being read whole.
//
// Threading: a stream belongs to the worker thread that serves the request; the thread's current
// stream (set while it serves) answers http_client_gone() and http_body_over_limit().
#pragma once

#include "http/request_head.h"

#include <httplib.h>

#include <cstdint>
#include <string>

// A connection between requests: its socket (non-blocking) and what has been received of the
// next requests but not yet read.
struct http_connection {
    int         fd = -1;
    std::string pending;
    size_t      n_served = 0;  // requests answered on it
};

class connection_stream : public httplib::Stream {
public:
    // head: the head at the start of conn.pending. A body over body_limit bytes is never read.
    connection_stream(http_connection & conn, const request_head & head, uint64_t body_limit,
                      time_t read_timeout_s, time_t write_timeout_s);
    ~connection_stream() override;

    bool    is_readable() const override;
    bool    is_writable() const override;
    ssize_t read(char * ptr, size_t size) override;
    ssize_t write(const char * ptr, size_t size) override;
    void    get_remote_ip_and_port(std::string & ip, int & port) const override;
    void    get_local_ip_and_port(std::string & ip, int & port) const override;
    socket_t socket() const override;

    // The request's body was refused for its size (given or read so far).
    bool over_limit() const { return over_limit_; }
    // A read or write failed or timed out, or the client closed its side: the connection is done.
    bool failed() const { return failed_; }
    // Everything the request sent has been read, so the next request starts at what is left.
    bool request_read_whole() const;
    // Whether the client has closed its side of the connection (checked without waiting).
    bool client_gone() const;

private:
    bool fill();  // waits for and receives more bytes; false at the end, a failure or a timeout

    http_connection & conn_;
    request_head      head_;
    size_t            budget_;  // bytes the request may read, head included
    size_t            consumed_ = 0;
    size_t            offset_ = 0;  // of the next unread byte of conn_.pending
    int               read_timeout_ms_;
    int               write_timeout_ms_;
    bool              over_limit_ = false;
    bool              failed_ = false;
};

// Whether the client of the request this thread serves has gone (its connection closed); false
// on a thread that serves none.
bool http_client_gone();

// Whether the request this thread serves was refused for the size of its body.
bool http_body_over_limit();

// The numeric address and port of a socket's peer (peer) or its own end; left as they are when
// the socket has none.
void socket_address(int fd, bool peer, std::string & ip, int & port);

// The stream this thread serves a request on, or null: set by the one who serves it.
void set_current_stream(connection_stream * stream);
