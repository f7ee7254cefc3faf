// The pieces the HTTP layer shares, without a network: the server log in both forms, request
// values with defaults, error responses, the exception and 404 handlers, the CORS pre-flight and
// the API-key check.
#include "http/http_hooks.h"
#include "base/json_value.h"
#include "http/request_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Restores the two log switches after a test.
struct log_switches {
    // Both values are copied when the object is built, so it must be declared before a test
    // changes the switches. The destructor then puts them back even when a failed ASSERT leaves
    // the test early.
    bool json_form = server_log_json, verbose = server_verbose;
    ~log_switches() {
        server_log_json = json_form;
        server_verbose = verbose;
    }
};

struct log_case {
    const char * name;
    bool         json_form;
    std::string  message;
    json         extra;
    std::string  want_tail;  // what follows tid and timestamp
};

TEST(ServerLog, BothForms) {
    log_switches keep;
    const std::string long_message(1100, 'm');
    // In the JSON form extra acts as a merge patch on the line's fields: an existing key is
    // replaced where it stands, null removes a key (or adds nothing if there was none), and nested
    // objects are merged. The text form only appends key=value pairs, so there msg does not
    // replace the message.
    const std::vector<log_case> cases = {
        { "json, extra fields appended", true, "hello", { { "id_slot", 1 }, { "n", "x" } },
          R"("level":"INFO","function":"fn","line":7,"msg":"hello","id_slot":1,"n":"x"})" },
        { "json, msg replaced in place", true, "hello", { { "msg", "other" } },
          R"("level":"INFO","function":"fn","line":7,"msg":"other"})" },
        { "json, a null field removed", true, "hello", { { "level", nullptr }, { "a", nullptr }, { "b", 2 } },
          R"("function":"fn","line":7,"msg":"hello","b":2})" },
        { "json, merged recursively", true, "hello", { { "o", { { "p", 1 } } } },
          R"("level":"INFO","function":"fn","line":7,"msg":"hello","o":{"p":1}})" },
        { "json, null extra", true, "hello", nullptr, R"("level":"INFO","function":"fn","line":7,"msg":"hello"})" },
        { "json, empty extra", true, "hello", json::object(), R"("level":"INFO","function":"fn","line":7,"msg":"hello"})" },
        { "json, invalid UTF-8 replaced", true, "bad \xff byte", { { "t", "\xc3" } },
          "\"level\":\"INFO\",\"function\":\"fn\",\"line\":7,\"msg\":\"bad \xEF\xBF\xBD byte\",\"t\":\"\xEF\xBF\xBD\"}" },
        { "json, a long message whole", true, long_message, nullptr,
          R"("level":"INFO","function":"fn","line":7,"msg":")" + long_message + "\"}" },
        { "text, extra as pairs", false, "hello", { { "id_slot", 1 }, { "s", "a\"b" } }, R"( id_slot=1 s="a\"b")" },
        { "text, msg after the bar", false, "hello", { { "msg", "other" } }, R"( msg="other")" },
        { "text, empty extra", false, "hello", json::object(), "" },
    };
    for (const log_case & c : cases) {
        // The form is chosen by a global, so it has to be set before the line is built.
        server_log_json = c.json_form;
        const std::string line = server_log_line("INFO", "fn", 7, c.message.c_str(), c.extra);
        char tid[32];
        // The line carries the id of the calling thread. The test calls from this same thread, so
        // it can print the id the same way and expect an exact match.
        snprintf(tid, sizeof(tid), "%p", (void *) pthread_self());
        if (c.json_form) {
            const std::string head = std::string(R"({"tid":")") + tid + R"(","timestamp":)";
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // It must stop the test on failure, since the search below starts at head.size().
            ASSERT_EQ(line.rfind(head, 0), 0u) << c.name << ": " << line;
            // The timestamp changes from run to run, so it is skipped up to the next comma and
            // only the text after it is compared.
            const size_t comma = line.find(',', head.size());
            EXPECT_EQ(line.substr(comma + 1), c.want_tail) << c.name;
        } else {
            const std::string head = std::string("INFO [                      fn] hello | tid=\"") + tid + "\" timestamp=";
            ASSERT_EQ(line.rfind(head, 0), 0u) << c.name << ": " << line;
            const size_t space = line.find(' ', head.size());
            // With no extra fields nothing follows the timestamp, so finding no space means an
            // empty tail.
            EXPECT_EQ(space == std::string::npos ? "" : line.substr(space), c.want_tail) << c.name;
        }
    }

    // The text form cuts the formatted head at 1023 bytes.
    server_log_json = false;
    // Only the part before the bar is cut: level, function and message together keep 1023 bytes,
    // and the tid and timestamp still follow whole. The JSON row with the same message keeps all
    // 1100 bytes.
    const std::string line = server_log_line("INFO", "fn", 7, long_message.c_str(), nullptr);
    EXPECT_EQ(line.find(" | tid="), 1023u);
}

// want_int is 42, the default passed in the test, wherever the value cannot be used; want_warn
// separates a wrong type, which is logged, from null or an absent key, which is silent.
struct value_case {
    const char * name;
    json         body;
    int          want_int;
    bool         want_warn;
};

// Captures what the log writes to standard output while a call runs.
std::string stdout_of(const std::function<void()> & call) {
    // Text still in stdio's buffer from before the call would otherwise be written into the
    // capture. The flush after the call does the reverse and gets the call's own output in before
    // it is read.
    fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(JsonValue, ConversionsAndWarnings) {
    // Fractions are cut toward zero, and numbers outside int are held to its ends: 4294967297 is
    // 2^32 + 1 and would wrap to 1, but must give 2147483647. The lowest int is written
    // -2147483647 - 1 because 2147483648 alone does not fit an int.
    const std::vector<value_case> cases = {
        { "3.9 truncated", { { "k", 3.9 } }, 3, false },
        { "-3.9 truncated", { { "k", -3.9 } }, -3, false },
        { "true as 1", { { "k", true } }, 1, false },
        { "an integer", { { "k", -12 } }, -12, false },
        { "an integer past the range held to it", { { "k", 4294967297LL } }, 2147483647, false },
        { "a negative one held to it", { { "k", -4294967297LL } }, -2147483647 - 1, false },
        { "an unsigned past the range", { { "k", 18446744073709551615ULL } }, 2147483647, false },
        { "a huge float held to the range", { { "k", 1e30 } }, 2147483647, false },
        { "a huge negative float", { { "k", -1e30 } }, -2147483647 - 1, false },
        { "a string refused", { { "k", "3" } }, 42, true },
        { "an array refused", { { "k", json::array({ 1 }) } }, 42, true },
        { "null silent", { { "k", nullptr } }, 42, false },
        { "absent silent", { { "j", 1 } }, 42, false },
        { "a body that is an array", json::array({ 1, 2 }), 42, false },
        { "a body that is a string", "k", 42, false },
    };
    for (const value_case & c : cases) {
        int got = 0;
        const std::string out = stdout_of([&] { got = json_value(c.body, "k", 42); });
        EXPECT_EQ(got, c.want_int) << c.name;
        // Compared as two booleans, so the row fails both when an expected warning is absent and
        // when an unexpected one appears.
        EXPECT_EQ(out.find("Wrong type supplied for parameter 'k'. Expected 'number', using default value.") != std::string::npos,
                  c.want_warn) << c.name << ": " << out;
    }

    // The conversion goes one way: true is accepted as the number 1, but the number 1 is not
    // accepted as a boolean and leaves the default.
    std::string out = stdout_of([] { EXPECT_EQ(json_value(json{ { "b", 1 } }, "b", false), false); });
    EXPECT_NE(out.find("Expected 'boolean'"), std::string::npos);
    out = stdout_of([] { EXPECT_EQ(json_value(json{ { "b", nullptr } }, "b", true), true); });
    EXPECT_EQ(out, "");
    out = stdout_of([] { EXPECT_EQ(json_value(json{ { "s", 5 } }, "s", std::string("d")), "d"); });
    EXPECT_NE(out.find("Expected 'string'"), std::string::npos);
    EXPECT_EQ(json_value(json{ { "s", "v" } }, "s", std::string("d")), "v");
    // A small negative number wraps when read as unsigned, so -1 gives 2^32 - 1, whether it was
    // sent as an integer or as a float.
    EXPECT_EQ(json_value(json{ { "u", -1 } }, "u", 0u), 4294967295u);
    EXPECT_EQ(json_value(json{ { "u", -1.0 } }, "u", 0u), 4294967295u);
    EXPECT_EQ(json_value(json{ { "u", 1e12 } }, "u", 0u), 4294967295u) << "held to the range, not wrapped";
    // 4294967298 is 2^32 + 2; wrapping would give 2, holding it to the range gives the largest
    // unsigned value.
    EXPECT_EQ(json_value(json{ { "u", 4294967298LL } }, "u", 0u), 4294967295u);
    // The negative side is held to the lowest int and then wraps: -1e12 becomes -2^31, which as
    // unsigned is 2^32 - 2^31 = 2147483648.
    EXPECT_EQ(json_value(json{ { "u", -1e12 } }, "u", 0u), 2147483648u);
    // A double too large for float becomes the largest finite float of the same sign, not
    // infinity.
    EXPECT_FLOAT_EQ(json_value(json{ { "f", 1e300 } }, "f", 0.5f), 3.40282347e38f);
    EXPECT_FLOAT_EQ(json_value(json{ { "f", -1e300 } }, "f", 0.5f), -3.40282347e38f);
    EXPECT_FLOAT_EQ(json_value(json{ { "f", true } }, "f", 0.5f), 1.0f);
    EXPECT_DOUBLE_EQ(json_value(json{ { "d", 7 } }, "d", 0.5), 7.0);
}

// A wrong-typed field logs its warning with the body as fields only while the body is short; a
// long body is quoted, at most 200 bytes of it, however many fields and bytes it has.
TEST(JsonValue, WarningQuotesABoundedPartOfTheBody) {
    // The text searched for is the JSON form of the log. This test does not set the switch, so it
    // depends on log_switches having restored it after the tests that change it.
    const std::string small = stdout_of([] { json_value(json{ { "k", "x" }, { "a", 1 } }, "k", 0); });
    EXPECT_NE(small.find(R"("k":"x","a":1})"), std::string::npos) << small;

    // Large in both ways that could swell a log line: one value of 1 MiB and more than a thousand
    // fields.
    json big = { { "k", "x" }, { "pad", std::string(1 << 20, 'p') } };
    for (int i = 0; i < 1000; i++) big["f" + std::to_string(i)] = i;
    const std::string line = stdout_of([&] { json_value(big, "k", 0); });
    // The limit of 600 leaves room for the 200 quoted bytes, the escapes added to them and the
    // line's own fields.
    EXPECT_LT(line.size(), 600u) << line.substr(0, 600);
    // The body appears as one string holding the start of its JSON text, so its own quotes come
    // out escaped.
    EXPECT_NE(line.find(R"("request":"{\"k\":\"x\",\"pad\":\"ppp)"), std::string::npos) << line.substr(0, 600);
    EXPECT_NE(line.find("...\"}"), std::string::npos) << line.substr(0, 600);
}

TEST(ServerLog, QuotesOfARequest) {
    // The first euro sign takes bytes 200 to 202, so a plain cut at 200 bytes would leave one byte
    // of it. The cut has to move back to 199.
    const std::string euros = std::string(199, 'e') + "\u20ac\u20ac";
    const struct {
        const char * name;
        json         value;
        json         quoted;
    } cases[] = {
        { "a short string as it is", "abc", "abc" },
        { "a string of 200 bytes as it is", std::string(200, 's'), std::string(200, 's') },
        { "a longer string cut", std::string(1 << 20, 's'), std::string(200, 's') + "..." },
        { "cut before a character, not in it", euros, std::string(199, 'e') + "..." },
        { "a short array as it is", json::array({ 1, 2, 3 }), json::array({ 1, 2, 3 }) },
        { "a long array as the start of its text", json(std::vector<int>(100000, 7)),
          "[" + [] { std::string t; for (int i = 0; i < 100; i++) t += "7,"; return t.substr(0, 199); }() + "..." },
        { "an object of long strings", { { "a", std::string(300, 'a') } },
          R"({"a":")" + std::string(194, 'a') + "..." },
        { "invalid UTF-8 measured as the line writes it", json::array({ "\xff" }), json::array({ "\xff" }) },
    };
    // The limit counts bytes of the value's JSON text, brackets and keys included: the long array
    // keeps "[" and 199 more bytes, and the object keeps the 6 bytes before its string's text and
    // 194 of the string. A plain string is measured without its quotes.
    for (const auto & c : cases) {
        EXPECT_EQ(log_quote(c.value), c.quoted) << c.name;
    }
    EXPECT_EQ(log_request_fields({ { "prompt", "a" } }), json({ { "prompt", "a" } }));
    // 300 bytes of prompt take this body over the limit, so its fields are replaced by a single
    // "request" field with the quote.
    const json body = { { "prompt", std::string(300, 'p') } };
    EXPECT_EQ(log_request_fields(body), json({ { "request", log_quote(body) } }));
}

// Too large and unsupported media type share the name invalid_request_error with the plain 400, so
// for those only the code tells a client which it was. Comparing the dumped text also fixes the
// order of the keys.
TEST(Errors, KindsAndResponses) {
    const struct {
        error_type  type;
        int         status;
        const char * name;
    } kinds[] = {
        { ERROR_INVALID_REQUEST, 400, "invalid_request_error" }, { ERROR_AUTHENTICATION, 401, "authentication_error" },
        { ERROR_SERVER, 500, "server_error" },                   { ERROR_NOT_FOUND, 404, "not_found_error" },
        { ERROR_PERMISSION, 403, "permission_error" },           { ERROR_UNAVAILABLE, 503, "unavailable_error" },
        { ERROR_NOT_SUPPORTED, 501, "not_supported_error" },     { ERROR_TOO_LARGE, 413, "invalid_request_error" },
        { ERROR_MEDIA_TYPE, 415, "invalid_request_error" },
    };
    for (const auto & k : kinds) {
        const json e = format_error_response("m", k.type);
        EXPECT_EQ(e.dump(), "{\"code\":" + std::to_string(k.status) + ",\"message\":\"m\",\"type\":\"" + k.name + "\"}");
        httplib::Response res;
        // res_error takes the HTTP status from the error's own "code", which keeps the body and
        // the status line in agreement.
        res_error(res, e);
        EXPECT_EQ(res.status, k.status);
        EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
    httplib::Response res;
    // An error object without a code must still give a valid status, and falls back to 500.
    res_error(res, json{ { "message", "no code" } });
    EXPECT_EQ(res.status, 500);

    // A message that quotes a request is cut, never longer than the limit and "...".
    const std::string message = format_error_response(std::string(100000, 'x'), ERROR_INVALID_REQUEST).at("message");
    EXPECT_EQ(message, std::string(ERROR_MESSAGE_LIMIT, 'x') + "...");
    // The first euro sign begins on the last byte allowed, so it is dropped whole and the message
    // ends one byte short of the limit.
    const std::string euros = format_error_response(std::string(ERROR_MESSAGE_LIMIT - 1, 'x') + "\u20ac\u20ac",
                                                    ERROR_INVALID_REQUEST).at("message");
    EXPECT_EQ(euros, std::string(ERROR_MESSAGE_LIMIT - 1, 'x') + "...") << "cut before a character, not in it";
}

TEST(RequestJson, NestingLimitAndQuotes) {
    // Builds depth opening brackets followed by as many closing ones: nested(3) is [[[]]].
    const auto nested = [](size_t depth, char open = '[', char close = ']') {
        return std::string(depth, open) + std::string(depth, close);
    };
    // The limit itself is allowed: 512 levels pass and 513 do not.
    EXPECT_FALSE(json_nesting_exceeds(nested(512), 512));
    EXPECT_TRUE(json_nesting_exceeds(nested(513), 512));
    // Objects count as levels too, so one object around 512 arrays makes 513.
    EXPECT_TRUE(json_nesting_exceeds("{\"a\":" + nested(512) + "}", 512));
    EXPECT_FALSE(json_nesting_exceeds("[\"" + std::string(1000, '[') + "\"]", 512)) << "brackets in a string";
    // The escaped quote does not end the string. If it did, the 1000 brackets after it would count
    // as nesting.
    EXPECT_FALSE(json_nesting_exceeds("[\"\\\"" + std::string(1000, '[') + "\"]", 512)) << "after an escaped quote";
    // Unmatched closing brackets must not take the count below zero, or the levels opened after
    // them would be measured wrongly.
    EXPECT_FALSE(json_nesting_exceeds(std::string(1000, ']') + nested(10), 512)) << "stray closing brackets";

    // Returns the message of the refusal. A body that is accepted fails the test, and an exception
    // of another type is not caught here, so the parser's own errors have to arrive as
    // request_refusal.
    const auto refusal = [](const std::string & body) {
        try {
            parse_request_json(body);
        } catch (const request_refusal & e) {
            EXPECT_EQ(e.type(), ERROR_INVALID_REQUEST);
            return std::string(e.what());
        }
        ADD_FAILURE() << "accepted: " << body.substr(0, 100);
        return std::string();
    };
    EXPECT_EQ(refusal("{\"a\":" + nested(100000) + "}"), "JSON nesting too deep");
    // One object around 511 arrays is exactly 512 levels, the deepest body accepted.
    EXPECT_EQ(parse_request_json("{\"a\":" + nested(511) + "}").size(), 1u);

    // The parser's message repeats what it last read, here a string of 1 MiB, so without a cut the
    // answer would be as long as the request.
    const std::string unterminated = refusal("{\"prompt\":\"" + std::string(1 << 20, 'a'));
    EXPECT_LT(unterminated.size(), 400u) << unterminated;
    // The opening quote counts toward the 200 bytes, which leaves 199 letters.
    EXPECT_NE(unterminated.find("last read: '\"" + std::string(199, 'a') + "...'"), std::string::npos) << unterminated;
    // A number too large for a double is reported with its digits, a second way for the body to
    // get into the message.
    const std::string overflow = refusal("[" + std::string(5000, '1') + "e999]");
    EXPECT_LT(overflow.size(), 400u) << overflow;
    EXPECT_NE(overflow.find("number overflow"), std::string::npos) << overflow;
    // The parser's own text after the quote stays; a short quote stays whole.
    const std::string key = refusal("{\"" + std::string(5000, 'k'));
    EXPECT_NE(key.find("last read: '\"" + std::string(199, 'k') + "...'; expected string literal"), std::string::npos)
        << key;
    const std::string short_one = refusal("{\"a\":\"bc");
    EXPECT_NE(short_one.find("last read: '\"bc'"), std::string::npos) << short_one;
    const std::string no_quote = refusal("[1,");
    EXPECT_NE(no_quote.find("expected '[', '{', or a literal"), std::string::npos) << no_quote;
}

TEST(Errors, NotFoundBody) {
    httplib::Request req;
    httplib::Response res;
    res.status = 404;
    // A 404 gets the standard JSON body, while the 400 below already has a body and must keep it,
    // so this handler must not overwrite errors that a route has answered itself.
    handle_error_status(req, res);
    EXPECT_EQ(res.body, R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})");
    httplib::Response other;
    other.status = 400;
    other.body = "kept";
    handle_error_status(req, other);
    EXPECT_EQ(other.body, "kept");
}

TEST(Errors, ExceptionsByKind) {
    // Throws and hands the exception on from inside the catch block, because
    // std::current_exception() refers to it only while it is being handled. The response is
    // returned for the checks.
    const auto answer = [](const std::function<void()> & thrower) {
        httplib::Request req;
        httplib::Response res;
        try {
            thrower();
        } catch (...) {
            handle_exception(req, res, std::current_exception());
        }
        return res;
    };
    httplib::Response res = answer([] { const json j = json::parse("{not json"); });
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find("\"type\":\"invalid_request_error\""), std::string::npos);
    res = answer([] { (void) json{ { "a", "x" } }.at("a").get<int>(); });
    EXPECT_EQ(res.status, 400) << "a value of the wrong type is the client's fault";
    EXPECT_NE(res.body.find("\"type\":\"invalid_request_error\""), std::string::npos);
    // Reading a string as an int and dumping invalid UTF-8 both throw the JSON library's
    // type_error, so the exception's class alone cannot decide between 400 and 500.
    res = answer([] { (void) json{ { "a", "\xc3" } }.dump(-1, ' ', false, json::error_handler_t::strict); });
    EXPECT_EQ(res.status, 500) << "an answer that is not UTF-8 is the server's";
    res = answer([] { throw request_refusal("too big", ERROR_TOO_LARGE); });
    EXPECT_EQ(res.body, R"({"error":{"code":413,"message":"too big","type":"invalid_request_error"}})");
    // The message holds a byte that is not UTF-8. It has to be replaced, since writing it strictly
    // would throw again while the error is being answered.
    res = answer([] { throw std::runtime_error("broken \xff here"); });
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "{\"error\":{\"code\":500,\"message\":\"broken \xEF\xBF\xBD here\",\"type\":\"server_error\"}}");
    // An int is not a std::exception and has no what(), so a fixed message stands in for it.
    res = answer([] { throw 5; });
    EXPECT_EQ(res.status, 500);
    EXPECT_NE(res.body.find("Unknown Exception"), std::string::npos);
}

TEST(Cors, PreflightEchoesOriginWithoutCredentials) {
    httplib::Request req;
    req.set_header("Origin", "http://page.example");
    httplib::Response res;
    handle_cors_preflight(req, res);
    // The header repeats the request's Origin and is not a "*".
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "http://page.example");
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Headers"), "*");
    EXPECT_FALSE(res.has_header("Access-Control-Allow-Credentials"));
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.status, -1);  // left for the server to make 200
}

// passes means that the hook returns Unhandled, which lets httplib go on to the route; otherwise
// the hook has written the answer itself.
struct key_case {
    const char * name;
    std::string  method;
    std::string  path;
    std::string  auth;  // empty: no header
    bool         passes;
};

TEST(ApiKey, Hook) {
    const std::vector<std::string> keys = { "secret-one", "k2" };
    // The header must be "Bearer", one space and a whole key, with case respected. The rows near a
    // match cover a shortened key, a lengthened one and an extra space. Health, metrics, the model
    // list and the page are open, and so is any OPTIONS request in the table, since a browser
    // sends its pre-flight without the key.
    const std::vector<key_case> cases = {
        { "a key", "POST", "/completion", "Bearer secret-one", true },
        { "the second key", "POST", "/tokenize", "Bearer k2", true },
        { "no header", "POST", "/completion", "", false },
        { "wrong key", "POST", "/completion", "Bearer secret-two", false },
        { "a prefix of a key", "POST", "/completion", "Bearer secret", false },
        { "a key with more after it", "POST", "/completion", "Bearer k2x", false },
        { "lower-case bearer", "POST", "/completion", "bearer secret-one", false },
        { "two spaces", "POST", "/completion", "Bearer  secret-one", false },
        { "the slot route", "POST", "/slots/0", "", false },
        { "the slot list", "GET", "/slots", "", false },
        { "health is open", "GET", "/health", "", true },
        { "metrics are open", "GET", "/metrics", "", true },
        { "models are open", "GET", "/v1/models", "", true },
        { "the page is open", "GET", "/", "", true },
        { "pre-flight without a key", "OPTIONS", "/completion", "", true },
        { "props need a key", "GET", "/props", "", false },
    };
    for (const key_case & c : cases) {
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        // Set in every row so that a refusal can be checked for the CORS header; without it a page
        // from another origin could not read the 401.
        req.set_header("Origin", "http://o");
        // An empty auth leaves the header out altogether, which is not the same as sending an
        // empty one.
        if (!c.auth.empty()) req.set_header("Authorization", c.auth);
        httplib::Response res;
        std::string out = stdout_of([&] {
            EXPECT_EQ(check_api_key(keys, req, res) == httplib::Server::HandlerResponse::Unhandled, c.passes) << c.name;
        });
        if (!c.passes) {
            EXPECT_EQ(res.status, 401) << c.name;
            EXPECT_EQ(res.body, R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})") << c.name;
            EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "http://o") << c.name;
            EXPECT_NE(out.find("Unauthorized: Invalid API Key"), std::string::npos) << c.name;
        }
        // No key, whole or in part, reaches the log.
        EXPECT_EQ(out.find("secret"), std::string::npos) << c.name;
        EXPECT_EQ(out.find("k2"), std::string::npos) << c.name;
    }

    // Without keys everything passes.
    httplib::Request req;
    req.method = "POST";
    req.path = "/completion";
    httplib::Response res;
    EXPECT_EQ(check_api_key({}, req, res), httplib::Server::HandlerResponse::Unhandled);
}

TEST(ApiKey, ConstantTimeCompare) {
    // The match is on the second key, so the search has to go past the first.
    EXPECT_TRUE(api_key_matches("abc", { "x", "abc" }));
    // Near misses: a different last byte at the same length, a shorter key, a longer one and an
    // empty one. These checks fix the results of the comparison, not its timing.
    EXPECT_FALSE(api_key_matches("abc", { "abd", "ab", "abcd", "" }));
    EXPECT_FALSE(api_key_matches("", { "a" }));
    // An empty token is compared like any other: it matches an empty key in the list, but not "a".
    EXPECT_TRUE(api_key_matches("", { "" }));
    EXPECT_FALSE(api_key_matches("a", {}));
}

TEST(EmbeddedFile, ServesItsBytes) {
    // The zero in the middle shows that the length passed in is used; treating the bytes as a C
    // string would stop after "hi". They are static so that they outlive the handler.
    static const unsigned char bytes[] = { 'h', 'i', 0, '!' };
    const httplib::Server::Handler h = embedded_file_handler(bytes, sizeof(bytes), "text/plain");
    httplib::Request req;
    httplib::Response res;
    h(req, res);
    EXPECT_EQ(res.body, std::string("hi\0!", 4));
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain");
}

TEST(RequestLog, SkipsTwoPathsAndLogsTheRest) {
    log_switches keep;
    // Set after keep has stored the old values. The searches below match JSON text, so the form is
    // fixed here and not left to the default.
    server_log_json = true;
    server_verbose = true;
    httplib::Request req;
    req.method = "POST";
    req.remote_addr = "127.0.0.1";
    req.remote_port = 5000;
    req.params.emplace("q", "1");
    req.body = "bad \xff body";
    httplib::Response res;
    res.status = 200;
    res.body = "{}";
    req.path = "/v1/completions";
    // Only the path differs between the two calls, so the silence comes from the path.
    // "/completions" is logged although "/v1/completions" ends with it, so the comparison is not
    // by suffix.
    EXPECT_EQ(stdout_of([&] { log_server_request(req, res); }), "");
    req.path = "/completions";
    const std::string out = stdout_of([&] { log_server_request(req, res); });
    EXPECT_NE(out.find(R"("msg":"request","remote_addr":"127.0.0.1","remote_port":5000,"status":200,"method":"POST","path":"/completions","params":{"q":"1"}})"),
              std::string::npos) << out;
    // The bad byte in the body is replaced by U+FFFD, which keeps the log line valid JSON whatever
    // a client sends.
    EXPECT_NE(out.find("\"request\":\"bad \xEF\xBF\xBD body\",\"response\":\"{}\""), std::string::npos) << out;
}

} // namespace
