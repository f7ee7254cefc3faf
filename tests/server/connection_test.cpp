// A request's head found in the bytes received so far, and the stream the HTTP library reads a
// request through: what it may read of a body, what is left for the next request, when its
// client has gone. Over a socket pair, without a server.
#include "http/connection_stream.h"
#include "http/request_head.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Walks a table of received bytes, one row per case. The row's name is printed with each failure,
// since the line number is the same for them all.
TEST(RequestHead, FoundOnceWholeWithTheBodyLength) {
    const struct {
        const char *            name;
        std::string             data;
        bool                    complete;
        // Bytes up to and including the empty line, without the body. For "the body after it" that
        // is 15 + 2 for the request line, 17 for the header and 4 for the two line ends, so 38,
        // and "abc" is not counted.
        size_t                  length;
        // Empty both when the header is absent and when its value is not a plain number, as with
        // "1e3".
        std::optional<uint64_t> content_length;
        bool                    chunked;
    } cases[] = {
        { "no empty line yet", "GET / HTTP/1.1\r\nHost: x\r\n", false, 0, std::nullopt, false },
        { "one line, not ended", "GET / HTTP/1.1\r", false, 0, std::nullopt, false },
        { "a bare request line", "GET / HTTP/1.1\r\n\r\n", true, 18, std::nullopt, false },
        { "the body after it", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true, 38, 3, false },
        { "names in any case, spaces around", "POST / HTTP/1.1\r\ncontent-LENGTH:  12 \r\n\r\n", true, 41, 12, false },
        { "a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", true, 40, std::nullopt, false },
        { "chunked among other codings", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", true, 53,
          std::nullopt, true },
        // The library skips a line that ends in a bare LF and wants an empty line in CRLF.
        { "LF alone ends no head", "GET / HTTP/1.1\nHost: x\n\n", false, 0, std::nullopt, false },
        { "a bare-LF line, then CRLF", "GET / HTTP/1.1\nHost: x\n\r\n", true, 25, std::nullopt, false },
    };
    for (const auto & c : cases) {
        const std::optional<request_head> head = find_request_head(c.data);
        // Fatal, because the checks below dereference the head. Rows without a whole head end
        // here, so their other columns are not compared.
        ASSERT_EQ(head.has_value(), c.complete) << c.name;
        if (!head) continue;
        EXPECT_EQ(head->length, c.length) << c.name;
        EXPECT_EQ(head->content_length, c.content_length) << c.name;
        EXPECT_EQ(head->chunked, c.chunked) << c.name;
    }
}

// A connection over one end of a socket pair; the test holds the other end as the client.
struct pair_connection {
    http_connection conn;
    int             client = -1;

    // The received text goes straight into pending, as if an earlier read had taken it off the
    // socket. The check is not a fatal one because ASSERT macros cannot be used in a constructor.
    explicit pair_connection(const std::string & received) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Only the server's end becomes non-blocking; the client's end still blocks.
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        conn.fd = fds[0];
        conn.pending = received;
        client = fds[1];
    }
    ~pair_connection() {
        close(conn.fd);
        if (client >= 0) close(client);
    }
    // The write blocks and nothing reads at the same time, so the text has to fit in the socket's
    // buffer.
    void send_text(const std::string & text) const {
        ASSERT_EQ(write(client, text.data(), text.size()), (ssize_t) text.size());
    }
    void close_client() {
        close(client);
        // Keeps the destructor from closing the same descriptor number a second time.
        client = -1;
    }
};

// Everything the stream gives until it ends; the last read's result in last.
std::string read_all(connection_stream & strm, ssize_t & last) {
    std::string out;
    char buf[4096];
    // Both 0 and a negative result end the loop, so callers look at last to tell a finished
    // request from a failed read.
    while ((last = strm.read(buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t) last);
    }
    return out;
}

TEST(ConnectionStream, ReadsTheRequestAndLeavesTheNextOne) {
    const std::string first = "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    const std::string second = "GET /b HTTP/1.1\r\n\r\n";
    pair_connection p(first + "abc");
    // The rest of the body and the next request go out in one write, so a read from the socket can
    // return bytes of both.
    p.send_text("de" + second);
    {
        // The head is dereferenced unchecked, so pending must already hold a whole one. The 100 is
        // the limit on the body in bytes.
        connection_stream strm(p.conn, *find_request_head(p.conn.pending), 100, 5, 5);
        EXPECT_FALSE(strm.request_read_whole());
        ssize_t last = 0;
        EXPECT_EQ(read_all(strm, last), first + "abcde");
        EXPECT_EQ(last, 0) << "the end of the request, not of the connection";
        EXPECT_TRUE(strm.request_read_whole());
        EXPECT_FALSE(strm.failed());
        EXPECT_FALSE(strm.over_limit());
    }
    EXPECT_EQ(p.conn.pending, second) << "what came after the request waits for the next one";
}

// Both requests are already in pending, so only the missing length tells the stream to stop after
// the first 19 bytes.
TEST(ConnectionStream, NoLengthMeansNoBody) {
    pair_connection p("POST / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    connection_stream strm(p.conn, *find_request_head(p.conn.pending), 100, 5, 5);
    ssize_t last = 0;
    EXPECT_EQ(read_all(strm, last), "POST / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(strm.request_read_whole());
}

TEST(ConnectionStream, ABodyOverTheLimitIsNeverRead) {
    pair_connection p("POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\nabc");
    connection_stream strm(p.conn, *find_request_head(p.conn.pending), 100, 5, 5);
    EXPECT_TRUE(strm.over_limit()) << "known from its length";
    ssize_t last = 0;
    // The three body bytes already received are held back too: 40 bytes come out, not 43.
    EXPECT_EQ(read_all(strm, last).size(), find_request_head(p.conn.pending)->length) << "the head only";
    EXPECT_FALSE(strm.request_read_whole());
}

TEST(ConnectionStream, AChunkedBodyIsRefusedAsItPassesTheLimit) {
    pair_connection p("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const size_t head = p.conn.pending.size();
    connection_stream strm(p.conn, *find_request_head(p.conn.pending), 4096, 5, 5);
    EXPECT_FALSE(strm.over_limit());
    // The client sends on and on, more than the limit and its framing allowance.
    std::thread client([&p] {
        // Hexadecimal 1000 is the chunk's size, 4096 bytes. With its framing a chunk takes 4104
        // bytes, so 600 of them come to about 2.4 million, well past the bound of roughly 1.05
        // million checked below.
        const std::string chunk = "1000\r\n" + std::string(0x1000, 'a') + "\r\n";
        for (int i = 0; i < 600; i++) {
            // MSG_NOSIGNAL makes a send to a closed connection return an error, where SIGPIPE
            // would end the whole test program.
            if (send(p.client, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
        }
    });
    ssize_t last = 0;
    const std::string got = read_all(strm, last);
    // The checks up to the join are non-fatal: an early return would destroy a thread still
    // joinable, which terminates the program.
    EXPECT_LT(last, 0);
    EXPECT_TRUE(strm.over_limit());
    EXPECT_LE(got.size(), head + 4096 + (1u << 20)) << "read no further than the allowance";
    EXPECT_FALSE(strm.request_read_whole());
    // Must come before the join. Nobody reads any more, so the client may be blocked in send on a
    // full buffer and the join would wait forever.
    shutdown(p.conn.fd, SHUT_RDWR);  // the client's next send fails
    client.join();
}

TEST(ConnectionStream, AReadWaitsNoLongerThanTheReadTimeout) {
    pair_connection p("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
    connection_stream strm(p.conn, *find_request_head(p.conn.pending), 100, 1, 1);
    ssize_t last = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // The head comes out at once; the wait is for the five body bytes, which the client never
    // sends while keeping its end open.
    read_all(strm, last);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(last, 0);
    EXPECT_TRUE(strm.failed());
    // The lower bound sits just under the timeout of 1 second, and the upper one is loose enough
    // for a busy machine.
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 10.0);
}

TEST(ConnectionStream, TellsWhenTheClientHasGone) {
    pair_connection p("GET / HTTP/1.1\r\n\r\n");
    connection_stream strm(p.conn, *find_request_head(p.conn.pending), 100, 5, 5);
    EXPECT_FALSE(strm.client_gone());
    p.send_text("GET /next HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(strm.client_gone()) << "a request sent ahead is no goodbye";
    EXPECT_FALSE(http_client_gone()) << "a thread that serves no request";
    set_current_stream(&strm);
    // The 22 bytes sent ahead were not read by the test, so the client's departure has to be
    // noticed even with data waiting before it.
    p.close_client();
    EXPECT_TRUE(strm.client_gone());
    EXPECT_TRUE(http_client_gone());
    // Cleared while strm still exists, as the pointer set above refers to a local. The answer then
    // turns false although the client is still gone, because it depends on the current stream.
    set_current_stream(nullptr);
    EXPECT_FALSE(http_client_gone());
}

} // namespace
