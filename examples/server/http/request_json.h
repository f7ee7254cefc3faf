// Reading a request body as JSON. Every route parses its body here, so that every JSON value a
// request brings is at most REQUEST_JSON_DEPTH_LIMIT levels deep: the code that copies, merges,
// converts or prints values recursively (the log, the engine, the schema converter) can then
// never run out of stack, whatever a client sends.
#pragma once

#include "base/errors.h"

#include <string>
#include <string_view>

constexpr size_t REQUEST_JSON_DEPTH_LIMIT = 512;

// The body parsed as JSON (no comments). Throws request_refusal with ERROR_INVALID_REQUEST: "JSON
// nesting too deep" when arrays and objects nest past the limit, else the parser's report of a
// body that is not JSON or holds a number out of range, quoting at most 200 bytes of it.
json parse_request_json(const std::string & body);

// Whether arrays and objects in text nest deeper than limit (brackets inside strings do not
// count). Text that is not JSON gives an answer too; the parser then refuses it.
bool json_nesting_exceeds(std::string_view text, size_t limit);

// message with its quoted part (from the first to the last single quote) cut to at most max_quote
// bytes, followed by "..." when it was cut.
std::string limit_quoted_input(const std::string & message, size_t max_quote = 200);
