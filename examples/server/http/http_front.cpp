#include "http/http_front.h"

#include "base/errors.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>

bool http_server::serve_request(httplib::Stream & strm, bool close_connection, bool & connection_closed) {
    return process_request(strm, close_connection, connection_closed, nullptr);
}

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // prepare_socket sets SO_NOSIGPIPE instead
#endif

namespace {

using front_clock = std::chrono::steady_clock;

constexpr size_t HEAD_LIMIT   = 64 << 10;  // a request line and headers longer than this are refused
constexpr size_t MAX_DRAINING = 128;       // connections drained at once; past it they are closed
constexpr auto   DRAIN_TIME   = std::chrono::seconds(2);
constexpr auto   TICK         = std::chrono::milliseconds(100);  // how often deadlines are checked

// A whole answer written by the front itself, to a request the workers never see.
std::string refusal_text(int status, const char * reason, const json & error, bool retry_after) {
    const std::string body = dump_replacing(json{ { "error", error } });
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n"
                       "Server: vembakit\r\n"
                       "Content-Type: application/json; charset=utf-8\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (retry_after) {
        text += "Retry-After: 1\r\n";
    }
    text += "Connection: close\r\n\r\n" + body;
    return text;
}

const std::string & busy_text() {
    static const std::string text = refusal_text(
        503, "Service Unavailable",
        format_error_response("the server is busy: too many waiting requests", ERROR_UNAVAILABLE), true);
    return text;
}

const std::string & head_too_large_text() {
    static const std::string text = refusal_text(
        400, "Bad Request", format_error_response("the request line and headers are too large", ERROR_INVALID_REQUEST),
        false);
    return text;
}

// Non-blocking and closed on exec; on systems without MSG_NOSIGNAL, no SIGPIPE from its writes.
bool prepare_socket(int fd) {
#ifdef SO_NOSIGPIPE
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof(yes));
#endif
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

} // namespace

// The front thread's own state: every connection it watches, each waiting for its request's head
// or being drained before it is closed. Only the front thread touches it.
class front_loop {
public:
    explicit front_loop(http_front & front) : f_(front) {}
    ~front_loop();
    bool run();

private:
    struct watched {
        http_connection         conn;
        bool                    draining = false;
        bool                    idle     = false;  // kept alive, nothing of its next request yet
        front_clock::time_point deadline;
    };

    void accept_all();
    void on_readable(int fd);
    void take_returned();
    void expire();
    void watch(http_connection conn, bool draining, bool idle, front_clock::time_point deadline);
    http_connection unwatch(int fd);
    void close_connection(int fd);
    void dispatch_or_refuse(http_connection conn);
    void refuse(http_connection conn, const std::string & answer);
    void drain(http_connection conn);
    void keep(http_connection conn);

    http_front &                         f_;
    std::unordered_map<int, watched>     conns_;
    std::vector<pollfd>                  polled_;
    size_t                               n_draining_ = 0;
    size_t                               n_open_     = 0;  // connections accepted and not yet closed
    bool                                 listen_paused_ = false;
    front_clock::time_point              listen_resume_;
    front_clock::time_point              next_tick_;
};

front_loop::~front_loop() {
    for (auto & [fd, w] : conns_) {
        close(fd);
    }
}

void front_loop::watch(http_connection conn, bool draining, bool idle, front_clock::time_point deadline) {
    const int fd = conn.fd;
    n_draining_ += draining ? 1 : 0;
    conns_[fd] = watched{ std::move(conn), draining, idle, deadline };
}

http_connection front_loop::unwatch(int fd) {
    auto it = conns_.find(fd);
    n_draining_ -= it->second.draining ? 1 : 0;
    http_connection conn = std::move(it->second.conn);
    conns_.erase(it);
    return conn;
}

void front_loop::close_connection(int fd) {
    close(fd);
    n_open_--;
}

void front_loop::drain(http_connection conn) {
    // The answer goes out with a FIN, and what the client still sends is read and dropped until it
    // closes too: closed with unread input, the socket would reset and the client could lose the
    // answer.
    shutdown(conn.fd, SHUT_WR);
    if (n_draining_ >= MAX_DRAINING) {
        close_connection(conn.fd);
        return;
    }
    watch(std::move(conn), true, false, front_clock::now() + DRAIN_TIME);
}

void front_loop::refuse(http_connection conn, const std::string & answer) {
    // A fresh socket's send buffer takes the whole answer; what does not fit is not waited for.
    const ssize_t n = send(conn.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void) n;
    drain(std::move(conn));
}

void front_loop::dispatch_or_refuse(http_connection conn) {
    if (f_.try_dispatch(conn)) {
        return;
    }
    std::string ip;
    int port = 0;
    socket_address(conn.fd, true, ip, port);
    LOG_WARNING("request refused: too many waiting requests", { { "remote_addr", ip }, { "remote_port", port } });
    refuse(std::move(conn), busy_text());
}

void front_loop::keep(http_connection conn) {
    if (find_request_head(conn.pending)) {
        dispatch_or_refuse(std::move(conn));  // the next request came with the last one
        return;
    }
    const bool idle = conn.pending.empty();
    const auto wait = idle ? std::chrono::seconds(f_.svr_.keep_alive_timeout()) : std::chrono::seconds(f_.opts_.head_timeout_s);
    watch(std::move(conn), false, idle, front_clock::now() + wait);
}

void front_loop::accept_all() {
    while (true) {
        const int fd = accept(f_.listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the kernel keeps the rest in the listen queue for a moment.
                listen_paused_ = true;
                listen_resume_ = front_clock::now() + TICK;
            }
            return;
        }
        n_open_++;
        http_connection conn;
        conn.fd = fd;
        if (!prepare_socket(fd)) {
            close_connection(fd);
            continue;
        }
        if (n_open_ > f_.opts_.max_connections) {
            refuse(std::move(conn), busy_text());
            continue;
        }
        watch(std::move(conn), false, false, front_clock::now() + std::chrono::seconds(f_.opts_.head_timeout_s));
    }
}

void front_loop::on_readable(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) {
        return;
    }
    watched & w = it->second;
    bool at_end = false;
    char buf[16384];
    while (true) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            if (w.draining) {
                continue;
            }
            if (w.idle) {
                w.idle = false;
                w.deadline = front_clock::now() + std::chrono::seconds(f_.opts_.head_timeout_s);
            }
            w.conn.pending.append(buf, (size_t) n);
            if (w.conn.pending.size() > HEAD_LIMIT || find_request_head(w.conn.pending)) {
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        at_end = true;  // the client closed its side, or the connection failed
        break;
    }
    if (w.draining) {
        if (at_end) {
            close_connection(unwatch(fd).fd);
        }
        return;
    }
    if (find_request_head(w.conn.pending)) {
        // Served also when the client has closed its side after it: the answer may still reach it.
        dispatch_or_refuse(unwatch(fd));
    } else if (at_end) {
        close_connection(unwatch(fd).fd);
    } else if (w.conn.pending.size() > HEAD_LIMIT) {
        refuse(unwatch(fd), head_too_large_text());
    }
}

void front_loop::take_returned() {
    std::vector<std::pair<http_connection, http_front::after>> returned;
    {
        std::unique_lock<std::mutex> lock(f_.mutex_);
        returned.swap(f_.returned_);
    }
    for (auto & [conn, what] : returned) {
        switch (what) {
            case http_front::after::keep:  keep(std::move(conn)); break;
            case http_front::after::drain: drain(std::move(conn)); break;
            case http_front::after::close: close_connection(conn.fd); break;
        }
    }
}

void front_loop::expire() {
    const front_clock::time_point now = front_clock::now();
    if (now < next_tick_) {
        return;
    }
    next_tick_ = now + TICK;
    // A head that did not come whole in time, an idle kept-alive connection, a drain that is over.
    std::vector<int> late;
    for (const auto & [fd, w] : conns_) {
        if (w.deadline <= now) {
            late.push_back(fd);
        }
    }
    for (const int fd : late) {
        close_connection(unwatch(fd).fd);
    }
    if (listen_paused_ && now >= listen_resume_) {
        listen_paused_ = false;
    }
}

bool front_loop::run() {
    while (!f_.stopping_.load()) {
        // poll over every watched connection: at most max_connections and the drains, and each
        // turn serves every one that is ready.
        polled_.clear();
        polled_.push_back({ f_.wake_fds_[0], POLLIN, 0 });
        if (!listen_paused_) {
            polled_.push_back({ f_.listen_fd_, POLLIN, 0 });
        }
        for (const auto & [fd, w] : conns_) {
            polled_.push_back({ fd, POLLIN, 0 });
        }
        const int n = poll(polled_.data(), (nfds_t) polled_.size(), (int) TICK.count());
        if (n < 0 && errno != EINTR) {
            return false;
        }
        for (size_t i = 0; n > 0 && i < polled_.size(); i++) {
            if (polled_[i].revents == 0) {
                continue;
            }
            const int fd = polled_[i].fd;
            if (fd == f_.listen_fd_) {
                accept_all();
            } else if (fd == f_.wake_fds_[0]) {
                char bytes[256];
                while (read(fd, bytes, sizeof(bytes)) > 0) {
                }
            } else {
                on_readable(fd);
            }
        }
        take_returned();
        expire();
    }
    return true;
}

http_front::http_front(http_server & svr) : svr_(svr) {
    if (pipe(wake_fds_) != 0 || !prepare_socket(wake_fds_[0]) || !prepare_socket(wake_fds_[1])) {
        wake_fds_[0] = wake_fds_[1] = -1;
    }
}

http_front::~http_front() {
    stop();
    for (std::thread & t : threads_) {
        if (t.joinable()) t.join();
    }
    for (const int fd : { listen_fd_, wake_fds_[0], wake_fds_[1] }) {
        if (fd >= 0) close(fd);
    }
}

bool http_front::bind(const std::string & host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo * result = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) {
        return false;
    }
    for (addrinfo * ai = result; ai != nullptr && listen_fd_ < 0; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            continue;
        }
        if (!prepare_socket(fd)) {
            close(fd);
            continue;
        }
        // Address reuse only, not port sharing: a port another process holds must fail to bind.
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        // Answers go out at once: a header write and a body write held back for the peer's delayed
        // acknowledgement cost a small request tens of milliseconds. Accepted connections take the
        // option from the listening socket.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        // The system's largest listen queue: a burst of connections must not overflow it and wait
        // for the client's retry a second later.
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
            listen_fd_ = fd;
        } else {
            const int saved = errno;
            close(fd);
            errno = saved;
        }
    }
    freeaddrinfo(result);
    if (listen_fd_ >= 0) {
        svr_.set_listening_socket(listen_fd_);
    }
    return listen_fd_ >= 0;
}

bool http_front::run() {
    if (listen_fd_ < 0 || wake_fds_[0] < 0) {
        return false;
    }
    for (size_t i = 0; i < opts_.n_threads; i++) {
        threads_.emplace_back([this] { worker(); });
    }
    running_ = true;
    bool ok;
    {
        front_loop loop(*this);
        ok = loop.run();
        // No more hand-backs to the front: the workers close what they finish. A request that waits
        // for a worker is dropped; one in a worker reads no more, so a slow body cannot hold the
        // stop, while its answer can still go out.
        std::unique_lock<std::mutex> lock(mutex_);
        front_done_ = true;
        for (http_connection & conn : work_) close(conn.fd);
        work_.clear();
        for (auto & [conn, what] : returned_) close(conn.fd);
        returned_.clear();
        for (const int fd : serving_) shutdown(fd, SHUT_RD);
    }
    work_cond_.notify_all();
    for (std::thread & t : threads_) {
        t.join();
    }
    threads_.clear();
    running_ = false;
    return ok;
}

void http_front::wake() {
    const char byte = 1;
    ssize_t r = write(wake_fds_[1], &byte, 1);  // a full pipe wakes the front as well
    (void) r;
}

void http_front::stop() {
    stopping_ = true;
    svr_.set_listening_socket(-1);  // the library's streamed answers end
    wake();
}

bool http_front::try_dispatch(http_connection & conn) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (work_.size() >= opts_.max_waiting) {
            return false;
        }
        work_.push_back(std::move(conn));
    }
    work_cond_.notify_one();
    return true;
}

void http_front::hand_back(http_connection conn, after what) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        serving_.erase(std::find(serving_.begin(), serving_.end(), conn.fd));
        if (!front_done_) {
            returned_.emplace_back(std::move(conn), what);
            conn.fd = -1;
        }
    }
    if (conn.fd >= 0) {
        close(conn.fd);
        return;
    }
    wake();
}

void http_front::worker() {
    while (true) {
        http_connection conn;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_cond_.wait(lock, [&] { return !work_.empty() || front_done_; });
            if (work_.empty()) {
                return;
            }
            conn = std::move(work_.front());
            work_.pop_front();
            serving_.push_back(conn.fd);
        }
        serve(std::move(conn));
    }
}

void http_front::serve(http_connection conn) {
    const std::optional<request_head> head = find_request_head(conn.pending);
    after what = after::close;
    {
        connection_stream strm(conn, *head, opts_.body_limit, svr_.read_timeout(), svr_.write_timeout());
        // The answer says "Connection: close" when it is the connection's last: the keep-alive
        // count is reached, the server stops, or a body too large will not be read.
        const bool last = conn.n_served + 1 >= svr_.keep_alive_max_count() || stopping_.load() || strm.over_limit();
        bool closed_by_client = false;
        set_current_stream(&strm);
        const bool ok = svr_.serve_request(strm, last, closed_by_client);
        set_current_stream(nullptr);
        if (!ok || strm.failed()) {
            what = after::close;
        } else if (!last && !closed_by_client && strm.request_read_whole()) {
            what = after::keep;
        } else {
            what = after::drain;
        }
    }
    conn.n_served++;
    hand_back(std::move(conn), what);
}
