// The "/metrics" body: the engine's metrics result in the Prometheus text exposition format,
// version 0.0.4, every name prefixed "vembakit:".
#pragma once

#include "base/server_log.h"

#include <string>

// A sample value: integers exactly (up to 2^53), other values in the shortest form that reads
// back to the same double, "+Inf", "-Inf" and "NaN".
std::string metric_value_text(double value);

// The four counters and six gauges, each with its HELP and TYPE lines. data is the metrics
// result; n_ctx the engine's context size. Throws the JSON library's error for a missing value.
std::string format_metrics_text(const json & data, int32_t n_ctx);
