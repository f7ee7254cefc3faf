// The server's own command line: server_params and the fields of gpt_params it sets, the usage
// text, and the check of a chat template given by name or text.
#pragma once

#include "common.h"

#include <string>
#include <vector>

struct server_params {
    int32_t port           = 8080;
    int32_t read_timeout   = 600;  // seconds
    int32_t write_timeout  = 600;  // seconds
    int32_t n_threads_http = -1;   // below 1: automatic

    std::string hostname      = "127.0.0.1";
    std::string public_path;    // folder mounted at "/" in front of the routes; empty = none
    std::string chat_template;  // empty = the model's own
    std::string system_prompt;

    std::vector<std::string> api_keys;  // empty = no key check

    bool slots_endpoint   = true;
    bool metrics_endpoint = false;

    std::string slot_save_path;  // ends with "/" when set; empty = no slot route
};

// Fills both records from argv. Prints the usage and exits 0 for -h; prints the reason and the
// usage and exits 1 for any error (unknown or invalid option, a slot count below 1 or above the
// batch size).
void server_params_parse(int argc, char ** argv, server_params & sparams, gpt_params & params);

// The usage text with the values of the two records.
void server_print_usage(const char * argv0, const gpt_params & params, const server_params & sparams);

// Whether the model library formats chats with the template name or text.
bool verify_custom_template(const std::string & tmpl);
