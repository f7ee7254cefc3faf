// The OpenAI-compatible routes: GET /v1/models and POST /chat/completions, /v1/chat/completions.
// The chat handlers run on HTTP worker threads and reach the engine only through its queue and
// result channel; a stream holds its worker for the whole generation.
#pragma once

#include "engine/server_context.h"

#include <httplib.h>

#include <string>

// chat_template: the server's template (a name or text; empty for the model's own). The engine
// must outlive the server.
void register_oai_routes(httplib::Server & svr, server_context & engine, const std::string & chat_template);
