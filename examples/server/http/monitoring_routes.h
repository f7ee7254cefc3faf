// The monitoring routes: GET /health, /slots and /metrics, which ask the engine for its state
// with a metrics task at its next turn, and GET /props, which reads fields fixed at start-up and
// the published system prompt.
#pragma once

#include "engine/server_context.h"
#include "http/server_params.h"

#include <httplib.h>

#include <atomic>

// The engine, the options and the state must outlive the server.
void register_monitoring_routes(httplib::Server & svr, server_context & engine, const server_params & sparams,
                                const std::atomic<int32_t> & state);

// Posts a metrics task and waits for the engine's answer; its "slots" are empty unless with_slots.
server_task_result request_engine_metrics(server_context & engine, bool with_slots);
