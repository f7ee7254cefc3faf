// The native generation routes: completion, infill, tokenize, detokenize and embeddings. Each
// handler runs on an HTTP worker thread and reaches the engine only through its queue and
// result channel (tokenize and detokenize read the vocabulary directly).
#pragma once

#include "engine/server_context.h"

#include <httplib.h>

#include <optional>

// Registers POST /completion, /completions, /v1/completions, /infill, /tokenize, /detokenize,
// /embedding, /embeddings and /v1/embeddings. The engine must outlive the server.
void register_native_routes(httplib::Server & svr, server_context & engine);

// The event-stream line of one result: "data: " + the object + a blank line. An error result is
// sent as {"error": error object}.
std::string stream_event(const server_task_result & result);

// The next result of id_task for the request this thread serves. While it waits it looks at the
// client's connection every second; when the client has gone it cancels the task (all of a
// multitask), withdraws the awaited id and returns nullopt, as a stream whose write fails does.
std::optional<server_task_result> wait_result(server_context & engine, int32_t id_task);
