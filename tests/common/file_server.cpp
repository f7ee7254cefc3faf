/*
 * Runs an HTTP server on a loopback port that serves files from memory and can misbehave on
 * request: stalled or refused HEADs, redirects, error statuses and bodies cut halfway. A test
 * registers files with put, fetches them through url, then reads the request counts. Handlers run
 * on the server's worker threads, so the file table, the counters and the stop flag share one
 * mutex. One condition variable wakes both the handlers waiting for a second request and those
 * stalled until shutdown.
 */
#include "file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace vk_test {

file_server::file_server() {
    // Idle connections of finished clients should not hold the worker threads long.
    svr_.set_keep_alive_timeout(1);
    // httplib sends HEAD requests to Get handlers too, so handle sees both methods and tells them
    // apart itself.
    svr_.Get(".*", [this](const httplib::Request & req, httplib::Response & res) { handle(req, res); });
    // Binding comes before the thread starts, so port_ is settled by the time the constructor
    // returns and url can read it without the lock.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("file_server: cannot bind a port of 127.0.0.1");
    }
    // listen_after_bind blocks until stop is called, so it needs a thread of its own.
    thread_ = std::thread([this]() { svr_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost.
    while (!svr_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The order matters: stalled handlers wait for stopping_ without a timeout, so they must be
// released before the join, or it would wait for them forever. Setting the flag under the mutex
// keeps a handler from testing it and then missing the wake-up.
file_server::~file_server() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    svr_.stop();
    thread_.join();
}

void file_server::put(const std::string & path, file f) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = std::move(f);
}

std::string file_server::url(const std::string & path, const std::string & userinfo) const {
    return "http://" + (userinfo.empty() ? std::string() : userinfo + "@") + "127.0.0.1:" + std::to_string(port_) + path;
}

int file_server::requests(const std::string & method, const std::string & path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // find leaves the map unchanged for a pair that was not requested, which then counts as 0.
    const auto it = counts_.find({ method, path });
    return it == counts_.end() ? 0 : it->second;
}

int file_server::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

void file_server::reset_counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.clear();
    total_       = 0;
    max_meeting_ = 0;
}

int file_server::max_meeting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_meeting_;
}

void file_server::handle(const httplib::Request & req, httplib::Response & res) {
    const bool head = req.method == "HEAD";
    file f;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted before the lookup, so requests that end in 404 are included.
        counts_[{ req.method, req.path }]++;
        total_++;
        const auto it = files_.find(req.path);
        if (it == files_.end()) {
            res.status = 404;
            return;
        }
        // A copy, because the lock is released below and a put may replace the entry while this
        // request is still being answered.
        f = it->second;

        if (head && f.stall_head) {
            changed_.wait(lock, [this]() { return stopping_; });
            res.status = 503;
            return;
        }
        if (!head && f.meet) {
            meeting_++;
            max_meeting_ = std::max(max_meeting_, meeting_);
            changed_.notify_all();
            // Waits up to five seconds for a second GET to overlap this one. A client that fetches
            // one at a time still gets its answer, only late, and max_meeting_ stays at 1.
            changed_.wait_for(lock, std::chrono::seconds(5), [this]() { return stopping_ || meeting_ >= 2; });
        }
    }
    // Takes the mutex itself, so it must be called after the block above has released it. HEAD
    // requests never joined the count and leave it alone.
    const auto leave_meeting = [this, &f, head]() {
        if (!head && f.meet) {
            std::lock_guard<std::mutex> lock(mutex_);
            meeting_--;
        }
    };

    if (!f.etag.empty()) {
        res.set_header("ETag", f.etag);
    }
    if (!f.last_modified.empty()) {
        res.set_header("Last-Modified", f.last_modified);
    }
    if (!f.redirect_to.empty()) {
        // A target without "://" is a path on this server: "/b" becomes an absolute URL with this
        // port. Anything else is sent as given.
        res.set_redirect(f.redirect_to.find("://") == std::string::npos ? url(f.redirect_to) : f.redirect_to, 302);
        leave_meeting();
        return;
    }
    if (head && f.head_405) {
        res.status = 405;
        return;
    }
    res.status = f.status;
    if (!head && f.on_get) {
        // Runs without the mutex held, so the callback may itself call put or requests.
        f.on_get();
    }
    if (f.status != 200) {
        leave_meeting();
        return;
    }

    // HEAD takes this branch even for a file whose GET is cut, so it reports the full length.
    if (head || (!f.cut_half && !f.stall_body)) {
        res.set_content(f.body, "application/octet-stream");
        leave_meeting();
        return;
    }

    // The whole length is announced; half of it is sent.
    auto body = std::make_shared<std::string>(f.body);
    const size_t half  = body->size() / 2;
    const bool   stall = f.stall_body;
    // httplib calls the provider after handle has returned, so it shares ownership of the body
    // instead of pointing into f. For 10 bytes, half is 5: the call at offset 0 writes at most 5,
    // and the call at offset 5 ends the transfer, at once or after the stall.
    res.set_content_provider(body->size(), "application/octet-stream",
                             [this, body, half, stall](size_t offset, size_t length, httplib::DataSink & sink) {
                                 if (offset < half) {
                                     return sink.write(body->data() + offset, std::min(length, half - offset));
                                 }
                                 if (stall) {
                                     std::unique_lock<std::mutex> lock(mutex_);
                                     changed_.wait(lock, [this]() { return stopping_; });
                                 }
                                 return false;  // drops the connection
                             });
    leave_meeting();
}

// Port 0 lets the system choose a free port, and getsockname reads back which one. The socket
// never listens and is closed again, so connecting there is refused as long as nobody else takes
// the port.
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port        = 0;
    socklen_t len        = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("closed_port: cannot bind a port of 127.0.0.1");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

} // namespace vk_test
