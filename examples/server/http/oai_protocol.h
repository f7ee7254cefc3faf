// The OpenAI-compatible chat protocol: a chat request mapped onto the native completion request,
// the conversation rendered by a chat template, the chat completion id, and the engine's results
// as "chat.completion" and "chat.completion.chunk" objects.
//
// Threading: every function may run on any number of HTTP worker threads at once; they read the
// model only.
#pragma once

#include "base/server_log.h"
#include "vemba.h"

#include <stdexcept>
#include <string>
#include <vector>

// A chat request the server refuses because of what it asks ("n" above 1, tools, an unknown
// response format, top_logprobs without logprobs, no message array): the client's fault, 400.
struct oaicompat_refusal : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The native request of a chat request body. chat_template is a name or a template text, empty
// for the model's own. Throws oaicompat_refusal for a request the server does not take, and
// std::runtime_error when the template is not recognised.
json oaicompat_completion_params_parse(const vemba_model * model, const json & body, const std::string & chat_template);

// The conversation as one prompt that ends where the assistant's answer begins. Each message's
// "role" and "content" are read as strings (anything else counts as empty). Throws
// std::runtime_error when the template is not recognised.
std::string format_chat(const vemba_model * model, const std::string & tmpl, const std::vector<json> & messages);

// "chatcmpl-" and 32 characters of [0-9A-Za-z], from a generator seeded for this call.
std::string make_chat_completion_id();

// The "chat.completion" object of a final result.
json format_final_response_oaicompat(const json & request, const json & result, const std::string & completion_id);

// The chunks to stream for one engine result, in order; a list holding one empty object means
// nothing is sent. A result without the chat keys is passed on unchanged.
std::vector<json> format_partial_response_oaicompat(const json & result, const std::string & completion_id);
