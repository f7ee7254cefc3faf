#include "http/connection_stream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // the socket itself is set not to raise SIGPIPE (SO_NOSIGPIPE)
#endif

namespace {

thread_local connection_stream * tl_current = nullptr;

// Room a chunked body may take for its framing beyond the limit of its data.
constexpr uint64_t CHUNK_FRAMING_ALLOWANCE = 1 << 20;

int wait_for(int fd, short events, int timeout_ms) {
    pollfd p = { fd, events, 0 };
    int n;
    while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return n > 0 ? p.revents : n;
}

} // namespace

void socket_address(int fd, bool peer, std::string & ip, int & port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    const int r = peer ? getpeername(fd, (sockaddr *) &addr, &len) : getsockname(fd, (sockaddr *) &addr, &len);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (r == 0 && getnameinfo((sockaddr *) &addr, len, host, sizeof(host), serv, sizeof(serv),
                              NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = atoi(serv);
    }
}

connection_stream::connection_stream(http_connection & conn, const request_head & head, uint64_t body_limit,
                                     time_t read_timeout_s, time_t write_timeout_s)
    : conn_(conn), head_(head), read_timeout_ms_((int) std::min<time_t>(read_timeout_s, 86400) * 1000),
      write_timeout_ms_((int) std::min<time_t>(write_timeout_s, 86400) * 1000) {
    uint64_t body = 0;
    if (head.chunked) {
        body = body_limit + CHUNK_FRAMING_ALLOWANCE;
    } else if (head.content_length) {
        // A body over the limit is not read at all: the library answers 413 for its length.
        over_limit_ = *head.content_length > body_limit;
        body = over_limit_ ? 0 : *head.content_length;
    }
    // Without a length a request has no body.
    budget_ = head.length + (size_t) body;
}

connection_stream::~connection_stream() {
    conn_.pending.erase(0, offset_);
}

bool connection_stream::request_read_whole() const {
    if (head_.chunked) {
        // The library reads a chunked body to its last chunk or fails.
        return consumed_ > head_.length && !over_limit_;
    }
    return !over_limit_ && consumed_ == budget_;
}

bool connection_stream::fill() {
    char buf[16384];
    while (true) {
        const ssize_t n = recv(conn_.fd, buf, sizeof(buf), 0);
        if (n > 0) {
            conn_.pending.append(buf, (size_t) n);
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            failed_ = true;
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        const int r = wait_for(conn_.fd, POLLIN, read_timeout_ms_);
        if (r <= 0) {
            failed_ = true;  // timed out
            return false;
        }
    }
}

bool connection_stream::is_readable() const {
    return offset_ < conn_.pending.size() || wait_for(conn_.fd, POLLIN, read_timeout_ms_) > 0;
}

bool connection_stream::is_writable() const {
    return !failed_ && wait_for(conn_.fd, POLLOUT, write_timeout_ms_) > 0;
}

ssize_t connection_stream::read(char * ptr, size_t size) {
    if (consumed_ >= budget_) {
        // Past its allowance a chunked body is over the limit; any other request is at its end.
        over_limit_ = over_limit_ || (head_.chunked && consumed_ > head_.length);
        return head_.chunked ? -1 : 0;
    }
    if (offset_ == conn_.pending.size()) {
        conn_.pending.clear();
        offset_ = 0;
        if (!fill()) {
            return -1;
        }
    }
    const size_t n = std::min({ size, budget_ - consumed_, conn_.pending.size() - offset_ });
    memcpy(ptr, conn_.pending.data() + offset_, n);
    offset_ += n;
    consumed_ += n;
    return (ssize_t) n;
}

ssize_t connection_stream::write(const char * ptr, size_t size) {
    while (!failed_) {
        const ssize_t n = send(conn_.fd, ptr, size, MSG_NOSIGNAL);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || wait_for(conn_.fd, POLLOUT, write_timeout_ms_) <= 0) {
            failed_ = true;
        }
    }
    return -1;
}

void connection_stream::get_remote_ip_and_port(std::string & ip, int & port) const {
    socket_address(conn_.fd, true, ip, port);
}

void connection_stream::get_local_ip_and_port(std::string & ip, int & port) const {
    socket_address(conn_.fd, false, ip, port);
}

socket_t connection_stream::socket() const {
    return conn_.fd;
}

bool connection_stream::client_gone() const {
    if (failed_) {
        return true;
    }
    const int r = wait_for(conn_.fd, POLLIN, 0);
    if (r <= 0) {
        return false;  // nothing to read: the client waits
    }
    if ((r & (POLLHUP | POLLERR)) != 0) {
        return true;
    }
    // Readable: the end of its side, or a request it sent ahead.
    char byte;
    const ssize_t n = recv(conn_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool http_client_gone() {
    return tl_current != nullptr && tl_current->client_gone();
}

bool http_body_over_limit() {
    return tl_current != nullptr && tl_current->over_limit();
}

void set_current_stream(connection_stream * stream) {
    tl_current = stream;
}
